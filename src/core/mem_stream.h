// TVqMemStream: a stream over an IVqMem buffer that grows the buffer when written past its end.
#pragma once

#include "core/mem.h"
#include "core/stream.h"

namespace vq {

class TVqMemStream final : public TStream {
 public:
  // Streams over mem, or over a new empty buffer of the default pool when mem is nullptr;
  // position 0. The buffer lives on after the stream when others hold it.
  explicit TVqMemStream(IVqMemPtr mem = nullptr);

  const IVqMemPtr& Mem() const { return mem_; }

  size_t Read(void* buffer, size_t count) override;
  // Grows the buffer to position + count when needed; raises as IVqMem::SetSize.
  size_t Write(const void* buffer, size_t count) override;
  // From the end the position is size + offset (0 is the end); clamped to 0..size.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t new_size) override;
  int64_t GetSize() override { return static_cast<int64_t>(mem_->GetSize()); }

 private:
  IVqMemPtr mem_;
  size_t position_ = 0;
};

}  // namespace vq
