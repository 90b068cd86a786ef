// Two costs of serving cameras to a phone, each against a reference in the same run:
//  - a right check through the security manager's cached own role (path matching by level,
//    the virtual-site rule) for 100 right IDs, against a plain prefix loop over the same paths;
//  - the gateway's rewrite of a 5,000-camera list (server IDs, one privacy-zone right per
//    camera asked through the security manager, masks loaded), parse included, against parsing
//    the same document alone. Aim: the rewrite adds at most the parse time again (ratio >= 0.5).
// Prints "camera_check_right_vs_prefix_loop: ..." and "camera_list_rewrite_vs_parse: ...".
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "client/devices/camera.h"
#include "client/domain/site_manager.h"
#include "client/security/security_manager.h"
#include "data/vq_data.h"
#include "gateway/components/gateway_camera_procs.h"
#include "support/rate_report.h"
#include "support/site_connection_stand_in.h"

namespace {

using namespace vq;

constexpr int kRights = 100;
constexpr int kCameras = 5000;

TGUID Numbered(uint32_t n, uint16_t kind) {
  TGUID id = *TryStringToGUID("{00000000-0000-4000-8000-000000000000}");
  id.D1 = n;
  id.D2 = kind;
  return id;
}

// A site connection that answers the security manager from memory and sends nothing.
class MemorySite final : public vq::testing::SiteConnectionStandIn {
 public:
  explicit MemorySite(IVqDataPtr role) : role_(std::move(role)) { login_name = "bench"; }
  std::string GetClassName() const override { return "MemorySite"; }
  bool CheckRight(const std::string& right) override { return security->CheckRight(right); }
  void Disconnect() override {
    SiteConnectionStandIn::Disconnect();
    security.reset();
  }

  std::shared_ptr<TVqClientSecurityManager> security;

 private:
  IVqDataPtr Answer(const std::string&, const std::string& proc, const IVqDataPtr&) override {
    return proc == "GetOwnUserRole" ? role_->Clone() : CreateVqData();
  }

  IVqDataPtr role_;
};

std::shared_ptr<MemorySite> MakeSite(const std::vector<std::string>& granted) {
  IVqDataPtr role = CreateVqData();
  IVqDataPtr list = role->WriteVqData("GlobalRights");
  for (const std::string& r : granted) list->AddString(r);
  auto site = std::make_shared<MemorySite>(role);
  TVqClientSiteComponentCreateParams params{site, site.get()};
  CreateClientSiteComponent<TVqClientSiteManager>(params);
  site->security = CreateClientSiteComponent<TVqClientSecurityManager>(params);
  return site;
}

// Zone rights of 100 cameras; every other one granted.
std::vector<std::string> RightIDs() {
  std::vector<std::string> ids;
  for (int i = 0; i < kRights; ++i) ids.push_back(GetCameraPrivacyZoneAccessRight(Numbered(i, 1), Numbered(i, 2)));
  return ids;
}
std::vector<std::string> Granted() {
  // No entry is a plain-text prefix of another right, so the plain loop answers as the
  // level-aware matching does and the comparison is of equal work.
  std::vector<std::string> granted = {"AllAccess/Alarm", "AllAccess/CameraMgr/PTZ"};
  const std::vector<std::string> ids = RightIDs();
  for (int i = 0; i < kRights; i += 2) granted.push_back(ids[static_cast<size_t>(i)]);
  return granted;
}

void BM_CachedCheckRight(benchmark::State& state) {
  auto site = MakeSite(Granted());
  const std::vector<std::string> ids = RightIDs();
  int64_t held = 0;
  for (auto _ : state) {
    for (const std::string& id : ids) held += site->CheckRight(id);
  }
  benchmark::DoNotOptimize(held);
  state.SetItemsProcessed(state.iterations() * kRights);
  site->Disconnect();
}

void BM_PlainPrefixLoop(benchmark::State& state) {
  const std::vector<std::string> granted = Granted();
  const std::vector<std::string> ids = RightIDs();
  int64_t held = 0;
  for (auto _ : state) {
    for (const std::string& id : ids) {
      for (const std::string& g : granted) {
        if (id.starts_with(g)) {
          ++held;
          break;
        }
      }
    }
  }
  benchmark::DoNotOptimize(held);
  state.SetItemsProcessed(state.iterations() * kRights);
}

std::vector<uint8_t> CameraListBytes() {
  IVqDataPtr reply = CreateVqData();
  IVqDataPtr cameras = reply->WriteVqData("Cameras");
  for (int i = 0; i < kCameras; ++i) {
    IVqDataPtr camera = cameras->AddVqData();
    camera->WriteGUID("CameraID", Numbered(static_cast<uint32_t>(i), 1));
    camera->WriteGUID("DeviceID", Numbered(static_cast<uint32_t>(i), 3));
    camera->WriteText("Name", "Camera " + std::to_string(i));
    camera->WriteGUID("ServerID", Numbered(static_cast<uint32_t>(i % 4), 4));
    IVqDataPtr config = camera->WriteVqData("Config");
    IVqDataPtr resolution = config->WriteVqData("Resolution");
    resolution->WriteInteger("Width", 1920);
    resolution->WriteInteger("Height", 1080);
    config->WriteVqData("SubFeatures")->AddText("PTZ");
    IVqDataPtr zone = config->WriteVqData("PrivacyZones")->WriteVqData("Zones")->WriteVqData(GUIDToName(Numbered(static_cast<uint32_t>(i), 2)));
    IVqDataPtr area = zone->WriteVqData("Masks")->AddVqData();
    for (auto [x, y] : {std::pair{1000, 1000}, {4000, 1000}, {4000, 3000}, {1000, 3000}}) {
      IVqDataPtr p = area->AddVqData();
      p->WriteInteger("X", x);
      p->WriteInteger("Y", y);
    }
  }
  return reply->SaveToBytes();
}

int64_t Touch(const IVqDataPtr& reply) {
  // Parsing alone still has to reach every camera for the comparison to be fair.
  const IVqDataPtr cameras = reply->ReadVqData("Cameras");
  int64_t n = 0;
  for (int i = 0; i < cameras->GetCount(); ++i) n += cameras->ReadVqData(i)->GetCount();
  return n;
}

void BM_CameraListParse(benchmark::State& state) {
  const std::vector<uint8_t> bytes = CameraListBytes();
  int64_t n = 0;
  for (auto _ : state) n += Touch(CreateVqDataFromBytes(bytes));
  benchmark::DoNotOptimize(n);
  state.SetItemsProcessed(state.iterations());
}

void BM_CameraListRewrite(benchmark::State& state) {
  const std::vector<uint8_t> bytes = CameraListBytes();
  auto site = MakeSite(Granted());
  TVqGatewayCameraProcs procs(Numbered(0xFFFF, 5), [site] { return site; });
  int64_t n = 0;
  for (auto _ : state) {
    IVqDataPtr reply = CreateVqDataFromBytes(bytes);
    n += Touch(reply);
    procs.UpdateCameraList(reply);
  }
  benchmark::DoNotOptimize(n);
  state.SetItemsProcessed(state.iterations());
  site->Disconnect();
}

BENCHMARK(BM_CachedCheckRight)->UseRealTime();
BENCHMARK(BM_PlainPrefixLoop)->UseRealTime();
BENCHMARK(BM_CameraListParse)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CameraListRewrite)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  vq::bench::RateCollector collector;
  vq::bench::RunInterleavedBenchmarks(argc, argv, collector);
  vq::bench::PrintRateComparison(collector, "camera_check_right_vs_prefix_loop", "BM_CachedCheckRight/real_time",
                                 "BM_PlainPrefixLoop/real_time");
  vq::bench::PrintRateComparison(collector, "camera_list_rewrite_vs_parse", "BM_CameraListRewrite/real_time",
                                 "BM_CameraListParse/real_time");
  benchmark::Shutdown();
  return 0;
}
