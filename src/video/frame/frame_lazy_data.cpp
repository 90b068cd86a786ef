#include "video/frame/frame_lazy_data.h"

#include "core/sanitizers.h"

namespace vq {

TVqFrameLazyData::TVqFrameLazyData() { FMotionInfos.SetSourceFrame(this); }

void TVqFrameLazyData::PrepareLock() {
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
}

void TVqFrameLazyData::ResetLazyData() {
  FContent.Reset();
  FMotionInfos.Clear();
}

bool TVqFrameLazyData::IsMPEGFormat() const {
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

TVqVideoFormat TVqFrameLazyData::GetVideoFormat() {
  if (const TVqVideoFormat format = FContent.Format(); format >= 0) return format;
  const IVqMemPtr frame = GetFrame();
  if (frame->GetSize() != 0) {
    Lock lock(*FLock);
    FContent.DetermineFormat(frame);
  }
  return FContent.Format();
}

IVqMemPtr TVqFrameLazyData::GetFrame() {
  if (IVqMemPtr frame = FContent.Data()) return frame;
  Lock lock(*FLock);
  return FContent.Join();
}

TVqSize TVqFrameLazyData::OriginalSize() {
  // Known from the custom frame's header, or read once: each later reader, one for each phone
  // of the frame, takes it without the lock.
  if (TVqSize size; FContent.KnownSize(size)) return size;
  Lock lock(*FLock);
  return FContent.OriginalSize();
}

int32_t TVqFrameLazyData::GetOriginalWidth() { return OriginalSize().cx; }

int32_t TVqFrameLazyData::GetOriginalHeight() { return OriginalSize().cy; }

int32_t TVqFrameLazyData::GetRotatedWidth() {
  const TVqSize size = OriginalSize();
  return Turned() ? size.cy : size.cx;
}

int32_t TVqFrameLazyData::GetRotatedHeight() {
  const TVqSize size = OriginalSize();
  return Turned() ? size.cx : size.cy;
}

int32_t TVqFrameLazyData::GetPixelCount() { return GetOriginalWidth() * GetOriginalHeight(); }

int32_t TVqFrameLazyData::GetMaxScaleDown() {
  Lock lock(*FLock);
  return FContent.MaxScaleDown();
}

std::vector<int32_t> TVqFrameLazyData::GetLayerSizes() {
  Lock lock(*FLock);
  return FContent.LayerSizes();
}

int32_t TVqFrameLazyData::GetLayerCount() { return static_cast<int32_t>(GetLayerSizes().size()); }

std::vector<IVqMemPtr> TVqFrameLazyData::GetLayers() {
  Lock lock(*FLock);
  return FContent.Layers();
}

std::vector<TGUID> TVqFrameLazyData::GetMotionInfoIDs() const {
  // Most frames carry none: every phone's transcoder asks, and finds that without the lock.
  if (FMotionInfos.SeenEmpty()) return {};
  Lock lock(*FLock);
  return FMotionInfos.GetMotionInfoIDs();
}

TVqVideoFrameMotionInfos TVqFrameLazyData::GetMotionInfos() const {
  Lock lock(*FLock);
  return FMotionInfos;
}

void TVqFrameLazyData::AddMotionInfo(const TGUID& detector_id, const std::string& detector_id_name,
                                     const IVqDataPtr& data, bool replace) {
  Lock lock(*FLock);
  if (replace && FMotionInfos.Exists(detector_id)) {
    FMotionInfos.UpdateMotionInfo(detector_id, detector_id, detector_id_name, data);
  } else {
    FMotionInfos.AddMotionInfoData(detector_id, detector_id_name, data);
  }
}

}  // namespace vq
