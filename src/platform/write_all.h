// Writing a whole buffer to a file descriptor. write(2) may take fewer bytes than offered and
// may be interrupted by a signal before it takes any; every file writer needs the same loop
// around it, so it lives here once.
#pragma once

#include <cstddef>

namespace vq::platform {

// Writes all `size` bytes of `data` to `fd`, retrying after EINTR and after short writes.
// Returns 0 when everything was written, otherwise the errno of the failing write (EIO when
// the system took no bytes without naming an error). Blocking descriptors only: a
// non-blocking one that would block fails with EAGAIN. Never throws.
int WriteAll(int fd, const void* data, size_t size) noexcept;

}  // namespace vq::platform
