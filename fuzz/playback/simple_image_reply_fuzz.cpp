// The site's answers to playback's single-picture requests come from its recording servers:
// whatever a document holds, reading it as either answer takes its items or refuses them with
// an exception of the system's tree, and the pictures it gives are frames whose getters answer.
#include <cstddef>
#include <cstdint>

#include "core/exception.h"
#include "data/vq_data.h"
#include "playback/simple_image_reply.h"
#include "support/fuzz_document.h"

namespace {

// The camera the corpus documents name.
const vq::TGUID kPictureCamera = vq::StringToGUID("{CA3E0000-0000-4000-8000-000000000921}");

void ExercisePicture(const vq::IVqVideoFramePtr& frame) {
  if (!frame) return;
  frame->GetImageTime();
  frame->GetFrameType();
  frame->GetIsKeyFrame();
  frame->GetVideoFormat();
  frame->GetOriginalWidth();
  frame->GetReferenceFrame();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const vq::IVqDataPtr doc = vq::fuzzing::DocumentFromFuzzInput(data, size);
  if (!doc) return 0;
  vq::TVqGetSimpleImageResults request;
  try {
    request = vq::ReadSimpleImageServerAndTimeReply(doc);
  } catch (const vq::Exception&) {
  }
  for (const vq::TVqGetSimpleImageResult& r : request) ExercisePicture(r.VideoFrame);
  vq::TVqGetSimpleImageResult camera;
  camera.CameraID = kPictureCamera;
  request.push_back(camera);
  try {
    vq::ReadSimpleImageReply(doc, request);
  } catch (const vq::Exception&) {
  }
  for (const vq::TVqGetSimpleImageResult& r : request) ExercisePicture(r.VideoFrame);
  return 0;
}
