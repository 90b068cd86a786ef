// The layer map (TVqMemImage): equally sized two-dimensional arrays of cells, 32-bit counters
// or one-byte marks, that drawing code accumulates into without a device (the coverage of
// rasterised polygon paths, polygon_path.h). Maps sum with other maps, scale down, answer a cell
// or a layer's maximum, and store as a document with every layer zlib-compressed.
//
// A map loaded from outside is bounded before anything is allocated: sizes are computed in 64
// bits and capped (kMaxLayerBytes per layer, kMaxLayers layers), the declared layers must fit in
// what the stored streams can inflate to, the scan line must be the packed row, layers start
// zeroed, and each stored layer must inflate to exactly its size; a map that fails any of this
// raises EVqLayerMap and is left as it was.
//
// Ownership: a value type; copies share the layer buffers. Threading: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/exception.h"
#include "data/vq_data.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqLayerMap, Exception);

// A VCL colour ($00BBGGRR; the top byte ignored) as opaque 32-bit ARGB.
uint32_t ColorToGDI(uint32_t vcl_color);

struct TVqMemImage {
  static constexpr int64_t kMaxLayerBytes = int64_t{64} << 20;
  static constexpr int32_t kMaxLayers = 64;

  std::vector<std::shared_ptr<std::vector<uint8_t>>> FBits;
  int32_t FWidth = 0;
  int32_t FHeight = 0;
  int32_t FScanLine = 0;
  bool FIsBinary = false;
  int32_t FPixelSizeInByte = 0;

  // Sets the sizes and allocates `layers` zeroed layers; raises EVqLayerMap past the caps.
  void Allocate(int32_t width, int32_t height, int32_t pixel_size, int32_t layers, bool binary);
  int32_t LayerCount() const { return static_cast<int32_t>(FBits.size()); }
  // Width x height x cell size, checked against the caps.
  size_t LayerBytes() const;
  // The cell (one byte in a mark map); 1 for a layer at or past the count, 0 for a cell outside.
  uint32_t GetValue(int32_t x, int32_t y, int32_t layer) const;
  uint32_t GetMaxValue(int32_t layer) const;
  IVqDataPtr SaveToVqData() const;
  void LoadFromVqData(const IVqDataPtr& data);
  void Clear();
  // Adds another map of the same sizes cell by cell (wrapping); grows to its layer count.
  void Add(const TVqMemImage& image);
  // Adds a mark map onto this counter map of the same width and height.
  void AddBinary(const TVqMemImage& image);
  void AddBinaryToLayer(const TVqMemImage& image, int32_t target_layer);
  // Counter maps only; a factor of 0 changes nothing.
  void DownScale(uint32_t factor, int32_t target_layer);

  uint8_t* Layer(int32_t layer) { return FBits[size_t(layer)]->data(); }
  const uint8_t* Layer(int32_t layer) const { return FBits[size_t(layer)]->data(); }
  // The cells a rasteriser may address lie inside every layer buffer.
  bool Addressable() const;

 private:
  void GrowTo(int32_t layers);
  void AddBinaryLayer(const TVqMemImage& image, int32_t source, int32_t target);
};
using PVqMemImage = TVqMemImage*;

}  // namespace vq
