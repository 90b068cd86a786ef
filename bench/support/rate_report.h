// The comparison lines scripts/bench collects: each benchmark executable runs ours and the
// reference in one run, gathers their rates here while the console report runs as usual, and
// prints "<name>: ours <x>, reference <y>, ratio <x/y> (higher|lower is better)".
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace vq::bench {

// Collects items_per_second (or bytes_per_second where a benchmark sets it) by run name.
class RateCollector : public benchmark::ConsoleReporter {
 public:
  // Plain output: the comparison lines are read by scripts, not only by people.
  RateCollector() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      for (const char* key : {"bytes_per_second", "items_per_second"}) {
        auto it = run.counters.find(key);
        if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  bool Has(const std::string& name) const { return rates_.count(name) != 0; }
  double Rate(const std::string& name) const { return rates_.at(name); }

 private:
  std::map<std::string, double> rates_;
};

inline void PrintComparison(const std::string& name, double ours, double reference, bool higher_is_better,
                            const char* number_format = "%.0f") {
  std::string format = "%s: ours " + std::string(number_format) + ", reference " + number_format +
                       ", ratio %.2f (%s is better)\n";
  std::printf(format.c_str(), name.c_str(), ours, reference, reference != 0 ? ours / reference : 0.0,
              higher_is_better ? "higher" : "lower");
}

// Prints the comparison of two collected rates (higher is better) when both ran.
inline void PrintRateComparison(const RateCollector& c, const std::string& name, const std::string& ours,
                                const std::string& reference, double scale = 1.0) {
  if (!c.Has(ours) || !c.Has(reference)) return;
  PrintComparison(name, c.Rate(ours) * scale, c.Rate(reference) * scale, true);
}

}  // namespace vq::bench
