// TVqAVFilterGraph applies a short FFmpeg filter chain to decoded pictures: deinterlacing
// (yadif, one picture out per picture in), a quarter or half turn, and a colour-space
// conversion, each optional. Built lazily for the first picture that needs it and rebuilt only
// when the wanted configuration changes. Filtering never raises: a failure is a false result
// and the owner keeps its unfiltered picture. Not locked: one owner at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "video/image.h"

struct AVCodecContext;
struct AVFilterContext;
struct AVFilterGraph;
struct AVFrame;

namespace vq {

class TVqAVFilterGraph {
 public:
  enum class TRotationType : uint8_t { rtNone, rtTurnLeft, rtTurnRight, rtTurn180 };

  struct TConfig {
    bool ColorSpace = false;
    bool Deinterlace = false;
    TRotationType RotationType = TRotationType::rtNone;

    void Clear() { *this = TConfig(); }
    bool IsEqual(const TConfig& other) const {
      return ColorSpace == other.ColorSpace && Deinterlace == other.Deinterlace && RotationType == other.RotationType;
    }
    bool NeedToProcess() const { return ColorSpace || Deinterlace || RotationType != TRotationType::rtNone; }
  };

  TVqAVFilterGraph() = default;
  ~TVqAVFilterGraph();
  TVqAVFilterGraph(const TVqAVFilterGraph&) = delete;
  TVqAVFilterGraph& operator=(const TVqAVFilterGraph&) = delete;

  void SetColorSpace(bool enable) { FBuildConfig.ColorSpace = enable; }
  void SetDeinterlaceFilter(bool enable) { FBuildConfig.Deinterlace = enable; }
  // The rotation the picture is to be shown in: rt0 none, rt90 turn right, rt180 half turn,
  // rt270 turn left.
  void SetRotationFilter(TVqRotationType rotation);
  // The turn from one rotation to another; equal rotations leave the setting as it was.
  void SetRotationFilter(TVqRotationType src_rotation, TVqRotationType dst_rotation);
  bool NeedToProcess() const { return FBuildConfig.NeedToProcess(); }
  const TConfig& BuildConfig() const { return FBuildConfig; }
  // True while a graph is built.
  bool HasGraph() const { return FGraph != nullptr; }

  // Filters in_frame into a new out_frame (the caller keeps in_frame). codec_ctx may be null.
  bool Process(AVCodecContext* codec_ctx, AVFrame* in_frame, AVFrame*& out_frame);
  // On success the old frame is freed and frame becomes the filtered one; untouched on false.
  bool ProcessInPlace(AVCodecContext* codec_ctx, AVFrame*& frame);
  // out_image takes the filtered frame over; false for an image without a frame.
  bool Process(const IVqImagePtr& in_image, IVqImagePtr& out_image);

  // A turned copy of image, or nullptr when no turn is needed, the image has no frame, or
  // filtering failed. Any thread.
  static IVqImagePtr RotateImageTo(const IVqImagePtr& image, TVqRotationType src_rotation,
                                   TVqRotationType dst_rotation);

 private:
  bool BuildGraph(AVFrame* in_frame);
  AVFilterContext* AddFilter(const char* name, const char* args);
  void ResetGraph();

  AVFilterGraph* FGraph = nullptr;
  std::vector<AVFilterContext*> FFilters;
  bool FInitFailed = false;
  TConfig FBuildConfig;
  TConfig FCurrentConfig;
  // The picture geometry the buffer source was built for: a picture of another size or pixel
  // format rebuilds the graph (the source cannot take it).
  int32_t FBuiltWidth = 0;
  int32_t FBuiltHeight = 0;
  int32_t FBuiltFormat = -1;
};

}  // namespace vq
