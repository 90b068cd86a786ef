/*
 * Parses, checks and builds the 112-byte framing around native video data. ParseHeader checks one
 * header against the exact number of bytes it came with, and the parsing and joining functions
 * rest on it. ParseNativeFrame applies it to the outer frame and again to each layer, then reports
 * where the data to decode lies. Building writes the fields as given, so validity is enforced on
 * reading. Parsed results hold offsets, not copies, so the caller keeps the bytes.
 */
#include "video/imaging/native_frame.h"

#include <cstring>
#include <string>
#include <utility>

#include "video/av_codec.h"

namespace vq {

namespace {

constexpr uint8_t kMagic[4] = {'C', 'V', 'N', 'F'};

uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

void WriteU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

[[noreturn]] void Bad(const std::string& what) { throw EVqVideoDecoder("Native frame: " + what); }

// The header alone, checked against the bytes it came with.
TVqNativeHeader ParseHeader(const uint8_t* data, size_t size) {
  // Every fixed offset below relies on this test, as does the subtraction size -
  // kNativeHeaderSize, which would otherwise wrap.
  if (data == nullptr || size < kNativeHeaderSize) Bad("shorter than its header (" + std::to_string(size) + " bytes)");
  TVqNativeHeader h;
  h.Version = ReadU32(data);
  if (h.Version > kNativeVersion) Bad("unknown version " + std::to_string(h.Version));
  if (std::memcmp(data + 4, kMagic, 4) != 0) Bad("no CVNF mark");
  if (ReadU32(data + 8) != kNativeHeaderSize) Bad("header size is not 112");
  h.PayloadSize = ReadU32(data + 12);
  // An exact match, so both cut-off frames and trailing bytes are refused. A payload of 0 bytes
  // passes.
  if (h.PayloadSize != size - kNativeHeaderSize) {
    Bad("payload size " + std::to_string(h.PayloadSize) + " does not match the " +
        std::to_string(size - kNativeHeaderSize) + " bytes present");
  }
  h.Width = ReadU32(data + 16);
  h.Height = ReadU32(data + 20);
  if (h.Width == 0 || h.Height == 0 || h.Width > kNativeMaxSide || h.Height > kNativeMaxSide) {
    Bad("picture size " + std::to_string(h.Width) + "x" + std::to_string(h.Height) + " out of range");
  }
  // Separate from the side limit, because sides that pass alone can make a huge area: 16384 x
  // 16384 is 268,435,456 pixels.
  if (static_cast<int64_t>(h.Width) * h.Height > kMaxDecodedPixels) {
    Bad("picture of " + std::to_string(h.Width) + "x" + std::to_string(h.Height) + " is larger than 8K UHD");
  }
  h.Format = static_cast<TVqVideoFormat>(data[24] | (data[25] << 8));
  if (h.Format > vfSTDMJPEGDIFF) Bad("format " + std::to_string(h.Format) + " is not a native format");
  h.FrameType = data[26];
  if (h.FrameType > 1) Bad("frame type " + std::to_string(h.FrameType));
  if ((data[27] & ~1u) != 0) Bad("unknown flags");
  h.Reference = (data[27] & 1u) != 0;
  h.LayerCount = ReadU32(data + 28);
  // A frame without layers says 0, so 1 is refused and each frame has one way to be written.
  if (h.LayerCount == 1 || h.LayerCount > 4) Bad("layer count " + std::to_string(h.LayerCount));
  for (uint32_t i = 0; i < 4; ++i) {
    h.LayerSizes[i] = ReadU32(data + 32 + 4 * i);
    // With a count of 0 all four sizes must be 0; ComposeNativeLayers builds on that.
    if (i >= h.LayerCount && h.LayerSizes[i] != 0) Bad("size given for an unused layer");
  }
  h.Quality = ReadU32(data + 48);
  h.Sequence = ReadU32(data + 52);
  for (size_t i = 56; i < kNativeHeaderSize; ++i) {
    if (data[i] != 0) Bad("reserved bytes are not 0");
  }
  return h;
}

}  // namespace

TVqNativeFrame ParseNativeFrame(const uint8_t* data, size_t size) {
  TVqNativeFrame frame;
  frame.Header = ParseHeader(data, size);
  if (frame.Header.LayerCount == 0) {
    // Without layers the data starts right after the header; its length may be 0.
    frame.ElementaryOffset = kNativeHeaderSize;
    frame.ElementaryLength = frame.Header.PayloadSize;
    return frame;
  }
  // Every layer must be a complete frame without layers of its own, filling the payload.
  size_t offset = kNativeHeaderSize;
  for (uint32_t i = 0; i < frame.Header.LayerCount; ++i) {
    const size_t length = frame.Header.LayerSizes[i];
    // The offset never exceeds size here, so the subtraction cannot wrap, while offset + length
    // could on a 32-bit size_t.
    if (length > size - offset) Bad("layer " + std::to_string(i) + " runs past the frame");
    const TVqNativeHeader layer = ParseHeader(data + offset, length);
    if (layer.LayerCount != 0) Bad("layer " + std::to_string(i) + " has layers of its own");
    // Only layer 0 must agree with the outer header; the others may differ in size or format.
    // Version is not compared, so layers of an older version are accepted.
    if (i == 0) {
      const TVqNativeHeader& h = frame.Header;
      if (layer.Width != h.Width || layer.Height != h.Height || layer.Format != h.Format ||
          layer.FrameType != h.FrameType || layer.Reference != h.Reference || layer.Quality != h.Quality ||
          layer.Sequence != h.Sequence) {
        Bad("header differs from its first layer's");
      }
      // Skips both headers. With layers of 200 and 150 bytes, layer 0 starts at 112, its data at
      // 224 with 88 bytes, and layer 1 at 312.
      frame.ElementaryOffset = offset + kNativeHeaderSize;
      frame.ElementaryLength = layer.PayloadSize;
    }
    offset += length;
  }
  // Layers of 200 and 150 bytes end at 462; a 500-byte frame would leave 38 bytes unaccounted for
  // and is refused.
  if (offset != size) Bad("layers do not fill the payload");
  return frame;
}

// Runs the full parse, layers included, but does not look into the picture data, so true does not
// mean that the frame decodes.
bool IsNativeFrame(const uint8_t* data, size_t size) {
  try {
    ParseNativeFrame(data, size);
    return true;
  } catch (const EVqVideoDecoder&) {
    return false;
  }
}

// The header's Version and PayloadSize are ignored in favour of the current version and
// payload_size. Other fields are not checked: values that ParseHeader refuses give a frame that
// cannot be read back.
std::vector<uint8_t> BuildNativeFrame(TVqNativeHeader header, const uint8_t* payload, size_t payload_size) {
  // Keeps the whole frame, header included, within 32 bits, so its size also fits a layer size
  // field.
  if (payload_size > UINT32_MAX - kNativeHeaderSize) throw EVqVideoEncoder("Native frame: payload too large");
  // The zero fill also sets the reserved bytes 56 to 111, which ParseHeader requires to be 0.
  std::vector<uint8_t> out(kNativeHeaderSize + payload_size, 0);
  uint8_t* p = out.data();
  WriteU32(p, kNativeVersion);
  std::memcpy(p + 4, kMagic, 4);
  WriteU32(p + 8, kNativeHeaderSize);
  WriteU32(p + 12, static_cast<uint32_t>(payload_size));
  WriteU32(p + 16, header.Width);
  WriteU32(p + 20, header.Height);
  p[24] = static_cast<uint8_t>(header.Format);
  p[25] = static_cast<uint8_t>(header.Format >> 8);
  p[26] = header.FrameType;
  p[27] = header.Reference ? 1 : 0;
  WriteU32(p + 28, header.LayerCount);
  for (int i = 0; i < 4; ++i) WriteU32(p + 32 + 4 * i, header.LayerSizes[i]);
  WriteU32(p + 48, header.Quality);
  WriteU32(p + 52, header.Sequence);
  if (payload_size > 0) std::memcpy(p + kNativeHeaderSize, payload, payload_size);
  return out;
}

std::vector<uint8_t> ComposeNativeLayers(const std::vector<std::pair<const uint8_t*, size_t>>& layers) {
  if (layers.size() < 2 || layers.size() > 4) {
    throw EVqVideoDecoder("Native frame: cannot join " + std::to_string(layers.size()) + " layers");
  }
  TVqNativeHeader outer;
  std::vector<uint8_t> payload;
  for (size_t i = 0; i < layers.size(); ++i) {
    const TVqNativeHeader layer = ParseHeader(layers[i].first, layers[i].second);
    if (layer.LayerCount != 0) Bad("layer " + std::to_string(i) + " has layers of its own");
    // Copied before any size is stored, as it overwrites LayerSizes. Layer 0 has no layers, so its
    // sizes are all 0 and slots left unused stay 0.
    if (i == 0) outer = layer;
    // A size too large for 32 bits is cut here, but the joined payload is then too large as well
    // and BuildNativeFrame raises.
    outer.LayerSizes[i] = static_cast<uint32_t>(layers[i].second);
    payload.insert(payload.end(), layers[i].first, layers[i].first + layers[i].second);
  }
  outer.LayerCount = static_cast<uint32_t>(layers.size());
  return BuildNativeFrame(outer, payload.data(), payload.size());
}

std::vector<std::pair<size_t, size_t>> NativeLayerRanges(const uint8_t* data, size_t size) {
  const TVqNativeFrame frame = ParseNativeFrame(data, size);
  // The whole frame counts as its one layer, header included, just as the ranges below include
  // each layer's header.
  if (frame.Header.LayerCount == 0) return {{0, size}};
  std::vector<std::pair<size_t, size_t>> ranges;
  size_t offset = kNativeHeaderSize;
  for (uint32_t i = 0; i < frame.Header.LayerCount; ++i) {
    // The parse has already shown that these sizes fill the payload exactly. Layers of 200 and 150
    // bytes give (112, 200) and (312, 150).
    ranges.emplace_back(offset, frame.Header.LayerSizes[i]);
    offset += frame.Header.LayerSizes[i];
  }
  return ranges;
}

}  // namespace vq
