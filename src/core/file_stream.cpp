/*
 * Wraps a POSIX file descriptor as a stream and turns failed system calls into the stream
 * exceptions, except in Seek, which reports a position instead. The descriptor is opened in the
 * constructor and closed in the destructor. The memory streams save themselves through a temporary
 * stream of this kind.
 */
#include "core/file_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "platform/write_all.h"

namespace vq {

namespace {
std::string SystemReason(int error) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  return strerror_r(error, buf, sizeof buf);
}
}  // namespace

TFileStream::TFileStream(const std::string& file_name, TFileMode mode) : file_name_(file_name) {
  if (mode == fmCreate) {
    fd_ = ::open(file_name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw EFCreateError("Cannot create file \"" + file_name + "\". " + SystemReason(errno));
    return;
  }
  // Close-on-exec keeps the descriptor out of programs this process starts.
  int flags = O_CLOEXEC;
  switch (mode) {
    case fmOpenWrite: flags |= O_WRONLY; break;
    case fmOpenReadWrite: flags |= O_RDWR; break;
    default: flags |= O_RDONLY; break;
  }
  fd_ = ::open(file_name.c_str(), flags);
  if (fd_ < 0) throw EFOpenError("Cannot open file \"" + file_name + "\". " + SystemReason(errno));
}

TFileStream::~TFileStream() {
  if (fd_ >= 0) ::close(fd_);
}

// May return fewer bytes than asked for, and 0 at the end of the file. A read interrupted by a
// signal is repeated.
size_t TFileStream::Read(void* buffer, size_t count) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, count);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) throw EReadError("Stream read error");
  }
}

size_t TFileStream::Write(const void* buffer, size_t count) {
  if (platform::WriteAll(fd_, buffer, count) != 0) throw EWriteError("Stream write error");
  return count;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  int whence = SEEK_SET;
  if (origin == soCurrent) whence = SEEK_CUR;
  else if (origin == soEnd) whence = SEEK_END;
  const off_t pos = ::lseek(fd_, static_cast<off_t>(offset), whence);
  // A refused seek, such as one to before the start, leaves the position alone, so the caller gets
  // the unchanged position and no exception.
  if (pos < 0) return ::lseek(fd_, 0, SEEK_CUR);
  return static_cast<int64_t>(pos);
}

void TFileStream::SetSize(int64_t new_size) {
  if (new_size < 0 || ::ftruncate(fd_, static_cast<off_t>(new_size)) != 0) {
    throw EStreamError("Cannot set the size of \"" + file_name_ + "\"");
  }
  // Shrinking pulls the position back to the new end: at 100 with a new size of 40 it becomes 40.
  // Otherwise the next write would leave a gap of zeros. Growing does not move it.
  if (::lseek(fd_, 0, SEEK_CUR) > new_size) ::lseek(fd_, static_cast<off_t>(new_size), SEEK_SET);
}

void TFileStream::Flush() {
  if (::fsync(fd_) != 0) throw EWriteError("Stream write error");
}

// The memory streams' file saving lives with the file stream it writes through, so the stream
// base needs nothing of file streams.

namespace {

void SaveWholeToFile(const void* data, size_t size, const std::string& file_name) {
  TFileStream file(file_name, fmCreate);
  // Empty data still creates or empties the file; only the write is skipped.
  if (size > 0) file.WriteBuffer(data, size);
}

}  // namespace

void TVqStringStream::SaveToFile(const std::string& file_name) const {
  SaveWholeToFile(data_.data(), data_.size(), file_name);
}

void TVqByteStream::SaveToFile(const std::string& file_name) const {
  SaveWholeToFile(bytes_.data(), bytes_.size(), file_name);
}

}  // namespace vq
