// A detector-list refresh that finds no change, against building the lists' source afresh: a
// compressed "GetDetectors" reply of 5,000 detectors (as a large site sends it) read from its
// bytes, inflated, and then either merged into the client alarm manager that already holds the
// same detectors (ours) or only parsed, every nested document read (reference). Prints
//   "alarm_manager_refresh: ours <x>, reference <y>, ratio <x/y> (higher is better)"
// Aim: the unchanged refresh costs at most 1.5 times the inflate-and-parse (ratio at least 0.67).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "alarms/client_alarm_manager.h"
#include "client/domain/site_manager.h"
#include "core/clock.h"
#include "data/compressed_reply.h"
#include "data/vq_data.h"
#include "support/rate_report.h"
#include "support/site_connection_stand_in.h"

namespace vq {
namespace {

constexpr int kDetectors = 5000;

// One detector as a site lists it: its class, state, camera, partitions and two event messages.
IVqDataPtr Detector(const TGUID& id, int n) {
  IVqDataPtr d = CreateVqData();
  d->WriteGUID("DetectorID", id);
  d->WriteText("DisplayName", "Camera " + std::to_string(n) + " motion");
  d->WriteText("Description", "Motion on camera " + std::to_string(n));
  d->WriteBoolean("Enabled", true);
  d->WriteBoolean("Supported", true);
  d->WriteString("DetectorClass", "AlarmDetectorMotion");
  d->WriteInteger("DetectorVersion", 65536);
  d->WriteString("DetectorClassType", "ctSystemCamera");
  d->WriteString("LocationType", "ltSystem");
  IVqDataPtr messages = d->WriteVqData("EventMessages");
  for (int code = 1; code <= 2; ++code) {
    IVqDataPtr m = messages->AddVqData();
    m->WriteInteger("EventCode", code);
    m->WriteText("MessageText", code == 1 ? "Motion started" : "Motion ended");
    m->WriteString("EventType", "etAlarm");
    m->WriteString("DetectorEventType", code == 1 ? "detSignal" : "detRestore");
  }
  d->WriteString("State", "adsOnline");
  d->WriteString("DetectorState", "dsNormal");
  d->WriteGUID("CameraID", CreateGUID());
  d->WriteVqData("Partitions")->AddGUID(CreateGUID());
  d->WriteGUID("DeviceID", CreateGUID());
  d->WriteBoolean("BuiltIn", false);
  d->WriteBoolean("Hidden", false);
  return d;
}

// The reply's bytes as they come off the wire: compressed.
std::vector<uint8_t> CompressedReplyBytes() {
  IVqDataPtr reply = CreateVqData();
  IVqDataPtr list = reply->WriteVqData("Detectors");
  for (int i = 0; i < kDetectors; ++i) {
    const TGUID id = CreateGUID();
    list->WriteVqData(GUIDToName(id), Detector(id, i));
  }
  reply->WriteVqData("DetectorGroups");
  return ServerCompressResponse(reply)->SaveToBytes();
}

IVqDataPtr Inflated(const std::vector<uint8_t>& bytes) {
  IVqDataPtr reply = CreateVqData();
  reply->LoadFromBuffer(bytes.data(), bytes.size());
  ClientDecompressResponse(reply);
  return reply;
}

void Touch(const IVqDataPtr& data) {
  for (int i = 0; i < data->GetCount(); ++i) {
    if (data->GetDataType(i) == dtVqData) Touch(data->ReadVqData(i));
  }
}

// Answers "GetDetectors" by reading and inflating the reply's bytes, as a site connection does.
class ReplySite final : public testing::SiteConnectionStandIn {
 public:
  explicit ReplySite(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  bool CheckRight(const std::string&) override { return true; }

 protected:
  IVqDataPtr Answer(const std::string&, const std::string& proc_name, const IVqDataPtr&) override {
    if (proc_name != "GetDetectors") throw std::runtime_error("not served: " + proc_name);
    return Inflated(bytes_);
  }

 private:
  const std::vector<uint8_t> bytes_;
};

void BM_RefreshUnchanged_Ours(benchmark::State& state) {
  ScopedManualClock clock;
  auto site = std::make_shared<ReplySite>(CompressedReplyBytes());
  TVqClientSiteComponentCreateParams params;
  params.FSiteConnection = site;
  params.FComponentRegistry = site.get();
  CreateClientSiteComponent<TVqClientSiteManager>(params);
  auto manager = TVqClientAlarmManager::Create(params, nullptr);
  manager->RefreshDetectorList(false);
  if (manager->Objects().GetDetectors().size() != size_t(kDetectors)) state.SkipWithError("the list did not load");
  for (auto _ : state) {
    clock->Advance(TVqClientAlarmManager::kDetectorRefreshIntervalMs);
    manager->RefreshDetectorList(false);
  }
  state.SetItemsProcessed(state.iterations() * kDetectors);
  site->Disconnect();
}

void BM_InflateAndParse_Reference(benchmark::State& state) {
  const std::vector<uint8_t> bytes = CompressedReplyBytes();
  for (auto _ : state) {
    IVqDataPtr reply = Inflated(bytes);
    Touch(reply);
    benchmark::DoNotOptimize(reply.get());
  }
  state.SetItemsProcessed(state.iterations() * kDetectors);
}

BENCHMARK(BM_RefreshUnchanged_Ours);
BENCHMARK(BM_InflateAndParse_Reference);

}  // namespace
}  // namespace vq

int main(int argc, char** argv) {
  return vq::bench::RunTimeRateComparisonMain(argc, argv, "alarm_manager_refresh", "BM_RefreshUnchanged_Ours",
                                              "BM_InflateAndParse_Reference", "detectors/s", 1e9 * vq::kDetectors);
}
