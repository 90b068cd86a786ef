// The site's shared files as the client names them: a remote file is a category ("Sound") and
// a file name; its record carries size, time, CRC-32 and the enabled flag as the servers send
// them, plus where this client keeps a faithful copy. Shared by the file repository and the
// sound manager. File times are UTC throughout: the record's time and a local file's
// last-write time are compared as UTC moments, so a change of zone or of daylight saving
// never makes a good copy look changed or a changed one look good.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/files/file_repository_errors.h"
#include "core/utc_time.h"
#include "data/vq_data_fwd.h"

namespace vq {

// A remote file's name, without folder.
using TVqRemoteFileName = std::string;

struct TVqRemoteFile {
  std::string FCategory;
  TVqRemoteFileName FFileName;

  TVqRemoteFile() = default;
  TVqRemoteFile(std::string category, TVqRemoteFileName file_name)
      : FCategory(std::move(category)), FFileName(std::move(file_name)) {}
  // Both parts exactly (case-sensitive).
  friend bool operator==(const TVqRemoteFile& a, const TVqRemoteFile& b) {
    return a.FCategory == b.FCategory && a.FFileName == b.FFileName;
  }
};

struct TVqRemoteFileData {
  TVqRemoteFile FRemoteFile;
  std::string FLocalFileName;  // full path of the faithful local copy; empty: none
  int32_t FFileSize = 0;
  TDateTime FFileTime = 0;  // last-write time, UTC, as a day count
  uint32_t FHash = 0;       // CRC-32 of the content (zlib's)
  bool FEnabled = false;

  TVqRemoteFileData() = default;
  // From the document form: "Category", "FileName", "LocalFileName" (only when asked for),
  // "FileSize", "FileTime", "Hash", and the enabled flag under "Boolean". Absent items read as
  // empty, 0 or false.
  static TVqRemoteFileData FromVqData(const IVqData& data, bool load_local_file_name);
  // Describes a local file: its size, UTC last-write time and CRC-32, enabled. Raises
  // EVqRemoteFileData for a file over kMaxRemoteFileSize and EFOpenError when it cannot be
  // read.
  static TVqRemoteFileData FromLocalFile(const TVqRemoteFile& remote_file, const std::string& local_file_name);

  IVqDataPtr SaveToVqData(bool save_local_file_name) const;

  // True when the file holds the described content: the extension equals the remote name's
  // (exactly, unless ignored), the size matches, and either the UTC last-write time is the
  // record's to the millisecond or the CRC-32 matches. Every failure is logged and false.
  bool CheckLocalFile(const std::string& file_name, bool ignore_extension) const;
  // A faithful copy in the folder (which ends with '/'): the remote name itself first, then
  // any other file with the same extension. Empty when none; failures are logged.
  std::string ScanLocalFolder(const std::string& folder) const;
};

// The file categories and their extension filters.
class TVqFileCategoryHelper {
 public:
  struct TFileFilter {
    std::string FText;   // the given text, " (", the value, ")"
    std::string FValue;  // "*.wav;*.mp3"
    std::vector<std::string> FExtensions;

    TFileFilter(const std::string& text, std::vector<std::string> extensions);
    // Ignoring ASCII case.
    bool MatchFileExtension(const std::string& extension) const;
    // The extension of the name (from the last dot, empty without one).
    bool MatchFile(const std::string& file_name) const;
  };

  // "Sound" only.
  static const std::vector<std::string>& FileCategories();
  // The category's filter; for an unknown category one made of its name and ".*".
  static TFileFilter GetFileFilter(const std::string& category);
};

}  // namespace vq
