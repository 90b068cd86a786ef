// Fuzzes what an event document from a site goes through: the bytes are read as a document,
// made into an event record, saved and made again, and its texts are read; the document and
// its nested parts are also read as the event information of every detector kind that has a
// reader, as smart-search properties and descriptors, and as external-alarm details. Only the
// system's exceptions may come out of the record and the smart-search parts; the text readers
// never raise at all. A read that changes the document it reads (several threads read one
// event's document at once), or a record that does not survive its own saved form, aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/exception.h"
#include "data/vq_data.h"
#include "events/alarm_types.h"
#include "events/event.h"
#include "events/event_info_parser.h"
#include "events/smart_search.h"
#include "support/fuzz_document.h"

namespace {

const char* const kReaderClasses[] = {
    "AlarmDetectorLPR",      "AlarmDetectorANPR",     "AlarmDetectorIO",       "AlarmDetectorSpeedAndCount",
    "AlarmDetectorTraffic",  "AlarmDetectorFaceTracker", "AlarmDetectorSiteState", "AlarmDetectorTripwire",
    "SmartLiveArea",         "ExternalAlarmDetector", "ExternalAlarmCenterDetector"};

void ReadAsEventInfo(const vq::IVqDataPtr& info) {
  for (const char* name : kReaderClasses) {
    for (int32_t code : {0, 7, 12, 15}) (void)vq::ReadEventInfoText(name, code, info);
  }
  try {
    (void)vq::ConvertSmartEventInfoToStr(*info, true);
    (void)vq::ParseProperty(*info);
    vq::TVqSmartPolygon polygon;
    polygon.LoadFromVqData(*info);
    (void)polygon.ToVirtual({1920, 1080});
  } catch (const vq::Exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vq::IVqDataPtr document = vq::fuzzing::DocumentFromFuzzInput(data, size);
  if (!document) return 0;
  const std::vector<uint8_t> before = document->SaveToBytes();
  try {
    vq::TVqEvent event(document);
    (void)event.GetEventMessageTextWithEventInfo();
    (void)event.GetEventInfoAsText();
    const std::vector<uint8_t> saved = event.SaveToVqData()->SaveToBytes();
    vq::IVqDataPtr again = vq::CreateVqData();
    again->LoadFromBytes(saved);
    if (vq::TVqEvent(again).SaveToVqData()->SaveToBytes() != saved) std::abort();
  } catch (const vq::Exception&) {
  }
  ReadAsEventInfo(document);
  ReadAsEventInfo(document->ReadVqData("EventInfo"));
  for (int i = 0; i < document->GetCount() && i < 16; ++i) ReadAsEventInfo(document->ReadVqData(i));
  if (document->SaveToBytes() != before) std::abort();
  return 0;
}
