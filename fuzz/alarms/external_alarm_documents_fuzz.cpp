// Fuzzes what the site's intrusion-panel replies go through: the bytes are read as a document,
// its "Detectors" items (and the document itself) become alarm centres and panel objects, the
// document is applied twice as a "GetExternalAlarmStates" reply and read as a panel-user names
// reply and as state and command lists. Every object's derived state must hold together (an
// object in alarm shows the alarm colour, a deleted one the deleted colour), a panel object
// compares equal to the document it was loaded from, and nothing changes the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "alarms/client_external_alarm_manager.h"
#include "core/exception.h"
#include "support/fuzz_document.h"

namespace {

const vq::TGUID kExternalAlarmSite{};

void CheckDerived(vq::TVqExternalAlarmStateAndCommands& state) {
  const uint32_t color = state.GetStateColor();
  if (state.GetIsAlarmState() && color != vq::kExternalAlarmStateClassColors[0]) std::abort();
  if (!state.GetDeletedState().Empty() && color != vq::kExternalAlarmDeletedColor) std::abort();
  const auto texts = state.GetLocalizedState();
  if (!state.GetDeletedState().Empty() && texts.size() != 1) std::abort();
  if (state.GetLocalizedCommands().size() != state.GetSupportedCommands().size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vq::IVqDataPtr document = vq::fuzzing::DocumentFromFuzzInput(data, size);
  if (!document) return 0;
  const std::vector<uint8_t> before = document->SaveToBytes();
  try {
    (void)vq::GetExternalAlarmStateTexts(vq::GetExternalAlarmStateFromVqData(*document));
    for (vq::TVqExternalAlarmCommand command : vq::GetExternalAlarmCommandsFromVqData(*document)) {
      if (vq::GetExternalAlarmCommandName(command).empty()) std::abort();
    }
    (void)vq::ReadExternalAlarmObjectType(*document, "ObjectType");

    vq::TVqGUIDMap<vq::IVqClientExternalAlarmCenterPtr> centers;
    vq::TVqGUIDMap<vq::IVqClientExternalDetectorPtr> detectors;
    const vq::IVqDataPtr items = document->ReadVqData("Detectors");
    for (int i = 0; i < items->GetCount(); ++i) {
      if (items->GetDataType(i) != vq::dtVqData) continue;
      const vq::IVqDataPtr item = items->ReadVqData(i);
      const vq::TGUID id = item->ReadGUID("DetectorID");
      if (item->ReadStringRaw("DetectorClass") == vq::kExternalAlarmCenterDetectorClass) {
        centers[id] = vq::TVqClientExternalAlarmCenter::Create(kExternalAlarmSite, id, item);
      } else {
        detectors[id] = vq::TVqClientExternalDetector::Create({}, kExternalAlarmSite, id, item);
      }
    }
    auto whole = vq::TVqClientExternalDetector::Create({}, kExternalAlarmSite, document->ReadGUID("DetectorID"), document);
    if (!whole->IsEqualWithVqData(document)) std::abort();
    if (whole->SaveToVqData()->Exists("Parameters")) std::abort();
    detectors[whole->GetItemID()] = whole;

    const vq::IVqDataPtr states = document->ReadVqData("States");
    vq::ApplyExternalAlarmStates(*states, centers, detectors);
    vq::ApplyExternalAlarmStates(*states, centers, detectors);
    for (const auto& [id, detector] : detectors) CheckDerived(*detector->GetAlarmStateAndCommands());
    for (const auto& [id, center] : centers) (void)center->GetLocalizedConnectionState();
    (void)vq::ReadAlarmCenterUserNames(*document);
  } catch (const vq::Exception&) {
  }
  if (document->SaveToBytes() != before) std::abort();
  return 0;
}
