// The FFmpeg video decoders: one decoder object decodes one stream at one scale-down into one
// output pixel format. It rotates and deinterlaces through its filter graph, scales down and
// converts with FFmpeg's nearest-neighbour scaler (planar 4:2:0 to packed 4:2:2 through
// point_convert.h, the same samples in one pass), and decodes in software (the GPU rules of
// gpu_support.h never grant a device on this platform).
//
// Low delay: contexts are opened with AV_CODEC_FLAG_LOW_DELAY and one thread, the reorder
// delay is reset on every key frame, and a key frame that yields no picture is decoded once
// more after a flush; each compressed frame of a stream without reordering gives its picture.
//
// DecodeFrame may be called from any thread; one decoder's calls are serialised by its lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "video/av_codec.h"
#include "video/decode_performance.h"
#include "video/filter_graph.h"
#include "video/image.h"
#include "video/parameter_set_filter.h"
#include "video/point_convert.h"
#include "video/video_codec.h"

struct AVCodec;
struct AVCodecContext;
struct SwsContext;

namespace vq {

VQ_DECLARE_EXCEPTION(EVqAVCodecVideoDecoder, EVqVideoDecoder);
VQ_DECLARE_EXCEPTION(EVqVideoDecoderUnableToDecodeFrame, EVqAVCodecVideoDecoder);

enum class TVqAVCodecDeinterlaceMode : uint8_t { dmAuto, dmDisable, dmEnable };
using enum TVqAVCodecDeinterlaceMode;

class TVqAVCodecVideoDecoder : public IVqVideoDecoder {
 public:
  // A missing FFmpeg decoder raises EAVCodecInvalidArgument; an FFmpeg open error raises as
  // CheckAVError says.
  TVqAVCodecVideoDecoder(TVqVideoFormat video_format, const AVCodec* codec, TVqPixelFormat pixel_format,
                         int32_t scale_down, TVqAVCodecDeinterlaceMode deinterlace_mode);
  ~TVqAVCodecVideoDecoder() override;
  TVqAVCodecVideoDecoder(const TVqAVCodecVideoDecoder&) = delete;
  TVqAVCodecVideoDecoder& operator=(const TVqAVCodecVideoDecoder&) = delete;

  TVqVideoFormat GetVideoFormat() override { return FVideoFormat; }
  int32_t GetScaleDown() override { return FScaleDown; }
  void SetTargetDirectXAdapter(int32_t adapter) override { FTargetDirectXAdapter = adapter; }
  IVqImagePtr DecodeFrame(const IVqMemPtr& mem, TVqRotationType rotation, PVqAcquirePerformance perf) override;

  // 0 or below gives 1, above 8 gives 8.
  virtual void SetScaleDown(int32_t scale_down);
  int32_t ScaleDownX() const { return FScaleDownX; }
  int32_t ScaleDownY() const { return FScaleDownY; }
  // The decoder's filter graph, for inspection; use only while no decode runs.
  const TVqAVFilterGraph& FilterGraph() const { return FFilterGraph; }
  // The pool the scaled pictures come from, for inspection; use only while no decode runs.
  const TVqPicturePool& Pictures() const { return FPictures; }

 protected:
  IVqImagePtr DecodeBytes(const uint8_t* data, size_t size, TVqRotationType rotation, PVqAcquirePerformance perf);
  // Converts or scales frame into a picture of FPixelFormat at width x height from the
  // decoder's picture pool.
  IVqImagePtr ScaleIntoImage(const AVFrame* frame, int32_t width, int32_t height, int32_t src_av_format);
  void OpenCodec();
  void CloseCodec();
  void UpdateHWDecode(TVqRotationType rotation, PVqAcquirePerformance perf);

  std::recursive_mutex FLock;
  const AVCodec* FAVCodec = nullptr;
  AVCodecContext* FCodecCtx = nullptr;
  SwsContext* FScaleCtx = nullptr;
  PointConverter FPointConverter;
  TVqPacketBuffer FPacketBuffer;  // each compressed frame is copied here for the codec
  // H.264 and H.265: the parameter sets a stream repeats at each key frame are given once.
  std::optional<TVqParameterSetFilter> FParameterSets;
  std::vector<uint8_t> FFilteredFrame;  // a frame without its repeated sets
  TVqAcquirePerformanceResult FPerfData;
  int32_t FScaleDown = 1;
  int32_t FScaleDownX = 1;
  int32_t FScaleDownY = 1;
  bool FForceSWMode = false;
  TVqVideoFormat FVideoFormat;
  TVqPixelFormat FPixelFormat;
  TVqAVFilterGraph FFilterGraph;
  int32_t FHWDeviceType = 0;  // AV_HWDEVICE_TYPE_NONE
  int32_t FAVPixelFormat = -1;
  TVqAVCodecDeinterlaceMode FDeinterlaceMode;
  TVqPixelFormat FOriginalPixelFormat;
  int32_t FTargetDirectXAdapter = -1;
  TVqPixelFormat FOriginalSWPixelFormat;
  TVqPicturePool FPictures;
};

// Standard JPEG frames behind the 112-byte header; other frames go to the imaging layer's
// native decode at full size.
class TVqMJPEGVideoDecoder final : public TVqAVCodecVideoDecoder {
 public:
  using TVqAVCodecVideoDecoder::TVqAVCodecVideoDecoder;
  IVqImagePtr DecodeFrame(const IVqMemPtr& mem, TVqRotationType rotation, PVqAcquirePerformance perf) override;
};

// H.264 frames of two separately coded fields: a 32-bit little-endian length L of field 1,
// field 1, then field 2 to the end. Full size weaves the two fields (field 2 on the even
// lines); smaller sizes decode field 1 alone with half the vertical divisor.
class TVqZurezoH264VideoDecoder final : public TVqAVCodecVideoDecoder {
 public:
  using TVqAVCodecVideoDecoder::TVqAVCodecVideoDecoder;
  void SetScaleDown(int32_t scale_down) override;
  IVqImagePtr DecodeFrame(const IVqMemPtr& mem, TVqRotationType rotation, PVqAcquirePerformance perf) override;

 private:
  IVqImagePtr DecodeFields(const IVqMemPtr& field1, const IVqMemPtr& field2, TVqRotationType rotation);
};

// The two views of a Zurezo frame. A buffer shorter than 4 bytes or a length past the data
// raises EVqVideoDecoderUnableToDecodeFrame (the length is checked in 64 bits).
struct TVqFieldViews {
  IVqMemPtr Field1;
  IVqMemPtr Field2;
};
TVqFieldViews SplitFields(const IVqMemPtr& mem);

// At least 112 bytes, first word at most 2, word at 8 equal to 112, 16-bit word at 24 equal to 3.
bool IsSTDJPEG(const IVqMemPtr& mem);
inline constexpr size_t kSTDJPEGHeaderSize = 112;

// The FFmpeg decoder of a video format (the table in the .cpp), or null for a format none of
// them decodes. The named factories below are its rows.
IVqVideoDecoderPtr CreateFFmpegVideoDecoder(TVqVideoFormat format, TVqPixelFormat pixel_format, int32_t scale_down);
IVqVideoDecoderPtr CreateMPEG4VideoDecoder(TVqPixelFormat pixel_format, int32_t scale_down);
IVqVideoDecoderPtr CreateMPEG2VideoDecoder(TVqPixelFormat pixel_format, int32_t scale_down);
IVqVideoDecoderPtr CreateH264VideoDecoder(TVqPixelFormat pixel_format, int32_t scale_down);
IVqVideoDecoderPtr CreateH265VideoDecoder(TVqPixelFormat pixel_format, int32_t scale_down);
IVqVideoDecoderPtr CreateH264InterlacedFullFrameVideoDecoder(TVqPixelFormat pixel_format, int32_t scale_down);
IVqVideoDecoderPtr CreateH265InterlacedFullFrameVideoDecoder(TVqPixelFormat pixel_format, int32_t scale_down);
IVqVideoDecoderPtr CreateMJPEGVideoDecoder(TVqPixelFormat pixel_format, int32_t scale_down);
IVqVideoDecoderPtr CreateZurezoH264VideoDecoder(TVqPixelFormat pixel_format, int32_t scale_down);

}  // namespace vq
