// The decode road of a frame: cache probes, rotation of a cached picture, the key-frame
// decode with an inherited or new decoder, the decode down the reference chain, parking for
// reverse playback, and the JPEG re-encodings.
#include <algorithm>
#include <cstdio>
#include <mutex>

#include "core/debug_log.h"
#include "core/utc_time.h"
#include "video/custom_frame.h"
#include "video/ffmpeg_video_decoder.h"
#include "video/filter_graph.h"
#include "video/frame_info.h"
#include "video/frame/frame_codecs.h"
#include "video/frame/frame_helpers.h"
#include "video/frame/mmf_image.h"
#include "video/frame/video_frame_object.h"

namespace vq {

IVqImagePtr TVqVideoFrame::LoadImage(ImageSlot& slot) {
  IVqImagePtr image = slot.load();
  if (!image) return nullptr;
  if (auto* parked = dynamic_cast<IVqMMFImage*>(image.get())) {
    IVqImagePtr rebuilt = parked->GetVqImage();
    Lock lock(*FLock);
    // Replaced only when nobody replaced the parked picture meanwhile.
    slot.compare_exchange_strong(image, rebuilt);
    return rebuilt;
  }
  return image;
}

IVqImagePtr TVqVideoFrame::DecodeImage(int32_t scale_down, TVqPixelFormat pixel_format, bool rotate, bool exact_scale,
                                       bool clear_older_images) {
  SwsContext* scaler = nullptr;
  return DecodeImage(TVqImageRequest(scale_down, pixel_format, rotate, exact_scale, clear_older_images, -1), scaler);
}

IVqImagePtr TVqVideoFrame::DecodeImage(const TVqImageRequest& request, SwsContext*& scaler) {
  const TVqRotationType rotation = GetDecodeRotation(request.RotateFlag);
  const int32_t scale = std::clamp(request.ScaleDown, 1, std::max(GetMaxScaleDown(), 1));
  const int32_t index = ScaleDownToIndex(scale);
  if (IVqImagePtr cached = LoadImage(Image(rotation, request.PixelFormat, index))) return cached;
  Lock lock(*FLock);
  return DecodeLocked(request, scaler, rotation, scale, index);
}

IVqImagePtr TVqVideoFrame::DecodeLocked(const TVqImageRequest& request, SwsContext*& scaler,
                                        TVqRotationType rotation, int32_t scale, int32_t index) {
  const TVqPixelFormat pf = request.PixelFormat;
  if (IVqImagePtr cached = LoadImage(Image(rotation, pf, index))) return cached;
  if (!request.ExactScale) {
    for (int32_t i = index - 1; i >= 0; --i) {
      if (IVqImagePtr finer = LoadImage(Image(rotation, pf, i))) return finer;
    }
  }
  // Decoded at this format and scale before: turning a cached picture is cheaper than a decode.
  if (Decoder(pf, index)) {
    for (int r = 0; r < 4; ++r) {
      const auto source = static_cast<TVqRotationType>(r);
      IVqImagePtr picture = LoadImage(Image(source, pf, index));
      if (!picture) continue;
      if (IVqImagePtr turned = TVqAVFilterGraph::RotateImageTo(picture, source, rotation)) {
        Image(rotation, pf, index).store(turned);
        return turned;
      }
    }
  }
  const IVqMemPtr frame = GetFrame();
  if (IsCorrupt() || frame->GetSize() == 0) RaiseUnableToDecodeVideoFrame();
  // Sizes come from the network: nothing is allocated for a picture beyond the limit.
  DetermineOriginalSize();
  if (FOriginalWidth > kMaxFrameDimension || FOriginalHeight > kMaxFrameDimension) {
    DebugPrintFmt("DecodeImage: frame of %dx%d refused (at most %d in either direction)", FOriginalWidth,
                  FOriginalHeight, kMaxFrameDimension);
    RaiseUnableToDecodeVideoFrame();
  }
  const IVqMemPtr data = IsCustom() ? FUnpackedCustomFrame : frame;
  try {
    if (FIsKeyFrame) {
      DecodeKeyFrame(data, request, rotation, scale, index);
    } else {
      DecodeFromReference(data, request, scaler, rotation, scale, index);
    }
  } catch (const std::exception& e) {
    LogDecodeFailure(e);
    FCorrupt.store(true);
    throw;
  }
  IVqImagePtr result = Image(rotation, pf, index).load();
  if (result) ParkImage(result, rotation, pf, index);
  if (result && request.OutputPixelFormat != -1) {
    if (result->IsHWPixelFormat()) {
      result = result->GetSWImage(request, scaler);
    } else if (result->GetPixelFormat() != request.OutputPixelFormat) {
      result->SetPixelFormat(request.OutputPixelFormat);
    }
  }
  return result;
}

void TVqVideoFrame::UpdatePerfData() {
  FPerfData.FPS = FCurrentFPS != 0 ? FCurrentFPS : 25.0;
  FPerfData.KeyFrame = true;
  FPerfData.VideoFormat = FVideoFormat.load();
  FPerfData.Resolution = {std::max(FOriginalWidth, 0), std::max(FOriginalHeight, 0)};
  FPerfData.BandWidthMbps = FOriginalSpeedInBps != 0 ? FOriginalSpeedInBps / 131072.0 : 2.0;
}

IVqVideoDecoderPtr TVqVideoFrame::CreateDecoder(const IVqMemPtr& data, TVqPixelFormat pixel_format,
                                                int32_t decoder_scale) {
  const TVqVideoFormat format = FVideoFormat.load();
  if (IsCustomVideoFormat(format)) return CreateCustomVideoDecoder(FUnpackedCustomFrame, format, pixel_format, decoder_scale);
  if (IsSTDJPEG(data) || IsBareJPEG(data->GetMemory(), data->GetSize())) {
    return CreateMJPEGVideoDecoder(pixel_format, decoder_scale);
  }
  return CreateNativeVideoDecoder(data, pixel_format, decoder_scale);
}

IVqImagePtr TVqVideoFrame::DecodeKeyFrame(const IVqMemPtr& data, const TVqImageRequest& request,
                                          TVqRotationType rotation, int32_t scale, int32_t index) {
  const TVqPixelFormat pf = request.PixelFormat;
  UpdatePerfData();
  // Decoder inheritance: a decoder of the previous group, warm and already open.
  IVqVideoDecoderPtr decoder;
  TVqVideoFramePtr previous = std::move(FDecodersReferenceFrame);
  if (previous) decoder = previous->GetDecoder(pf, index, true);
  previous.reset();
  if (!decoder) decoder = CreateDecoder(data, pf, scale << GetScaleDownShift());
  decoder->SetTargetDirectXAdapter(request.TargetAdapter);
  IVqImagePtr picture = decoder->DecodeFrame(data, rotation, &FPerfData);
  if (!picture) RaiseUnableToDecodeVideoFrame();
  Image(rotation, pf, index).store(picture);
  Decoder(pf, index) = decoder;
  if (HasFlag(vffUseMMF) && !MMF(pf, index)) {
    const uint64_t size = uint64_t(std::max(picture->GetWidth(), 0)) * uint64_t(std::max(picture->GetHeight(), 0)) *
                          uint64_t(std::max(FGOPSize, 0)) * 2;
    MMF(pf, index) = CreateMMFContainer(size);
  }
  return picture;
}

IVqImagePtr TVqVideoFrame::DecodeFromReference(const IVqMemPtr& data, const TVqImageRequest& request,
                                               SwsContext*& scaler, TVqRotationType rotation, int32_t scale,
                                               int32_t index) {
  const TVqPixelFormat pf = request.PixelFormat;
  if (!FReferenceFrame) RaiseUnableToDecodeVideoFrame();
  TVqVideoFrame& ref = *FReferenceFrame;
  Lock ref_lock(*ref.FLock);  // newer before older
  FPerfData.KeyFrame = false;
  if (!ref.Decoder(pf, index)) {
    // Decodes the chain back to the key frame; each frame leaves its decoder at [pf][index].
    ref.SetFlag(FFlags.load() | vffPreDecompress);
    TVqImageRequest chain(request, scale, !HasFlag(vffReversePlayback));
    ref.DecodeImage(chain, scaler);
  }
  ref.PrepareBaseImageDecoder(scale, pf);
  IVqImagePtr picture;
  if (FIsReferenceFrame) {
    // The decoder moves along the chain of its temporal layer; between layers it is shared.
    Decoder(pf, index) = ref.Decoder(pf, index);
    if (ref.FTemporalID == FTemporalID) ref.Decoder(pf, index).reset();
    picture = DecodeWithDecoder(data, pf, rotation, scale);
    Image(rotation, pf, index).store(picture);
    if (request.ClearOlderImages && ref.FReferenceFrame && ref.FReferenceFrame->FReferenceFrame) {
      TVqVideoFrame& r3 = *ref.FReferenceFrame->FReferenceFrame;
      if (r3.FTemporalID == FTemporalID) r3.ClearImages(scale, pf, true, true);
    }
  } else {
    picture = ref.DecodeWithDecoder(data, pf, rotation, scale);
    Image(rotation, pf, index).store(picture);
  }
  return picture;
}

IVqImagePtr TVqVideoFrame::DecodeWithDecoder(const IVqMemPtr& data, TVqPixelFormat pixel_format,
                                             TVqRotationType rotation, int32_t scale_down) {
  Lock lock(*FLock);
  const int32_t scale = std::clamp(scale_down, 1, std::max(GetMaxScaleDown(), 1));
  const int32_t index = ScaleDownToIndex(scale);
  if (!Decoder(pixel_format, index)) {
    if (!FIsKeyFrame) RaiseUnableToDecodeVideoFrame();
    DecodeImage(scale, pixel_format, false, true, true);  // leaves the decoder
    if (!Decoder(pixel_format, index)) RaiseUnableToDecodeVideoFrame();
  }
  IVqImagePtr picture = Decoder(pixel_format, index)->DecodeFrame(data, rotation, &FPerfData);
  if (!picture) RaiseUnableToDecodeVideoFrame();
  return picture;
}

void TVqVideoFrame::PrepareBaseImageDecoder(int32_t scale_down, TVqPixelFormat pixel_format) {
  if (FVideoFormat.load() != vfSTDMJPEGDIFF) return;
  Lock lock(*FLock);
  const int32_t scale = std::clamp(scale_down, 1, std::max(GetMaxScaleDown(), 1));
  const int32_t index = ScaleDownToIndex(scale);
  if (Decoder(pixel_format, index)) return;
  IVqImagePtr base = LoadImage(Image(rt0, pixel_format, index));
  if (!base) base = DecodeImage(scale, pixel_format, false, false, true);
  IVqVideoDecoderPtr decoder = CreateNativeVideoDecoder(GetFrame(), pixel_format, scale);
  auto* with_base = dynamic_cast<IVqZKVVideoDecoder*>(decoder.get());
  if (with_base == nullptr) throw EVqVideoDecoder("The difference-frame decoder takes no base picture");
  with_base->SetBaseImage(base);
  Decoder(pixel_format, index) = decoder;
}

void TVqVideoFrame::ParkImage(IVqImagePtr& result, TVqRotationType rotation, TVqPixelFormat pixel_format,
                              int32_t index) {
  if (!HasFlag(vffUseMMF) || !FKeyFrame || !HasFlag(vffPreDecompress)) return;
  TVqVideoFrame& owner = FIsKeyFrame ? *this : *FKeyFrame;
  IVqMMFContainerPtr container;
  {
    Lock lock(*owner.FLock);
    container = owner.MMF(pixel_format, index);
  }
  if (!container) return;
  try {
    IVqImagePtr parked = CreateVqMMFImage(result, container);
    Image(rotation, pixel_format, index).store(parked);
    result = parked;
  } catch (const std::exception& e) {
    DebugPrintException(e);  // the picture stays in memory
  }
}

void TVqVideoFrame::LogDecodeFailure(const std::exception& e) const {
  TTimeParts t;
  try {
    t = UTCTimeToLocalParts(FImageTime);
  } catch (const std::exception&) {
    t = UTCTimeToUTCParts(FImageTime);
  }
  char time_text[32];
  std::snprintf(time_text, sizeof time_text, "[%02d:%02d:%02d.%03d]", t.hour, t.minute, t.second, t.millisecond);
  DebugPrintFmt("ExFrameTime = %s, %s", time_text, e.what());
}

// ---- Picture getters ----

IVqImagePtr TVqVideoFrame::GetCachedImage(TVqPixelFormat pixel_format, bool rotate) {
  return GetCachedImage(std::span<const TVqPixelFormat>(&pixel_format, 1), rotate);
}

IVqImagePtr TVqVideoFrame::GetCachedImage(std::span<const TVqPixelFormat> pixel_formats, bool rotate) {
  Lock lock(*FLock);
  if (!HasDecodeSlots()) return nullptr;  // never decoded: asking makes no caches
  const TVqRotationType rotation = GetDecodeRotation(rotate);
  for (int32_t i = 0; i < kFrameScaleSlots; ++i) {
    for (TVqPixelFormat pf : pixel_formats) {
      if (IVqImagePtr image = LoadImage(Image(rotation, pf, i))) return image;
    }
  }
  return nullptr;
}

IVqImagePtr TVqVideoFrame::GetImage(TVqPixelFormat pixel_format, bool rotate) {
  Lock lock(*FLock);
  if (IVqImagePtr cached = GetCachedImage(pixel_format, rotate)) return cached;
  return DecodeImage(1, pixel_format, rotate, false, true);
}

IVqImagePtr TVqVideoFrame::GetImageBySize(TVqSize target_size, TVqPixelFormat pixel_format, bool rotate) {
  const TVqSize size = rotate ? TVqSize{GetRotatedWidth(), GetRotatedHeight()}
                              : TVqSize{GetOriginalWidth(), GetOriginalHeight()};
  if (!FFrame.load()) RaiseUnableToDecodeVideoFrame();
  return DecodeImage(GetScaleDownFromImageSizes(size, target_size, false), pixel_format, rotate, true, true);
}

IVqImagePtr TVqVideoFrame::GetImageByWidth(int32_t min_width, TVqPixelFormat pixel_format, bool rotate) {
  if (!FFrame.load()) RaiseUnableToDecodeVideoFrame();
  return DecodeImage(ScaleDownForMinWidth(rotate ? GetRotatedWidth() : GetOriginalWidth(), min_width), pixel_format,
                     rotate, true, true);
}

// ---- Re-encodings ----

void TVqVideoFrame::EnsureMaxRecompressScaleDown() {
  if (FMaxRecompressScaleDown != 0) return;
  FMaxRecompressScaleDown = MaxRecompressScaleDown(GetOriginalWidth(), GetOriginalHeight(), GetMaxScaleDown());
}

IVqMemPtr TVqVideoFrame::GetRecompressedFrame(int32_t scale_down) {
  int32_t scale;
  {
    Lock lock(*FLock);
    EnsureMaxRecompressScaleDown();
    scale = std::min(scale_down, FMaxRecompressScaleDown);
  }
  if (scale <= 1) return FFrame.load();
  scale = std::clamp(scale, 1, 8);
  auto& slot = FRecompressedFrames[size_t(ScaleDownToIndex(scale) - 1)];
  if (IVqMemPtr done = slot.load()) return done;
  Lock lock(*FLock);
  if (IVqMemPtr done = slot.load()) return done;
  IVqImagePtr picture = DecodeImage(scale, pfYUYV422, false, true, true);
  IVqMemPtr encoded = EncodeImageAsJPEG(picture, 85);
  slot.store(encoded);
  return encoded;
}

}  // namespace vq
