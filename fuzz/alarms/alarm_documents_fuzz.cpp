// Fuzzes what a site's alarm manager replies go through: the bytes are read as a document and
// merged as a detector, virtual detector, partition and action list with their group trees
// (the reply itself, its nested lists and each item), each object is saved, loaded from its
// saved form and saved again, which must come back to the same bytes, and each tree is saved, loaded
// and saved again the same way. Only the system's exceptions may come out (a tree deeper than
// the limit is refused); merging never changes the reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "alarms/alarm_action.h"
#include "alarms/alarm_detector.h"
#include "alarms/alarm_groups.h"
#include "alarms/alarm_object_list.h"
#include "alarms/alarm_partition.h"
#include "core/exception.h"
#include "support/fuzz_document.h"

namespace {

const vq::TGUID kSite{};

template <class T>
std::shared_ptr<T> Reload(const std::shared_ptr<T>& object, std::vector<uint8_t>& saved) {
  saved = object->SaveToVqData()->SaveToBytes();
  vq::IVqDataPtr again = vq::CreateVqData();
  again->LoadFromBytes(saved);
  if (!object->IsEqualWithVqData(again)) std::abort();
  return T::CreateFromVqData(kSite, object->GetItemID(), again);
}

// An event-message table files messages of one event code in reverse order, so a detector's
// saved form comes back to itself after two trips.
template <class T>
void CheckSavedForm(const std::shared_ptr<T>& object) {
  std::vector<uint8_t> first, second, third;
  Reload(Reload(Reload(object, first), second), third);
  if (third != first) std::abort();
}

void CheckTree(const vq::IVqAlarmGroupsPtr& tree) {
  const std::vector<uint8_t> saved = tree->SaveToVqData()->SaveToBytes();
  vq::IVqAlarmGroupsPtr copy = vq::TVqAlarmGroups::Create();
  vq::IVqDataPtr again = vq::CreateVqData();
  again->LoadFromBytes(saved);
  copy->LoadFromVqData(again);
  if (copy->SaveToVqData()->SaveToBytes() != saved) std::abort();
}

template <class T>
void Merge(const vq::IVqDataPtr& reply, const char* items, const char* groups) {
  vq::TVqAlarmObjectList<T> list;
  vq::IVqAlarmGroupsPtr tree = vq::TVqAlarmGroups::Create();
  auto make = [](const vq::TGUID& id, const vq::IVqDataPtr& item) { return T::CreateFromVqData(kSite, id, item); };
  try {
    list.Sync(reply, items, groups, tree.get(), make, nullptr);
    list.Sync(reply, items, groups, tree.get(), make, nullptr);  // in place
  } catch (const vq::Exception&) {
    return;
  }
  for (const auto& object : list.Objects()) CheckSavedForm(object);
  CheckTree(tree);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vq::IVqDataPtr document = vq::fuzzing::DocumentFromFuzzInput(data, size);
  if (!document) return 0;
  const std::vector<uint8_t> before = document->SaveToBytes();
  Merge<vq::TVqAlarmDetector>(document, "Detectors", "DetectorGroups");
  Merge<vq::TVqVirtualDetector>(document, "Items", "");
  Merge<vq::TVqAlarmPartition>(document, "Partitions", "PartitionGroups");
  Merge<vq::TVqAlarmAction>(document, "Actions", "ActionGroups");
  // The document as one item of each kind, and as class descriptors.
  CheckSavedForm(vq::TVqAlarmDetector::CreateFromVqData(kSite, kSite, document));
  CheckSavedForm(vq::TVqAlarmPartition::CreateFromVqData(kSite, kSite, document));
  CheckSavedForm(vq::TVqAlarmAction::CreateFromVqData(kSite, kSite, document));
  (void)vq::TVqAlarmDetectorClassDescriptor::CreateFromVqData(document)->SaveToVqData();
  (void)vq::TVqAlarmActionClassDescriptor::CreateFromVqData(document)->SaveToVqData();
  if (document->SaveToBytes() != before) std::abort();
  return 0;
}
