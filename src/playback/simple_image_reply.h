// The site's answers to the single-picture requests of playback: which server holds a camera's
// picture of a time ("GetSimapleImageServerAndTime") and the picture itself
// ("GetSimapleImage"). Both come from the site's recording servers and are read here item by
// item, each frame list as a chain whose last frame is the picture; at most
// TVqPlaybackServerItem::kMaxItemsPerDocument items of any list are read.
//
// Failures: an item of the wrong kind raises the document's own error; the caller, which asks
// server by server, logs it and goes on with the next server.
#pragma once

#include <vector>

#include "core/guid.h"
#include "core/utc_time.h"
#include "data/vq_data_fwd.h"
#include "video/frame/video_frame.h"

namespace vq {

// One camera's answer to a single-picture query.
struct TVqGetSimpleImageResult {
  TGUID SiteID;
  TGUID ServerID;
  TGUID CameraID;
  TUTCTime ImageTime = kMinUTCTime;
  IVqVideoFramePtr VideoFrame;
};
using TVqGetSimpleImageResults = std::vector<TVqGetSimpleImageResult>;

// One result per item of a server's "GetSimapleImageServerAndTime" reply (none for a null one).
TVqGetSimpleImageResults ReadSimpleImageServerAndTimeReply(const IVqDataPtr& reply);
// A server's "GetSimapleImage" reply: each item a list of frame records whose first names its
// camera ("SubDeviceID"); the chain's last frame goes to that camera's entry of `request`.
void ReadSimpleImageReply(const IVqDataPtr& reply, TVqGetSimpleImageResults& request);

}  // namespace vq
