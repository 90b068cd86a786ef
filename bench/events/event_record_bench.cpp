// Event documents decoded into event records per second, against nlohmann-json parsing the
// same fields written as JSON and reading them into the same kind of record. Both sides start
// from the bytes as they arrive (a stream packet's document, a JSON text) and end with every
// field of the event read. Prints "event_record_decode: ours <x>, reference <y>, ratio <x/y>
// (higher is better)".
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "data/vq_data.h"
#include "events/event.h"
#include "support/event_documents.h"
#include "support/rate_report.h"

namespace vq {
namespace {

std::vector<uint8_t> EventBytes() {
  auto message = std::make_shared<TVqAlarmEventMessage>(3, 0x102801, etAlarm, ecNormal, detSignal);
  message->SetMessageText("Plate found");
  TVqEvent event(message, 133000000000000, CreateGUID(), "Gate camera", "AlarmDetectorLPR", TVqVersion(2, 0),
                 ctOnBoardCamera, true, ltOnBoard, CreateGUID(), CreateGUID(), "Gate", testing::PlateEventInfo());
  return event.SaveToVqData()->SaveToBytes();
}

// The same fields as JSON, as a JSON-speaking site would send them.
std::string EventJson() {
  IVqDataPtr doc = CreateVqData();
  doc->LoadFromBytes(EventBytes());
  nlohmann::json j;
  for (int i = 0; i < doc->GetCount(); ++i) {
    const std::string name = doc->GetName(i);
    switch (doc->GetDataType(i)) {
      case dtBoolean: j[name] = doc->ReadBoolean(i); break;
      case dtInteger: j[name] = doc->ReadInteger(i); break;
      case dtUTCTime: j[name] = doc->ReadUTCTime(i); break;
      case dtGUID: j[name] = GUIDToString(doc->ReadGUID(i)); break;
      case dtVqData: j[name] = nlohmann::json::object({{"Plate", "ABC123"}, {"CountryCode", "HU"}}); break;
      default: j[name] = doc->ReadText(i); break;
    }
  }
  return j.dump();
}

// What the reference reads into: the record's fields.
struct TJsonEvent {
  int32_t code = 0, message_code = 0, priority = 0, version = 0, restore_time = 0;
  bool enabled = false, has_images = false, ilv = false;
  std::string text, event_type, category, detector_event_type, site, detector, name, class_name, class_type, state,
      detector_state, location, source, source_name, view, view_site, view_type;
  int64_t time = 0;
  nlohmann::json info;
};

void BM_DecodeEvent_Ours(benchmark::State& state) {
  const std::vector<uint8_t> bytes = EventBytes();
  for (auto _ : state) {
    IVqDataPtr d = CreateVqData();
    d->LoadFromBuffer(bytes.data(), bytes.size());
    TVqEvent event(d);
    benchmark::DoNotOptimize(event.GetDetectorState());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DecodeEvent_NlohmannJson(benchmark::State& state) {
  const std::string text = EventJson();
  for (auto _ : state) {
    const nlohmann::json j = nlohmann::json::parse(text);
    TJsonEvent e;
    e.code = j.value("EventCode", 0);
    e.message_code = j.value("MessageCode", 0);
    e.enabled = j.value("Enabled", true);
    e.text = j.value("MessageText", "");
    e.event_type = j.value("EventType", "");
    e.category = j.value("EventCategory", "");
    e.detector_event_type = j.value("DetectorEventType", "");
    e.site = j.value("SiteID", "");
    e.detector = j.value("DetectorID", "");
    e.name = j.value("DetectorName", "");
    e.class_name = j.value("DetectorClassName", "");
    e.class_type = j.value("DetectorClassType", "");
    e.version = j.value("DetectorVersion", 0);
    e.time = j.value("EventTime", int64_t{0});
    e.priority = j.value("Priority", 0);
    e.state = j.value("State", "");
    e.detector_state = j.value("DetectorState", "");
    e.location = j.value("LocationType", "");
    e.has_images = j.value("HasImages", false);
    e.source = j.value("SourceID", "");
    e.source_name = j.value("SourceName", "");
    if (auto it = j.find("EventInfo"); it != j.end()) e.info = *it;
    e.view = j.value("ViewActionID", "");
    e.view_site = j.value("ViewActionSiteID", "");
    e.view_type = j.value("ViewActionType", "");
    e.restore_time = j.value("ViewActionRestoreTime", 0);
    e.ilv = j.value("EnabledInILV", true);
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_DecodeEvent_Ours);
BENCHMARK(BM_DecodeEvent_NlohmannJson);

}  // namespace
}  // namespace vq

int main(int argc, char** argv) {
  return vq::bench::RunTimeRateComparisonMain(argc, argv, "event_record_decode", "BM_DecodeEvent_Ours",
                                              "BM_DecodeEvent_NlohmannJson", "events/s", 1e9);
}
