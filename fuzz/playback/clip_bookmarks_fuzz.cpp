// "GetClips" answers come from the site's servers: whatever the document holds, each bookmark
// in it loads or is refused with an exception of the system's tree, and a loaded bookmark
// answers its camera event times (extreme times included), takes an event, shifts and writes
// its document again without harm.
#include <cstddef>
#include <cstdint>

#include "core/exception.h"
#include "data/vq_data.h"
#include "playback/clip_storage.h"
#include "support/fuzz_document.h"

namespace {

void Exercise(const vq::IVqClipBookmarkPtr& clip) {
  const vq::TVqExportSubDevices& devices = clip->GetSubDevices();
  for (const vq::TVqExportSubDeviceData& camera : devices.Cameras) clip->GetCameraEventTime(camera.SubDeviceID);
  clip->GetCameraEventTime(vq::TGUID{});
  if (!devices.Cameras.empty()) {
    vq::IVqDataPtr event = vq::CreateVqData();
    event->WriteUTCTime("EventTime", clip->GetClipStart());
    event->WriteVqData("EventInfo")->WriteInteger("TrackID", 3);
    clip->SetCameraEvent(devices.Cameras.front().SubDeviceID, vq::TVqEvent::Create(event));
  }
  clip->ShiftTime(-500);
  clip->ShiftTime(500);
  vq::CreateClipBookmark(clip->SaveToVqData());
  devices.IsContainSubdevice({vq::TGUID{}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vq::IVqDataPtr doc = vq::fuzzing::DocumentFromFuzzInput(data, size);
  if (!doc) return 0;
  vq::IVqDataPtr clips;
  try {
    clips = doc->ReadVqData("Clips");
  } catch (const vq::Exception&) {
    return 0;
  }
  for (int i = 0; i < clips->GetCount() && i < 64; ++i) {
    try {
      Exercise(vq::CreateClipBookmark(clips->ReadVqData(i)));
    } catch (const vq::Exception&) {
    }
  }
  return 0;
}
