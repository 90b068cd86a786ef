/*
 * Reads whole files into memory and creates new ones in such a way that the first writer keeps the
 * name. A missing file comes back as an empty optional, while other failures become an
 * ECryptException carrying the path and the system's error text. A caller that creates a file
 * treats false as a lost race and reads what is there.
 */
#include "data/crypto/key_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "data/crypto/crypto_errors.h"
#include "data/crypto/secure_random.h"
#include "platform/durable_file.h"

namespace vq {

namespace {

[[noreturn]] void RaiseFileError(const char* what, const std::string& path, int err) {
  throw ECryptException(std::string(what) + " " + path + ": " + std::strerror(err));
}

// Two hex digits for each random byte, high half first: 0xa7 becomes "a7", so a count of 8 gives
// 16 characters.
std::string HexName(size_t count) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : SecureRandomBytes(count)) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

std::optional<std::vector<uint8_t>> ReadKeyFile(const std::string& APath) {
  int fd = ::open(APath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    RaiseFileError("Cannot open key file", APath, errno);
  }
  std::vector<uint8_t> bytes;
  uint8_t buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      RaiseFileError("Cannot read key file", APath, err);
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
    // Exactly 1 MiB is still accepted. Checking after each chunk keeps the vector within 1 MiB
    // plus one 4096-byte buffer, whatever the path names.
    if (bytes.size() > (1u << 20)) {
      ::close(fd);
      throw ECryptException("Key file too large: " + APath);
    }
  }
  ::close(fd);
  return bytes;
}

bool CreateKeyFileExclusive(const std::string& APath, const std::vector<uint8_t>& ABytes,
                            unsigned AMode) {
  // The temporary shares the target's folder because a hard link cannot cross file systems; the
  // random suffix keeps concurrent creators apart.
  const std::string tmp = APath + ".tmp-" + HexName(8);
  // Exact mode: the umask must not widen or narrow what was asked. Linked into place, not
  // renamed: the first writer wins.
  const platform::FileWriteResult result =
      platform::WriteFileAtomically(APath, tmp, ABytes.data(), ABytes.size(), platform::FileInstall::kKeepExisting,
                                    {.mode = AMode, .exact_mode = true, .exclusive = true});
  if (result) return true;
  switch (result.step) {
    case platform::FileStep::kCreate:
      RaiseFileError("Cannot create key file", tmp, result.error);
    case platform::FileStep::kWrite:
      RaiseFileError("Cannot write key file", tmp, result.error);
    case platform::FileStep::kFlush:
      RaiseFileError("Cannot flush key file", tmp, result.error);
    // Only here does EEXIST mean that the target exists, so this step alone goes on to the test
    // below.
    case platform::FileStep::kName:
      break;
  }
  if (result.error == EEXIST) return false;
  RaiseFileError("Cannot install key file", APath, result.error);
}

void EnsurePrivateFolder(const std::string& APath) {
  std::error_code ec;
  std::filesystem::path p(APath);
  std::filesystem::path built;
  for (const auto& part : p) {
    built /= part;
    // For "/a/b/" the prefixes are "/", "/a", "/a/b" and "/a/b/". Those already present are
    // skipped and keep their mode.
    if (built.empty() || std::filesystem::exists(built, ec)) continue;
    // EEXIST means that another process made the folder after the check above, which serves as
    // well.
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST)
      RaiseFileError("Cannot create keys folder", built.string(), errno);
  }
}

}  // namespace vq
