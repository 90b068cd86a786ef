// TStream, the byte-stream base that documents and frames are read from and written to, and
// the small streams over memory the caller already has: a fixed buffer, an 8-bit string and a
// byte array. None is thread-safe: one user at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/exception.h"

namespace vq {

enum TSeekOrigin : int { soBeginning = 0, soCurrent = 1, soEnd = 2 };

VQ_DECLARE_EXCEPTION(EFCreateError, EStreamError);
VQ_DECLARE_EXCEPTION(EFOpenError, EStreamError);

class TStream {
 public:
  virtual ~TStream() = default;

  // Copies up to count bytes from the position into buffer and advances; returns the number
  // copied (0 at the end).
  virtual size_t Read(void* buffer, size_t count) = 0;
  // Writes count bytes at the position and advances; returns count. Streams that cannot take
  // them raise (nothing is written then).
  virtual size_t Write(const void* buffer, size_t count) = 0;
  // Moves the position: from the beginning, the current position, or the end (size + offset).
  // Memory streams clamp the result to 0..size. Returns the new position.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  // Sets the size; a position beyond it moves to it. Raises EStreamError on a negative size.
  virtual void SetSize(int64_t new_size) = 0;
  // The size in bytes (by default found by seeking to the end and back).
  virtual int64_t GetSize();

  int64_t GetPosition() { return Seek(0, soCurrent); }
  void SetPosition(int64_t position) { Seek(position, soBeginning); }

  // Reads exactly count bytes or raises EReadError "Stream read error".
  void ReadBuffer(void* buffer, size_t count);
  // Writes exactly count bytes or raises EWriteError "Stream write error".
  void WriteBuffer(const void* buffer, size_t count);
  // Copies count bytes from source's position (count 0: the whole source from its start).
  // Returns the number copied; a short source raises EReadError.
  int64_t CopyFrom(TStream& source, int64_t count);
};

// A stream over a caller's fixed buffer; it never grows and never frees the buffer.
class TVqStaticBufferStream final : public TStream {
 public:
  VQ_DECLARE_EXCEPTION(EVqStaticBufferStream, Exception);

  TVqStaticBufferStream() = default;
  TVqStaticBufferStream(void* buffer, size_t size) { SetBuffer(buffer, size); }
  // Read-only: every Write raises "Static buffer overwrite".
  TVqStaticBufferStream(const void* buffer, size_t size) { SetBuffer(buffer, size); }

  // Points the stream at another buffer, position 0.
  void SetBuffer(void* buffer, size_t size);
  void SetBuffer(const void* buffer, size_t size);

  size_t Read(void* buffer, size_t count) override;
  // Raises EVqStaticBufferStream "Static buffer overwrite" (writing nothing) past the end.
  size_t Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  // Always raises EVqStaticBufferStream "Invalid operation: SetSize".
  void SetSize(int64_t new_size) override;
  int64_t GetSize() override { return static_cast<int64_t>(size_); }

  const uint8_t* Data() const { return data_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t position_ = 0;
  bool read_only_ = false;
};

// A stream over an 8-bit string of its own that grows when written past its end.
class TVqStringStream final : public TStream {
 public:
  explicit TVqStringStream(std::string data = {}) : data_(std::move(data)) {}

  const std::string& DataString() const { return data_; }
  std::string TakeDataString() { position_ = 0; return std::move(data_); }

  size_t Read(void* buffer, size_t count) override;
  size_t Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t new_size) override;
  int64_t GetSize() override { return static_cast<int64_t>(data_.size()); }

  // Writes the whole content, whatever the position; nothing when empty.
  void SaveToStream(TStream& stream) const;
  // Creates or replaces the file with the whole content. Raises EFCreateError/EWriteError.
  void SaveToFile(const std::string& file_name) const;

 private:
  std::string data_;
  size_t position_ = 0;
};

// A stream over a byte array of its own that grows when written past its end.
class TVqByteStream final : public TStream {
 public:
  explicit TVqByteStream(std::vector<uint8_t> bytes = {}) { SetBytes(std::move(bytes)); }

  // The content becomes bytes; position 0.
  void SetBytes(std::vector<uint8_t> bytes) { bytes_ = std::move(bytes); position_ = 0; }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  std::vector<uint8_t> TakeBytes() { position_ = 0; return std::move(bytes_); }

  size_t Read(void* buffer, size_t count) override;
  size_t Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t new_size) override;
  int64_t GetSize() override { return static_cast<int64_t>(bytes_.size()); }

  void SaveToStream(TStream& stream) const;
  void SaveToFile(const std::string& file_name) const;

 private:
  std::vector<uint8_t> bytes_;
  size_t position_ = 0;
};

// Helpers the memory streams share: the position an origin and offset give, clamped to
// 0..size (saturating, so no offset can overflow).
int64_t ClampedSeek(int64_t position, int64_t size, int64_t offset, TSeekOrigin origin) noexcept;

}  // namespace vq
