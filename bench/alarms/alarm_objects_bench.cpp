// Detector list replies loaded into detector objects per second, against parsing the same
// reply alone (every nested document of it read); and the heap a loaded detector keeps, against
// the size of its saved document. The reply is the simulated site's motion detector repeated
// with new IDs (its event messages and class versions included), as a site with many cameras
// sends it. Prints
//   "alarm_detector_load: ours <x>, reference <y>, ratio <x/y> (higher is better)"
//   "alarm_detector_memory: ours <bytes>, reference <bytes>, ratio <x/y> (lower is better)"
// Aims: loading costs at most the parse time again (ratio at least 0.5); a detector keeps at
// most three times its saved size.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "alarms/alarm_detector.h"
#include "data/vq_data.h"
#include "data/vq_data_text.h"
#include "support/rate_report.h"

namespace vq {
namespace {

constexpr int kDetectors = 200;

// The simulated site's motion detector (tests/alarms/fixtures/site), as the site sends it.
constexpr const char* kMotionDetector = R"vq(# VqData
GUID "DetectorID" = {DE7E0000-0000-4000-8000-000000000001}
Text "DisplayName" = "Yard motion"
Text "Description" = "Motion on the yard camera"
Boolean "Enabled" = True
Boolean "Supported" = True
String "DetectorClass" = "AlarmDetectorMotion"
Text "ClassDisplayName" = "Motion (site text)"
Text "ClassDescription" = "The site's own description"
Integer "DetectorVersion" = 65536
String "Category" = "dcPeople"
String "DetectorClassType" = "ctSystemCamera"
String "LocationType" = "ltSystem"
Integer "PreferredVersion" = 65536
Boolean "HiddenClass" = False
Integer "CreatableInstanceCount" = -1
Integer "MaxInstanceCount" = 64
Integer "CurrentInstanceCount" = 3
VqData "VersionInfo" {
  Integer "FirstVersion" = 65536
  Integer "NewVersion" = 131072
}
VqData "Versions" {
  VqData "" {
    Integer "Version" = 65536
    VqData "EventMessages" {
      VqData "" {
        Integer "EventCode" = 1
        Integer "MessageCode" = 101
        Boolean "Enabled" = True
        Text "MessageText" = "Motion started"
        String "EventType" = "etAlarm"
        String "EventCategory" = "ecNormal"
        String "DetectorEventType" = "detSignal"
      }
    }
  }
  VqData "" {
    Integer "Version" = 131072
    VqData "EventMessages" {
      VqData "" {
        Integer "EventCode" = 1
        Integer "MessageCode" = 201
        Boolean "Enabled" = True
        Text "MessageText" = "Motion started (v2)"
        String "EventType" = "etAlarm"
        String "EventCategory" = "ecNormal"
        String "DetectorEventType" = "detSignal"
      }
    }
  }
}
String "State" = "adsOnline"
String "DetectorState" = "dsNormal"
GUID "CameraID" = {CA3E0000-0000-4000-8000-000000000001}
VqData "Partitions" {
  GUID "" = {BA570000-0000-4000-8000-000000000001}
  GUID "" = {BA570000-0000-4000-8000-000000000002}
}
GUID "DeviceID" = {DE71CE00-0000-4000-8000-000000000001}
Boolean "BuiltIn" = False
Boolean "Hidden" = False
VqData "EventMessages" {
  VqData "" {
    Integer "EventCode" = 1
    Integer "MessageCode" = 101
    Boolean "Enabled" = True
    Text "MessageText" = "Motion started"
    String "EventType" = "etAlarm"
    String "EventCategory" = "ecNormal"
    String "DetectorEventType" = "detSignal"
  }
  VqData "" {
    Integer "EventCode" = 2
    Integer "MessageCode" = 102
    Boolean "Enabled" = True
    Text "MessageText" = "Motion ended"
    String "EventType" = "etSignal"
    String "EventCategory" = "ecNormal"
    String "DetectorEventType" = "detRestore"
  }
}
VqData "Parameters" {
  Integer "Sensitivity" = 7
}
)vq";

IVqDataPtr FixtureDetector() { return VqDataFromText(kMotionDetector); }

std::vector<uint8_t> ReplyBytes() {
  const IVqDataPtr detector = FixtureDetector();
  IVqDataPtr reply = CreateVqData();
  IVqDataPtr list = reply->WriteVqData("Detectors");
  for (int i = 0; i < kDetectors; ++i) {
    IVqDataPtr item = detector->Clone();
    const TGUID id = CreateGUID();
    item->WriteGUID("DetectorID", id);
    list->WriteVqData(GUIDToName(id), item);
  }
  return reply->SaveToBytes();
}

void Touch(const IVqDataPtr& data) {
  for (int i = 0; i < data->GetCount(); ++i) {
    if (data->GetDataType(i) == dtVqData) Touch(data->ReadVqData(i));
  }
}

// The reply's detectors made into objects.
std::vector<IVqAlarmDetectorPtr> LoadDetectors(const std::vector<uint8_t>& bytes) {
  IVqDataPtr reply = CreateVqData();
  reply->LoadFromBuffer(bytes.data(), bytes.size());
  const IVqDataPtr list = reply->ReadVqData("Detectors");
  std::vector<IVqAlarmDetectorPtr> detectors;
  detectors.reserve(static_cast<size_t>(list->GetCount()));
  for (int i = 0; i < list->GetCount(); ++i) {
    const IVqDataPtr item = list->ReadVqData(i);
    detectors.push_back(TVqAlarmDetector::CreateFromVqData(TGUID{}, item->ReadGUID("DetectorID"), item));
  }
  return detectors;
}

void BM_LoadDetectors_Ours(benchmark::State& state) {
  const std::vector<uint8_t> bytes = ReplyBytes();
  for (auto _ : state) {
    std::vector<IVqAlarmDetectorPtr> detectors = LoadDetectors(bytes);
    benchmark::DoNotOptimize(detectors.data());
  }
  state.SetItemsProcessed(state.iterations() * kDetectors);
}

void BM_ParseDetectors_Reference(benchmark::State& state) {
  const std::vector<uint8_t> bytes = ReplyBytes();
  for (auto _ : state) {
    IVqDataPtr reply = CreateVqData();
    reply->LoadFromBuffer(bytes.data(), bytes.size());
    Touch(reply);
    benchmark::DoNotOptimize(reply.get());
  }
  state.SetItemsProcessed(state.iterations() * kDetectors);
}

BENCHMARK(BM_LoadDetectors_Ours);
BENCHMARK(BM_ParseDetectors_Reference);

// Heap in use after the objects are made and the reply is gone, per detector.
void ReportMemory() {
  const std::vector<uint8_t> bytes = ReplyBytes();
  const IVqDataPtr one = FixtureDetector();
  const size_t saved =
      TVqAlarmDetector::CreateFromVqData(TGUID{}, CreateGUID(), one)->SaveToVqData()->SaveToBytes().size();
  malloc_trim(0);
  const size_t before = mallinfo2().uordblks;
  const std::vector<IVqAlarmDetectorPtr> detectors = LoadDetectors(bytes);
  const size_t after = mallinfo2().uordblks;
  const double per_detector = static_cast<double>(after - before) / kDetectors;
  std::printf("alarm_detector_memory: ours %.0f bytes, reference %zu bytes, ratio %.2f (lower is better)\n",
              per_detector, saved, per_detector / static_cast<double>(saved));
}

}  // namespace
}  // namespace vq

int main(int argc, char** argv) {
  vq::bench::RateCollector collector;
  vq::bench::RunInterleavedBenchmarks(argc, argv, collector);
  std::printf("\n");
  vq::bench::PrintTimeRateComparison(collector, "alarm_detector_load", "BM_LoadDetectors_Ours",
                                     "BM_ParseDetectors_Reference", "detectors/s", 1e9 * vq::kDetectors);
  vq::ReportMemory();
  benchmark::Shutdown();
  return 0;
}
