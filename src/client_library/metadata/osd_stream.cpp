/*
 * Reads little-endian numbers and byte runs from a memory block, moving the cursor only after the
 * bounds check has passed.
 */
#include "client_library/metadata/osd_stream.h"

#include <cstring>

namespace vq {

void TVqByteInputStream::Need(size_t count) const {
  // The cursor never passes FSize, so the subtraction cannot wrap, whereas FPosition + count could
  // overflow for a huge count. At position 8 of 10, a count of 2 passes and 3 raises.
  if (count > FSize - FPosition) throw EVqOSDStream("Read out of bound");
}

uint8_t TVqByteInputStream::ReadByte() {
  Need(1);
  return FPtr[FPosition++];
}

uint16_t TVqByteInputStream::ReadWord() {
  Need(2);
  const uint16_t v = static_cast<uint16_t>(FPtr[FPosition] | (FPtr[FPosition + 1] << 8));
  FPosition += 2;
  return v;
}

uint32_t TVqByteInputStream::ReadCardinal() {
  Need(4);
  const uint32_t v = static_cast<uint32_t>(FPtr[FPosition]) | (static_cast<uint32_t>(FPtr[FPosition + 1]) << 8) |
                     (static_cast<uint32_t>(FPtr[FPosition + 2]) << 16) |
                     (static_cast<uint32_t>(FPtr[FPosition + 3]) << 24);
  FPosition += 4;
  return v;
}

int32_t TVqByteInputStream::ReadInteger() { return static_cast<int32_t>(ReadCardinal()); }

void TVqByteInputStream::ReadBytes(void* target, size_t count) {
  // Returns before memcpy, which must not get a null pointer even for zero bytes.
  if (count == 0) return;
  Need(count);
  std::memcpy(target, FPtr + FPosition, count);
  FPosition += count;
}

void TVqByteInputStream::SkipBytes(size_t count) {
  Need(count);
  FPosition += count;
}

}  // namespace vq
