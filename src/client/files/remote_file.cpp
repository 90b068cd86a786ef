/*
 * Converts shared-file records to and from documents, measures a file on disk into a record, and
 * decides whether a file on disk still holds what a record describes. The size, time and hash that
 * FromVqData or FromLocalFile fill in are what CheckLocalFile compares later, going from the
 * cheapest test to a reading of the whole file. ScanLocalFolder applies that test to the
 * candidates of a folder and stops at the first that passes. The category helper at the end turns
 * a category into its extension filter.
 */
#include "client/files/remote_file.h"

#include <sys/stat.h>

#include <filesystem>

#include "client/files/local_file_cache.h"
#include "core/debug_log.h"
#include "data/vq_data.h"

namespace vq {

namespace {

bool FileExists(const std::string& file_name) {
  std::error_code error;
  return std::filesystem::is_regular_file(file_name, error);
}

// Gives -1 for a file that stat cannot reach, which no real size can equal: an empty file gives 0.
int64_t FileSizeOf(const std::string& file_name) {
  struct stat st {};
  if (::stat(file_name.c_str(), &st) != 0) return -1;
  return st.st_size;
}

}  // namespace

TVqRemoteFileData TVqRemoteFileData::FromVqData(const IVqData& data, bool load_local_file_name) {
  TVqRemoteFileData file;
  file.FRemoteFile.FCategory = data.ReadText("Category");
  file.FRemoteFile.FFileName = data.ReadText("FileName");
  if (load_local_file_name) file.FLocalFileName = data.ReadText("LocalFileName");
  file.FFileSize = data.ReadInteger("FileSize");
  file.FFileTime = data.ReadDateTime("FileTime");
  // The hash travels as a signed 32-bit integer: SaveToVqData writes 0xFFFFFFFF as -1, and this
  // cast brings the same bits back.
  file.FHash = static_cast<uint32_t>(data.ReadInteger("Hash"));
  file.FEnabled = data.ReadBoolean("Boolean");
  return file;
}

TVqRemoteFileData TVqRemoteFileData::FromLocalFile(const TVqRemoteFile& remote_file,
                                                   const std::string& local_file_name) {
  TVqRemoteFileData file;
  file.FRemoteFile = remote_file;
  file.FLocalFileName = local_file_name;
  // The hash first: it refuses a file over the limit before the size is narrowed.
  file.FHash = CalcFileHash(local_file_name);
  file.FFileSize = static_cast<int32_t>(FileSizeOf(local_file_name));
  file.FFileTime = UTCTimeToDateTime(GetFileUTCTime(local_file_name));
  file.FEnabled = true;
  return file;
}

IVqDataPtr TVqRemoteFileData::SaveToVqData(bool save_local_file_name) const {
  IVqDataPtr data = CreateVqData();
  data->WriteText("Category", FRemoteFile.FCategory);
  data->WriteText("FileName", FRemoteFile.FFileName);
  if (save_local_file_name) data->WriteText("LocalFileName", FLocalFileName);
  data->WriteInteger("FileSize", FFileSize);
  data->WriteDateTime("FileTime", FFileTime);
  data->WriteInteger("Hash", static_cast<int32_t>(FHash));
  data->WriteBoolean("Boolean", FEnabled);
  return data;
}

bool TVqRemoteFileData::CheckLocalFile(const std::string& file_name, bool ignore_extension) const {
  try {
    if (!ignore_extension && ExtractFileExt(file_name) != ExtractFileExt(FRemoteFile.FFileName)) return false;
    // A record of 1000 bytes rules out a file of 1001 here, before any content is read; a
    // directory or a missing file fails in FileExists.
    if (!FileExists(file_name) || FileSizeOf(file_name) != FFileSize) return false;
    // Equal UTC times to the millisecond: the copy is taken as it is, without reading it.
    if (GetFileUTCTime(file_name) == DateTimeToUTCTime(FFileTime)) return true;
    // Reached when the size agrees but the time does not, as for a copy that was given a new
    // last-write time; the content then decides.
    return CalcFileHash(file_name) == FHash;
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
  return false;
}

std::string TVqRemoteFileData::ScanLocalFolder(const std::string& folder) const {
  try {
    // The name is about to be joined to the folder, so one that fails this check ends the search
    // before the disk is touched.
    if (!IsSafeRemoteFileName(FRemoteFile.FFileName)) return {};
    const std::string own = folder + FRemoteFile.FFileName;
    if (FileExists(own) && CheckLocalFile(own, false)) return own;
    const std::string extension = ExtractFileExt(FRemoteFile.FFileName);
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (SameFileName(name, FRemoteFile.FFileName)) continue;
      // The folder listing's "*<ext>" match: the name ends with the extension, any case.
      if (name.size() < extension.size() ||
          !SameFileName(name.substr(name.size() - extension.size()), extension)) {
        continue;
      }
      if (CheckLocalFile(folder + name, false)) return folder + name;
    }
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
  return {};
}

// With ".wav" and ".mp3" the value grows from "*.wav" to "*.wav;*.mp3", and the text "Sound Files"
// becomes "Sound Files (*.wav;*.mp3)". The loop reads the member, since the parameter has been
// moved from.
TVqFileCategoryHelper::TFileFilter::TFileFilter(const std::string& text, std::vector<std::string> extensions)
    : FExtensions(std::move(extensions)) {
  for (const std::string& extension : FExtensions) {
    if (!FValue.empty()) FValue += ";";
    FValue += "*" + extension;
  }
  FText = text + " (" + FValue + ")";
}

bool TVqFileCategoryHelper::TFileFilter::MatchFileExtension(const std::string& extension) const {
  for (const std::string& own : FExtensions) {
    if (SameFileName(own, extension)) return true;
  }
  return false;
}

bool TVqFileCategoryHelper::TFileFilter::MatchFile(const std::string& file_name) const {
  return MatchFileExtension(ExtractFileExt(file_name));
}

const std::vector<std::string>& TVqFileCategoryHelper::FileCategories() {
  static const std::vector<std::string> categories{"Sound"};
  return categories;
}

TVqFileCategoryHelper::TFileFilter TVqFileCategoryHelper::GetFileFilter(const std::string& category) {
  if (category == "Sound") return TFileFilter("Sound Files", {".wav", ".mp3"});
  return TFileFilter(category, {".*"});
}

}  // namespace vq
