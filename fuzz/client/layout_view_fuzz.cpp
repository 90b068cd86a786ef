// Fuzzes the layout and display-view loaders with documents a site might send: the bytes are
// read as a document and loaded as a layout, as a view, and as a "GetViewList" answer (each
// item a view); the loaded objects are then queried, edited and saved. Only the system's
// exceptions may come out; a loaded layout never holds more than its panel limit, a view's
// target monitors end up within 0..7 when it has two or more records, and a saved layout
// loads back to the same document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "client/views/display_view.h"
#include "client/views/layout.h"
#include "core/exception.h"
#include "data/vq_data.h"
#include "data/vq_data_text.h"
#include "support/fuzz_document.h"

namespace {

void ExerciseLayout(vq::TVqLayout& layout) {
  if (layout.GetItemCount() > vq::TVqLayout::kMaxItemCount) std::abort();
  const std::string saved = vq::VqDataToText(layout.SaveToVqData());
  vq::TVqLayout copy(&layout);
  if (vq::VqDataToText(copy.SaveToVqData()) != saved) std::abort();
  (void)layout.GetBigestEmptyItemArea();
  (void)layout.GetEnabledSpotCount();
  (void)layout.IsCameraInSpot(vq::TGUID{});
  (void)layout.IsUsableAtBandwidth(100);
  for (int i = 0; i < 4; ++i) (void)layout.GetNextSpot();
  if (layout.GetItemCount() > 0) {
    copy.CollapseItem(0);
    copy.SwapItems(0, copy.GetItemCount() - 1);
    if (copy.GetItemCount() <= 64) copy.DivideItem(copy.GetItemCount() - 1, 2, 3);
    copy.CollapseItem(copy.GetItemCount() / 2);
    (void)copy.SaveToVqData();
  }
}

void ExerciseView(const vq::IVqDisplayViewListPtr& view) {
  const int32_t records = view->GetViewCount();
  for (int32_t i = 0; i < records; ++i) {
    const int32_t target = view->GetView(i)->GetTargetMonitor();
    if (records >= 2 && (target < 0 || target > vq::TVqDisplayViewList::kMaxTargetMonitor)) std::abort();
    ExerciseLayout(*view->GetView(i)->GetLayout());
  }
  (void)view->IsUsableAtBandwidth(60, view->GetMonitorCount(), {true, false, true, true, false, true, true, true});
  (void)view->GetViewByTargetMonitor(-1);
  (void)view->SaveToVqDataAsGlobal();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vq::IVqDataPtr document = vq::fuzzing::DocumentFromFuzzInput(data, size);
  if (!document) return 0;
  try {
    vq::TVqLayout layout(document);
    ExerciseLayout(layout);
  } catch (const vq::Exception&) {
  }
  try {
    ExerciseView(vq::CreateVqDisplayViewList(document, vq::TGUID{}));
  } catch (const vq::Exception&) {
  }
  try {
    for (int i = 0; i < document->GetCount(); ++i) ExerciseView(vq::CreateVqDisplayViewList(document->ReadVqData(i), {}));
  } catch (const vq::Exception&) {
  }
  return 0;
}
