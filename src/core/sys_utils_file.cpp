// File helpers of the system utilities.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/sys_utils.h"

namespace vq {

int64_t GetFileSize(const std::string& file_name) noexcept {
  struct stat st {};
  if (::stat(file_name.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

void SaveToFileWriteThrough(const std::string& file_name, const void* buffer, size_t count) {
  // O_TRUNC empties an existing file already here, so when the write fails the old content is
  // gone.
  const int fd = ::open(file_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_DSYNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw EFCreateError("Creating file " + file_name + " failed. Error code: " + std::to_string(errno));
  }
  ssize_t written;
  do {
    // write reports EINTR only when it has written nothing, so repeating the whole buffer
    // duplicates no data.
    written = ::write(fd, buffer, count);
  } while (written < 0 && errno == EINTR);
  // Saved before close, which may overwrite errno.
  const int write_error = errno;
  ::close(fd);
  if (written < 0) {
    throw EFileStreamError("Writing file " + file_name +
                           " failed. Error code: " + std::to_string(write_error));
  }
  // written is not negative here, so the cast keeps its value. A short write is reported, not
  // continued.
  if (static_cast<size_t>(written) < count) {
    throw EFileStreamError("Writing file " + file_name +
                           " failed. Actual written bytes count is less then the requested one: " +
                           std::to_string(written) + " < " + std::to_string(count));
  }
}

}  // namespace vq
