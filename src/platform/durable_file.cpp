/*
 * Writes a file's bytes through to disk before the file gets its final name, then flushes the
 * folder so that the name lasts too. WriteFileAtomically builds on WriteFileSynced for the
 * temporary file and on SyncFolderOf for the last step. The first step that fails decides the
 * error returned.
 */
#include "platform/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/write_all.h"

namespace vq::platform {

namespace {

FileWriteResult Failed(FileStep step, int error) { return FileWriteResult{error, step}; }

}  // namespace

FileWriteResult WriteFileSynced(const std::string& path, const void* data, size_t size,
                                const FileWriteOptions& options) noexcept {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (options.exclusive ? O_EXCL : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, options.mode);
  // Returns before the unlink below, so a file that an exclusive create ran into is kept.
  if (fd < 0) return Failed(FileStep::kCreate, errno);
  FileWriteResult result;
  if (options.exact_mode && ::fchmod(fd, options.mode) != 0) {
    result = Failed(FileStep::kCreate, errno);
  } else if (const int err = WriteAll(fd, data, size); err != 0) {
    result = Failed(FileStep::kWrite, err);
  } else if (::fsync(fd) != 0) {
    result = Failed(FileStep::kFlush, errno);
  }
  // The descriptor is closed on every path, but its error counts only when no earlier step failed.
  if (::close(fd) != 0 && result) result = Failed(FileStep::kFlush, errno);
  if (!result) ::unlink(path.c_str());
  return result;
}

FileWriteResult WriteFileAtomically(const std::string& path, const std::string& temp, const void* data,
                                    size_t size, FileInstall install, const FileWriteOptions& options) noexcept {
  FileWriteResult result = WriteFileSynced(temp, data, size, options);
  if (!result) return result;
  if (install == FileInstall::kReplace) {
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      // Takes errno before unlink can overwrite it.
      result = Failed(FileStep::kName, errno);
      ::unlink(temp.c_str());
    }
  } else {
    // link() refuses an existing target, unlike rename().
    if (::link(temp.c_str(), path.c_str()) != 0) result = Failed(FileStep::kName, errno);
    ::unlink(temp.c_str());
  }
  // A failed folder flush is not reported: the file already has its name.
  if (result) SyncFolderOf(path);
  return result;
}

void SyncFolderOf(const std::string& path) noexcept {
  const size_t slash = path.find_last_of('/');
  // "a/b" gives "a", "/b" gives "/" and "b" gives ".".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace vq::platform
