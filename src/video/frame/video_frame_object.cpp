#include "video/frame/video_frame_object.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <typeinfo>

#include "core/debug_log.h"
#include "core/sanitizers.h"
#include "data/vq_data_pool.h"

namespace vq {

namespace {

// Frames of a stream hold the frames they refer to, so the last reference of a long chain
// would release the whole chain recursively, one stack level per frame. Links released while
// a release runs on the thread are queued and released by the outermost one instead.
thread_local std::vector<TVqVideoFramePtr>* t_pending_links = nullptr;

void ReleaseLinks(std::array<TVqVideoFramePtr, 3>& links) {
  if (t_pending_links != nullptr) {
    for (auto& link : links) {
      if (link) t_pending_links->push_back(std::move(link));
    }
    return;
  }
  // The queue is made only for a frame that holds links (every frame is released once).
  if (!links[0] && !links[1] && !links[2]) return;
  std::vector<TVqVideoFramePtr> pending;
  pending.reserve(links.size());
  for (auto& link : links) {
    if (link) pending.push_back(std::move(link));
  }
  t_pending_links = &pending;
  while (!pending.empty()) {
    TVqVideoFramePtr frame = std::move(pending.back());
    pending.pop_back();
    frame.reset();  // may queue the frame's own links
  }
  t_pending_links = nullptr;
}

}  // namespace

TVqVideoFrame::TVqVideoFrame(IVqInterfacePoolPtr pool) : TVqInterfacedPoolObject(std::move(pool)) {
  FMotionInfos.SetSourceFrame(this);
  DoAcquire();
}

TVqVideoFrame::~TVqVideoFrame() { DoRelease(); }

namespace {
bool IsVideoFrameObject(const IVqVideoFrame* frame) {
  return frame != nullptr && typeid(*frame) == typeid(TVqVideoFrame);
}
}  // namespace

TVqVideoFramePtr TVqVideoFrame::From(const IVqVideoFramePtr& frame) {
  return IsVideoFrameObject(frame.get()) ? std::static_pointer_cast<TVqVideoFrame>(frame) : nullptr;
}

TVqVideoFramePtr TVqVideoFrame::From(IVqVideoFramePtr&& frame) {
  return IsVideoFrameObject(frame.get()) ? std::static_pointer_cast<TVqVideoFrame>(std::move(frame)) : nullptr;
}

void TVqVideoFrame::DoAcquire() {
  // A frame locks itself before its (older) reference frame. A pooled frame comes back in a
  // new place in some other chain: to ThreadSanitizer's lock-order checker, which knows a lock
  // by its address, the old lock's place in the order belongs to the frame's previous life, so
  // under it the lock starts afresh. Elsewhere the lock is kept (a frame is acquired for every
  // packet of every camera); nobody holds it now: the frame is handed out only after its last
  // reference went.
#if VQ_THREAD_SANITIZER
  FLock = CreateCriticalSection();
  FMotionInfos.SetLock(FLock);
#else
  if (!FLock) {
    FLock = CreateCriticalSection();
    FMotionInfos.SetLock(FLock);
  }
#endif
  FPerfData = TVqAcquirePerformance::Unknown();
  FDisplaySettings.Init();
  FFieldType = vffFullFrame;
  FFlags.store(0, std::memory_order_relaxed);
  FGOPSize = 0;
}

void TVqVideoFrame::DoRelease() {
  FContent.Reset();
  FMotionInfos.Clear();
  std::array<TVqVideoFramePtr, 3> links{std::move(FKeyFrame), std::move(FReferenceFrame),
                                        std::move(FDecodersReferenceFrame)};
  FVqDataPool.reset();
  FCache.Reset();
  FCorrupt.store(false, std::memory_order_relaxed);
  FGroupDecoded.store(false, std::memory_order_relaxed);
  FImageTime = FSiteImageTime = FReceiveTime = 0;
  FFrameID = 0;
  FIsPreAlarmFrame = FIsPostAlarmFrame = FEPTZTurnedOn = false;
  FFrameType = vftImage;
  FLossType = vflLossOfCamera;
  FFieldType = vffFullFrame;
  FTemporalID = 0;
  FIsReferenceFrame = FIsKeyFrame = FToStoreFrame = FReducedFPS = false;
  FAlerts.Alerts.clear();
  FOriginalSize = FCurrentSize = FOriginalSpeedInBps = FCurrentSpeedInBps = 0;
  FCurrentFPS = 0;
  FLog.reset();
  FMaxRecompressScaleDown = 0;
  FDisplaySettings.Init();
  FFlags.store(0, std::memory_order_relaxed);
  FGOPSize = 0;
  FPerfData = TVqAcquirePerformance::Unknown();
  ReleaseLinks(links);
}

IVqDataPoolPtr TVqVideoFrame::GetVqDataPool() const { return FVqDataPool ? FVqDataPool : GetDefaultVqDataPool(); }

TUTCTime TVqVideoFrame::GetKeyFrameTime() const {
  if (FKeyFrame) return FKeyFrame->GetImageTime();
  return FIsKeyFrame ? FImageTime : 0;
}

TUTCTime TVqVideoFrame::GetReferenceFrameTime() const { return FReferenceFrame ? FReferenceFrame->GetImageTime() : 0; }

TVqVideoFrameMotionInfos TVqVideoFrame::GetMotionInfos() const {
  Lock lock(*FLock);
  return FMotionInfos;
}

bool TVqVideoFrame::IsMPEGFormat() const {
  switch (FContent.Format()) {
    case vfMPEG4_:
    case vfH264_:
    case 0x8001:
    case 0x8002:
    case 0x8006:
    case 0x8007:
    case 0x8008:
    case 0x8009:
      return true;
    default:
      return false;
  }
}

// ---- Determined on first use ----

TVqVideoFormat TVqVideoFrame::GetVideoFormat() {
  if (const TVqVideoFormat format = FContent.Format(); format >= 0) return format;
  const IVqMemPtr frame = GetFrame();
  if (frame->GetSize() != 0) {
    Lock lock(*FLock);
    FContent.DetermineFormat(frame);
  }
  return FContent.Format();
}

IVqMemPtr TVqVideoFrame::GetFrame() {
  if (IVqMemPtr frame = FContent.Data()) return frame;
  Lock lock(*FLock);
  return FContent.Join();
}

int32_t TVqVideoFrame::GetOriginalWidth() {
  Lock lock(*FLock);
  return FContent.OriginalSize().cx;
}

int32_t TVqVideoFrame::GetOriginalHeight() {
  Lock lock(*FLock);
  return FContent.OriginalSize().cy;
}

int32_t TVqVideoFrame::GetRotatedWidth() {
  Lock lock(*FLock);
  return FContent.RotatedWidth(FDisplaySettings.FRotationType);
}

int32_t TVqVideoFrame::GetRotatedHeight() {
  Lock lock(*FLock);
  return FContent.RotatedHeight(FDisplaySettings.FRotationType);
}

int32_t TVqVideoFrame::GetPixelCount() { return GetOriginalWidth() * GetOriginalHeight(); }

int32_t TVqVideoFrame::GetMaxScaleDown() {
  Lock lock(*FLock);
  return FContent.MaxScaleDown();
}

std::vector<int32_t> TVqVideoFrame::GetLayerSizes() {
  Lock lock(*FLock);
  return FContent.LayerSizes();
}

int32_t TVqVideoFrame::GetLayerCount() { return static_cast<int32_t>(GetLayerSizes().size()); }

std::vector<IVqMemPtr> TVqVideoFrame::GetLayers() {
  Lock lock(*FLock);
  return FContent.Layers();
}

void TVqVideoFrame::AddMotionInfo(const TGUID& detector_id, const std::string& detector_id_name,
                                  const IVqDataPtr& data, bool replace) {
  Lock lock(*FLock);
  if (replace && FMotionInfos.Exists(detector_id)) {
    FMotionInfos.UpdateMotionInfo(detector_id, detector_id, detector_id_name, data);
  } else {
    FMotionInfos.AddMotionInfoData(detector_id, detector_id_name, data);
  }
}

// ---- Dropping pictures ----

void TVqVideoFrame::ClearImages(int32_t scale_down, std::span<const TVqPixelFormat> pixel_formats,
                                bool include_reference_frame, bool include_decoders) {
  const int32_t index = ScaleDownToIndex(scale_down);
  // Down the chain one frame at a time (a loop, not a recursion: chains can be long).
  for (TVqVideoFrame* frame = this; frame != nullptr;) {
    TVqVideoFramePtr next;
    {
      Lock lock(*frame->FLock);
      if (include_reference_frame) next = frame->FReferenceFrame;
      // Nothing to clear in a frame that never made its caches.
      const std::span<const TVqPixelFormat> formats =
          frame->HasDecodeSlots() ? pixel_formats : std::span<const TVqPixelFormat>{};
      for (TVqPixelFormat pf : formats) {
        if (include_decoders) {
          frame->FCache.MMF(pf, index).reset();
          frame->FCache.Decoder(pf, index).reset();
        }
        for (int r = 0; r < 4; ++r) frame->FCache.Image(static_cast<TVqRotationType>(r), pf, index).store(nullptr);
      }
    }
    frame = next.get();  // the chain holds it: this frame holds its reference frame
  }
}

void TVqVideoFrame::ClearImages(int32_t scale_down, TVqPixelFormat pixel_format, bool include_reference_frame,
                                bool include_decoders) {
  ClearImages(scale_down, std::span<const TVqPixelFormat>(&pixel_format, 1), include_reference_frame,
              include_decoders);
}

void TVqVideoFrame::ClearImages(std::span<const TVqPixelFormat> pixel_formats, bool include_reference_frame) {
  for (int32_t scale : {1, 2, 4, 8}) {
    for (TVqPixelFormat pf : pixel_formats) ClearImages(scale, pf, include_reference_frame, true);
  }
}

void TVqVideoFrame::ClearImages(TVqPixelFormat pixel_format, bool include_reference_frame) {
  ClearImages(std::span<const TVqPixelFormat>(&pixel_format, 1), include_reference_frame);
}

void TVqVideoFrame::ClearImagesUpToReference(std::span<const TVqPixelFormat> pixel_formats) {
  if (!FIsReferenceFrame) {
    ClearImages(pixel_formats, false);
    return;
  }
  if (FReferenceFrame && FReferenceFrame->FTemporalID >= FTemporalID) FReferenceFrame->ClearImages(pixel_formats, true);
}

// ---- Decoder inheritance ----

bool TVqVideoFrame::HasDecodersReferenceFrame() {
  Lock lock(*FLock);
  return FDecodersReferenceFrame != nullptr;
}

void TVqVideoFrame::ReleaseDecoders() {
  TVqVideoFramePtr released;
  {
    Lock lock(*FLock);
    if (FIsKeyFrame) {
      released = std::move(FDecodersReferenceFrame);
    } else if (FKeyFrame) {
      FKeyFrame->ReleaseDecoders();
    }
  }
  // Released outside the lock: it may free a whole group.
}

IVqVideoDecoderPtr TVqVideoFrame::GetDecoder(TVqPixelFormat pixel_format, int32_t scale_index, bool take) {
  const int32_t index = std::clamp(scale_index, 0, kFrameScaleSlots - 1);
  // Each frame's lock stays held while the next older one is asked.
  std::vector<Lock> locks;
  for (TVqVideoFrame* frame = this; frame != nullptr; frame = frame->FReferenceFrame.get()) {
    locks.emplace_back(*frame->FLock);
    // Asking makes no caches: a frame without them has no decoder.
    IVqVideoDecoderPtr* decoder = frame->FCache.FindDecoder(pixel_format, index);
    if (decoder && *decoder) return take ? std::move(*decoder) : *decoder;
  }
  return nullptr;
}

void TVqVideoFrame::SetStreamInfo(int32_t speed_in_bps, double fps, const IVqVideoFramePtr& previous_frame) {
  TVqVideoFramePtr previous = From(previous_frame);
  TVqVideoFramePtr released;
  {
    Lock lock(*FLock);
    FCurrentFPS = fps;
    FCurrentSpeedInBps = FOriginalSpeedInBps = speed_in_bps;
    released = std::move(FDecodersReferenceFrame);
    if (FIsKeyFrame) FDecodersReferenceFrame = previous;
  }
  if (FIsKeyFrame && previous) previous->ReleaseDecoders();
}

}  // namespace vq
