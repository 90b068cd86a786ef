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

// TVqFrameDecoding: the steps of one frame's decode, apart from the frame's interface.
//
// Ownership: borrows the frame; made on the stack for one call.
// Threading: every step but LoadImage runs with the frame's lock held; a step that goes on to
//   the reference frame takes that frame's lock too, after its own (newer before older).
// Failures: a decode that cannot be made raises EVqVideoMonitoringException "Unable to decode
//   videoframe" (or what the decoder raised); Decode logs it once and marks the frame corrupt.
class TVqFrameDecoding {
 public:
  using ImageSlot = TVqFrameDecodeCache::ImageSlot;
  using Lock = TVqFramePictures::Lock;

  explicit TVqFrameDecoding(TVqFramePictures& frame) : FFrame(frame) {}

  // An entry read without the lock; a parked picture is rebuilt and replaces the entry.
  IVqImagePtr LoadImage(ImageSlot& slot);
  // The picture at [rotation][format][index], from the caches or decoded.
  IVqImagePtr Decode(const TVqImageRequest& request, SwsContext*& scaler, TVqRotationType rotation, int32_t scale,
                     int32_t index);
  // The frame's data decoded with this frame's decoder at the scale (a key frame makes it).
  IVqImagePtr DecodeWithDecoder(const IVqMemPtr& data, TVqPixelFormat pixel_format, TVqRotationType rotation,
                                int32_t scale_down);
  // A difference frame's decoder gets this frame's picture as its base.
  void PrepareBaseImageDecoder(int32_t scale_down, TVqPixelFormat pixel_format);

 private:
  IVqImagePtr DecodeKeyFrame(const IVqMemPtr& data, const TVqImageRequest& request, TVqRotationType rotation,
                             int32_t scale, int32_t index);
  IVqImagePtr DecodeFromReference(const IVqMemPtr& data, const TVqImageRequest& request, SwsContext*& scaler,
                                  TVqRotationType rotation, int32_t scale, int32_t index);
  IVqVideoDecoderPtr CreateDecoder(const IVqMemPtr& data, TVqPixelFormat pixel_format, int32_t decoder_scale);
  void UpdatePerfData();
  void ParkImage(IVqImagePtr& result, TVqRotationType rotation, TVqPixelFormat pixel_format, int32_t index);
  void LogDecodeFailure(const std::exception& e) const;

  TVqFramePictures& FFrame;
};

// An empty slot gives nullptr and an ordinary picture is returned as it is. Only a parked one
// costs work: its bytes are rebuilt before the lock is taken, so a caller without the lock does
// not hold up other users of the frame during the rebuild.
IVqImagePtr TVqFrameDecoding::LoadImage(ImageSlot& slot) {
  IVqImagePtr image = slot.load();
  if (!image) return nullptr;
  if (auto* parked = dynamic_cast<IVqMMFImage*>(image.get())) {
    IVqImagePtr rebuilt = parked->GetVqImage();
    Lock lock(*FFrame.FLock);
    // Replaced only when nobody replaced the parked picture meanwhile.
    slot.compare_exchange_strong(image, rebuilt);
    // The caller gets its own rebuilt picture even when the exchange lost, so two threads may
    // briefly hold separate copies of the same picture.
    return rebuilt;
  }
  return image;
}

// Tries the cheapest source first: the exact slot, a finer scale, a turned picture, then a real
// decode. The exact slot is probed again although DecodeImage just did so, because another thread
// may have filled it while this one waited for the lock.
IVqImagePtr TVqFrameDecoding::Decode(const TVqImageRequest& request, SwsContext*& scaler, TVqRotationType rotation,
                                     int32_t scale, int32_t index) {
  TVqFrameDecodeCache& cache = FFrame.FCache;
  const TVqPixelFormat pf = request.PixelFormat;
  if (IVqImagePtr cached = LoadImage(cache.Image(rotation, pf, index))) return cached;
  if (!request.ExactScale) {
    // Goes from the nearest finer scale to full size: a request for index 2 tries 1, then 0.
    // Coarser pictures are not offered, as they would lack detail the caller asked for.
    for (int32_t i = index - 1; i >= 0; --i) {
      if (IVqImagePtr finer = LoadImage(cache.Image(rotation, pf, i))) return finer;
    }
  }
  // Decoded at this format and scale before: turning a cached picture is cheaper than a decode.
  if (cache.Decoder(pf, index)) {
    for (int r = 0; r < 4; ++r) {
      const auto source = static_cast<TVqRotationType>(r);
      IVqImagePtr picture = LoadImage(cache.Image(source, pf, index));
      if (!picture) continue;
      if (IVqImagePtr turned = TVqAVFilterGraph::RotateImageTo(picture, source, rotation)) {
        cache.Image(rotation, pf, index).store(turned);
        return turned;
      }
    }
  }
  const IVqMemPtr frame = FFrame.GetFrame();
  // Tested after the cache probes, so a corrupt frame still hands out the pictures it cached
  // earlier. This refusal and the size limit below lie outside the try block and do not themselves
  // mark the frame corrupt.
  if (FFrame.FCorrupt.load(std::memory_order_relaxed) || frame->GetSize() == 0) RaiseUnableToDecodeVideoFrame();
  // Sizes come from the network: nothing is allocated for a picture beyond the limit.
  TVqFrameContent& content = FFrame.FContent;
  const TVqSize size = content.OriginalSize();
  if (size.cx > kMaxFrameDimension || size.cy > kMaxFrameDimension) {
    DebugPrintFmt("DecodeImage: frame of %dx%d refused (at most %d in either direction)", size.cx, size.cy,
                  kMaxFrameDimension);
    RaiseUnableToDecodeVideoFrame();
  }
  const IVqMemPtr data = content.IsCustom() ? content.Unpacked() : frame;
  try {
    if (FFrame.FIsKeyFrame) {
      // The returned picture is ignored; both roads store it in the cache slot, which is read back
      // below.
      DecodeKeyFrame(data, request, rotation, scale, index);
    } else {
      DecodeFromReference(data, request, scaler, rotation, scale, index);
    }
  } catch (const std::exception& e) {
    LogDecodeFailure(e);
    // A failure in a reference frame is rethrown through the Decode of each frame waiting on it,
    // so the whole stretch of the chain from the failing frame up to the asked one is marked
    // corrupt.
    FFrame.FCorrupt.store(true);
    throw;
  }
  IVqImagePtr result = cache.Image(rotation, pf, index).load();
  if (result) ParkImage(result, rotation, pf, index);
  // An output format of -1 leaves the picture in the format it was decoded to.
  if (result && request.OutputPixelFormat != -1) {
    if (result->IsHWPixelFormat()) {
      result = result->GetSWImage(request, scaler);
    } else if (result->GetPixelFormat() != request.OutputPixelFormat) {
      result->SetPixelFormat(request.OutputPixelFormat);
    }
  }
  return result;
}

// Describes the stream to the decoder. Unknown values (0) are replaced by 25 frames per second and
// 2.0 for the bandwidth; a speed of 262144 gives the same 2.0, as 262144 / 131072 = 2.
void TVqFrameDecoding::UpdatePerfData() {
  TVqAcquirePerformance& perf = FFrame.FPerfData;
  perf.FPS = FFrame.FCurrentFPS != 0 ? FFrame.FCurrentFPS : 25.0;
  perf.KeyFrame = true;
  perf.VideoFormat = FFrame.FContent.Format();
  perf.Resolution = FFrame.FContent.OriginalSize();
  perf.BandWidthMbps = FFrame.FOriginalSpeedInBps != 0 ? FFrame.FOriginalSpeedInBps / 131072.0 : 2.0;
}

// The custom test comes first because those formats have decoders of their own, whatever their
// payload looks like. JPEG is recognised from the bytes, and what remains goes to the native
// decoder.
IVqVideoDecoderPtr TVqFrameDecoding::CreateDecoder(const IVqMemPtr& data, TVqPixelFormat pixel_format,
                                                   int32_t decoder_scale) {
  const TVqVideoFormat format = FFrame.FContent.Format();
  if (IsCustomVideoFormat(format)) {
    return CreateCustomVideoDecoder(FFrame.FContent.Unpacked(), format, pixel_format, decoder_scale);
  }
  if (IsSTDJPEG(data) || IsBareJPEG(data->GetMemory(), data->GetSize())) {
    return CreateMJPEGVideoDecoder(pixel_format, decoder_scale);
  }
  return CreateNativeVideoDecoder(data, pixel_format, decoder_scale);
}

IVqImagePtr TVqFrameDecoding::DecodeKeyFrame(const IVqMemPtr& data, const TVqImageRequest& request,
                                             TVqRotationType rotation, int32_t scale, int32_t index) {
  TVqFrameDecodeCache& cache = FFrame.FCache;
  const TVqPixelFormat pf = request.PixelFormat;
  UpdatePerfData();
  // Decoder inheritance: a decoder of the previous group, warm and already open.
  IVqVideoDecoderPtr decoder;
  // The link is given up whether or not a decoder is found, so it does not keep the previous
  // group's frame alive beyond this call.
  TVqVideoFramePtr previous = std::move(FFrame.FDecodersReferenceFrame);
  // Taken away rather than shared: from here on the decoder follows this group, and the older
  // frame must no longer feed it.
  if (previous) decoder = previous->GetDecoder(pf, index, true);
  previous.reset();
  // The shift adds the scaling the content itself calls for: scale 2 with a shift of 1 opens the
  // decoder at 4. An inherited decoder skips this and keeps the scale it was opened with.
  if (!decoder) decoder = CreateDecoder(data, pf, scale << FFrame.FContent.ScaleDownShift());
  FFrame.FGroupDecoded.store(true, std::memory_order_release);
  decoder->SetTargetDirectXAdapter(request.TargetAdapter);
  IVqImagePtr picture = decoder->DecodeFrame(data, rotation, &FFrame.FPerfData);
  // Raised before anything is stored, so neither an empty picture nor the decoder that failed to
  // make one reaches the cache.
  if (!picture) RaiseUnableToDecodeVideoFrame();
  cache.Image(rotation, pf, index).store(picture);
  cache.Decoder(pf, index) = decoder;
  // The container is made once per format and scale, after the decode because its size depends on
  // the picture. It stays with the key frame, where ParkImage looks for it on behalf of the whole
  // group.
  if (FFrame.HasFlag(vffUseMMF) && !cache.MMF(pf, index)) {
    // Each factor is widened to 64 bits before multiplying: 1920 x 1080 with a group of 600 gives
    // 2,488,320,000, beyond a 32-bit int. Negative values count as 0.
    const uint64_t size = uint64_t(std::max(picture->GetWidth(), 0)) * uint64_t(std::max(picture->GetHeight(), 0)) *
                          uint64_t(std::max(FFrame.FGOPSize, 0)) * 2;
    cache.MMF(pf, index) = CreateMMFContainer(size);
  }
  return picture;
}

// Makes sure the reference frame has a decoder at this format and scale, then feeds it this
// frame's data. The reference frame's lock is held to the end, since its decoder slot is read,
// emptied or used throughout.
IVqImagePtr TVqFrameDecoding::DecodeFromReference(const IVqMemPtr& data, const TVqImageRequest& request,
                                                  SwsContext*& scaler, TVqRotationType rotation, int32_t scale,
                                                  int32_t index) {
  TVqFrameDecodeCache& cache = FFrame.FCache;
  const TVqPixelFormat pf = request.PixelFormat;
  if (!FFrame.FReferenceFrame) RaiseUnableToDecodeVideoFrame();
  TVqVideoFrame& ref = *FFrame.FReferenceFrame;
  TVqFrameDecodeCache& ref_cache = ref.FCache;
  Lock ref_lock(*ref.FLock);  // newer before older
  FFrame.FPerfData.KeyFrame = false;
  if (!ref_cache.Decoder(pf, index)) {
    // Decodes the chain back to the key frame; each frame leaves its decoder at [pf][index].
    ref.SetFlag(FFrame.FFlags.load() | vffPreDecompress);
    TVqImageRequest chain(request, scale, !FFrame.HasFlag(vffReversePlayback));
    ref.DecodeImage(chain, scaler);
  }
  TVqFrameDecoding(ref).PrepareBaseImageDecoder(scale, pf);
  IVqImagePtr picture;
  if (FFrame.FIsReferenceFrame) {
    // The decoder moves along the chain of its temporal layer; between layers it is shared.
    cache.Decoder(pf, index) = ref_cache.Decoder(pf, index);
    // With equal temporal IDs the decoder leaves the reference frame, as its state moves on to
    // this one. From layer 0 to layer 1 both frames keep it, so the next frame of layer 0 still
    // finds it at the reference frame.
    if (ref.FTemporalID == FFrame.FTemporalID) ref_cache.Decoder(pf, index).reset();
    picture = DecodeWithDecoder(data, pf, rotation, scale);
    cache.Image(rotation, pf, index).store(picture);
    // Looks three references back: in a plain chain, frame 10 refers to 9, 9 to 8 and 8 to 7, so 7
    // and what it refers to are cleared while 8 and 9 keep their pictures.
    if (request.ClearOlderImages && ref.FReferenceFrame && ref.FReferenceFrame->FReferenceFrame) {
      TVqVideoFrame& r3 = *ref.FReferenceFrame->FReferenceFrame;
      if (r3.FTemporalID == FFrame.FTemporalID) r3.ClearImages(scale, pf, true, true);
    }
  } else {
    // A frame that is no reference for others takes no decoder over: it borrows the reference
    // frame's, which stays there for the next frame.
    picture = TVqFrameDecoding(ref).DecodeWithDecoder(data, pf, rotation, scale);
    cache.Image(rotation, pf, index).store(picture);
  }
  return picture;
}

// The data may belong to another frame than the one whose decoder is used: a non-reference frame
// is decoded through its reference frame's object.
IVqImagePtr TVqFrameDecoding::DecodeWithDecoder(const IVqMemPtr& data, TVqPixelFormat pixel_format,
                                                TVqRotationType rotation, int32_t scale_down) {
  TVqFrameDecodeCache& cache = FFrame.FCache;
  Lock lock(*FFrame.FLock);
  // The inner max keeps the upper bound at 1 or more, since clamp needs ordered bounds. A request
  // of 8 with a maximum of 4 gives 4.
  const int32_t scale = std::clamp(scale_down, 1, std::max(FFrame.GetMaxScaleDown(), 1));
  const int32_t index = ScaleDownToIndex(scale);
  if (!cache.Decoder(pixel_format, index)) {
    // Only a key frame can make its decoder from its own data; any other frame would need the
    // chain, which DecodeFromReference has to walk first.
    if (!FFrame.FIsKeyFrame) RaiseUnableToDecodeVideoFrame();
    FFrame.DecodeImage(scale, pixel_format, false, true, true);  // leaves the decoder
    // Checked again because DecodeImage may have answered from the cache, which makes no decoder.
    if (!cache.Decoder(pixel_format, index)) RaiseUnableToDecodeVideoFrame();
  }
  IVqImagePtr picture = cache.Decoder(pixel_format, index)->DecodeFrame(data, rotation, &FFrame.FPerfData);
  if (!picture) RaiseUnableToDecodeVideoFrame();
  return picture;
}

// Does nothing for formats other than vfSTDMJPEGDIFF, so DecodeFromReference can call it for every
// reference frame.
void TVqFrameDecoding::PrepareBaseImageDecoder(int32_t scale_down, TVqPixelFormat pixel_format) {
  if (FFrame.FContent.Format() != vfSTDMJPEGDIFF) return;
  TVqFrameDecodeCache& cache = FFrame.FCache;
  Lock lock(*FFrame.FLock);
  const int32_t scale = std::clamp(scale_down, 1, std::max(FFrame.GetMaxScaleDown(), 1));
  const int32_t index = ScaleDownToIndex(scale);
  if (cache.Decoder(pixel_format, index)) return;
  // The base is taken unrotated, as rotation is applied to the decoder's output and not to the
  // picture it builds on.
  IVqImagePtr base = LoadImage(cache.Image(rt0, pixel_format, index));
  if (!base) base = FFrame.DecodeImage(scale, pixel_format, false, false, true);
  IVqVideoDecoderPtr decoder = CreateNativeVideoDecoder(FFrame.GetFrame(), pixel_format, scale);
  auto* with_base = dynamic_cast<IVqZKVVideoDecoder*>(decoder.get());
  if (with_base == nullptr) throw EVqVideoDecoder("The difference-frame decoder takes no base picture");
  with_base->SetBaseImage(base);
  // Stored only once the base is set, so a failure above leaves the slot empty instead of holding
  // a decoder without its base.
  cache.Decoder(pixel_format, index) = decoder;
}

// Swaps the fresh picture for a parked one, in the cache and in the caller's result. It applies
// only to frames decoded ahead with vffUseMMF set, and only when the key frame's decode has made a
// container for this format and scale.
void TVqFrameDecoding::ParkImage(IVqImagePtr& result, TVqRotationType rotation, TVqPixelFormat pixel_format,
                                 int32_t index) {
  if (!FFrame.HasFlag(vffUseMMF) || !FFrame.FKeyFrame || !FFrame.HasFlag(vffPreDecompress)) return;
  TVqFramePictures& owner = FFrame.FIsKeyFrame ? FFrame : *FFrame.FKeyFrame;
  IVqMMFContainerPtr container;
  {
    // The owner's lock covers just the copying of the pointer. The key frame is the older one, so
    // the order newer before older holds.
    Lock lock(*owner.FLock);
    container = owner.FCache.MMF(pixel_format, index);
  }
  if (!container) return;
  try {
    IVqImagePtr parked = CreateVqMMFImage(result, container);
    FFrame.FCache.Image(rotation, pixel_format, index).store(parked);
    result = parked;
  } catch (const std::exception& e) {
    DebugPrintException(e);  // the picture stays in memory
  }
}

void TVqFrameDecoding::LogDecodeFailure(const std::exception& e) const {
  TTimeParts t;
  try {
    t = UTCTimeToLocalParts(FFrame.FImageTime);
  } catch (const std::exception&) {
    // The time is only for the log line: when it cannot be turned into local time, UTC is printed
    // so that the decode error itself is not lost.
    t = UTCTimeToUTCParts(FFrame.FImageTime);
  }
  char time_text[32];
  std::snprintf(time_text, sizeof time_text, "[%02d:%02d:%02d.%03d]", t.hour, t.minute, t.second, t.millisecond);
  DebugPrintFmt("ExFrameTime = %s, %s", time_text, e.what());
}

// ---- The frame's decode calls ----

IVqImagePtr TVqFramePictures::DecodeImage(int32_t scale_down, TVqPixelFormat pixel_format, bool rotate,
                                          bool exact_scale, bool clear_older_images) {
  SwsContext* scaler = nullptr;
  return DecodeImage(TVqImageRequest(scale_down, pixel_format, rotate, exact_scale, clear_older_images, -1), scaler);
}

IVqImagePtr TVqFramePictures::DecodeImage(const TVqImageRequest& request, SwsContext*& scaler) {
  const TVqRotationType rotation = request.RotateFlag ? FDisplaySettings.FRotationType : rt0;
  const int32_t scale = std::clamp(request.ScaleDown, 1, std::max(GetMaxScaleDown(), 1));
  const int32_t index = ScaleDownToIndex(scale);
  TVqFrameDecoding decoding(*this);
  // Probed without the lock, so viewers of an already decoded frame do not wait for one another or
  // for a decode in progress.
  if (IVqImagePtr cached = decoding.LoadImage(FCache.Image(rotation, request.PixelFormat, index))) return cached;
  Lock lock(*FLock);
  return decoding.Decode(request, scaler, rotation, scale, index);
}

// ---- Picture getters ----

IVqImagePtr TVqFramePictures::GetCachedImage(TVqPixelFormat pixel_format, bool rotate) {
  return GetCachedImage(std::span<const TVqPixelFormat>(&pixel_format, 1), rotate);
}

IVqImagePtr TVqFramePictures::GetCachedImage(std::span<const TVqPixelFormat> pixel_formats, bool rotate) {
  Lock lock(*FLock);
  if (!HasDecodeSlots()) return nullptr;  // never decoded: asking makes no caches
  const TVqRotationType rotation = rotate ? FDisplaySettings.FRotationType : rt0;
  TVqFrameDecoding decoding(*this);
  // Scale is the outer loop, so the lowest index wins over the order of the formats: the second
  // format at index 0 is returned before the first format at index 1.
  for (int32_t i = 0; i < kFrameScaleSlots; ++i) {
    for (TVqPixelFormat pf : pixel_formats) {
      if (IVqImagePtr image = decoding.LoadImage(FCache.Image(rotation, pf, i))) return image;
    }
  }
  return nullptr;
}

IVqImagePtr TVqFramePictures::GetImage(TVqPixelFormat pixel_format, bool rotate) {
  // Held over both calls, so no other thread can decode between the failed probe and the decode;
  // the calls take the same re-entrant lock again.
  Lock lock(*FLock);
  if (IVqImagePtr cached = GetCachedImage(pixel_format, rotate)) return cached;
  return DecodeImage(1, pixel_format, rotate, false, true);
}

IVqImagePtr TVqFramePictures::GetImageBySize(TVqSize target_size, TVqPixelFormat pixel_format, bool rotate) {
  // The size is taken in the orientation the picture will have, so that width is compared with
  // width when the camera is turned by 90 degrees.
  const TVqSize size = rotate ? TVqSize{GetRotatedWidth(), GetRotatedHeight()}
                              : TVqSize{GetOriginalWidth(), GetOriginalHeight()};
  if (!FContent.Data()) RaiseUnableToDecodeVideoFrame();
  return DecodeImage(GetScaleDownFromImageSizes(size, target_size, false), pixel_format, rotate, true, true);
}

IVqImagePtr TVqFramePictures::GetImageByWidth(int32_t min_width, TVqPixelFormat pixel_format, bool rotate) {
  if (!FContent.Data()) RaiseUnableToDecodeVideoFrame();
  return DecodeImage(ScaleDownForMinWidth(rotate ? GetRotatedWidth() : GetOriginalWidth(), min_width), pixel_format,
                     rotate, true, true);
}

// ---- Re-encodings ----

IVqMemPtr TVqFramePictures::GetRecompressedFrame(int32_t scale_down) {
  // Works in two stages: the scale is settled under the lock, then the encoded result is looked up
  // and, if absent, made and kept per scale.
  int32_t scale;
  {
    Lock lock(*FLock);
    // 0 means not worked out yet; the limit is computed once per frame. A request of 8 with a
    // limit of 2 is then served at 2.
    if (FMaxRecompressScaleDown == 0) {
      FMaxRecompressScaleDown = MaxRecompressScaleDown(GetOriginalWidth(), GetOriginalHeight(), GetMaxScaleDown());
    }
    scale = std::min(scale_down, FMaxRecompressScaleDown);
  }
  if (scale <= 1) return FContent.Data();
  scale = std::clamp(scale, 1, 8);
  auto& slot = FCache.Recompressed(ScaleDownToIndex(scale));
  if (IVqMemPtr done = slot.load()) return done;
  Lock lock(*FLock);
  // Looked up again under the lock: a thread that waited here while another encoded takes that
  // result instead of encoding twice.
  if (IVqMemPtr done = slot.load()) return done;
  IVqImagePtr picture = DecodeImage(scale, pfYUYV422, false, true, true);
  IVqMemPtr encoded = EncodeImageAsJPEG(picture, 85);
  slot.store(encoded);
  return encoded;
}

}  // namespace vq
