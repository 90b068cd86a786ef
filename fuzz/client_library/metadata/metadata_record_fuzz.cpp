// Metadata records come from cameras and servers: any document, filed in a frame under the
// tracker's ID and under a detector ID, and read as the record of every member class, gives a
// member or nothing, never a crash, and reading never changes the document (a frame's records
// are shared). Members that were made are asked their questions and drawn on a small renderer
// with every OSD layer shown.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/exception.h"
#include "core/guid.h"
#include "data/vq_data.h"
#include "client_library/metadata/tarvek.h"
#include "client_library/metadata/tarvek_osd.h"
#include "client_library/render/direct_x.h"
#include "support/fuzz_renderer.h"
#include "support/fuzz_document.h"
#include "video/frame/video_frame.h"
#include "video/frame/video_frame_pool.h"

namespace {

void Exercise(const vq::TVqMotionInfoPtr& info) {
  if (!info) return;
  (void)info->GetClassName();
  (void)info->GetMaskBound();
  for (uint32_t i = 0; i < info->GetIntelliFigureCount() && i < 64; ++i) (void)info->GetIntelliFigureByIndex(int32_t(i));
  if (auto osd = std::dynamic_pointer_cast<vq::TVqTarvekOSDInfo>(info)) {
    std::vector<vq::TVqTarvekOSDNode> nodes;
    for (const auto& layer : osd->GetLayerList()) nodes.emplace_back(layer->FID, layer->FName, true).FVisible = true;
    std::vector<const vq::TVqTarvekOSDNode*> pointers;
    for (const auto& n : nodes) pointers.push_back(&n);
    osd->SetLayerStates(pointers);
  }
  vq::TVqMotionInfoRenderingData rd;
  rd.FPanel = vq::TVqDXRect::Create(0, 0, 64, 48);
  rd.FImageSize = {640, 480};
  try {
    info->Draw(vq::fuzzing::FuzzRenderer(), rd);
  } catch (const vq::Exception&) {
    // a command the member cannot draw is refused with the system's exception
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    vq::InitAnalyticsMetadata();
    return true;
  }();
  (void)init;
  const vq::IVqDataPtr document = vq::fuzzing::DocumentFromFuzzInput(data, size);
  if (!document) return 0;
  const auto before = document->SaveToBytes();

  // The document as a frame's records, the first under the tracker's ID.
  const vq::IVqVideoFramePtr frame = vq::CreateKeyVideoFrame(nullptr, 0);
  const int count = std::min(document->GetCount(), 8);
  std::vector<vq::TGUID> ids;
  for (int i = 0; i < count; ++i) {
    vq::TGUID id = i == 0 ? vq::TrackerDetectorID : vq::TGUID{};
    if (i > 0) id.D1 = uint32_t(i);
    ids.push_back(id);
    frame->AddMotionInfo(id, vq::GUIDToString(id), document->ReadVqData(i), false);
  }
  for (const vq::TGUID& id : ids) Exercise(vq::GetFrameMotionInfo(frame.get(), id));

  // The document's own "Data" read as every registered member's: the constructor is called
  // directly, so unversioned and versioned names alike are reached.
  static const std::vector<std::string> kClasses = vq::GetMotionInfoClassNames();
  for (const std::string& cls : kClasses) {
    vq::IVqDataPtr record = vq::CreateVqData();
    record->WriteString("Class", cls);
    vq::IVqDataPtr inner = record->WriteVqData("Data");
    inner->WriteVqData("Payload", document);  // never empty
    for (int i = 0; i < document->GetCount(); ++i) inner->WriteVqData(document->GetName(i), document->ReadVqData(i));
    vq::IVqDataPtr whole = vq::CreateVqData();
    whole->WriteString("Class", cls);
    whole->WriteVqData("Data", document);  // every scalar item of the input reaches the member too
    for (const vq::IVqDataPtr& r : {record, whole}) {
      try {
        Exercise(vq::GetMotionInfoClass(cls)(r, frame.get()));
      } catch (const std::exception&) {
        // a record the member cannot take is refused (the factory logs and drops it)
      }
    }
  }
  Exercise(vq::CreateMetadataMotionInfo(document, frame.get()));
  if (document->SaveToBytes() != before) std::abort();
  return 0;
}
