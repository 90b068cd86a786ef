#include "video/sharing/decode_hub.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <vector>

#include "core/debug_log.h"
#include "video/custom_frame.h"
#include "video/frame/h26x_frame.h"
#include "video/point_convert.h"
#include "video/recompress/recompress_output.h"

namespace vq {
namespace {

int32_t ScaleIndex(int32_t scale_down) {
  int32_t index = 0;
  while (index < 3 && (1 << (index + 1)) <= scale_down) ++index;
  return index;
}

// The elementary stream the hub's decoder reads, and its format; nullptr for frames the hub
// leaves to the frame object.
IVqMemPtr DecoderInput(const IVqVideoFramePtr& frame, TVqVideoFormat& format) {
  if (frame->GetFrameType() != vftImage) return nullptr;
  const TVqVideoFormat f = frame->GetVideoFormat();
  if (f != vfH264_ && f != vfCustomVideoH264 && f != vfCustomVideoH265) return nullptr;
  const IVqMemPtr custom = GetH26xFrame(frame);
  TVqCustomFrameHeader header;
  IVqMemPtr payload;
  if (custom == nullptr || !UnpackCustomFrame(custom, header, payload) || payload->GetSize() == 0) return nullptr;
  format = header.Format;
  return payload;
}

bool PlanesReadAsPackedCopy(const IVqImagePtr& picture) {
  const AVFrame* f = picture != nullptr ? picture->GetAVFrame() : nullptr;
  return f != nullptr && vq::ReadsAsPackedCopy(*f);
}

}  // namespace

TVqSize ScaledPictureSize(TVqSize decoded, int32_t scale_down) {
  const int32_t s = std::max(scale_down, 1);
  TVqSize size{decoded.cx / s, decoded.cy / s};
  if (size.cx % 2 != 0) ++size.cx;
  if (size.cy % 2 != 0) ++size.cy;
  return size;
}

TVqDecodeHubStats TVqDecodeHub::GetStats() const {
  std::lock_guard<std::mutex> g(FLock);
  return FStats;
}

TVqDecodeHub::Entry* TVqDecodeHub::Find(int64_t frame_id) {
  for (Entry& e : FKept) {
    if (e.FrameID == frame_id) return &e;
  }
  return nullptr;
}

TVqSharedPicture TVqDecodeHub::Picture(const IVqVideoFramePtr& frame, int32_t scale_down,
                                       const TVqSharedFrameKey& key) {
  return Take(frame, scale_down, TForm::Packed, key);
}

TVqSharedPicture TVqDecodeHub::PlanesOrPicture(const IVqVideoFramePtr& frame, const TVqSharedFrameKey& key) {
  return Take(frame, 1, TForm::PlanesOrPacked, key);
}

TVqSharedPicture TVqDecodeHub::DecodedPicture(const IVqVideoFramePtr& frame, const TVqSharedFrameKey& key) {
  if (frame->GetRotationType() == rt0) return Take(frame, 1, TForm::Decoded, key);
  // The hub's pictures are not turned; the frame's decoder turns as it decodes.
  {
    std::lock_guard<std::mutex> g(FLock);
    ++FStats.FrameDecodes;
  }
  return {TVqSharedPictureStatus::Ok, frame->DecodeImage(1, pfYUV420P, true, true, true)};
}

TVqSharedPicture TVqDecodeHub::Take(const IVqVideoFramePtr& frame, int32_t scale_down, TForm form,
                                    const TVqSharedFrameKey& key) {
  const int32_t scale = std::clamp(scale_down, 1, std::clamp(frame->GetMaxScaleDown(), 1, 8));
  const bool decoded = form == TForm::Decoded;
  auto picture = [&](Entry& entry) {
    if (decoded || (form == TForm::PlanesOrPacked && PlanesReadAsPackedCopy(entry.Decoded))) return entry.Decoded;
    return Scaled(entry, scale);
  };
  {
    std::lock_guard<std::mutex> g(FLock);
    const int64_t id = key.Number;
    if (Entry* kept = Find(id)) {
      if (kept->Bytes != key.Bytes) {
        ++FStats.Foreign;
        return {TVqSharedPictureStatus::Foreign, nullptr};
      }
      ++FStats.Hits;
      return {TVqSharedPictureStatus::Ok, picture(*kept)};
    }
    TVqVideoFormat format = vfNone;
    // A frame behind every picture kept (its subscription lags the others) is decoded by its
    // own frame object, along its own chain, as it would be without the hub.
    if (DecoderInput(frame, format) != nullptr && !(FDecodedAny && id <= FNewestID)) {
      try {
        if (Entry* entry = DecodeChain(frame, key)) return {TVqSharedPictureStatus::Ok, picture(*entry)};
      } catch (const std::exception& e) {
        DebugPrintFmt("Shared decode of frame %lld failed (%s): the frame decodes itself", static_cast<long long>(id),
                      e.what());
        FDecoder = nullptr;
        FStateID = 0;
        FStateBytes = nullptr;
      }
    }
    ++FStats.FrameDecodes;
  }
  // Outside the hub's lock: the frame object has a lock of its own and may walk its chain.
  return {TVqSharedPictureStatus::Ok, frame->DecodeImage(scale, decoded ? pfYUV420P : pfUYVY422, false, true, true)};
}

TVqDecodeHub::Entry* TVqDecodeHub::DecodeChain(const IVqVideoFramePtr& frame, const TVqSharedFrameKey& key) {
  const int64_t offset = key.Offset;
  // Back along the frame's chain to the hub's state or to a key frame.
  std::vector<IVqVideoFramePtr> chain{frame};
  bool from_state = false;
  for (IVqVideoFramePtr r = frame; !r->GetIsKeyFrame();) {
    r = r->GetReferenceFrame();
    if (r == nullptr || chain.size() > size_t(kDecodeHubMaxCatchUp)) return nullptr;
    if (FDecoder != nullptr && Number(*r, offset) == FStateID &&
        FKnownBytes->Token(FStateID, r->GetFrame()) == FStateBytes) {
      from_state = true;
      break;
    }
    chain.push_back(r);
  }
  if (!from_state && !chain.back()->GetIsKeyFrame()) return nullptr;
  Entry* last = nullptr;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    TVqVideoFormat format = vfNone;
    const IVqMemPtr input = DecoderInput(*it, format);
    if (input == nullptr) return nullptr;
    if (FDecoder == nullptr || format != FDecoderFormat) {
      if (!(*it)->GetIsKeyFrame()) return nullptr;
      FDecoder = CreateCustomVideoDecoder(input, format, pfYUV420P, 1);
      FDecoderFormat = format;
    }
    const int64_t id = *it == frame ? key.Number : Number(**it, offset);
    last = &DecodeOne(*it, input, id, *it == frame ? key.Bytes : FKnownBytes->Token(id, (*it)->GetFrame()));
  }
  return last;
}

TVqDecodeHub::Entry& TVqDecodeHub::DecodeOne(const IVqVideoFramePtr& frame, const IVqMemPtr& input, int64_t id,
                                             const IVqMemPtr& bytes) {
  TVqAcquirePerformance perf = TVqAcquirePerformance::New(
      FDecoderFormat, {frame->GetOriginalWidth(), frame->GetOriginalHeight()},
      frame->GetCurrentFPS() != 0 ? frame->GetCurrentFPS() : 25.0, frame->GetOriginalSpeedInBps() / 131072.0,
      frame->GetIsKeyFrame());
  IVqImagePtr picture = FDecoder->DecodeFrame(input, rt0, &perf);
  if (picture == nullptr || picture->GetAVFrame() == nullptr) RaiseNoImageDecoded();
  ++FStats.Decodes;
  if (frame->GetIsReferenceFrame() || frame->GetIsKeyFrame()) {
    FStateID = id;
    FStateBytes = bytes;
  }
  if (!FDecodedAny || id > FNewestID) FNewestID = id;
  FDecodedAny = true;
  // A frame of the chain decoded again under the number of an older picture kept (a stream
  // placed anew on the camera's timeline): the newer picture is the one kept.
  std::erase_if(FKept, [id](const Entry& e) { return e.FrameID == id; });
  if (FKept.size() >= FKeptFrames) FKept.pop_front();
  FKept.push_back(Entry{id, bytes, picture, {}});
  return FKept.back();
}

IVqImagePtr TVqDecodeHub::Scaled(Entry& entry, int32_t scale_down) {
  const int32_t index = ScaleIndex(scale_down);
  if (entry.Scaled[size_t(index)] != nullptr) return entry.Scaled[size_t(index)];
  const AVFrame* src = entry.Decoded->GetAVFrame();
  const TVqSize size = ScaledPictureSize({src->width, src->height}, 1 << index);
  IVqImagePtr out = FScaledPictures[size_t(index)].Get(pfUYVY422, size.cx, size.cy);
  AVFrame* dst = out != nullptr ? out->GetAVFrame() : nullptr;
  if (dst == nullptr || dst->data[0] == nullptr) RaiseNoImageDecoded();
  // The decoder's own conversion: the same samples, so the picture is the one a frame decoded
  // for this client alone would give.
  if (!FConverters[size_t(index)].Convert(*src, src->format, *dst)) {
    SwsContext* sws = sws_getContext(src->width, src->height, static_cast<AVPixelFormat>(src->format), dst->width,
                                     dst->height, AV_PIX_FMT_UYVY422, SWS_POINT, nullptr, nullptr, nullptr);
    if (sws == nullptr) RaiseNoImageDecoded();
    const int rows = sws_scale(sws, src->data, src->linesize, 0, src->height, dst->data, dst->linesize);
    sws_freeContext(sws);
    if (rows <= 0) RaiseNoImageDecoded();
  }
  out->SetRotateType(rt0);
  entry.Scaled[size_t(index)] = out;
  return out;
}

}  // namespace vq
