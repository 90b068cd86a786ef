// Applying a "GetExternalAlarmStates" reply of 2,000 panel objects (20 alarm centres with 99
// objects each, every object with two or three state flags) against parsing the same reply
// alone. Both read the reply from its bytes; ours then applies it to the objects the external
// alarm manager holds (each named object loads its state, the others would be marked deleted),
// the reference reads every nested document and every flag name. Prints
//   "external_alarm_states: ours <x>, reference <y>, ratio <x/y> (higher is better)"
// Aim: applying costs at most twice the parse alone (ratio at least 0.5).
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "alarms/client_external_alarm_manager.h"
#include "data/vq_data.h"
#include "support/rate_report.h"

namespace vq {
namespace {

constexpr int kCenters = 20;
constexpr int kObjectsPerCenter = 99;
constexpr int kObjects = kCenters * (kObjectsPerCenter + 1);
const char* const kFlags[] = {"ZNEV_ACTIVE", "ZNEV_ALARM", "AREV_UNSET", "OUTEV_ON", "ZNEV_TAMPER"};

struct Panel {
  TVqGUIDMap<IVqClientExternalAlarmCenterPtr> centers;
  TVqGUIDMap<IVqClientExternalDetectorPtr> detectors;
  std::vector<uint8_t> reply;
};

Panel MakePanel() {
  Panel panel;
  IVqDataPtr reply = CreateVqData();
  IVqDataPtr states = reply->WriteVqData("States");
  IVqDataPtr centers = states->WriteVqData("AlarmCenters");
  IVqDataPtr detectors = states->WriteVqData("Detectors");
  const TGUID site{};
  for (int c = 0; c < kCenters; ++c) {
    const TGUID center_id = CreateGUID();
    IVqDataPtr center_item = CreateVqData();
    center_item->WriteText("DisplayName", "Panel " + std::to_string(c));
    panel.centers[center_id] = TVqClientExternalAlarmCenter::Create(site, center_id, center_item);
    centers->WriteVqData(GUIDToName(center_id))->WriteBoolean("AlarmCenterError", false);
    for (int o = 0; o < kObjectsPerCenter; ++o) {
      const TGUID id = CreateGUID();
      IVqDataPtr item = CreateVqData();
      item->WriteText("DisplayName", "Zone " + std::to_string(o));
      IVqDataPtr parameters = item->WriteVqData("Parameters");
      parameters->WriteGUID("AlarmCenterID", center_id);
      parameters->WriteString("ObjectType", "Zone");
      parameters->WriteText("ObjectID", std::to_string(o));
      panel.detectors[id] = TVqClientExternalDetector::Create({}, site, id, item);
      IVqDataPtr state = detectors->WriteVqData(GUIDToName(id));
      state->WriteBoolean("DeletedFromAlarmCenter", false);
      state->WriteBoolean("AlarmCenterDeletedFromSite", false);
      state->WriteBoolean("AlarmCenterError", false);
      IVqDataPtr flags = state->WriteVqData("State");
      for (int f = 0; f < 2 + o % 2; ++f) flags->AddString(kFlags[(o + f) % 5]);
    }
  }
  panel.reply = reply->SaveToBytes();
  return panel;
}

IVqDataPtr Parsed(const std::vector<uint8_t>& bytes) {
  IVqDataPtr reply = CreateVqData();
  reply->LoadFromBuffer(bytes.data(), bytes.size());
  return reply;
}

size_t Touch(const IVqDataPtr& data) {
  size_t bytes = 0;
  for (int i = 0; i < data->GetCount(); ++i) {
    const TVqDataType type = data->GetDataType(i);
    if (type == dtVqData) bytes += Touch(data->ReadVqData(i));
    if (type == dtString) bytes += data->ReadStringRaw(i).size();
  }
  return bytes;
}

void BM_ApplyStates_Ours(benchmark::State& state) {
  Panel panel = MakePanel();
  for (auto _ : state) {
    IVqDataPtr reply = Parsed(panel.reply);
    ApplyExternalAlarmStates(*reply->ReadVqData("States"), panel.centers, panel.detectors);
  }
  if (!panel.detectors.begin()->second->GetAlarmStateAndCommands()->GetState().any()) {
    state.SkipWithError("the states did not apply");
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
}

void BM_ParseAlone_Reference(benchmark::State& state) {
  const Panel panel = MakePanel();
  for (auto _ : state) {
    IVqDataPtr reply = Parsed(panel.reply);
    benchmark::DoNotOptimize(Touch(reply));
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
}

BENCHMARK(BM_ApplyStates_Ours);
BENCHMARK(BM_ParseAlone_Reference);

}  // namespace
}  // namespace vq

int main(int argc, char** argv) {
  return vq::bench::RunTimeRateComparisonMain(argc, argv, "external_alarm_states", "BM_ApplyStates_Ours",
                                              "BM_ParseAlone_Reference", "objects/s", 1e9 * vq::kObjects);
}
