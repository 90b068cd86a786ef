// Nearest-neighbour conversion of planar 4:2:0 pictures to packed 4:2:2, the conversion a
// decoder makes for nearly every picture it hands out (a full-size decode scaled down by 1, 2,
// 4 or 8 for the transcoder and the viewers). FFmpeg's scaler takes the long road for it (each
// sample through its 15-bit horizontal and vertical filter stages); here it is one pass of byte
// copies per output row.
//
// Pixels are exactly those FFmpeg's SWS_POINT scaler writes for the same sizes and formats: the
// same source row and column per output sample (its fixed-point step, rounded, with both
// sampling grids centred, edges clamped), and for equal sizes its plain repacking (chroma row =
// luma row / 2). So a picture does not change when the fast road is taken or left.
//
// No lock: one owner (a decoder, under its lock) uses an object at a time.
#pragma once

#include <cstdint>
#include <vector>

struct AVFrame;

namespace vq {

class PointConverter {
 public:
  // Source AV_PIX_FMT_YUV420P or AV_PIX_FMT_YUVJ420P (samples copied as they are, as for
  // YUV420P: the caller decides how full-range pictures are read); destination
  // AV_PIX_FMT_UYVY422 or AV_PIX_FMT_YUYV422.
  static bool Handles(int32_t src_format, int32_t dst_format);

  // Converts src (src_format, its width x height) into dst (dst->format, its width x height).
  // False, with nothing written, when the formats are not handled, a size is not positive, the
  // destination width is odd or a plane is missing: the caller converts some other way.
  bool Convert(const AVFrame& src, int32_t src_format, AVFrame& dst);

 private:
  struct Plan {
    int32_t SrcWidth = 0, SrcHeight = 0, DstWidth = 0, DstHeight = 0;
    std::vector<int32_t> LumaColumns;    // per output pixel
    std::vector<int32_t> ChromaColumns;  // per output pixel pair
    std::vector<int32_t> LumaRows;       // per output row
    std::vector<int32_t> ChromaRows;     // per output row
    // Columns step by Step from their first entry (1, 2, 4 or 8); 0 when they do not.
    int32_t Step = 0;
  };

  void MakePlan(int32_t src_width, int32_t src_height, int32_t dst_width, int32_t dst_height);

  Plan FPlan;
};

}  // namespace vq
