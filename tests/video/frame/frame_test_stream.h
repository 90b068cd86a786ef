// A test stream of frame records: 60 frames of H.264 in two groups of 30 (key frames at 0 and
// 30, every frame a reference frame), encoded in-process at test time, each wrapped in the
// custom frame and put into a frame record in the writer's key order, as a site server sends
// it. Frame i's picture has the flat luma FlatLuma(i).
#pragma once

#include <vector>

#include "../test_media.h"
#include "core/guid.h"
#include "data/vq_data.h"
#include "video/custom_frame.h"
#include "video/fill/camera_display_settings.h"
#include "video/nal_scan.h"

namespace vq::testing {

struct TestRecordStream {
  static constexpr int kFrames = 60;
  static constexpr int kGop = 30;
  static constexpr int kWidth = 160;
  static constexpr int kHeight = 128;
  TGUID SiteID = CreateGUID();
  TGUID CameraID = CreateGUID();
  TGUID Detector = CreateGUID();
  std::vector<Packet> Packets;
  std::vector<bool> Key;
};

inline const TestRecordStream& TwoGroupStream() {
  static const TestRecordStream stream = [] {
    TestRecordStream s;
    EncodeOptions o;
    o.width = TestRecordStream::kWidth;
    o.height = TestRecordStream::kHeight;
    o.frames = TestRecordStream::kFrames;
    o.gop = TestRecordStream::kGop;
    s.Packets = EncodeFrames(o, FlatLuma);
    for (const Packet& p : s.Packets) {
      const TVqNALUnits units = DetectNALTypesPresentInFrame(p.data(), p.size(), vfCustomVideoH264);
      bool idr = false;
      for (uint8_t t : units.Types) idr = idr || t == 5;
      s.Key.push_back(idr);
    }
    return s;
  }();
  return stream;
}

// Record i of the stream, rotated as given; frames 3 and 33 alert, every frame carries the
// detector's metadata.
inline IVqDataPtr MakeRecord(const TestRecordStream& s, int i, TVqRotationType rotation = rt0) {
  const Packet& packet = s.Packets[size_t(i)];
  IVqMemPtr frame = CreateCustomVideoFrame(vfCustomVideoH264, TestRecordStream::kWidth, TestRecordStream::kHeight,
                                           packet.data(), packet.size());
  IVqDataPtr r = CreateVqData();
  r->WriteGUID("SiteID", s.SiteID);
  r->WriteGUID("CameraID", s.CameraID);
  r->WriteUTCTime("ImageTime", 130000000000000 + 40 * i);
  r->WriteInteger("OriginalSize", static_cast<int32_t>(frame->GetSize()));
  r->WriteInteger("OriginalSpeedInBps", 250000);
  r->WriteStringRaw("FrameType", "Image");
  if (s.Key[size_t(i)]) r->WriteBoolean("KeyFrame", true);
  r->WriteBoolean("ReferenceFrame", true);
  TVqCameraDisplaySettings settings;
  settings.FRotationType = rotation;
  r->WriteVqData("DisplaySettings", settings.SaveToVideoFrame());
  r->WriteVqMem("Frame", frame);
  IVqDataPtr alerts = r->WriteVqData("Alerts");
  if (i % 30 == 3) alerts->AddGUID(s.Detector);
  IVqDataPtr metadata = r->WriteVqData("MotionInfos")->WriteVqData(GUIDToString(s.Detector));
  metadata->WriteStringRaw("Class", "TVqMotion");
  metadata->WriteInteger("Version", i);
  return r;
}

}  // namespace vq::testing
