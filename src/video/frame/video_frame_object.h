// TVqVideoFrame, the one implementation of IVqVideoFrame (video_frame.h), and the pool object
// it is. The frame readers and CreateKeyVideoFrame fill its record fields directly, and its
// data, layers and links through TVqVideoFrameFiller (video_frame_filler.h), while no one else
// holds the frame; everything else goes through the interface. Its parts: the compressed data
// and what is read from it (TVqFrameContent), the decode caches (TVqFrameDecodeCache) and the
// decode road (TVqFrameDecoding, video_frame_decode.cpp), which works on the frame under its lock.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "core/critical_section.h"
#include "video/fill/camera_display_settings.h"
#include "video/frame/frame_content.h"
#include "video/frame/frame_decode_cache.h"
#include "video/frame/video_frame.h"

namespace vq {

class TVqVideoFrame;
using TVqVideoFramePtr = std::shared_ptr<TVqVideoFrame>;

class TVqVideoFrame final : public IVqVideoFrame, public TVqInterfacedPoolObject {
 public:
  explicit TVqVideoFrame(IVqInterfacePoolPtr pool);
  ~TVqVideoFrame() override;

  // The frame behind an interface reference (every frame is a TVqVideoFrame; nullptr for
  // nullptr). A type test rather than a dynamic_cast, which walked the class tree for every
  // frame read and linked.
  static TVqVideoFramePtr From(const IVqVideoFramePtr& frame);
  static TVqVideoFramePtr From(IVqVideoFramePtr&& frame);

  // ---- IVqVideoFrame ----
  IVqDataPoolPtr GetVqDataPool() const override;
  TUTCTime GetImageTime() const override { return FImageTime; }
  TUTCTime GetSiteImageTime() const override { return FSiteImageTime != 0 ? FSiteImageTime : FImageTime; }
  TUTCTime GetReceiveTime() const override { return FReceiveTime; }
  int32_t GetFrameID() const override { return FFrameID; }
  bool GetIsPreAlarmFrame() const override { return FIsPreAlarmFrame; }
  bool GetIsPostAlarmFrame() const override { return FIsPostAlarmFrame; }
  TVqVideoFrameType GetFrameType() const override { return FFrameType; }
  TVqVideoFrameLossType GetLossType() const override { return FLossType; }
  TVqVideoFrameFieldType GetFieldType() const override { return FFieldType; }
  IVqVideoFramePtr GetKeyFrame() const override { return FKeyFrame; }
  IVqVideoFramePtr GetReferenceFrame() const override { return FReferenceFrame; }
  TUTCTime GetKeyFrameTime() const override;
  TUTCTime GetReferenceFrameTime() const override;
  int32_t GetTemporalID() const override { return FTemporalID; }
  bool GetIsKeyFrame() const override { return FIsKeyFrame; }
  bool GetIsReferenceFrame() const override { return FIsReferenceFrame; }
  bool GetToStoreFrame() const override { return FToStoreFrame; }
  bool GetReducedFPS() const override { return FReducedFPS; }
  bool GetEPTZTurnedOn() const override { return FEPTZTurnedOn; }
  TVqVideoFrameAlerts GetAlerts() const override { return FAlerts; }
  TVqVideoFrameMotionInfos GetMotionInfos() const override;
  int32_t GetOriginalSize() const override { return FOriginalSize; }
  int32_t GetCurrentSize() const override { return FCurrentSize; }
  int32_t GetOriginalSpeedInBps() const override { return FOriginalSpeedInBps; }
  int32_t GetCurrentSpeedInBps() const override { return FCurrentSpeedInBps; }
  double GetCurrentFPS() const override { return FCurrentFPS; }
  IVqDataPtr GetLog() const override { return FLog; }
  IVqDataPtr GetDisplaySettingsData() const override { return FDisplaySettings.SaveToVideoFrame(); }
  TVqRotationType GetRotationType() const override { return FDisplaySettings.FRotationType; }
  bool IsMPEGFormat() const override;
  bool IsDoubleHeight() const override { return false; }

  TVqVideoFormat GetVideoFormat() override;
  IVqMemPtr GetFrame() override;
  int32_t GetOriginalWidth() override;
  int32_t GetOriginalHeight() override;
  int32_t GetRotatedWidth() override;
  int32_t GetRotatedHeight() override;
  int32_t GetPixelCount() override;
  int32_t GetLayerCount() override;
  std::vector<int32_t> GetLayerSizes() override;
  std::vector<IVqMemPtr> GetLayers() override;
  int32_t GetMaxScaleDown() override;

  void AddMotionInfo(const TGUID& detector_id, const std::string& detector_id_name, const IVqDataPtr& data,
                     bool replace) override;

  IVqImagePtr GetImage(TVqPixelFormat pixel_format, bool rotate) override;
  IVqImagePtr GetCachedImage(TVqPixelFormat pixel_format, bool rotate) override;
  IVqImagePtr GetCachedImage(std::span<const TVqPixelFormat> pixel_formats, bool rotate) override;
  IVqImagePtr DecodeImage(int32_t scale_down, TVqPixelFormat pixel_format, bool rotate, bool exact_scale,
                          bool clear_older_images) override;
  IVqImagePtr DecodeImage(const TVqImageRequest& request, SwsContext*& scaler) override;
  IVqImagePtr GetImageBySize(TVqSize target_size, TVqPixelFormat pixel_format, bool rotate) override;
  IVqImagePtr GetImageByWidth(int32_t min_width, TVqPixelFormat pixel_format, bool rotate) override;
  IVqMemPtr GetRecompressedFrame(int32_t scale_down) override;

  void ClearImages(int32_t scale_down, std::span<const TVqPixelFormat> pixel_formats, bool include_reference_frame,
                   bool include_decoders) override;
  void ClearImages(int32_t scale_down, TVqPixelFormat pixel_format, bool include_reference_frame,
                   bool include_decoders) override;
  void ClearImages(std::span<const TVqPixelFormat> pixel_formats, bool include_reference_frame) override;
  void ClearImages(TVqPixelFormat pixel_format, bool include_reference_frame) override;
  void ClearImagesUpToReference(std::span<const TVqPixelFormat> pixel_formats) override;

  bool HasFlag(TVqVideoFrameFlags flags) const override {
    return (FFlags.load(std::memory_order_relaxed) & flags) == flags;
  }
  void SetFlag(TVqVideoFrameFlags flags) override { FFlags.fetch_or(flags, std::memory_order_relaxed); }
  void SetGOPSize(int32_t gop_size) override { FGOPSize = gop_size; }

  bool HasDecodersReferenceFrame() override;
  void ReleaseDecoders() override;
  IVqVideoDecoderPtr GetDecoder(TVqPixelFormat pixel_format, int32_t scale_index, bool take) override;
  void SetStreamInfo(int32_t speed_in_bps, double fps, const IVqVideoFramePtr& previous_frame) override;

  // Bytes one idle frame object takes (for the pool's memory figure); a frame that was
  // decoded keeps TVqFrameDecodeCache::SlotBytes() more.
  static size_t ObjectBytes() { return sizeof(TVqVideoFrame); }
  // Whether the frame has made its decode caches (a frame that was never decoded has not).
  bool HasDecodeSlots() const { return FCache.IsMade(); }

  IVqDataPoolPtr FVqDataPool;
  TUTCTime FImageTime = 0;
  TUTCTime FSiteImageTime = 0;  // 0: FImageTime, as the site sent it
  TUTCTime FReceiveTime = 0;
  int32_t FFrameID = 0;
  bool FIsPreAlarmFrame = false;
  bool FIsPostAlarmFrame = false;
  bool FEPTZTurnedOn = false;
  TVqVideoFrameType FFrameType = vftImage;
  TVqVideoFrameLossType FLossType = vflLossOfCamera;
  TVqVideoFrameFieldType FFieldType = vffFullFrame;
  int32_t FTemporalID = 0;
  bool FIsReferenceFrame = false;
  bool FIsKeyFrame = false;
  bool FToStoreFrame = false;
  bool FReducedFPS = false;
  TVqVideoFrameAlerts FAlerts;
  int32_t FOriginalSize = 0;
  int32_t FCurrentSize = 0;
  int32_t FOriginalSpeedInBps = 0;
  int32_t FCurrentSpeedInBps = 0;
  double FCurrentFPS = 0;
  IVqDataPtr FLog;
  TVqCameraDisplaySettings FDisplaySettings;

 protected:
  void DoAcquire() override;
  void DoRelease() override;

 private:
  friend class TVqVideoFrameFiller;
  friend class TVqFrameDecoding;
  using Lock = std::unique_lock<ICriticalSection>;

  ICriticalSectionPtr FLock;
  TVqFrameContent FContent;  // determined on first use under the lock
  TVqAcquirePerformance FPerfData;
  TVqVideoFrameMotionInfos FMotionInfos;

  TVqVideoFramePtr FKeyFrame;
  TVqVideoFramePtr FReferenceFrame;
  TVqVideoFramePtr FDecodersReferenceFrame;  // locked
  TVqFrameDecodeCache FCache;
  std::atomic<bool> FCorrupt{false};
  // A key frame: its group's decoding began (a decoder was opened for it or inherited).
  std::atomic<bool> FGroupDecoded{false};
  std::atomic<TVqVideoFrameFlags> FFlags{0};
  int32_t FGOPSize = 0;
  int32_t FMaxRecompressScaleDown = 0;  // determined on first use, under the lock
};

}  // namespace vq
