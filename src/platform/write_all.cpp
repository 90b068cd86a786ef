#include "platform/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace vq::platform {

int WriteAll(int fd, const void* data, size_t size) noexcept {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A regular file or pipe never takes nothing without an error; looping on it would spin.
    if (n == 0) return EIO;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace vq::platform
