// The bounded byte reader of the Tarvek OSD command stream: a read cursor over memory it does
// not own; every read first checks that its bytes lie wholly inside the memory and raises
// EVqOSDStream "Read out of bound" (reading nothing) when they do not. Numbers are
// little-endian. One reader per parse; not shared.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/exception.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqOSDStream, Exception);

class TVqByteInputStream {
 public:
  TVqByteInputStream(const uint8_t* data, size_t size) : FPtr(data), FSize(data ? size : 0) {}

  bool AtEnd() const { return FPosition >= FSize; }
  size_t GetSize() const { return FSize; }
  size_t Position() const { return FPosition; }
  size_t Remaining() const { return FSize - FPosition; }
  uint8_t ReadByte();
  uint16_t ReadWord();
  int32_t ReadInteger();
  uint32_t ReadCardinal();
  void ReadBytes(void* target, size_t count);
  void SkipBytes(size_t count);

 private:
  // Raises unless count bytes remain.
  void Need(size_t count) const;

  const uint8_t* FPtr;
  size_t FSize;
  size_t FPosition = 0;
};

}  // namespace vq
