// The native framing of the formats 0 to 7: a 112-byte little-endian header in front of the
// payload, in one buffer holding nothing else (docs/imaging-layer.md has the table).
//
//   0 version (u32, 2; 0..2 read) | 4 "CVNF" | 8 header size (u32, 112) | 12 payload size (u32)
//   16 width (u32) | 20 height (u32) | 24 format (u16, 0..7) | 26 frame type (u8: 0 key, 1 predicted)
//   27 flags (u8: bit 0 reference frame) | 28 layer count (u32: 0, or 2..4) | 32 layer sizes (4 x u32)
//   48 quality (u32) | 52 frames since the last key frame (u32) | 56..111 reserved, 0
//
// A layered frame's payload is its layers back to back, each a complete single-layer native
// frame; the outer header repeats layer 0's fields, and layer 0 is the one a decoder shows.
//
// Frames come from the network and from files: parsing checks every field and raises
// EVqVideoDecoder naming the field that is wrong; it never reads outside the given bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "video/video_codec.h"

namespace vq {

inline constexpr size_t kNativeHeaderSize = 112;
inline constexpr uint32_t kNativeVersion = 2;
// Largest picture side the native formats carry.
inline constexpr uint32_t kNativeMaxSide = 16384;

struct TVqNativeHeader {
  uint32_t Version = kNativeVersion;
  uint32_t PayloadSize = 0;
  uint32_t Width = 0;
  uint32_t Height = 0;
  TVqVideoFormat Format = vfSTDMJPEG;
  uint8_t FrameType = 0;  // 0 key, 1 predicted
  bool Reference = false;
  uint32_t LayerCount = 0;
  uint32_t LayerSizes[4] = {};
  uint32_t Quality = 0;
  uint32_t Sequence = 0;
};

struct TVqNativeFrame {
  TVqNativeHeader Header;
  // The elementary data: the payload, or layer 0's payload of a layered frame.
  size_t ElementaryOffset = 0;
  size_t ElementaryLength = 0;
};

// Raises EVqVideoDecoder "Native frame: ..." for bytes that are not a well-formed frame.
TVqNativeFrame ParseNativeFrame(const uint8_t* data, size_t size);
// True when the bytes parse (never raises).
bool IsNativeFrame(const uint8_t* data, size_t size);

// Header followed by payload; the header's payload size is taken from payload_size.
std::vector<uint8_t> BuildNativeFrame(TVqNativeHeader header, const uint8_t* payload, size_t payload_size);

// Layers: each a single-layer native frame (2 to 4 of them); raises on anything else.
std::vector<uint8_t> ComposeNativeLayers(const std::vector<std::pair<const uint8_t*, size_t>>& layers);
// The byte ranges of the layers of a layered frame (offset, length); one range for a frame
// without layers.
std::vector<std::pair<size_t, size_t>> NativeLayerRanges(const uint8_t* data, size_t size);

}  // namespace vq
