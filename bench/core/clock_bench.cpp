// Reading the process clock (GetUTCTime, the tick) against a bare clock_gettime.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdio>
#include <map>
#include <string>

#include "core/utc_time.h"

namespace {

void BM_GetUTCTime(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vq::GetUTCTime());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetUTCTime);

void BM_ClockGettimeRealtime(benchmark::State& state) {
  for (auto _ : state) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    benchmark::DoNotOptimize(ts);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClockGettimeRealtime);

void BM_TickMs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vq::Clock().TickMs());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TickMs);

void BM_ClockGettimeMonotonic(benchmark::State& state) {
  for (auto _ : state) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    benchmark::DoNotOptimize(ts);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClockGettimeMonotonic);

class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collector c;
  benchmark::RunSpecifiedBenchmarks(&c);
  auto line = [&](const char* name, const char* ours, const char* ref) {
    if (!c.rates.count(ours) || !c.rates.count(ref)) return;
    std::printf("%s: ours %.0f, reference %.0f, ratio %.2f (higher is better)\n", name, c.rates[ours], c.rates[ref],
                c.rates[ours] / c.rates[ref]);
  };
  line("UTC clock read (GetUTCTime vs clock_gettime REALTIME)", "BM_GetUTCTime", "BM_ClockGettimeRealtime");
  line("monotonic tick read (TickMs vs clock_gettime MONOTONIC)", "BM_TickMs", "BM_ClockGettimeMonotonic");
  benchmark::Shutdown();
  return 0;
}
