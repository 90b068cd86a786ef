// What one gateway client can decode itself, and how many of its streams may reach it as H.265
// at once. The client announces this in its feature strings: "H264-<streams>-<width>-<height>"
// caps the H.264 picture the transcoder makes for it, "H265-<streams>-<width>-<height>" allows
// that many H.265 streams up to that picture size. Each stream that holds one of these H.265
// slots may have its H.265 frames passed on unchanged; the others are re-encoded to H.264.
//
// The live relay makes one per client and keys the slots by a key of each stream's own; the
// playback relay makes its own per client, keyed by camera ID, so the two are counted apart.
//
// A size of 0 by 0 in a well-formed entry means "no size limit". An entry that is not exactly
// four parts of which the last three are decimal numbers is malformed: it allows no H.265
// stream, and a malformed H.264 entry allows no pass-through at all (the camera's own bytes
// could be of any size), rather than reading as "no limit".
//
// Threading: every operation takes the object's one lock; it calls out to nothing but the
// frame's size getters, so callers may hold their own locks (the relay holds its stream's).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/guid.h"
#include "video/frame/video_frame.h"
#include "video/geometry/geometry_types.h"
#include "video/sharing/client_limits.h"

namespace vq {

// What the transcoder is told of the client's H.264 limit.
struct TVqH264Limit {
  TPoint MaxRes;
  bool PassThroughAllowed = true;
};

class IVqGatewayClientSharedVideoData {
 public:
  virtual ~IVqGatewayClientSharedVideoData() = default;
  // Refreshes the limits from the client's whole feature list: a later entry of one kind
  // replaces an earlier one; a kind the list does not name keeps its limits.
  virtual void Update(const std::vector<std::string>& client_features) = 0;
  // The key's slot state; changes nothing.
  virtual TVqSlotType HasH265Slot(const TGUID& key) = 0;
  // Decides on the key's first request, with that request's frame, whether it gets a slot;
  // later requests answer the same without weighing again. True when the key holds one.
  virtual bool RequestH265Slot(const TGUID& key, IVqVideoFrame& frame) = 0;
  // Forgets the key; true when it held a slot (which the next new key may then get).
  virtual bool ReleaseH265Slot(const TGUID& key) = 0;
  virtual TPoint GetH264MaxResolution() = 0;
  virtual TPoint GetH265MaxResolution() = 0;
  // The H.264 limit with whether a malformed entry forbids pass-through.
  virtual TVqH264Limit GetH264Limit() = 0;
  // Keys holding a slot now.
  virtual int32_t GetH265StreamCount() = 0;
};
using IVqGatewayClientSharedVideoDataPtr = std::shared_ptr<IVqGatewayClientSharedVideoData>;

IVqGatewayClientSharedVideoDataPtr CreateGatewayClientSharedVideoData();

struct TVqClientOutput;
// A phone's H.264 output at its display size and quality, within the client's limits.
TVqClientOutput PhoneH264Output(IVqGatewayClientSharedVideoData& shared, int32_t width, int32_t height,
                                int32_t quality, const std::vector<std::string>& client_features);

}  // namespace vq
