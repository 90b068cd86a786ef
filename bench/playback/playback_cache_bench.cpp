// The playback clock asks a camera cache for the frame closest to the playing time at every
// step: GetClosestItem over the gateway's budget of 3 key groups of 50 frames, against
// std::upper_bound over the same 150 times in one array. Prints
//   "playback_closest_item: ours <x>, reference <y>, ratio <x/y> (higher is better)"
// in lookups a second, the ratio the median of the pairs' own.
// Aim: at least 0.9 of the reference's rate.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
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
constexpr int kBlock = 1024;  // lookups a timed block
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
  const TVqPlaybackEngineLinkPtr& EventLink() override { return link_; }

 private:
  TVqPlaybackSettings settings_{100, kGroups};
  NoHelper helper_;
  const TVqPlaybackEngineLinkPtr link_ = std::make_shared<TVqPlaybackEngineLink>(this);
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

// One lookup loop of each side; `sink` keeps the answers alive.
void OursBlock(TVqPlaybackCameraItem& cache, const std::vector<TUTCTime>& targets, TUTCTime& sink) {
  for (int i = 0; i < kBlock; ++i) sink ^= cache.GetClosestItem(targets[size_t(i) & 63], ntSmallest, true);
}
void ReferenceBlock(const std::vector<TUTCTime>& times, const std::vector<TUTCTime>& targets, TUTCTime& sink) {
  for (int i = 0; i < kBlock; ++i) {
    auto it = std::upper_bound(times.begin(), times.end(), targets[size_t(i) & 63]);
    sink ^= it == times.begin() ? kMinUTCTime : *(it - 1);
  }
}

// Each iteration times a block of ours and a block of the reference back to back (which goes
// first alternates), a few microseconds each: a slow spell of a shared machine, which moved
// separately timed runs of these few-nanosecond lookups by a third, weighs on both sides of a
// pair alike, and the pairs' median ratio stands for the run.
std::vector<double> g_ours_rates, g_reference_rates;

void BM_ClosestItemPairs(benchmark::State& state) {
  NoEngine engine;
  TVqPlaybackCameraItem cache(&engine, "Camera", kCamera, {}, nullptr, kGroups);
  std::vector<TUTCTime> times;
  for (int g = 0; g < kGroups; ++g) {
    const TUTCTime key = kStart + g * kFramesPerGroup * kFrameMs;
    for (int f = 0; f < kFramesPerGroup; ++f) {
      cache.LoadFromPlayForward(Item(key + f * kFrameMs, key));
      times.push_back(key + f * kFrameMs);
    }
  }
  const std::vector<TUTCTime> targets = Targets();
  TUTCTime sink = 0;
  bool ours_first = true;
  for (auto _ : state) {
    const auto ours = [&] { OursBlock(cache, targets, sink); };
    const auto reference = [&] { ReferenceBlock(times, targets, sink); };
    double ours_ns = 0, reference_ns = 0;
    if (ours_first) {
      ours_ns = bench::SecondsOf(ours) * 1e9;
      reference_ns = bench::SecondsOf(reference) * 1e9;
    } else {
      reference_ns = bench::SecondsOf(reference) * 1e9;
      ours_ns = bench::SecondsOf(ours) * 1e9;
    }
    ours_first = !ours_first;
    g_ours_rates.push_back(kBlock * 1e9 / ours_ns);
    g_reference_rates.push_back(kBlock * 1e9 / reference_ns);
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(state.iterations() * 2 * kBlock);
}

BENCHMARK(BM_ClosestItemPairs)->Iterations(20000)->UseRealTime();

}  // namespace
}  // namespace vq

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\n");
  vq::bench::PrintPairedComparison("playback_closest_item", vq::g_ours_rates, vq::g_reference_rates, true, "%.0f");
  benchmark::Shutdown();
  return 0;
}
