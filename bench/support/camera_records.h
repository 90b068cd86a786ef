// A camera's frame records made from an H.264 file, as a site's server sends them to the live
// engine, for the video benchmarks that feed the engine's readers, the relay or the transcoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/guid.h"
#include "data/vq_data.h"
#include "support/ffmpeg_packets.h"
#include "video/custom_frame.h"
#include "video/fill/camera_display_settings.h"
#include "video/frame/last_reference_frames.h"
#include "video/frame/video_frame_record.h"

namespace vq::bench {

// One record per packet of `file`, 40 ms apart, every `group`-th a key frame, all reference
// frames, with default display settings. The site and camera IDs are written unless null; the
// frames are numbered from 1 where `numbered` (the benchmarks that read the records into frames
// themselves, as a site link's reader would).
inline std::vector<IVqDataPtr> CameraFrameRecords(const std::string& file, int width, int height, int group,
                                                  const TGUID& site_id, const TGUID& camera_id,
                                                  bool numbered = false) {
  std::vector<IVqDataPtr> records;
  const TVqCameraDisplaySettings settings;
  const auto packets = vq::testing::ReadPackets(file);
  for (size_t i = 0; i < packets.size(); ++i) {
    const IVqMemPtr frame = CreateCustomVideoFrame(vfCustomVideoH264, width, height, packets[i].data(), packets[i].size());
    IVqDataPtr r = CreateVqData();
    if (site_id != TGUID{}) r->WriteGUID("SiteID", site_id);
    if (camera_id != TGUID{}) r->WriteGUID("CameraID", camera_id);
    r->WriteUTCTime("ImageTime", 130000000000000 + 40 * int64_t(i));
    r->WriteInteger("OriginalSize", int32_t(frame->GetSize()));
    r->WriteStringRaw("FrameType", "Image");
    if (numbered) r->WriteInteger("FrameID", int32_t(i + 1));
    if (i % size_t(group) == 0) r->WriteBoolean("KeyFrame", true);
    r->WriteBoolean("ReferenceFrame", true);
    r->WriteVqData("DisplaySettings", settings.SaveToVideoFrame());
    r->WriteVqMem("Frame", frame);
    records.push_back(r);
  }
  return records;
}

// Reads one stream's numbered records into frames in order, each linked to the frame it refers
// to, as a site link's reader does.
struct CameraRecordReader {
  TVqLastReferenceFramesForTemporalIDs Last;
  IVqVideoFramePtr Previous;

  IVqVideoFramePtr Read(const IVqDataPtr& record) {
    TVqLiveFrameReadParams read;
    read.LastReferenceFrames = &Last;
    read.PreviousFrame = Previous;
    read.ExpectedFrameID = Previous ? Previous->GetFrameID() + 1 : 1;
    Previous = ReadVideoFrameFromStream(record, read).Frame;
    Last.SetReferenceFrame(Previous);
    return Previous;
  }
};

}  // namespace vq::bench
