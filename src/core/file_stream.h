// TFileStream: a stream over a file, for the few places that save or load whole files.
#pragma once

#include <string>

#include "core/stream.h"

namespace vq {

enum TFileMode : int {
  fmOpenRead = 0,       // existing file, read only
  fmOpenWrite = 1,      // existing file, write only
  fmOpenReadWrite = 2,  // existing file, read and write
  fmCreate = 0xFF00,    // create or truncate, read and write
};

class TFileStream final : public TStream {
 public:
  // Raises EFCreateError "Cannot create file \"%s\". %s" or EFOpenError "Cannot open file
  // \"%s\". %s" with the system's reason.
  TFileStream(const std::string& file_name, TFileMode mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  size_t Read(void* buffer, size_t count) override;
  // Raises EWriteError "Stream write error" when the system refuses the bytes.
  size_t Write(const void* buffer, size_t count) override;
  // No clamping: a position beyond the end is allowed, as for files.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t new_size) override;
  // Flushes the file's data to the disk (write-through saves).
  void Flush();

  const std::string& FileName() const { return file_name_; }

 private:
  std::string file_name_;
  int fd_ = -1;
};

}  // namespace vq
