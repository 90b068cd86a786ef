// Frame records come from the network: any document read by the live and the playback
// reader gives a frame or a clean refusal (an exception of the system's tree), never a crash;
// a frame that was read is written back, and the written record reads again as the same kind
// of frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/exception.h"
#include "data/vq_data.h"
#include "video/frame/video_frame_pool.h"
#include "video/frame/video_frame_record.h"

namespace {

void Inspect(const vq::IVqVideoFramePtr& frame) {
  if (frame->GetFrameType() != vq::vftImage) return;
  frame->GetVideoFormat();
  frame->GetOriginalWidth();
  frame->GetRotatedHeight();
  frame->GetMaxScaleDown();
  frame->GetLayers();
  frame->GetMotionInfos().SaveToVqData();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vq::IVqDataPtr record;
  try {
    record = vq::CreateVqDataFromBuffer(data, size);
  } catch (const vq::Exception&) {
    return 0;  // not a document: the layer below refuses it
  }
  static vq::TVqLastReferenceFramesForTemporalIDs last;
  try {
    vq::TVqLiveFrameReadParams params;
    params.LastReferenceFrames = &last;
    const vq::TVqLiveFrameReadResult read = vq::ReadVideoFrameFromStream(record, params);
    Inspect(read.Frame);
    last.SetReferenceFrame(read.Frame);
    vq::TVqVideoStreamParams stream_params;
    stream_params.SiteID = read.SiteID;
    stream_params.CameraID = read.CameraID;
    const auto stream = std::make_shared<vq::TVqVideoStream>(stream_params);
    const vq::TGUID ids[] = {vq::TGUID{}};
    const vq::IVqDataPtr written = vq::WriteVideoFrameToStream(stream, read.Frame, ids);
    const vq::TVqLiveFrameReadResult again = vq::ReadVideoFrameFromStream(written, {});
    if (again.Frame->GetFrameType() != read.Frame->GetFrameType() || again.SiteID != read.SiteID) std::abort();
  } catch (const vq::Exception&) {
  }
  try {
    Inspect(vq::ReadPlaybackVideoFrameFromStream(record, nullptr));
  } catch (const vq::Exception&) {
  }
  return 0;
}
