#include "video/jpeg_markers.h"

namespace vq {

bool IsBareJPEG(const uint8_t* data, size_t size) {
  return data != nullptr && size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

TVqSize ReadJPEGPictureSize(const uint8_t* data, size_t size) {
  if (!IsBareJPEG(data, size)) return {};
  size_t pos = 2;
  while (pos + 1 < size) {
    if (data[pos] != 0xFF) return {};
    const uint8_t marker = data[pos + 1];
    if (marker == 0xFF) {  // fill byte before a marker
      ++pos;
      continue;
    }
    pos += 2;
    // Markers without a segment: TEM and the restart markers.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == 0xD9 || marker == 0xDA || pos + 2 > size) return {};  // end or scan: no frame header
    const size_t length = (size_t{data[pos]} << 8) | data[pos + 1];
    if (length < 2 || length > size - pos) return {};
    // SOF0..SOF15 but DHT, JPG and DAC: precision, height, width.
    const bool frame_header = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame_header) {
      if (length < 7) return {};
      const int32_t height = (int32_t{data[pos + 3]} << 8) | data[pos + 4];
      const int32_t width = (int32_t{data[pos + 5]} << 8) | data[pos + 6];
      return {width, height};
    }
    pos += length;
  }
  return {};
}

}  // namespace vq
