/*
 * Hashes files, checks remote names, reads and sets file times, and places files in the cache
 * folder without replacing what is there. Placement first vets the name, then returns a source
 * already in the folder with the right extension, and otherwise picks a free name and copies or
 * moves to it. Picking a name reserves nothing, so the copy or move itself must fail on a taken
 * target, and the loop then picks again. The functions share no state beyond the file system. Hash
 * and time failures are thrown, while placement failures are logged and give an empty path.
 */
#include "client/files/local_file_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "client/files/file_repository_errors.h"
#include "core/debug_log.h"
#include "core/guid.h"
#include "core/stream.h"
#include "core/utc_time.h"

namespace vq {

namespace {

// 100-ns ticks between 1601-01-01 and 1970-01-01 are kUnixEpochUTCTime ms.
timespec UTCTimeToTimespec(TUTCTime time) {
  const int64_t unix_ms = UTCTimeToUnixMs(time);
  timespec ts{};
  // Rounds seconds down, also before 1970, because tv_nsec must not be negative: -1 ms gives
  // tv_sec -1 and tv_nsec 999000000, and -1000 ms gives -1 and 0.
  ts.tv_sec = static_cast<time_t>(unix_ms >= 0 ? unix_ms / 1000 : -((-unix_ms + 999) / 1000));
  ts.tv_nsec = static_cast<long>((unix_ms - static_cast<int64_t>(ts.tv_sec) * 1000) * 1000000);
  return ts;
}

std::string SystemReason(int error) { return std::generic_category().message(error); }

// Owns the descriptor and closes it on every way out, including the throws in CalcFileHash.
// Copying is deleted because two owners would close the same number twice.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Moves without replacing anything: a hard link fails when the target exists, so a name
// taken in the meantime is never overwritten. Across file systems it copies and removes.
bool MoveNoReplace(const std::string& source, const std::string& target, std::error_code& error) {
  if (::link(source.c_str(), target.c_str()) == 0) {
    ::unlink(source.c_str());
    return true;
  }
  if (errno == EEXIST) {
    error = std::make_error_code(std::errc::file_exists);
    return false;
  }
  // Reached when linking failed for another reason than a taken name, such as a different file
  // system. With copy_options::none an existing target is still an error, so this path replaces
  // nothing either.
  if (!std::filesystem::copy_file(source, target, std::filesystem::copy_options::none, error)) return false;
  std::filesystem::remove(source, error);
  // The copy is complete by now, so a source that cannot be removed stays behind and the move
  // still counts as done.
  error.clear();
  return true;
}

}  // namespace

uint32_t Crc32(const void* data, size_t size) {
  uLong crc = crc32(0L, Z_NULL, 0);
  const auto* bytes = static_cast<const Bytef*>(data);
  while (size > 0) {
    // zlib takes a 32-bit length, so a larger size_t would be cut short; 3 GiB goes through as
    // three chunks of 1 GiB.
    const uInt chunk = size > (1u << 30) ? (1u << 30) : static_cast<uInt>(size);
    crc = crc32(crc, bytes, chunk);
    bytes += chunk;
    size -= chunk;
  }
  return static_cast<uint32_t>(crc);
}

uint32_t CalcFileHash(const std::string& file_name) {
  FileDescriptor fd(::open(file_name.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw EFOpenError("Cannot open file \"" + file_name + "\". " + SystemReason(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw EFOpenError("Cannot open file \"" + file_name + "\". " + SystemReason(errno));
  // Refuses an oversized file before reading it; exactly 2097152 bytes still passes.
  if (st.st_size > kMaxRemoteFileSize) {
    RaiseRemoteFileDataTooLarge();
  }
  uLong crc = crc32(0L, Z_NULL, 0);
  unsigned char buffer[65536];
  int64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    // A signal interrupted the read before any data arrived, so it is simply repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw EFOpenError("Cannot read file \"" + file_name + "\". " + SystemReason(errno));
    if (got == 0) break;
    total += got;
    // The file may grow while it is read: the limit holds for what is hashed.
    if (total > kMaxRemoteFileSize) {
      RaiseRemoteFileDataTooLarge();
    }
    crc = crc32(crc, buffer, static_cast<uInt>(got));
  }
  return static_cast<uint32_t>(crc);
}

bool IsSafeRemoteFileName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (const char c : name) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the control-character
    // test; unsigned, UTF-8 names pass.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

TUTCTime GetFileUTCTime(const std::string& file_name) {
  struct stat st {};
  if (::stat(file_name.c_str(), &st) != 0) {
    throw EFOpenError("Cannot open file \"" + file_name + "\". " + SystemReason(errno));
  }
  // Drops everything below a millisecond. SetFileUTCTime writes whole milliseconds, so this loses
  // nothing of a time set there.
  const int64_t unix_ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return UnixMsToUTCTime(unix_ms);
}

void SetFileUTCTime(const std::string& file_name, TUTCTime time) {
  timespec times[2];
  times[0].tv_sec = 0;
  // Leaves the access time as it is; only the write time in times[1] changes.
  times[0].tv_nsec = UTIME_OMIT;
  times[1] = UTCTimeToTimespec(time);
  if (::utimensat(AT_FDCWD, file_name.c_str(), times, 0) != 0) {
    throw EFCreateError("Cannot set the time of file \"" + file_name + "\". " + SystemReason(errno));
  }
}

bool SameFileName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folds only A-Z, whatever the locale; other bytes, including those of UTF-8 letters, must
    // match exactly.
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string TemporaryDownloadName() {
  std::string name;
  for (const char c : GUIDToString(CreateGUID())) {
    if (c != '{' && c != '}' && c != '-') name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return name + ".download";
}

std::string GetUniqueTargetFileName(const std::string& target_file_name) {
  const std::string folder = ExtractFilePath(target_file_name);
  const std::string extension = ExtractFileExt(target_file_name);
  const std::string name = ExtractFileName(target_file_name);
  const std::string stem = name.substr(0, name.size() - extension.size());
  std::error_code error;
  std::string candidate = folder + stem + extension;
  // Looks at the link itself, so a dangling symbolic link also counts as taken. With "ding.wav"
  // and "ding-1.wav" present, the result is "ding-2.wav".
  for (int n = 1; std::filesystem::symlink_status(candidate, error).type() != std::filesystem::file_type::not_found;
       ++n) {
    candidate = folder + stem + "-" + std::to_string(n) + extension;
  }
  return candidate;
}

std::string CopyLocalFileToCacheFolder(const std::string& source_file, const std::string& cache_folder,
                                       const std::string& file_name, bool move) {
  if (!IsSafeRemoteFileName(file_name)) {
    DebugPrintProcMsg("Refused to place a file in the cache under an unsafe name.");
    return {};
  }
  const std::string target = cache_folder + file_name;
  if (target == source_file) return target;
  // Such a source stays where it is even when a move was asked for, and its name may differ from
  // file_name, so callers must go on with the returned path.
  if (SameFileName(ExtractFilePath(source_file), cache_folder) &&
      SameFileName(ExtractFileExt(source_file), ExtractFileExt(file_name))) {
    return source_file;
  }
  // Each failed attempt either ends the loop or found its name taken meanwhile, which moves
  // the next attempt on to a later suffix; the bound only guards against a folder that keeps
  // filling up under us.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string result = GetUniqueTargetFileName(target);
    std::error_code error;
    const bool done = move ? MoveNoReplace(source_file, result, error)
                           : std::filesystem::copy_file(source_file, result, std::filesystem::copy_options::none, error);
    if (done) return result;
    DebugPrintFmt("Cannot %s file %s to %s: %s", move ? "move" : "copy", source_file.c_str(), result.c_str(),
                  error.message().c_str());
    std::error_code ignored;
    // Nothing at the target means the failure was no name collision, for instance an unreadable
    // source, and another suffix would not help.
    if (std::filesystem::symlink_status(result, ignored).type() == std::filesystem::file_type::not_found) return {};
  }
  return {};
}

}  // namespace vq
