// The small types every user of video frames shares: the frame, loss and field types with
// their record names, the frame flags, the alerting-detector list, the scale-index rule of
// the picture caches, the size limits of frames that come from the network, and the
// monitoring exception a failed decode raises.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/guid.h"
#include "data/messages/vq_exception.h"

namespace vq {

enum class TVqVideoFrameType : uint8_t { vftImage, vftLossOfSignal };
using enum TVqVideoFrameType;
enum class TVqVideoFrameLossType : uint8_t { vflLossOfCamera, vflLossOfServer };
using enum TVqVideoFrameLossType;
enum class TVqVideoFrameFieldType : uint8_t { vffFullFrame, vffOddField, vffEvenField };
using enum TVqVideoFrameFieldType;

inline constexpr std::string_view kVideoFrameLossTypeNames[] = {"vflLossOfCamera", "vflLossOfServer"};
inline constexpr std::string_view kVideoFrameFieldTypeNames[] = {"vffFullFrame", "vffOddField", "vffEvenField"};

// A set of frame flags (bits).
using TVqVideoFrameFlags = uint8_t;
inline constexpr TVqVideoFrameFlags vffReversePlayback = 1;  // shown during reverse playback
inline constexpr TVqVideoFrameFlags vffUseMMF = 2;           // park pre-decoded pictures in a container
inline constexpr TVqVideoFrameFlags vffPreDecompress = 4;    // decoded ahead of display
inline constexpr TVqVideoFrameFlags vffDropped = 8;          // carried for the frame's users

struct TVqVideoFrameAlerts {
  std::vector<TGUID> Alerts;
  bool IsAlerting(const TGUID& detector_id) const;
};

// Scale-downs 1..8 (clamped) to the cache slots 0..3: [0, 1, 1, 2, 2, 2, 2, 3].
int32_t ScaleDownToIndex(int32_t scale_down);

// Pixel formats the caches have slots for: -1 .. 10.
inline constexpr int32_t kFramePixelFormatSlots = 12;
inline constexpr int32_t kFrameScaleSlots = 4;

// Frames come from the network: a frame whose picture is larger than this in either
// direction is refused before anything is allocated for its decode (8K UHD fits).
inline constexpr int32_t kMaxFrameDimension = 8192;
// Items of one frame record that are refused beyond these counts (a record names at most a
// few detectors and alerts; the layers are those of the frame format).
inline constexpr int32_t kMaxFrameRecordAlerts = 4096;
inline constexpr int32_t kMaxFrameRecordMotionInfos = 1024;

// The live monitoring engine's exception class; plain texts, written for the phone that asked
// ("Real-time monitoring is not supported on this camera", "Invalid CameraID: ..."), so they
// travel in the error document instead of the generic internal-failure text.
class EVqVideoMonitoringException : public VqException {
 public:
  using VqException::VqException;
  const char* ClassName() const noexcept override { return "EVqVideoMonitoringException"; }
  bool PeerMayReadMessage() const noexcept override { return true; }
};

// A frame record that cannot be read: the reader refuses it with a text naming what is wrong.
class EVqVideoFrameRecord : public EVqVideoMonitoringException {
 public:
  using EVqVideoMonitoringException::EVqVideoMonitoringException;
  const char* ClassName() const noexcept override { return "EVqVideoFrameRecord"; }
};

// "Unable to decode videoframe".
[[noreturn]] void RaiseUnableToDecodeVideoFrame();

}  // namespace vq
