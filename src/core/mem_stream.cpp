/*
 * Reads and writes through one cursor straight into the buffer the stream shares with its other
 * holders, so a resize made by any of them shows at the next call.
 */
#include "core/mem_stream.h"

#include <algorithm>
#include <cstring>

namespace vq {

TVqMemStream::TVqMemStream(IVqMemPtr mem) : mem_(mem ? std::move(mem) : CreateVqMem()) {}

size_t TVqMemStream::Read(void* buffer, size_t count) {
  const size_t size = mem_->GetSize();
  // The cursor can lie past the end after another holder shrinks the buffer; returning here also
  // keeps the subtraction below from wrapping.
  if (position_ >= size) return 0;
  const size_t n = std::min(count, size - position_);
  if (n > 0) {
    std::memcpy(buffer, mem_->GetMemory() + position_, n);
    position_ += n;
  }
  return n;
}

size_t TVqMemStream::Write(const void* buffer, size_t count) {
  if (count == 0) return 0;
  // The buffer refuses sizes above kMaxVqMemSize, so position + count cannot wrap here.
  if (count > kMaxVqMemSize || position_ > kMaxVqMemSize - count) {
    throw EVqMemOutOfMemory("VqMem.SetSize failed (Size=" + std::to_string(position_) + "+" +
                            std::to_string(count) + ")");
  }
  const size_t end = position_ + count;
  // Overwriting inside the buffer keeps its size: with 10 bytes and position 6, writing 8 gives
  // end 14 and grows it, writing 2 does not. A throw here leaves position_ unmoved.
  if (end > mem_->GetSize()) mem_->SetSize(end);
  std::memcpy(mem_->GetMemory() + position_, buffer, count);
  position_ = end;
  return count;
}

int64_t TVqMemStream::Seek(int64_t offset, TSeekOrigin origin) {
  position_ = static_cast<size_t>(ClampedSeek(static_cast<int64_t>(position_),
                                              static_cast<int64_t>(mem_->GetSize()), offset, origin));
  return static_cast<int64_t>(position_);
}

void TVqMemStream::SetSize(int64_t new_size) {
  if (new_size < 0) throw EStreamError("Invalid stream size (" + std::to_string(new_size) + ")");
  mem_->SetSize(static_cast<size_t>(new_size));
  position_ = std::min(position_, mem_->GetSize());
}

}  // namespace vq
