/*
 * Decodes video and JPEG frames with FFmpeg and delivers pictures in the pixel format the caller
 * chose. A frame passes the parameter-set filter, the codec and, if wanted, deinterlacing and
 * rotation, then goes out as it is or through ScaleIntoImage. Key frames are where the decoder may
 * move between GPU and software. One subclass strips a JPEG header; another splits a frame into
 * two fields and weaves them. They share the codec, filter graph and scaler under FLock, which is
 * recursive because the steps nest.
 */
#include "video/ffmpeg_video_decoder.h"

#include <cstring>
#include <span>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libswscale/swscale.h>
}

#include "video/av_codec.h"
#include "video/field_weave.h"
#include "video/jpeg_markers.h"
#include "video/gpu_support.h"
#include "video/imaging_link.h"

namespace vq {

namespace {

[[noreturn]] void RaiseUnableToDecodeFrame() { throw EVqVideoDecoderUnableToDecodeFrame("Unable to decode video frame"); }

// A null perf counts as no key frame, so DecodeBytes then skips both the GPU decision and the
// retry.
bool IsKeyFrame(PVqAcquirePerformance perf) { return perf != nullptr && perf->KeyFrame; }

template <typename Decoder>
IVqVideoDecoderPtr MakeDecoder(TVqVideoFormat format, AVCodecID codec_id, TVqPixelFormat pixel_format,
                               int32_t scale_down, TVqAVCodecDeinterlaceMode mode) {
  InitAVCodec();
  auto decoder = std::make_shared<Decoder>(format, avcodec_find_decoder(codec_id), pixel_format, scale_down, mode);
  // Again through the virtual slot, so a derived rule applies to the divisors.
  decoder->SetScaleDown(scale_down);
  return decoder;
}

// Built byte by byte, so neither host byte order nor alignment matters: the hex bytes 10 27 00 00
// give 0x2710, which is 10000.
uint32_t ReadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

int32_t ZurezoTargetFormat(TVqPixelFormat format) {
  switch (format) {
    case pfRGB32: return AV_PIX_FMT_BGRA;
    case pfYUYV422: return AV_PIX_FMT_YUYV422;
    case pfUYVY422: return AV_PIX_FMT_UYVY422;
    case pfYUV420P: return AV_PIX_FMT_YUV420P;
    default: throw EVqAVCodecVideoDecoder("Invalid PixelFormat");
  }
}

}  // namespace

// A hardware pixel format comes with a software substitute, the system's image format. Both are
// kept, and FPixelFormat moves between them as the GPU is gained or lost.
TVqAVCodecVideoDecoder::TVqAVCodecVideoDecoder(TVqVideoFormat video_format, const AVCodec* codec,
                                               TVqPixelFormat pixel_format, int32_t scale_down,
                                               TVqAVCodecDeinterlaceMode deinterlace_mode)
    : FAVCodec(codec),
      FVideoFormat(video_format),
      FPixelFormat(pixel_format),
      FAVPixelFormat(VqPixelFormatToAVPixelFormat(pixel_format, false)),
      FDeinterlaceMode(deinterlace_mode),
      FOriginalPixelFormat(pixel_format),
      FOriginalSWPixelFormat(IsHWPixelFormat(pixel_format) ? TVqGPUSupport::VideoFeatures().ImageFormat
                                                           : pixel_format) {
  if (codec == nullptr) throw EAVCodecInvalidArgument();
  TVqAVCodecVideoDecoder::SetScaleDown(scale_down);
  // dmAuto is left out because DecodeBytes sets the filter from each picture's own flag.
  if (deinterlace_mode == dmEnable) FFilterGraph.SetDeinterlaceFilter(true);
  OpenCodec();
}

TVqAVCodecVideoDecoder::~TVqAVCodecVideoDecoder() {
  if (auto mgr = GetDecodePerformanceMgr()) mgr->ReleasePerformance(FPerfData);
  CloseCodec();
}

// Held to 1..8, so the divisions in DecodeBytes never meet a zero: -3 gives 1, 12 gives 8.
void TVqAVCodecVideoDecoder::SetScaleDown(int32_t scale_down) {
  const int32_t s = scale_down <= 0 ? 1 : (scale_down > 8 ? 8 : scale_down);
  FScaleDown = FScaleDownX = FScaleDownY = s;
}

// Expects no codec to be open: FScaleCtx is cleared here without being freed, so UpdateHWDecode
// calls CloseCodec first. The new context is a software one until SetupDecoder is applied to it.
void TVqAVCodecVideoDecoder::OpenCodec() {
  FScaleCtx = nullptr;
  FCodecCtx = avcodec_alloc_context(FAVCodec);
  CheckAVAllocated(FCodecCtx);
  FCodecCtx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // One thread: frame threads would hold pictures back by one packet per thread.
  FCodecCtx->thread_count = 1;
  // A new context knows no parameter set yet.
  FParameterSets.reset();
  if (FAVCodec->id == AV_CODEC_ID_H264) FParameterSets.emplace(TVqNalSyntax::H264);
  if (FAVCodec->id == AV_CODEC_ID_HEVC) FParameterSets.emplace(TVqNalSyntax::H265);
  try {
    CheckAVError(AVCodecOpen(FCodecCtx, FAVCodec));
  } catch (...) {
    // When the constructor is the caller, a throw means that no destructor runs, so the context is
    // freed here.
    CloseCodec();
    throw;
  }
  FHWDeviceType = AV_HWDEVICE_TYPE_NONE;
}

void TVqAVCodecVideoDecoder::CloseCodec() {
  if (FScaleCtx != nullptr) sws_freeContext(FScaleCtx);
  FScaleCtx = nullptr;
  if (FCodecCtx != nullptr) {
    AVCodecClose(FCodecCtx);
    avcodec_free_context(&FCodecCtx);
  }
  FCodecCtx = nullptr;
}

// Picks GPU or software for the pictures that follow. It belongs on a key frame because a changed
// choice opens a new context, which holds no earlier pictures to predict from.
void TVqAVCodecVideoDecoder::UpdateHWDecode(TVqRotationType rotation, PVqAcquirePerformance perf) {
  // Under the decoder's lock: frames of one group share the decoder across threads.
  std::lock_guard<std::recursive_mutex> lock(FLock);
  if (FAVPixelFormat == AV_PIX_FMT_NONE) return;  // decodes nothing at all
  const bool was_gpu = FPerfData.Valid() && FPerfData.Target == dtGPU;
  bool use_gpu = false;
  auto mgr = GetDecodePerformanceMgr();
  // Hardware pictures cannot pass through the filter graph, so a rotation or a deinterlacing mode
  // keeps the decoder in software.
  if (!FForceSWMode && TVqGPUSupport::CanUseDecoder(FOriginalPixelFormat) && FTargetDirectXAdapter >= 0 &&
      rotation == rt0 && FDeinterlaceMode == dmDisable) {
    if (TVqGPUSupport::GPUForced() || mgr == nullptr) {
      use_gpu = true;
    } else {
      mgr->AcquirePerformance(FPerfData, perf);
      use_gpu = FPerfData.Valid() && FPerfData.Target == dtGPU;
    }
  }
  // Records a GPU choice that no manager wrote, so was_gpu is true at the next key frame and the
  // codec is not rebuilt each time.
  if (use_gpu && !FPerfData.Valid()) FPerfData = {dtGPU, 1.0};
  if (use_gpu != was_gpu) {
    CloseCodec();
    OpenCodec();
  }
  if (use_gpu && !was_gpu) {
    // Must follow OpenCodec, which makes the context and resets FHWDeviceType. A result of NONE
    // turns the choice back to software.
    FHWDeviceType = TVqGPUSupport::SetupDecoder(FTargetDirectXAdapter, FVideoFormat, FOriginalPixelFormat, FCodecCtx);
    use_gpu = FHWDeviceType != AV_HWDEVICE_TYPE_NONE;
  }
  if (was_gpu && !use_gpu && mgr != nullptr) mgr->ReleasePerformance(FPerfData);
  FPixelFormat = use_gpu ? FOriginalPixelFormat : FOriginalSWPixelFormat;
  FAVPixelFormat = VqPixelFormatToAVPixelFormat(FPixelFormat, true);
}

IVqImagePtr TVqAVCodecVideoDecoder::DecodeFrame(const IVqMemPtr& mem, TVqRotationType rotation,
                                                PVqAcquirePerformance perf) {
  if (mem == nullptr) RaiseUnableToDecodeFrame();
  return DecodeBytes(mem->GetMemory(), mem->GetSize(), rotation, perf);
}

// Fills a picture from FPictures by point sampling, with swscale for the format pairs
// FPointConverter declines. Callers hold FLock, as the scaler and FPictures are shared.
IVqImagePtr TVqAVCodecVideoDecoder::ScaleIntoImage(const AVFrame* frame, int32_t width, int32_t height,
                                                   int32_t src_av_format) {
  IVqImagePtr image = FPictures.Get(FPixelFormat, width, height);
  AVFrame* dst = image != nullptr ? image->GetAVFrame() : nullptr;
  if (dst == nullptr || dst->data[0] == nullptr) RaiseUnableToDecodeFrame();
  // Planar 4:2:0 to packed 4:2:2, nearly every picture: the same samples in one pass.
  if (FPointConverter.Convert(*frame, src_av_format, *dst)) return image;
  FScaleCtx = sws_getCachedContext(FScaleCtx, frame->width, frame->height, static_cast<AVPixelFormat>(src_av_format),
                                   dst->width, dst->height, static_cast<AVPixelFormat>(dst->format), SWS_POINT,
                                   nullptr, nullptr, nullptr);
  if (FScaleCtx == nullptr) RaiseUnableToDecodeFrame();
  if (sws_scale(FScaleCtx, frame->data, frame->linesize, 0, frame->height, dst->data, dst->linesize) <= 0) {
    RaiseUnableToDecodeFrame();
  }
  return image;
}

IVqImagePtr TVqAVCodecVideoDecoder::DecodeBytes(const uint8_t* data, size_t size, TVqRotationType rotation,
                                                PVqAcquirePerformance perf) {
  // The codec call takes the size as an int32_t, and FFmpeg wants padding after the data, so both
  // together must fit.
  if (size > static_cast<size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) RaiseUnableToDecodeFrame();
  if (IsKeyFrame(perf)) UpdateHWDecode(rotation, perf);

  std::lock_guard<std::recursive_mutex> guard(FLock);
  if (FAVPixelFormat == AV_PIX_FMT_NONE) return nullptr;
  AVFrameHolder frame(av_frame_alloc());
  CheckAVAllocated(frame.get());
  // FFmpeg can raise has_b_frames when it sees reordering and then holds pictures back; zero at a
  // key frame asks for output without that delay.
  if (IsKeyFrame(perf)) FCodecCtx->has_b_frames = 0;

  int32_t got = 0;
  const std::span<const uint8_t> bytes =
      FParameterSets ? FParameterSets->Filter(data, size, FFilteredFrame) : std::span<const uint8_t>(data, size);
  int32_t result = avcodec_decode_video(FCodecCtx, frame.get(), got, bytes.data(), static_cast<int32_t>(bytes.size()),
                                        FPacketBuffer);
  // A key frame that gave neither an error nor a picture: the flush drops the decoder's state, and
  // the retry passes data, not bytes, because the filter may have left parameter sets out.
  if (IsKeyFrame(perf) && result == 0 && got == 0) {
    // Started again from the whole frame, its parameter sets included.
    avcodec_flush_buffers(FCodecCtx);
    if (FParameterSets) FParameterSets->Forget();
    result = avcodec_decode_video(FCodecCtx, frame.get(), got, data, static_cast<int32_t>(size), FPacketBuffer);
  }
  const bool failed = result < 0 || got < 1 || frame.get()->format == AV_PIX_FMT_NONE;
  // What the decoder kept of a frame it failed on is not known: the next sets go on.
  if (failed && FParameterSets) FParameterSets->Forget();
  // A software failure ends here with the settings unchanged. A GPU failure goes on, so that the
  // fallback below is recorded before it raises.
  if (failed && FHWDeviceType == AV_HWDEVICE_TYPE_NONE) RaiseUnableToDecodeFrame();

  int32_t f = failed ? AV_PIX_FMT_NONE : frame.get()->format;
  const bool hw = IsHWAVPixelFormat(f) || f == AV_PIX_FMT_VAAPI;
  if (failed || (FHWDeviceType != AV_HWDEVICE_TYPE_NONE && !hw)) {
    // The device failed or handed back a software picture: software for good.
    FPixelFormat = FOriginalSWPixelFormat;
    FAVPixelFormat = VqPixelFormatToAVPixelFormat(FPixelFormat, true);
    FHWDeviceType = AV_HWDEVICE_TYPE_NONE;
    // UpdateHWDecode reads this at the next key frame and then opens a software context in place
    // of the GPU one.
    FForceSWMode = true;
    if (failed) RaiseUnableToDecodeFrame();
  } else if (!hw && f == AV_PIX_FMT_YUVJ420P) {
    f = AV_PIX_FMT_YUV420P;  // full-range 4:2:0 is delivered as 4:2:0 without conversion
  }

  if (!hw && FCodecCtx->height > 0 && FCodecCtx->height < frame.get()->height) {
    frame.get()->height = FCodecCtx->height;  // a coded height of 1088 becomes 1080
  }

  // Only dmAuto follows the picture's flag; the other modes keep what the constructor or the
  // Zurezo DecodeFrame set.
  if (FDeinterlaceMode == dmAuto) FFilterGraph.SetDeinterlaceFilter(frame.get()->interlaced_frame == 1);
  FFilterGraph.SetRotationFilter(rotation);
  // A rotation that first arrives between key frames can meet a GPU picture here; such pictures
  // raise until UpdateHWDecode moves to software at the next key frame.
  if (hw && FFilterGraph.NeedToProcess()) RaiseUnableToDecodeFrame();
  if (f != frame.get()->format) {
    // The graph must see the format the picture is delivered as.
    frame.get()->format = f;
  }
  FFilterGraph.ProcessInPlace(FCodecCtx, frame.ref());

  IVqImagePtr image;
  // Pictures that need no conversion are handed over as they are, and release() gives the frame to
  // the image. Hardware pictures go this way whatever the divisors say.
  if (hw || (f == FAVPixelFormat && FScaleDownX == 1 && FScaleDownY == 1)) {
    FScaleDown = 1;
    frame.get()->format = f;
    image = CreateVqImageFromAVFrame(frame.release(), FTargetDirectXAdapter);
  } else {
    // Odd sides are rounded up, since 4:2:0 and 4:2:2 share colour samples between pairs of
    // pixels: 1366 / 2 = 683 becomes 684, and 1080 / 8 = 135 becomes 136.
    int32_t w = frame.get()->width / FScaleDownX;
    int32_t h = frame.get()->height / FScaleDownY;
    if (w % 2 != 0) ++w;
    if (h % 2 != 0) ++h;
    image = ScaleIntoImage(frame.get(), w, h, f);
  }
  if (image != nullptr) image->SetRotateType(rotation);
  return image;
}

// Tries three readings in order: a frame header followed by a JPEG, a bare JPEG, and last the
// imaging layer for whatever else arrives.
IVqImagePtr TVqMJPEGVideoDecoder::DecodeFrame(const IVqMemPtr& mem, TVqRotationType rotation,
                                              PVqAcquirePerformance perf) {
  if (mem == nullptr) RaiseNoImageDecoded();
  if (IsSTDJPEG(mem)) {
    return TVqAVCodecVideoDecoder::DecodeFrame(
        CreateVqMemMap(mem, kSTDJPEGHeaderSize, mem->GetSize() - kSTDJPEGHeaderSize), rotation, perf);
  }
  // A picture sent without the frame header (a server's snapshot) is the JPEG itself.
  if (IsBareJPEG(mem->GetMemory(), mem->GetSize())) return TVqAVCodecVideoDecoder::DecodeFrame(mem, rotation, perf);
  const auto& calls = ImagingCalls();
  if (calls.CorvaneDecodeImage == nullptr) throw EVqVideoDecoder("Imaging layer not available");
  return calls.CorvaneDecodeImage(mem, rotation, FPixelFormat, 1);
}

// A scaled picture is made from one field, which already has half the lines, so the vertical
// divisor is halved: 2 gives 2 across and 1 down, 3 gives 3 and 1, 8 gives 8 and 4. The base call
// sets both divisors afresh, so repeated calls do not halve again.
void TVqZurezoH264VideoDecoder::SetScaleDown(int32_t scale_down) {
  TVqAVCodecVideoDecoder::SetScaleDown(scale_down);
  if (scale_down > 1) FScaleDownY /= 2;
}

// The layout is a 4-byte little-endian length, field one of that length, then field two. With
// 10000 bytes and a length of 6000, field two starts at 6004 and has 3996 bytes. Either field can
// come out empty.
TVqFieldViews SplitFields(const IVqMemPtr& mem) {
  if (mem == nullptr || mem->GetSize() < 4) RaiseUnableToDecodeFrame();
  const uint64_t size = mem->GetSize();
  const uint64_t length = ReadLE32(mem->GetMemory());
  // 4 + L in 64 bits: a length near 2^32 must not wrap to a small offset.
  if (4 + length > size) RaiseUnableToDecodeFrame();
  return {CreateVqMemMap(mem, 4, static_cast<size_t>(length)),
          CreateVqMemMap(mem, static_cast<size_t>(4 + length), static_cast<size_t>(size - 4 - length))};
}

IVqImagePtr TVqZurezoH264VideoDecoder::DecodeFrame(const IVqMemPtr& mem, TVqRotationType rotation,
                                                   PVqAcquirePerformance perf) {
  TVqFieldViews fields = SplitFields(mem);
  int32_t scale_down;
  {
    std::lock_guard<std::recursive_mutex> guard(FLock);
    scale_down = FScaleDown;
    // Weaving two moments in time causes combing, which a single field does not have, so the
    // filter is on only at full size. This decoder is made with dmDisable, so DecodeBytes leaves
    // the switch alone.
    FFilterGraph.SetDeinterlaceFilter(scale_down == 1);
  }
  if (scale_down <= 1) return DecodeFields(fields.Field1, fields.Field2, rotation);
  return TVqAVCodecVideoDecoder::DecodeFrame(fields.Field1, rotation, perf);
}

// Decodes the fields as two pictures, weaves them into one of double height, then filters and
// converts it. FLock is held throughout, so no other frame reaches the codec between the two.
IVqImagePtr TVqZurezoH264VideoDecoder::DecodeFields(const IVqMemPtr& field1, const IVqMemPtr& field2,
                                                    TVqRotationType rotation) {
  const int32_t target = ZurezoTargetFormat(FPixelFormat);
  std::lock_guard<std::recursive_mutex> guard(FLock);
  AVFrameHolder first(av_frame_alloc());
  AVFrameHolder second(av_frame_alloc());
  if (first.get() == nullptr || second.get() == nullptr) return nullptr;
  // The fields go to the codec whole, sets and all, past what the frame path remembers.
  if (FParameterSets) FParameterSets->Forget();

  auto decode = [this](const IVqMemPtr& field, AVFrame* frame) {
    if (field->GetSize() > static_cast<size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
      throw EVqAVCodecVideoDecoder("Unable to decode video frame");
    }
    int32_t got = 0;
    int32_t result =
        avcodec_decode_video(FCodecCtx, frame, got, field->GetMemory(), static_cast<int32_t>(field->GetSize()),
                             FPacketBuffer);
    if (result < 0 || got < 1 || frame->format == AV_PIX_FMT_NONE) {
      throw EVqAVCodecVideoDecoder("Unable to decode video frame");
    }
  };
  decode(field1, first.get());
  const int32_t w = FCodecCtx->width;
  const int32_t h = FCodecCtx->height;
  decode(field2, second.get());
  if (FCodecCtx->width != w || FCodecCtx->height != h) throw EVqAVCodecVideoDecoder("Unable to decode video frame");
  // Only planar 4:2:0 fields of the context's size can be woven; anything else would leave
  // the woven picture's fresh (uninitialised) buffers to go out as pixels.
  for (const AVFrame* f : {first.get(), second.get()}) {
    // A taller field is accepted, since h lines are taken from it; a shorter one would be read
    // past its end.
    if (f->format != AV_PIX_FMT_YUV420P || f->width != w || f->height < h) {
      throw EVqAVCodecVideoDecoder("Unable to decode video frame");
    }
  }
  AVFrameHolder out(CreateAndAllocFrame(w, 2 * h, FCodecCtx->pix_fmt));
  if (out.get() == nullptr) throw EVqAVCodecVideoDecoder("Unable to decode video frame");
  Interleave420PFrames(out.get(), first.get(), second.get(), h);

  FFilterGraph.SetRotationFilter(rotation);
  FFilterGraph.ProcessInPlace(FCodecCtx, out.ref());

  IVqImagePtr image;
  if (out.get()->format == target) {
    image = CreateVqImageFromAVFrame(out.release(), -1);
  } else {
    // No divisor is applied, because DecodeFrame takes this path at full size only.
    image = ScaleIntoImage(out.get(), out.get()->width, out.get()->height, out.get()->format);
  }
  image->SetRotateType(rotation);
  return image;
}

// The size test goes first, so a buffer shorter than the header is not read. The format field sits
// in bytes 24 and 25, low byte first.
bool IsSTDJPEG(const IVqMemPtr& mem) {
  if (mem == nullptr || mem->GetSize() < kSTDJPEGHeaderSize) return false;
  const uint8_t* p = mem->GetMemory();
  return ReadLE32(p) <= 2 && ReadLE32(p + 8) == kSTDJPEGHeaderSize &&
         (static_cast<uint32_t>(p[24]) | (static_cast<uint32_t>(p[25]) << 8)) == vfSTDMJPEG;
}

namespace {

// The FFmpeg decoders by video format: one row each, the only place that pairs a format with
// its codec, its decoder class and its deinterlacing.
enum class TDecoderClass { AVCodec, MJPEG, Zurezo };
struct TFFmpegDecoderRow {
  TVqVideoFormat Format;
  AVCodecID Codec;
  TDecoderClass Class;
  TVqAVCodecDeinterlaceMode Deinterlace;
};
// H.264 stands in three rows, told apart by class and deinterlacing. Only rows with dmDisable can
// reach the GPU, because UpdateHWDecode demands that mode.
constexpr TFFmpegDecoderRow kFFmpegDecoders[] = {
    {vfCustomVideoMPEG4, AV_CODEC_ID_MPEG4, TDecoderClass::AVCodec, dmDisable},
    {vfCustomVideoMPEG2, AV_CODEC_ID_MPEG2VIDEO, TDecoderClass::AVCodec, dmAuto},
    {vfCustomVideoH264, AV_CODEC_ID_H264, TDecoderClass::AVCodec, dmDisable},
    {vfCustomVideoH265, AV_CODEC_ID_HEVC, TDecoderClass::AVCodec, dmDisable},
    {vfH264InterlacedFullFrame, AV_CODEC_ID_H264, TDecoderClass::AVCodec, dmEnable},
    {vfH265InterlacedFullFrame, AV_CODEC_ID_HEVC, TDecoderClass::AVCodec, dmEnable},
    {vfSTDMJPEG, AV_CODEC_ID_MJPEG, TDecoderClass::MJPEG, dmDisable},
    {vfZurezoH264, AV_CODEC_ID_H264, TDecoderClass::Zurezo, dmDisable},
};

}  // namespace

// Returns null for a format without a row, while a listed format whose codec is missing raises in
// the constructor. The class is a template argument, so a new TDecoderClass value needs its own
// case here.
IVqVideoDecoderPtr CreateFFmpegVideoDecoder(TVqVideoFormat format, TVqPixelFormat pixel_format, int32_t scale_down) {
  for (const TFFmpegDecoderRow& row : kFFmpegDecoders) {
    if (row.Format != format) continue;
    switch (row.Class) {
      case TDecoderClass::AVCodec:
        return MakeDecoder<TVqAVCodecVideoDecoder>(format, row.Codec, pixel_format, scale_down, row.Deinterlace);
      case TDecoderClass::MJPEG:
        return MakeDecoder<TVqMJPEGVideoDecoder>(format, row.Codec, pixel_format, scale_down, row.Deinterlace);
      case TDecoderClass::Zurezo:
        return MakeDecoder<TVqZurezoH264VideoDecoder>(format, row.Codec, pixel_format, scale_down, row.Deinterlace);
    }
  }
  return nullptr;
}

// The makers from here on fix the format; its table row supplies the codec, class and
// deinterlacing.
IVqVideoDecoderPtr CreateMPEG4VideoDecoder(TVqPixelFormat pixel_format, int32_t scale_down) {
  return CreateFFmpegVideoDecoder(vfCustomVideoMPEG4, pixel_format, scale_down);
}
IVqVideoDecoderPtr CreateMPEG2VideoDecoder(TVqPixelFormat pixel_format, int32_t scale_down) {
  return CreateFFmpegVideoDecoder(vfCustomVideoMPEG2, pixel_format, scale_down);
}
IVqVideoDecoderPtr CreateH264VideoDecoder(TVqPixelFormat pixel_format, int32_t scale_down) {
  return CreateFFmpegVideoDecoder(vfCustomVideoH264, pixel_format, scale_down);
}
IVqVideoDecoderPtr CreateH265VideoDecoder(TVqPixelFormat pixel_format, int32_t scale_down) {
  return CreateFFmpegVideoDecoder(vfCustomVideoH265, pixel_format, scale_down);
}
// The dmEnable row turns the deinterlacer on in the constructor, so this decoder stays in
// software.
IVqVideoDecoderPtr CreateH264InterlacedFullFrameVideoDecoder(TVqPixelFormat pixel_format, int32_t scale_down) {
  return CreateFFmpegVideoDecoder(vfH264InterlacedFullFrame, pixel_format, scale_down);
}
IVqVideoDecoderPtr CreateH265InterlacedFullFrameVideoDecoder(TVqPixelFormat pixel_format, int32_t scale_down) {
  return CreateFFmpegVideoDecoder(vfH265InterlacedFullFrame, pixel_format, scale_down);
}
IVqVideoDecoderPtr CreateMJPEGVideoDecoder(TVqPixelFormat pixel_format, int32_t scale_down) {
  return CreateFFmpegVideoDecoder(vfSTDMJPEG, pixel_format, scale_down);
}
// A scale_down above 1 makes this decoder decode the first field alone.
IVqVideoDecoderPtr CreateZurezoH264VideoDecoder(TVqPixelFormat pixel_format, int32_t scale_down) {
  return CreateFFmpegVideoDecoder(vfZurezoH264, pixel_format, scale_down);
}

}  // namespace vq
