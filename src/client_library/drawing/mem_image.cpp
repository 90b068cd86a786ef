/*
 * Keeps stacks of equally sized cell arrays and does arithmetic on them, cell by cell in raw byte
 * buffers. Sizes are checked in one place before layers are allocated, and a separate test
 * confirms that the buffers really cover the sizes before cells are read or summed. Allocating and
 * loading build a fresh map and move it in at the end, so a raised error leaves the old one whole.
 * Arithmetic on maps that do not match does nothing instead of raising. Saving compresses each
 * layer on its own, and loading weighs the declared sizes against the compressed bytes before it
 * inflates them.
 */
#include "client_library/drawing/mem_image.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace vq {

namespace {

// The buffer starts at zlib's worst-case size, so one call is enough. An empty input still gives a
// short valid stream.
std::vector<uint8_t> Deflate(const uint8_t* bytes, size_t size) {
  uLongf out_size = compressBound(static_cast<uLong>(size));
  std::vector<uint8_t> out(out_size);
  if (compress2(out.data(), &out_size, bytes, static_cast<uLong>(size), Z_BEST_COMPRESSION) != Z_OK)
    throw EVqLayerMap("Layer map: cannot compress a layer");
  // The call replaced the bound with the length really written.
  out.resize(out_size);
  return out;
}

// Inflates a stored layer into exactly `size` bytes: a stream that is damaged, or that holds
// fewer or more bytes than the layer, is refused.
void InflateExact(const std::vector<uint8_t>& stored, uint8_t* out, size_t size, int layer) {
  uLongf out_size = static_cast<uLongf>(size);
  uLong in_size = static_cast<uLong>(stored.size());
  // zlib wants a writable byte even for an empty layer.
  uint8_t dummy = 0;
  const int rc = uncompress2(size > 0 ? out : &dummy, &out_size, stored.data(), &in_size);
  // Both tests are needed: a stream holding too much fails with an error code, while one holding
  // too little can end normally with a smaller size.
  if (rc != Z_OK || out_size != size) {
    throw EVqLayerMap("Layer map: layer " + std::to_string(layer) + " does not inflate to its " +
                      std::to_string(size) + " bytes");
  }
}

// Deflate codes at most 258 bytes in two bits, so a stream of n bytes inflates to fewer than
// 1032 n bytes: a larger declared layer cannot be what the stream holds.
constexpr uint64_t kMaxDeflateRatio = 1032;

// Ten stored bytes, for example, allow 10320 inflated ones.
uint64_t MaxInflatedBytes(size_t stored) { return uint64_t{stored} * kMaxDeflateRatio; }

// Any size other than 1 reads four bytes, so the caller must have checked the cell size and the
// bounds. The copy avoids an unaligned or wrongly typed access into the byte buffer, and the value
// is in the machine's byte order.
uint32_t ReadCell(const uint8_t* p, int32_t pixel_size) {
  if (pixel_size == 1) return *p;
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

// Red and blue change places: 0x00112233 becomes 0xFF332211.
uint32_t ColorToGDI(uint32_t c) {
  return 0xFF000000u | ((c & 0xFF) << 16) | (((c >> 8) & 0xFF) << 8) | ((c >> 16) & 0xFF);
}

// A cell size of 0 is accepted, because a map that was never allocated has it; its layers are 0
// bytes.
size_t TVqMemImage::LayerBytes() const {
  if (FWidth < 0 || FHeight < 0 || !(FPixelSizeInByte == 0 || FPixelSizeInByte == 1 || FPixelSizeInByte == 4))
    throw EVqLayerMap("Layer map: invalid size " + std::to_string(FWidth) + "x" + std::to_string(FHeight) + "x" +
                      std::to_string(FPixelSizeInByte));
  const int64_t bytes = int64_t{FWidth} * FHeight * FPixelSizeInByte;
  // The cap itself is allowed: 4096 x 4096 cells of 4 bytes make exactly 67108864 bytes and pass.
  if (bytes > kMaxLayerBytes) throw EVqLayerMap("Layer map: a layer of " + std::to_string(bytes) + " bytes is too large");
  return static_cast<size_t>(bytes);
}

void TVqMemImage::Allocate(int32_t width, int32_t height, int32_t pixel_size, int32_t layers, bool binary) {
  TVqMemImage m;
  m.FWidth = width;
  m.FHeight = height;
  m.FPixelSizeInByte = pixel_size;
  m.FScanLine = static_cast<int32_t>(int64_t{width} * std::max(pixel_size, 0));
  m.FIsBinary = binary;
  if (layers < 1 || layers > kMaxLayers) throw EVqLayerMap("Layer map: " + std::to_string(layers) + " layers");
  const size_t bytes = m.LayerBytes();
  // Each layer gets a buffer of its own, so writing to one does not show in another.
  for (int32_t i = 0; i < layers; ++i) m.FBits.push_back(std::make_shared<std::vector<uint8_t>>(bytes, 0));
  *this = std::move(m);
}

bool TVqMemImage::Addressable() const {
  if (FWidth <= 0 || FHeight <= 0 || FPixelSizeInByte < 1 || FScanLine < int64_t{FWidth} * FPixelSizeInByte)
    return false;
  // The last row needs only its cells, not a whole scan line: 3 x 2 cells of 4 bytes with a scan
  // line of 16 need 16 + 12 = 28 bytes.
  const int64_t need = int64_t{FScanLine} * (FHeight - 1) + int64_t{FWidth} * FPixelSizeInByte;
  for (const auto& b : FBits) {
    if (!b || static_cast<int64_t>(b->size()) < need) return false;
  }
  return !FBits.empty();
}

uint32_t TVqMemImage::GetValue(int32_t x, int32_t y, int32_t layer) const {
  // This test comes first, so a layer past the count answers 1 even when the coordinates are
  // outside.
  if (layer >= LayerCount()) return 1;
  if (layer < 0 || x < 0 || y < 0 || x >= FWidth || y >= FHeight || !Addressable()) return 0;
  return ReadCell(Layer(layer) + int64_t{y} * FScanLine + int64_t{x} * FPixelSizeInByte, FPixelSizeInByte);
}

// Cells compare as unsigned numbers. A result of 0 can mean a layer of zeros, a layer that does
// not exist or a map that is not addressable.
uint32_t TVqMemImage::GetMaxValue(int32_t layer) const {
  if (layer < 0 || layer >= LayerCount() || !Addressable()) return 0;
  uint32_t best = 0;
  for (int32_t y = 0; y < FHeight; ++y) {
    const uint8_t* row = Layer(layer) + int64_t{y} * FScanLine;
    for (int32_t x = 0; x < FWidth; ++x) best = std::max(best, ReadCell(row + x * FPixelSizeInByte, FPixelSizeInByte));
  }
  return best;
}

IVqDataPtr TVqMemImage::SaveToVqData() const {
  IVqDataPtr d = CreateVqData();
  const size_t bytes = LayerBytes();
  const auto layer_bytes = [&](int32_t i) {
    // The fields are public, so a buffer may be smaller than the sizes say; compressing it would
    // read past its end.
    if (FBits[size_t(i)]->size() < bytes) throw EVqLayerMap("Layer map: layer " + std::to_string(i) + " is short");
    return Deflate(Layer(i), bytes);
  };
  if (FBits.empty()) {
    d->WriteRawData("Map", Deflate(nullptr, 0));
  } else {
    d->WriteRawData("Map", layer_bytes(0));
  }
  d->WriteInteger("Width", FWidth);
  d->WriteInteger("Height", FHeight);
  d->WriteInteger("ScanLine", FScanLine);
  d->WriteInteger("PixelSizeInByte", FPixelSizeInByte);
  d->WriteInteger("LayerCount", LayerCount());
  // The first layer is already under "Map", so layer i sits at index i - 1 of this list.
  if (LayerCount() > 1) {
    IVqDataPtr layers = d->WriteVqData("Layers");
    for (int32_t i = 1; i < LayerCount(); ++i) {
      const std::vector<uint8_t> z = layer_bytes(i);
      layers->AddRawData(z.data(), z.size());
    }
  }
  return d;
}

// Every check and every inflate works on a local map, which replaces this one only after the last
// stream has succeeded.
void TVqMemImage::LoadFromVqData(const IVqDataPtr& data) {
  if (!data) throw EVqLayerMap("Layer map: no document");
  TVqMemImage m;
  m.FWidth = data->ReadInteger("Width", 0);
  m.FHeight = data->ReadInteger("Height", 0);
  m.FScanLine = data->ReadInteger("ScanLine", 0);
  m.FPixelSizeInByte = data->ReadInteger("PixelSizeInByte", 0);
  const int32_t count = data->ReadInteger("LayerCount", 1);
  if (count < 1 || count > kMaxLayers) throw EVqLayerMap("Layer map: " + std::to_string(count) + " layers");
  const size_t bytes = m.LayerBytes();
  // Rows are stored packed; another scan line would address cells past the layer.
  if (int64_t{m.FScanLine} != int64_t{m.FWidth} * m.FPixelSizeInByte)
    throw EVqLayerMap("Layer map: scan line " + std::to_string(m.FScanLine) + " is not the packed row");
  IVqDataPtr layers;
  if (data->IndexOf("Layers") >= 0) layers = data->ReadVqData("Layers");
  const int stored = layers ? layers->GetCount() : 0;
  // The count includes the layer under "Map", so a count of 3 allows at most 2 here.
  if (stored > count - 1)
    throw EVqLayerMap("Layer map: " + std::to_string(stored) + " stored layers for a count of " +
                      std::to_string(count));
  // The declared layers must fit in what the stored streams can inflate to (layers the count
  // declares past the stored ones start zeroed): a few bytes that declare gigabytes are refused
  // before anything is allocated.
  std::vector<std::vector<uint8_t>> streams;
  // "Map" goes in first so that a stream's index is also its layer's index.
  streams.push_back(data->ReadRawData("Map"));
  for (int i = 0; i < stored; ++i) streams.push_back(layers->ReadRawData(i));
  uint64_t can_hold = 0;
  for (const std::vector<uint8_t>& z : streams) can_hold += MaxInflatedBytes(z.size());
  // Needs 64 bits: 64 layers of 64 MiB are 2^32 bytes, one more than 32 bits can hold.
  const uint64_t declared = uint64_t{bytes} * static_cast<uint64_t>(count);
  // One layer of 1000 x 1000 counters is 4000000 bytes, so its stream must have at least 3876
  // bytes to get past this.
  if (declared > can_hold)
    throw EVqLayerMap("Layer map: " + std::to_string(count) + " layers of " + std::to_string(bytes) +
                      " bytes declared, but its streams hold at most " + std::to_string(can_hold) + " bytes");
  for (int32_t i = 0; i < count; ++i) m.FBits.push_back(std::make_shared<std::vector<uint8_t>>(bytes, 0));
  for (size_t i = 0; i < streams.size(); ++i)
    InflateExact(streams[i], m.Layer(static_cast<int32_t>(i)), bytes, static_cast<int>(i));
  // The document does not carry this flag, so the map keeps the one it had; the move would
  // otherwise reset it to false.
  m.FIsBinary = FIsBinary;
  *this = std::move(m);
}

// Zeroes the buffers in place, so copies of the map that share them are cleared too.
void TVqMemImage::Clear() {
  const size_t bytes = LayerBytes();
  for (auto& b : FBits) std::fill_n(b->begin(), std::min(bytes, b->size()), uint8_t{0});
}

// Only ever adds layers. They start at zero, so adding another map's layer to a new one gives that
// layer's values.
void TVqMemImage::GrowTo(int32_t layers) {
  const size_t bytes = LayerBytes();
  while (LayerCount() < layers) FBits.push_back(std::make_shared<std::vector<uint8_t>>(bytes, 0));
}

void TVqMemImage::Add(const TVqMemImage& a) {
  if (FWidth != a.FWidth || FHeight != a.FHeight || FScanLine != a.FScanLine || FPixelSizeInByte != a.FPixelSizeInByte)
    return;
  // Counters only: the sum below works on four-byte cells, which one-byte marks do not have.
  if (FPixelSizeInByte != 4 || !a.Addressable()) return;
  GrowTo(a.LayerCount());
  if (!Addressable()) return;
  // Only the layers the other map has can be added; this map's further layers stay.
  const int32_t n = std::min(LayerCount(), a.LayerCount());
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t y = 0; y < FHeight; ++y) {
      for (int32_t x = 0; x < FWidth; ++x) {
        // The scan lines were found equal above, so one offset serves both maps.
        const int64_t o = int64_t{y} * FScanLine + int64_t{x} * 4;
        const uint32_t v = ReadCell(Layer(i) + o, 4) + ReadCell(a.Layer(i) + o, 4);
        std::memcpy(Layer(i) + o, &v, 4);
      }
    }
  }
}

void TVqMemImage::AddBinary(const TVqMemImage& a) {
  // Scan lines are not compared here, since a row of counters is four times as long as a row of
  // marks.
  if (FWidth != a.FWidth || FHeight != a.FHeight || FPixelSizeInByte != 4 || a.FPixelSizeInByte != 1) return;
  if (!a.Addressable()) return;
  GrowTo(a.LayerCount());
  if (!Addressable()) return;
  const int32_t n = std::min(LayerCount(), a.LayerCount());
  for (int32_t i = 0; i < n; ++i) AddBinaryLayer(a, i, i);
}

// Takes the mark map's first layer. Unlike AddBinary it does not grow this map: a target layer
// that does not exist leaves it unchanged.
void TVqMemImage::AddBinaryToLayer(const TVqMemImage& a, int32_t target) {
  if (FWidth != a.FWidth || FHeight != a.FHeight || FPixelSizeInByte != 4 || a.FPixelSizeInByte != 1) return;
  AddBinaryLayer(a, 0, target);
}

// The source index is not checked here. Callers pass 0 or an index below the mark map's layer
// count, and an addressable map has at least one layer.
void TVqMemImage::AddBinaryLayer(const TVqMemImage& a, int32_t source, int32_t target) {
  if (target < 0 || target >= LayerCount() || !Addressable() || !a.Addressable()) return;
  const int64_t cells = int64_t{FWidth} * FHeight;
  // Packed walk: both maps are packed when addressable at these sizes.
  if (FScanLine != FWidth * 4 || a.FScanLine != a.FWidth) return;
  uint8_t* dst = Layer(target);
  const uint8_t* src = a.Layer(source);
  for (int64_t c = 0; c < cells; ++c) {
    // The byte's value is added, not just whether it is set: a mark of 1 counts one, a mark of 255
    // counts 255.
    const uint32_t v = ReadCell(dst + c * 4, 4) + src[c];
    std::memcpy(dst + c * 4, &v, 4);
  }
}

void TVqMemImage::DownScale(uint32_t factor, int32_t target) {
  if (FPixelSizeInByte != 4 || factor == 0 || target < 0 || target >= LayerCount() || !Addressable()) return;
  const int64_t cells = int64_t{FWidth} * FHeight;
  // The loop runs over the layer as one flat array, which is right only when rows have no padding.
  if (FScanLine != FWidth * 4) return;
  uint8_t* p = Layer(target);
  for (int64_t c = 0; c < cells; ++c) {
    // Whole-number division drops the remainder: 7 by a factor of 2 gives 3, and a counter below
    // the factor becomes 0.
    const uint32_t v = ReadCell(p + c * 4, 4) / factor;
    std::memcpy(p + c * 4, &v, 4);
  }
}

}  // namespace vq
