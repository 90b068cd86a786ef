/*
 * Wraps POSIX file calls into small steps that a save can chain, plus pure string helpers that
 * split paths. The steps that change names sync the folder and then look at the disk again, so
 * their result reflects what is really there. Expected failures come back as false; only
 * WriteFileDurably throws, with the system's error text and number.
 */
#include "data/config/config_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/durable_file.h"
#include "platform/write_all.h"

namespace vq {

namespace {

std::string Reason(int err) { return std::string(std::strerror(err)) + " (" + std::to_string(err) + ")"; }

// Flushes only the file's data; the callers sync the folder. O_EXCL makes an existing target fail
// before anything is written, so the unlink at the end can only remove a file this call created.
bool CopyDurably(const std::string& source, const std::string& target) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = true;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (platform::WriteAll(out, buf, static_cast<size_t>(n)) != 0) {
      ok = false;
      break;
    }
  }
  if (ok && ::fsync(out) != 0) ok = false;
  ::close(out);
  ::close(in);
  if (!ok) ::unlink(target.c_str());
  return ok;
}

}  // namespace

bool ConfigFileExists(const std::string& APath) {
  struct stat st {};
  return ::stat(APath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DoDeleteFile(const std::string& APath) {
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link whose target is gone still counts as
  // present and is removed.
  if (::lstat(APath.c_str(), &st) != 0) return errno == ENOENT;
  if (::unlink(APath.c_str()) != 0) return false;
  platform::SyncFolderOf(APath);
  return ::lstat(APath.c_str(), &st) != 0 && errno == ENOENT;
}

void WriteFileDurably(const std::string& APath, const std::vector<uint8_t>& ABytes) {
  const platform::FileWriteResult result = platform::WriteFileSynced(APath, ABytes.data(), ABytes.size());
  if (result) return;
  if (result.step == platform::FileStep::kCreate)
    throw EVqConfigStorage("Cannot create file \"" + APath + "\". " + Reason(result.error));
  throw EVqConfigStorage("Writing file " + APath + " failed. " + Reason(result.error));
}

bool DoRenameFile(const std::string& ASource, const std::string& ATarget) {
  if (!ConfigFileExists(ASource)) return false;
  if (::rename(ASource.c_str(), ATarget.c_str()) != 0) return false;
  platform::SyncFolderOf(ATarget);
  // When both names are hard links to one file, rename reports success and leaves both; the check
  // on ASource turns that into false.
  return !ConfigFileExists(ASource) && ConfigFileExists(ATarget);
}

bool DoLinkFile(const std::string& ASource, const std::string& ATarget) {
  if (!ConfigFileExists(ASource)) return false;
  if (::link(ASource.c_str(), ATarget.c_str()) != 0) {
    // An existing target is refused at once; any other link error falls back to a copy.
    if (errno == EEXIST || !CopyDurably(ASource, ATarget)) return false;
  }
  platform::SyncFolderOf(ATarget);
  return ConfigFileExists(ATarget);
}

bool DoCopyFile(const std::string& ASource, const std::string& ATarget) {
  if (!CopyDurably(ASource, ATarget)) return false;
  platform::SyncFolderOf(ATarget);
  return ConfigFileExists(ATarget);
}

std::string ExtractFileExt(const std::string& AFileName) {
  const size_t slash = AFileName.find_last_of('/');
  const size_t dot = AFileName.find_last_of('.');
  // A dot in a folder name is no extension: "conf.d/main" gives an empty result.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return AFileName.substr(dot);
}

std::string ChangeFileExt(const std::string& AFileName, const std::string& ANewExt) {
  const std::string ext = ExtractFileExt(AFileName);
  return AFileName.substr(0, AFileName.size() - ext.size()) + ANewExt;
}

std::string ExtractFileName(const std::string& AFileName) {
  const size_t slash = AFileName.find_last_of('/');
  return slash == std::string::npos ? AFileName : AFileName.substr(slash + 1);
}

std::string ExtractFilePath(const std::string& AFileName) {
  const size_t slash = AFileName.find_last_of('/');
  return slash == std::string::npos ? std::string() : AFileName.substr(0, slash + 1);
}

}  // namespace vq
