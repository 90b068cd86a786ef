// Reading the process clock (GetUTCTime, the tick) against a bare clock_gettime.
#include <benchmark/benchmark.h>

#include "support/rate_report.h"
#include <time.h>

#include <cstdio>
#include <map>
#include <string>

#include "core/utc_time.h"

namespace {

// Measures how fast the UTC time and the millisecond tick can be read, each beside a direct
// clock_gettime call on the matching clock, CLOCK_REALTIME or CLOCK_MONOTONIC. Each loop makes one
// read per iteration and reports its iterations as items, so items per second means reads per
// second. main passes a collector to the benchmark runner and afterwards compares the results in
// pairs by benchmark name.
void BM_GetUTCTime(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vq::GetUTCTime());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetUTCTime);

void BM_ClockGettimeRealtime(benchmark::State& state) {
  for (auto _ : state) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Marks the filled struct as used, so the compiler has to treat the result of the read as
    // needed.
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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vq::bench::RateCollector c;
  benchmark::RunSpecifiedBenchmarks(&c);
  vq::bench::PrintRateComparison(c, "UTC clock read (GetUTCTime vs clock_gettime REALTIME)", "BM_GetUTCTime",
                                 "BM_ClockGettimeRealtime");
  vq::bench::PrintRateComparison(c, "monotonic tick read (TickMs vs clock_gettime MONOTONIC)", "BM_TickMs",
                                 "BM_ClockGettimeMonotonic");
  benchmark::Shutdown();
  return 0;
}
