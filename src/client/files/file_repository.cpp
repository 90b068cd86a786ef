/*
 * Mirrors the site's list of shared files and ties its entries to copies in a local cache folder.
 * Refresh rebuilds the list, kept by category and then file name, and looks for content already on
 * disk; downloads and uploads move the missing content through a session of their own, while
 * changes to the list go out as registered procedures. The map is used only under its lock, and
 * disk and network work runs outside it on copied entries. A path found that way is therefore
 * stored only if the entry still has the same size and hash. Remote names must pass the
 * plain-file-name check before they enter the list.
 */
#include "client/files/file_repository.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "client/files/local_file_cache.h"
#include "comm/session/session_intf.h"
#include "core/debug_log.h"
#include "core/runtime.h"
#include "core/stream.h"
#include "data/vq_data.h"
#include "site/site_connection_intf.h"

namespace vq {

namespace {

// An empty folder stays empty; adding a slash would turn an unset folder into the root directory.
std::string WithSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

// Paths are built by joining folder and file name directly, so the folders must end in a slash
// before anything uses them.
TVqFileRepositoryFolders WithSlashes(TVqFileRepositoryFolders folders) {
  folders.CacheFolder = WithSlash(std::move(folders.CacheFolder));
  for (std::string& folder : folders.SoundFolders) folder = WithSlash(std::move(folder));
  return folders;
}

// The limit is tested before a block is kept, so the result never exceeds it even if the file
// grows while being read. With a limit of 100000, a first block of 65536 bytes is kept and a
// second full one, making 131072, ends the read with an exception.
std::vector<uint8_t> ReadWholeFile(const std::string& file_name, int64_t limit) {
  const int fd = ::open(file_name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw EFOpenError("Cannot open file \"" + file_name + "\". " + std::generic_category().message(errno));
  }
  std::vector<uint8_t> bytes;
  uint8_t buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (got < 0 && errno == EINTR) continue;
    // End of file, a read error and too much data share this exit, so the descriptor is closed in
    // one place before the cases part.
    if (got <= 0 || static_cast<int64_t>(bytes.size()) + got > limit) {
      // The error number is saved first because close may overwrite errno.
      const int error = got < 0 ? errno : 0;
      ::close(fd);
      if (got == 0) return bytes;
      if (got < 0) throw EFOpenError("Cannot read file \"" + file_name + "\". " + std::generic_category().message(error));
      RaiseFileRepositoryRemoteFileTooLarge();
    }
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
}

// One write may take only part of the data, so the loop goes on from the first byte not yet
// written. The descriptor stays open on success and failure alike; closing it is the caller's
// part.
void WriteWholeFile(int fd, const std::string& file_name, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) throw EWriteError("Cannot write file \"" + file_name + "\". " + std::generic_category().message(errno));
    done += static_cast<size_t>(put);
  }
}

// Reports a failure to the log instead of throwing, so it can run inside a catch block without
// replacing the exception being handled. A file that is already gone counts as no error.
void RemoveQuietly(const std::string& file_name) {
  std::error_code error;
  std::filesystem::remove(file_name, error);
  if (error) DebugPrintFmt("Cannot delete file %s: %s", file_name.c_str(), error.message().c_str());
}

bool Listed(const std::vector<std::string>& categories, const std::string& category) {
  // An empty category list means no filter, so every category matches.
  if (categories.empty()) return true;
  for (const std::string& c : categories) {
    if (c == category) return true;
  }
  return false;
}

}  // namespace

TVqFileRepositoryFolders DefaultFileRepositoryFolders() {
  TVqFileRepositoryFolders folders;
  std::string state;
  // Under systemd this variable holds the service's state folders, separated by colons, and the
  // first one is used: "/srv/a:/srv/b" gives "/srv/a/FileStore/". An unset or empty variable falls
  // back to the program data folder.
  if (const char* dirs = std::getenv("STATE_DIRECTORY"); dirs && *dirs) {
    state = dirs;
    state = state.substr(0, state.find(':'));
  }
  folders.CacheFolder = state.empty() ? ProgramDataDir() + "FileStore/" : WithSlash(state) + "FileStore/";
  folders.SoundFolders.push_back(ProgramDir() + "Sound/");
  return folders;
}

// Support is asked of the primary server's features once, at construction; connecting and
// refreshing go by the stored answer.
TVqClientFileRepository::TVqClientFileRepository(const TVqClientSiteComponentCreateParams& params,
                                                 TVqFileRepositoryFolders folders)
    : TVqClientSiteComponent(params),
      FFolders(WithSlashes(std::move(folders))),
      FSupported(GetSiteConnection()->GetPrimaryServerFeatures().IsSmallFeatureSupported(
          ssfFileRepositoryAndAlarmSoundManager)) {}

IVqDataPtr TVqClientFileRepository::GetDebugData() {
  IVqDataPtr data = TVqClientSiteComponent::GetDebugData();
  data->WriteBoolean("Supported", FSupported);
  data->WriteText("CacheFolder", FFolders.CacheFolder);
  int count = 0;
  {
    std::lock_guard<std::mutex> g(FFilesLock);
    // Disabled entries and entries without a local copy are counted too.
    for (const auto& [category, files] : FFiles) count += static_cast<int>(files.size());
  }
  data->WriteInteger("FileCount", count);
  return data;
}

void TVqClientFileRepository::OnSiteConnect() {
  TVqClientSiteComponent::OnSiteConnect();
  if (FSupported) Refresh();
}

void TVqClientFileRepository::EnsureCacheFolder() const {
  std::error_code error;
  // Creates missing parent folders as well, and a folder that already exists is no error, so this
  // can be called before each use.
  std::filesystem::create_directories(FFolders.CacheFolder, error);
  if (error) {
    throw EFCreateError("Cannot create the file cache folder \"" + FFolders.CacheFolder + "\". " + error.message());
  }
}

// Works in three stages: fetch and filter the site's list, drop entries the site no longer has,
// then store each received record and look for its content on disk. The remote call comes before
// any change, so if it throws the old list stays whole.
void TVqClientFileRepository::Refresh() {
  if (!FSupported) return;
  IVqDataPtr request = CreateVqData();
  IVqDataPtr categories = request->WriteVqData("Categories");
  for (const std::string& category : TVqFileCategoryHelper::FileCategories()) categories->AddText(category);
  IVqDataPtr reply = CallRegisteredProc("GetFileList", request, kClientCallTimeoutS);
  std::vector<TVqRemoteFileData> received;
  // No reply counts as an empty list, and the stage below then drops every stored entry.
  IVqDataPtr files = reply ? reply->ReadVqData("Files") : CreateVqData();
  for (int i = 0; i < files->GetCount(); ++i) {
    if (files->GetDataType(i) != dtVqData) continue;
    TVqRemoteFileData record = TVqRemoteFileData::FromVqData(*files->ReadVqData(i), false);
    // The name is later joined to the cache folder to form a path, so one carrying path parts
    // could land outside that folder. Only that record is skipped; the rest of the list goes on.
    if (!IsSafeRemoteFileName(record.FRemoteFile.FFileName)) {
      // Logged as an argument: the name may hold anything, "%" included.
      DebugPrintFmt("Refused a repository file whose name is not a plain file name: \"%s\"",
                    record.FRemoteFile.FFileName.c_str());
      continue;
    }
    received.push_back(std::move(record));
  }
  {
    std::lock_guard<std::mutex> g(FFilesLock);
    // Entries that stay keep their old data for now, because the last loop still needs the local
    // path stored in them.
    for (auto& [category, entries] : FFiles) {
      for (auto it = entries.begin(); it != entries.end();) {
        bool kept = false;
        for (const TVqRemoteFileData& record : received) kept = kept || record.FRemoteFile == it->second.FRemoteFile;
        // erase gives the iterator after the removed entry; stepping the erased one would be
        // invalid.
        it = kept ? std::next(it) : entries.erase(it);
      }
    }
  }
  // The list is of use without a cache folder, so a failure to create it is logged and the entries
  // are still stored.
  try {
    EnsureCacheFolder();
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
  for (TVqRemoteFileData& record : received) {
    TVqRemoteFileData old;
    // The old path is carried over only if that file also fits the new record. When the site has
    // replaced the content under the same name, the path stays empty and the disk is searched
    // again.
    if (TryGetFileData(record.FRemoteFile, old) && !old.FLocalFileName.empty() &&
        record.CheckLocalFile(old.FLocalFileName, false)) {
      record.FLocalFileName = old.FLocalFileName;
    }
    // The record must be stored before AttachLocalFile runs, since SetLocalFileName accepts a path
    // only for an entry already in the map with this size and hash.
    SetFileData(record);
    if (record.FLocalFileName.empty()) AttachLocalFile(record);
  }
}

std::vector<TVqRemoteFileName> TVqClientFileRepository::GetFiles(const std::string& category) const {
  std::vector<TVqRemoteFileName> names;
  std::lock_guard<std::mutex> g(FFilesLock);
  auto it = FFiles.find(category);
  if (it == FFiles.end()) return names;
  for (const auto& [name, data] : it->second) {
    // This overload leaves out disabled files; the one taking several categories returns them too,
    // with their full data.
    if (data.FEnabled) names.push_back(name);
  }
  return names;
}

std::vector<TVqRemoteFileData> TVqClientFileRepository::GetFiles(const std::vector<std::string>& categories) const {
  std::vector<TVqRemoteFileData> result;
  std::lock_guard<std::mutex> g(FFilesLock);
  for (const auto& [category, entries] : FFiles) {
    if (!Listed(categories, category)) continue;
    for (const auto& [name, data] : entries) result.push_back(data);
  }
  return result;
}

std::string TVqClientFileRepository::GetLocalFileName(const TVqRemoteFile& remote_file) const {
  TVqRemoteFileData data;
  return TryGetFileData(remote_file, data) ? data.FLocalFileName : std::string();
}

std::vector<TVqRemoteFile> TVqClientFileRepository::GetNewFiles(const std::vector<std::string>& categories) const {
  std::vector<TVqRemoteFile> result;
  // New means enabled but without a local copy. GetFiles returns copies, so the lock is already
  // free while this loop runs.
  for (const TVqRemoteFileData& data : GetFiles(categories)) {
    if (data.FEnabled && data.FLocalFileName.empty()) result.push_back(data.FRemoteFile);
  }
  return result;
}

// Gives the caller a copy to work on without the lock, which may be out of date by the time it is
// used. When nothing is found, data is left untouched.
bool TVqClientFileRepository::TryGetFileData(const TVqRemoteFile& remote_file, TVqRemoteFileData& data) const {
  std::lock_guard<std::mutex> g(FFilesLock);
  auto category = FFiles.find(remote_file.FCategory);
  if (category == FFiles.end()) return false;
  auto entry = category->second.find(remote_file.FFileName);
  if (entry == category->second.end()) return false;
  data = entry->second;
  return true;
}

void TVqClientFileRepository::SetFileData(const TVqRemoteFileData& data) {
  std::lock_guard<std::mutex> g(FFilesLock);
  // Replaces the whole entry, local path included, and creates the category if it is new.
  FFiles[data.FRemoteFile.FCategory][data.FRemoteFile.FFileName] = data;
}

bool TVqClientFileRepository::SetLocalFileName(const TVqRemoteFileData& data, const std::string& local_file_name) {
  std::lock_guard<std::mutex> g(FFilesLock);
  auto category = FFiles.find(data.FRemoteFile.FCategory);
  if (category == FFiles.end()) return false;
  auto entry = category->second.find(data.FRemoteFile.FFileName);
  // A refresh may have changed the entry while the caller was copying or downloading. If the hash
  // was 7 when the work began and is 8 now, the path leads to old content and is refused.
  if (entry == category->second.end() || entry->second.FFileSize != data.FFileSize ||
      entry->second.FHash != data.FHash) {
    return false;
  }
  entry->second.FLocalFileName = local_file_name;
  return true;
}

bool TVqClientFileRepository::AttachLocalFile(const TVqRemoteFileData& data) {
  // The cache folder is searched first, then the sound folders in their order, and the first hit
  // ends the search.
  std::string found = data.ScanLocalFolder(FFolders.CacheFolder);
  for (size_t i = 0; found.empty() && i < FFolders.SoundFolders.size(); ++i) {
    found = data.ScanLocalFolder(FFolders.SoundFolders[i]);
  }
  if (found.empty()) return false;
  // A hit in a sound folder is brought into the cache under the remote name, so the stored path is
  // the one the copy step returns, not the place where the file was found.
  const std::string cached =
      CopyLocalFileToCacheFolder(found, FFolders.CacheFolder, data.FRemoteFile.FFileName, false);
  if (cached.empty()) return false;
  return SetLocalFileName(data, cached);
}

bool TVqClientFileRepository::IsLocalFileUsed(const TVqRemoteFileData& data) const {
  std::lock_guard<std::mutex> g(FFilesLock);
  for (const auto& [category, entries] : FFiles) {
    for (const auto& [name, other] : entries) {
      if (name != data.FRemoteFile.FFileName && SameFileName(other.FLocalFileName, data.FLocalFileName)) return true;
    }
  }
  return false;
}

std::shared_ptr<IVqClientSession> TVqClientFileRepository::OpenTransferSession(const TGUID& server_id,
                                                                              const std::string& thread_name) {
  IVqClientSessionPtr session = GetSiteConnection()->CreateSession(server_id, kSessionKey, thread_name);
  // The session is handed over already started, and the caller must disconnect it on success and
  // on failure.
  session->Start(nullptr);
  return session;
}

void TVqClientFileRepository::DownloadFile(const TVqRemoteFile& remote_file) {
  TVqRemoteFileData entry;
  if (!TryGetFileData(remote_file, entry)) RaiseFileRepositoryRemoteFileNotFound();
  // Content that is already on disk and fits the entry is attached, and nothing is transferred.
  if (AttachLocalFile(entry)) return;
  DebugPrintFmt("Downloading remote file: %s (%d bytes)", entry.FRemoteFile.FFileName.c_str(), entry.FFileSize);
  // The size comes from the site's list, so it is checked before a file is created or a session
  // opened.
  if (entry.FFileSize < 0 || entry.FFileSize > kMaxRemoteFileSize) RaiseFileRepositoryDownloadFileFailed();
  EnsureCacheFolder();
  const std::string temporary = FFolders.CacheFolder + TemporaryDownloadName();
  // O_EXCL makes this fail if the name exists, even as a symbolic link, so no existing file is
  // taken over. The file is only reserved here; Download opens it again by name to fill it.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw EFCreateError("Cannot create file \"" + temporary + "\". " + std::generic_category().message(errno));
  }
  ::close(fd);
  try {
    Download(entry, temporary);
    // The time is set before the check and the copy, because a file is matched to its entry by
    // size and time.
    SetFileUTCTime(temporary, DateTimeToUTCTime(entry.FFileTime));
    if (!entry.CheckLocalFile(temporary, true)) RaiseFileRepositoryDownloadFileFailed();
    const std::string cached =
        CopyLocalFileToCacheFolder(temporary, FFolders.CacheFolder, entry.FRemoteFile.FFileName, true);
    // SetLocalFileName also fails if the entry was removed or changed during the transfer, and the
    // download then counts as failed.
    if (cached.empty() || !SetLocalFileName(entry, cached)) RaiseFileRepositoryDownloadFileFailed();
  } catch (...) {
    // Whichever step failed, the temporary file is removed if it is still there and the same
    // exception goes on to the caller.
    std::error_code error;
    if (std::filesystem::exists(temporary, error)) RemoveQuietly(temporary);
    throw;
  }
}

// Fetches the whole content into memory and checks it before the temporary file is opened, so a
// wrong reply writes nothing to disk.
void TVqClientFileRepository::Download(const TVqRemoteFileData& entry, const std::string& temporary_file) {
  IVqClientSessionPtr session = OpenTransferSession(GetSiteConnection()->GetPrimaryServerID(),
                                                    "TVqClientFileRepository.DownloadFile: " + entry.FRemoteFile.FFileName);
  IVqDataPtr reply;
  try {
    IVqDataPtr request = CreateVqData();
    request->WriteVqData("File", entry.SaveToVqData(false));
    reply = session->SendRequest("DownloadFile", request, 0);
  } catch (...) {
    // The session is closed here for a failed request and below for a finished one, so it does not
    // stay open on either path.
    session->Disconnect();
    throw;
  }
  session->Disconnect();
  const std::vector<uint8_t> bytes = reply ? reply->ReadRawData("Data") : std::vector<uint8_t>();
  // A missing reply counts as zero bytes, so it fails here unless the entry itself is 0 bytes
  // long.
  if (static_cast<int64_t>(bytes.size()) != entry.FFileSize) RaiseFileRepositoryDownloadFileFailed();
  // The file gets the entry's time next, and a copy with the entry's size and time is taken
  // without reading it: the content is checked here, once, or damaged bytes would pass for good.
  if (Crc32(bytes.data(), bytes.size()) != entry.FHash) {
    DebugPrintFmt("Downloaded file %s does not match its CRC-32", entry.FRemoteFile.FFileName.c_str());
    RaiseFileRepositoryDownloadFileFailed();
  }
  // Without O_CREAT the reserved file must still exist, and O_NOFOLLOW refuses a symbolic link put
  // in its place.
  const int fd = ::open(temporary_file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    throw EFOpenError("Cannot open file \"" + temporary_file + "\". " + std::generic_category().message(errno));
  }
  try {
    WriteWholeFile(fd, temporary_file, bytes);
  } catch (...) {
    ::close(fd);
    throw;
  }
  // Some file systems report a failed write only at close, so an error here means the content may
  // be incomplete and the download must fail.
  if (::close(fd) != 0) {
    throw EWriteError("Cannot write file \"" + temporary_file + "\". " + std::generic_category().message(errno));
  }
}

// Copies the source into the cache, uploads that copy and lists the file last, so a failed upload
// leaves no entry behind. The name must not be in the list yet, and size and name are checked
// before anything is copied.
void TVqClientFileRepository::AddFile(const std::string& local_file, const TVqRemoteFile& remote_file) {
  TVqRemoteFileData existing;
  if (TryGetFileData(remote_file, existing)) RaiseFileRepositoryRemoteFileAlreadyExists();
  std::error_code error;
  const auto size = std::filesystem::file_size(local_file, error);
  if (error) throw EFOpenError("Cannot open file \"" + local_file + "\". " + error.message());
  // Checked before the copy so that an oversized file never fills the cache; the read further down
  // applies the same limit again.
  if (size > static_cast<uintmax_t>(kMaxRemoteFileSize)) RaiseFileRepositoryRemoteFileTooLarge();
  if (!IsSafeRemoteFileName(remote_file.FFileName)) {
    DebugPrintProcMsg("Refused to add a file whose remote name is not a plain file name.");
    RaiseFileRepositoryAddFileFailed();
  }
  EnsureCacheFolder();
  const std::string cached = CopyLocalFileToCacheFolder(local_file, FFolders.CacheFolder, remote_file.FFileName, false);
  if (cached.empty()) RaiseFileRepositoryAddFileFailed();
  TVqRemoteFileData record;
  try {
    // The content is read from the cached copy, the same file the record is made from. Comparing
    // the two sizes catches a file that changed length between the two steps.
    const std::vector<uint8_t> bytes = ReadWholeFile(cached, kMaxRemoteFileSize);
    record = TVqRemoteFileData::FromLocalFile(remote_file, cached);
    if (static_cast<int64_t>(bytes.size()) != record.FFileSize) RaiseFileRepositoryAddFileFailed();
    DebugPrintFmt("Upload remote file: %s (%d bytes)", remote_file.FFileName.c_str(), record.FFileSize);
    Upload(record, bytes);
  } catch (...) {
    // Only a copy this call made goes: a source that already lay in the cache may be another
    // entry's copy or the user's own file.
    if (cached != local_file) RemoveQuietly(cached);
    throw;
  }
  SetFileData(record);
}

// Registers the record first and sends the content only if the server asks for it by not reporting
// "LocalFileFound". If registering itself throws, nothing is taken back, since the undo covers
// only the transfer.
void TVqClientFileRepository::Upload(const TVqRemoteFileData& record, const std::vector<uint8_t>& bytes) {
  IVqDataPtr request = CreateVqData();
  request->WriteVqData("File", record.SaveToVqData(false));
  IVqDataPtr reply = CallRegisteredProc("AddFile", request, kClientCallTimeoutS);
  if (reply && reply->ReadBoolean("LocalFileFound")) return;
  try {
    // Uploads go to the master server, whereas downloads are asked of the primary one.
    IVqClientSessionPtr session = OpenTransferSession(GetSiteConnection()->GetMasterServerID(),
                                                      "TVqClientFileRepository.AddFile: " + record.FRemoteFile.FFileName);
    IVqDataPtr upload = CreateVqData();
    upload->WriteVqData("File", record.SaveToVqData(false));
    upload->WriteRawData("Data", bytes);
    try {
      session->SendRequest("UploadFile", upload, 0);
    } catch (...) {
      session->Disconnect();
      throw;
    }
    session->Disconnect();
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
    // The server took the record but has no content for it: take the record back, so the
    // site does not list a file nobody can download.
    IVqDataPtr undo = CreateVqData();
    undo->WriteText("FileName", record.FRemoteFile.FFileName);
    undo->WriteText("Category", record.FRemoteFile.FCategory);
    undo->WriteBoolean("DeleteFromDisk", false);
    SafeCallRegisteredProc("DeleteFile", undo, kClientCallTimeoutS);
    throw;
  }
}

void TVqClientFileRepository::DeleteFile(const TVqRemoteFile& remote_file, bool delete_from_disk) {
  TVqRemoteFileData entry;
  // Deleting a file that is not in the list is no error and sends nothing.
  if (!TryGetFileData(remote_file, entry)) return;
  // Decided while the entry is still in the map, and used twice: as the flag sent to the server
  // and for the local removal at the end.
  const bool delete_local = delete_from_disk && !entry.FLocalFileName.empty() && !IsLocalFileUsed(entry);
  IVqDataPtr request = CreateVqData();
  request->WriteText("FileName", remote_file.FFileName);
  request->WriteText("Category", remote_file.FCategory);
  request->WriteBoolean("DeleteFromDisk", delete_local);
  // If this call throws, neither the list nor the local file has been touched yet.
  CallRegisteredProc("DeleteFile", request, kClientCallTimeoutS);
  {
    std::lock_guard<std::mutex> g(FFilesLock);
    auto category = FFiles.find(remote_file.FCategory);
    // The entry is looked up again because the map was unlocked during the call and a refresh may
    // have dropped the category.
    if (category != FFiles.end()) category->second.erase(remote_file.FFileName);
  }
  if (delete_local) RemoveQuietly(entry.FLocalFileName);
}

// Renames, moves to another category or switches a file on or off, in one request. The stored list
// is not changed here; it shows the new state after a later Refresh.
void TVqClientFileRepository::ModifyFile(const TVqRemoteFile& remote_file, const TVqRemoteFile& new_remote_file,
                                         bool enabled) {
  TVqRemoteFileData entry;
  if (!TryGetFileData(remote_file, entry)) RaiseFileRepositoryRemoteFileNotFound();
  // A changed name or category must not be taken by another entry. With both unchanged only the
  // enabled flag can differ, and if it does not, nothing is sent.
  if (!(new_remote_file == remote_file)) {
    TVqRemoteFileData taken;
    if (TryGetFileData(new_remote_file, taken)) RaiseFileRepositoryRemoteFileAlreadyExists();
  } else if (enabled == entry.FEnabled) {
    return;
  }
  IVqDataPtr request = CreateVqData();
  request->WriteText("FileName", remote_file.FFileName);
  request->WriteText("Category", remote_file.FCategory);
  // Only the parts that differ are sent: moving "a.wav" to another category writes "NewCategory"
  // but no "NewFileName".
  if (new_remote_file.FFileName != remote_file.FFileName) request->WriteText("NewFileName", new_remote_file.FFileName);
  if (new_remote_file.FCategory != remote_file.FCategory) request->WriteText("NewCategory", new_remote_file.FCategory);
  request->WriteBoolean("Enabled", enabled);
  CallRegisteredProc("ModifyFile", request, kClientCallTimeoutS);
}

}  // namespace vq
