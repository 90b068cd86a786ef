// The "FileRepository" component: the client's view of the site's shared files (category,
// name, size, UTC time, CRC-32, enabled) and of the faithful local copies it keeps in its
// cache folder. It refreshes the list from the primary server, reuses copies it finds in the
// cache or the sound folders, downloads missing files over a transfer session, uploads new
// ones (at most 2 MiB), and deletes or modifies entries on the server.
//
// Names from the site are never trusted as paths: a record whose file name is not a plain
// name (IsSafeRemoteFileName) is refused with a log line, and every file this component writes
// lies directly in its cache folder.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/component/client_component.h"
#include "client/files/file_repository_folders.h"
#include "client/files/remote_file.h"

namespace vq {

class IVqClientSession;

class TVqClientFileRepository : public TVqClientSiteComponent {
 public:
  static constexpr const char* kComponentID = "FileRepository";
  static constexpr const char* kSessionKey = "FileRepository";

  // Decides once from the primary server's features whether the site has a repository.
  // Without a site connection the construction fails with the base's error.
  TVqClientFileRepository(const TVqClientSiteComponentCreateParams& params, TVqFileRepositoryFolders folders);

  std::string ClassComponentID() const override { return kComponentID; }
  std::string GetClassName() const override { return "TVqClientFileRepository"; }
  IVqDataPtr GetDebugData() override;
  // Refreshes when supported; a failure passes to the site connection, which logs it.
  void OnSiteConnect() override;

  bool GetSupported() const { return FSupported; }
  const TVqFileRepositoryFolders& GetFolders() const { return FFolders; }

  // "GetFileList" for every known category; the table becomes the reply, keeping the local
  // copies that still match and looking for copies of the others. Nothing without support.
  void Refresh();
  // The names of the category's enabled files, in name order.
  std::vector<TVqRemoteFileName> GetFiles(const std::string& category) const;
  // The records of the listed categories (all for an empty list), by category, then name.
  std::vector<TVqRemoteFileData> GetFiles(const std::vector<std::string>& categories) const;
  // The entry's local copy; empty when there is no entry or no copy.
  std::string GetLocalFileName(const TVqRemoteFile& remote_file) const;
  // Enabled files without a local copy, in the order of GetFiles.
  std::vector<TVqRemoteFile> GetNewFiles(const std::vector<std::string>& categories) const;

  // Uploads a local file (at most kMaxRemoteFileSize bytes) under the remote name, keeping a
  // copy in the cache. Raises the repository's coded errors and the call's failures.
  void AddFile(const std::string& local_file, const TVqRemoteFile& remote_file);
  // Removes the entry on the server; with delete_from_disk, also its local copy unless another
  // entry uses the same copy. An unknown file is ignored.
  void DeleteFile(const TVqRemoteFile& remote_file, bool delete_from_disk);
  // Makes sure the entry has a faithful local copy, downloading it when none is found.
  void DownloadFile(const TVqRemoteFile& remote_file);
  // Renames, moves to another category or enables/disables a file on the server; the table
  // follows at the next Refresh.
  void ModifyFile(const TVqRemoteFile& remote_file, const TVqRemoteFile& new_remote_file, bool enabled);

 private:
  bool TryGetFileData(const TVqRemoteFile& remote_file, TVqRemoteFileData& data) const;
  void SetFileData(const TVqRemoteFileData& data);
  // Records the copy when the stored entry still has the record's size and CRC-32.
  bool SetLocalFileName(const TVqRemoteFileData& data, const std::string& local_file_name);
  bool AttachLocalFile(const TVqRemoteFileData& data);
  bool IsLocalFileUsed(const TVqRemoteFileData& data) const;
  // Creates the cache folder when missing; raises EFCreateError naming it when it cannot.
  void EnsureCacheFolder() const;
  // A "FileRepository" session on the server, started without events; the caller closes it.
  std::shared_ptr<IVqClientSession> OpenTransferSession(const TGUID& server_id, const std::string& thread_name);
  void Upload(const TVqRemoteFileData& record, const std::vector<uint8_t>& bytes);
  void Download(const TVqRemoteFileData& entry, const std::string& temporary_file);

  const TVqFileRepositoryFolders FFolders;
  const bool FSupported;
  mutable std::mutex FFilesLock;  // FFiles; never held across a call out or a file copy
  std::map<std::string, std::map<TVqRemoteFileName, TVqRemoteFileData>> FFiles;
};
using TVqClientFileRepositoryPtr = std::shared_ptr<TVqClientFileRepository>;

}  // namespace vq
