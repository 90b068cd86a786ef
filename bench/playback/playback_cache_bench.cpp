// The playback clock asks a camera cache for the frame closest to the playing time at every
// step: GetClosestItem over the gateway's budget of 3 key groups of 50 frames, against
// std::lower_bound over the same 150 times in one array. Prints
//   "playback_closest_item: ours <x> lookups/s, reference <y> lookups/s, ratio <x/y> (higher is better)"
// Aim: at least 0.9 of the reference's rate.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "data/vq_data.h"
#include "playback/camera_cache.h"
#include "support/rate_report.h"

namespace vq {
namespace {

constexpr int kGroups = 3;
constexpr int kFramesPerGroup = 50;
constexpr TUTCTime kStart = 13000000000000;
constexpr TUTCTime kFrameMs = 40;
const TGUID kCamera = StringToGUID("{5D8A3C52-0B11-4E6B-9A5E-1C2D3E4F5A60}");

// Neither the engine nor its helper is consulted by the lookups.
class NoHelper final : public IVqPlaybackHelper {
 public:
  void AddSubdeviceAsync(const TGUID&, const TGUID&, const TGUID&, const std::string&) override {}
  void RemoveSubdeviceAsync(const TGUID&, const TGUID&, const TGUID&) override {}
  void QueueSessionReopen(const TGUID&, const TGUID&, uint32_t) override {}
  bool IsSubDeviceReady(const TGUID&) override { return true; }
  void DispatchHelperResults() override {}
};

class NoEngine final : public IVqPlaybackEngine {
 public:
  TUTCTime GetTime() override { return 0; }
  TVqPlayingMode GetPlayingState() override { return pmForward; }
  void UpdateLastFrameTime(TUTCTime) override {}
  TUTCTime GetLastLoadedTime() override { return 0; }
  int64_t GetPreloadTime() override { return 1; }
  bool HasClockThread() override { return true; }
  bool GetStopInProgress() override { return false; }
  bool IsExportInProgress() override { return false; }
  void StartPlayingAfterPreload() override {}
  void SetStatusText(const std::string&) override {}
  void FrameShown(const TGUID&, const IVqVideoFramePtr&) override {}
  const TVqPlaybackSettings& Settings() const override { return settings_; }
  IVqAudioPlayerPtr GetAudioPlayer() override { return nullptr; }
  double GetSpeedMultipler() override { return 1; }
  IVqConnectionManagerPtr GetConnectionManager() override { return nullptr; }
  void ClearAllDeviceCaches() override {}
  void NotifyServerStateChanged() override {}
  void UpdateDisconnectedState(bool) override {}
  IVqPlaybackHelper& Helper() override { return helper_; }
  void PostToEngineThread(std::function<void()>) override {}

 private:
  TVqPlaybackSettings settings_{100, kGroups};
  NoHelper helper_;
};

IVqDataPtr Item(TUTCTime t, TUTCTime key_time) {
  IVqDataPtr item = CreateVqData();
  item->WriteUTCTime("TimeStamp", t);
  item->WriteString("StreamClass", "Video");
  item->WriteStringRaw("FrameType", "LossOfSignal");  // no picture: the lookups read times only
  if (t == key_time) item->WriteBoolean("KeyFrame", true);
  item->WriteUTCTime("KeyFrameTime", key_time);
  return item;
}

// Targets spread over the cached span, between and on frames.
std::vector<TUTCTime> Targets() {
  std::vector<TUTCTime> targets;
  for (int i = 0; i < 64; ++i) targets.push_back(kStart + (i * 2371) % (kGroups * kFramesPerGroup * kFrameMs));
  return targets;
}

void BM_GetClosestItem_Ours(benchmark::State& state) {
  NoEngine engine;
  TVqPlaybackCameraItem cache(&engine, "Camera", kCamera, {}, nullptr, kGroups);
  for (int g = 0; g < kGroups; ++g) {
    const TUTCTime key = kStart + g * kFramesPerGroup * kFrameMs;
    for (int f = 0; f < kFramesPerGroup; ++f) cache.LoadFromPlayForward(Item(key + f * kFrameMs, key));
  }
  const std::vector<TUTCTime> targets = Targets();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.GetClosestItem(targets[i++ & 63], ntSmallest, true));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LowerBound_Reference(benchmark::State& state) {
  std::vector<TUTCTime> times;
  for (int i = 0; i < kGroups * kFramesPerGroup; ++i) times.push_back(kStart + i * kFrameMs);
  const std::vector<TUTCTime> targets = Targets();
  size_t i = 0;
  for (auto _ : state) {
    const TUTCTime target = targets[i++ & 63];
    auto it = std::upper_bound(times.begin(), times.end(), target);
    benchmark::DoNotOptimize(it == times.begin() ? kMinUTCTime : *(it - 1));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_GetClosestItem_Ours);
BENCHMARK(BM_LowerBound_Reference);

}  // namespace
}  // namespace vq

int main(int argc, char** argv) {
  return vq::bench::RunTimeRateComparisonMain(argc, argv, "playback_closest_item", "BM_GetClosestItem_Ours",
                                              "BM_LowerBound_Reference", "lookups/s", 1e9);
}
