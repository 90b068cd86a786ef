// The comparison lines scripts/bench collects: each benchmark executable runs ours and the
// reference in one run, gathers their results here while the console report runs as usual, and
// prints "<name>: ours <x>, reference <y>, ratio <x/y> (higher|lower is better)".
//
// On a shared machine whose speed varies, run each benchmark several times with the
// repetitions interleaved (InterleavedRepetitions) and compare medians: a slow spell then weighs
// on ours and the reference alike instead of on whichever happened to run in it.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace vq::bench {

// The wall-clock seconds `block` takes: each side of a paired comparison times its block with it.
template <class Block>
double SecondsOf(Block&& block) {
  const auto start = std::chrono::steady_clock::now();
  block();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The median of the values (0 for none).
inline double MedianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Collects, per run name (benchmark_name(): function, arguments, threads), the rate of each
// repetition (items_per_second, or bytes_per_second where a benchmark sets only that) and its
// real time per iteration; the getters give the median over the repetitions.
class RateCollector : public benchmark::ConsoleReporter {
 public:
  // Plain output: the comparison lines are read by scripts, not only by people.
  RateCollector() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations <= 0 || run.error_occurred) continue;
      const std::string name = run.benchmark_name();
      for (const char* key : {"bytes_per_second", "items_per_second"}) {
        auto it = run.counters.find(key);
        if (it != run.counters.end()) rate_key_[name] = key;
      }
      auto it = run.counters.find(rate_key_[name]);
      if (it != run.counters.end()) rates_[name].push_back(it->second);
      times_[name].push_back(run.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }

  bool Has(const std::string& name) const { return rates_.count(name) != 0; }
  // Median rate per second; 0 when the benchmark did not run or set no rate.
  double Rate(const std::string& name) const {
    auto it = rates_.find(name);
    return it == rates_.end() ? 0 : MedianOf(it->second);
  }
  // Rate() of the first run whose name is `prefix` or starts with `prefix` and a "/" (the rest
  // names arguments, min_time, repeats or real_time); 0 when none ran.
  double RateOf(const std::string& prefix) const {
    for (auto it = rates_.lower_bound(prefix); it != rates_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
         ++it) {
      if (it->first.size() == prefix.size() || it->first[prefix.size()] == '/') return MedianOf(it->second);
    }
    return 0;
  }
  bool HasTime(const std::string& name) const { return times_.count(name) != 0; }
  // Median real time per iteration in the benchmark's time unit; 0 when it did not run.
  double Time(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : MedianOf(it->second);
  }

 private:
  std::map<std::string, std::string> rate_key_;
  std::map<std::string, std::vector<double>> rates_;
  std::map<std::string, std::vector<double>> times_;
};

// Arguments for benchmark::Initialize that add "--benchmark_repetitions=<n>" and random
// interleaving unless the command line sets the repetitions itself:
//   vq::bench::InterleavedRepetitions args(argc, argv);
//   benchmark::Initialize(args.argc(), args.argv());
class InterleavedRepetitions {
 public:
  InterleavedRepetitions(int argc, char** argv, int repetitions = 3)
      : repetitions_("--benchmark_repetitions=" + std::to_string(repetitions)) {
    args_.assign(argv, argv + argc);
    bool given = false;
    for (int i = 1; i < argc; ++i) {
      if (std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0) given = true;
    }
    if (!given) {
      args_.push_back(repetitions_.data());
      args_.push_back(interleave_.data());
    }
    argc_ = static_cast<int>(args_.size());
    args_.push_back(nullptr);
  }
  InterleavedRepetitions(const InterleavedRepetitions&) = delete;
  InterleavedRepetitions& operator=(const InterleavedRepetitions&) = delete;

  int* argc() { return &argc_; }
  char** argv() { return args_.data(); }

 private:
  std::string repetitions_;
  std::string interleave_ = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args_;
  int argc_ = 0;
};

// The whole run of a benchmark program whose comparisons use medians: every benchmark runs
// repeated and interleaved (InterleavedRepetitions) and reports into `collector`.
inline void RunInterleavedBenchmarks(int argc, char** argv, RateCollector& collector, int repetitions = 3) {
  InterleavedRepetitions args(argc, argv, repetitions);
  benchmark::Initialize(args.argc(), args.argv());
  benchmark::RunSpecifiedBenchmarks(&collector);
}

inline void PrintComparison(const std::string& name, double ours, double reference, bool higher_is_better,
                            const char* number_format = "%.0f") {
  std::string format = "%s: ours " + std::string(number_format) + ", reference " + number_format +
                       ", ratio %.2f (%s is better)\n";
  std::printf(format.c_str(), name.c_str(), ours, reference, reference != 0 ? ours / reference : 0.0,
              higher_is_better ? "higher" : "lower");
}

// The comparison of runs made in pairs (each ours beside its reference at the same time): the
// medians of each side and the median of the pairs' own ratios, which a spell that slowed both
// sides of one pair leaves alone.
inline void PrintPairedComparison(const std::string& name, const std::vector<double>& ours,
                                  const std::vector<double>& reference, bool higher_is_better,
                                  const char* number_format = "%.0f") {
  std::vector<double> ratios;
  for (size_t i = 0; i < ours.size() && i < reference.size(); ++i) {
    ratios.push_back(reference[i] != 0 ? ours[i] / reference[i] : 0.0);
  }
  std::string format = "%s: ours " + std::string(number_format) + ", reference " + number_format +
                       ", ratio %.2f (%s is better)\n";
  std::printf(format.c_str(), name.c_str(), MedianOf(ours), MedianOf(reference), MedianOf(ratios),
              higher_is_better ? "higher" : "lower");
}

// Prints "<name>: ours <x> <unit>, reference <y> <unit>, ratio <x/y>" with the ratio to three
// places, when both values are there (> 0).
inline void PrintUnitComparison(const std::string& name, double ours, double reference, const char* unit,
                                bool higher_is_better) {
  if (ours <= 0 || reference <= 0) return;
  std::printf("%s: ours %.1f %s, reference %.1f %s, ratio %.3f (%s is better)\n", name.c_str(), ours, unit, reference,
              unit, ours / reference, higher_is_better ? "higher" : "lower");
}

// Prints the comparison of two collected median rates (higher is better) when both ran.
inline void PrintRateComparison(const RateCollector& c, const std::string& name, const std::string& ours,
                                const std::string& reference, double scale = 1.0) {
  if (!c.Has(ours) || !c.Has(reference)) return;
  PrintComparison(name, c.Rate(ours) * scale, c.Rate(reference) * scale, true);
}

// Prints the comparison of two benchmarks as rates made from their median times per
// iteration: scale / time, e.g. 1e9 for items per second from nanoseconds; unit names the rate.
inline void PrintTimeRateComparison(const RateCollector& c, const std::string& name, const std::string& ours,
                                    const std::string& reference, const char* unit, double scale,
                                    const char* number_format = "%.1f") {
  const double o = c.Time(ours), r = c.Time(reference);
  if (o <= 0 || r <= 0) return;
  const double x = scale / o, y = scale / r;
  std::string format = "%s: ours " + std::string(number_format) + " %s, reference " + number_format +
                       " %s, ratio %.3f (higher is better)\n";
  std::printf(format.c_str(), name.c_str(), x, unit, y, unit, x / y);
}

// The whole main of a benchmark program with one comparison: runs the benchmarks interleaved
// and prints that one line (see PrintTimeRateComparison).
inline int RunTimeRateComparisonMain(int argc, char** argv, const std::string& name, const std::string& ours,
                                     const std::string& reference, const char* unit, double scale) {
  RateCollector collector;
  RunInterleavedBenchmarks(argc, argv, collector);
  std::printf("\n");
  PrintTimeRateComparison(collector, name, ours, reference, unit, scale);
  benchmark::Shutdown();
  return 0;
}

}  // namespace vq::bench
