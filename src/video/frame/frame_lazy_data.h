// TVqFrameLazyData: the part of a video frame that holds its lock and what is kept under it
// without decoding: the compressed data with the values read from it on first use (format,
// picture size, layers, scale-downs: IVqVideoFrameContent) and the record's motion infos
// (IVqVideoFrameMotionInfos), which share the lock.
//
// Ownership: the second part of TVqVideoFrame (video_frame_object.h), above the record fields
//   (it reads the camera rotation for the turned size). The frame's filler sets the data or the
//   layers and the motion infos; the frame empties them when it goes back to its pool. The lock
//   is made once and kept while the frame is pooled; the parts above take it too.
// Threading: any thread. The data (once set or joined), the format, the picture size once known
//   and whether there are motion infos are read without the lock; everything else determined
//   here is read and made under it.
// Failures: nothing raises; data that cannot be read leaves the format undetermined and a
//   size of 0 x 0 (TVqFrameContent).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/critical_section.h"
#include "video/frame/frame_content.h"
#include "video/frame/frame_fields.h"

namespace vq {

class TVqFrameLazyData : public TVqFrameFields {
 public:
  // The format as stored (TVqFrameContent::Format), read without a lock.
  bool IsMPEGFormat() const override;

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

  TVqVideoFrameMotionInfos GetMotionInfos() const override;
  std::vector<TGUID> GetMotionInfoIDs() const override;
  void AddMotionInfo(const TGUID& detector_id, const std::string& detector_id_name, const IVqDataPtr& data,
                     bool replace) override;

 protected:
  using Lock = std::unique_lock<ICriticalSection>;

  TVqFrameLazyData();
  // Makes the lock when the frame has none (and, under ThreadSanitizer, anew: see the body).
  void PrepareLock();
  // Lets go of the data, its layers and what was read from them, and of the motion infos.
  void ResetLazyData();
  // The original size (0 x 0 when it cannot be read), without the lock once known.
  TVqSize OriginalSize();
  // The camera is turned by a quarter: width and height exchange places.
  bool Turned() const { return FDisplaySettings.FRotationType == rt90 || FDisplaySettings.FRotationType == rt270; }

  ICriticalSectionPtr FLock;
  TVqFrameContent FContent;  // determined on first use under the lock
  TVqVideoFrameMotionInfos FMotionInfos;
};

}  // namespace vq
