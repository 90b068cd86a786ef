// What the video benchmark programs share around their runs: the settings of a benchmark that
// times its own iterations in CPU seconds, the comparison of two such benchmarks as items per
// CPU second, and the program's whole run with FFmpeg's log quiet.
//   BENCHMARK(BM_Ours)->Apply(vq::bench::CpuTimed);
//   int main(int argc, char** argv) {
//     return vq::bench::RunVideoBenchmarks(argc, argv, 5, [](const vq::bench::RateCollector& c) {
//       vq::bench::PrintCpuRateComparison(c, "...", "BM_Ours", "BM_FFmpegCLI", "frames/s", kFrames);
//     });
//   }
#pragma once

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/log.h>
}

#include <string>

#include "support/cpu_time.h"
#include "support/rate_report.h"

namespace vq::bench {

// Milliseconds of the time the benchmark sets itself (SetIterationTime), at least a second of
// it: the name CpuTimedRun gives depends on these settings.
inline void CpuTimed(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);
}

// The name the collector knows the runs of a CpuTimed benchmark function by.
inline std::string CpuTimedRun(const std::string& function) { return function + "/min_time:1.000/manual_time"; }

// Prints "<name>: ours <x> <unit>, reference <y> <unit>, ratio <x/y>" for two CpuTimed
// benchmarks that each handle `count` items an iteration, as items per CPU second.
inline void PrintCpuRateComparison(const RateCollector& c, const std::string& name, const std::string& ours,
                                   const std::string& reference, const char* unit, int count) {
  PrintTimeRateComparison(c, name, CpuTimedRun(ours), CpuTimedRun(reference), unit, 1e3 * count);
}

// A CpuTimed benchmark of a command line: each iteration the CPU seconds of `whole` less those
// of `startup` (the same command on a one-item input), `items` items an iteration.
inline void TimeCommandBenchmark(benchmark::State& state, const std::string& whole, const std::string& startup,
                                 int64_t items) {
  StartupCost cost;
  for (auto _ : state) {
    double seconds = 0;
    if (!TimeCommandWithoutStartup(whole, startup, cost, seconds)) {
      state.SkipWithError("the reference command failed");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * items);
}

// A video benchmark program's main: FFmpeg logs errors only, every benchmark runs `repetitions`
// times interleaved, then `report(collector)` prints the comparisons from the medians.
template <class Report>
int RunVideoBenchmarks(int argc, char** argv, int repetitions, Report report) {
  av_log_set_level(AV_LOG_ERROR);
  RateCollector collector;
  RunInterleavedBenchmarks(argc, argv, collector, repetitions);
  report(static_cast<const RateCollector&>(collector));
  benchmark::Shutdown();
  return 0;
}

}  // namespace vq::bench
