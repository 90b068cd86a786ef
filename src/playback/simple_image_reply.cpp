/*
 * Turns the servers' replies to single-picture queries into results. One reader builds a result
 * per item, with a picture if the item carries frames; the other puts pictures into results the
 * caller already has, matched by camera. Both pass frame lists to the same chain reader and cap a
 * list's count before walking it.
 */
#include "playback/simple_image_reply.h"

#include <algorithm>

#include "data/vq_data.h"
#include "playback/playback_common.h"
#include "playback/server_item.h"
#include "video/frame/video_frame_record.h"

namespace vq {
namespace {

// A null list counts as empty, so the loops need no null check of their own.
int32_t BoundedCount(const IVqDataPtr& list) {
  return list ? std::min(list->GetCount(), TVqPlaybackServerItem::kMaxItemsPerDocument) : 0;
}

// The frames of an "ImageData"-like list read in order, each chained to the one before; the last.
IVqVideoFramePtr ReadFrameChain(const IVqDataPtr& list) {
  IVqVideoFramePtr frame;
  const int32_t count = BoundedCount(list);
  for (int32_t i = 0; i < count; ++i) {
    // A record that yields no frame is skipped, and the next one is chained to the last frame that
    // was read.
    if (IVqVideoFramePtr next = ReadPlaybackVideoFrameFromStream(list->ReadVqData(i), frame)) frame = next;
  }
  return frame;
}

}  // namespace

TVqGetSimpleImageResults ReadSimpleImageServerAndTimeReply(const IVqDataPtr& reply) {
  TVqGetSimpleImageResults answer;
  const int32_t count = BoundedCount(reply);
  for (int32_t i = 0; i < count; ++i) {
    const IVqDataPtr item = reply->ReadVqData(i);
    TVqGetSimpleImageResult r;
    r.CameraID = item->ReadGUID("CameraID");
    r.ImageTime = ReadPlaybackTime(item, "ImageTime", 0);
    r.SiteID = item->ReadGUID("SiteID");
    r.ServerID = item->ReadGUID("ServerID");
    if (item->IndexOf("ImageData") >= 0) r.VideoFrame = ReadFrameChain(item->ReadVqData("ImageData"));
    answer.push_back(std::move(r));
  }
  return answer;
}

void ReadSimpleImageReply(const IVqDataPtr& reply, TVqGetSimpleImageResults& request) {
  const int32_t count = BoundedCount(reply);
  for (int32_t i = 0; i < count; ++i) {
    const IVqDataPtr frames = reply->ReadVqData(i);
    // An empty list has no first record to name a camera.
    if (frames->GetCount() == 0) continue;
    const TGUID camera = frames->ReadVqData(0)->ReadGUID("SubDeviceID");
    auto it = std::find_if(request.begin(), request.end(), [&](const auto& r) { return r.CameraID == camera; });
    if (it != request.end()) it->VideoFrame = ReadFrameChain(frames);
  }
}

}  // namespace vq
