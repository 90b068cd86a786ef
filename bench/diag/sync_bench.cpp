// Lock costs: the uninstrumented critical section against std::recursive_mutex (its method
// pointers must add next to nothing), and a read pair of the statistics-keeping read/write
// lock (the gateway server's lock) against std::shared_mutex.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "diag/sync/mrew_synchronizer.h"
#include "diag/sync/vq_critical_section.h"

namespace {

void BM_CriticalSectionOurs(benchmark::State& state) {
  vq::TVqCriticalSection cs;
  // Both method pointers are fetched once, before timing starts, so the loop measures just the
  // calls made through them.
  const vq::TThreadMethod enter = cs.GetEnter(), leave = cs.GetLeave();
  for (auto _ : state) {
    enter();
    leave();
  }
}
BENCHMARK(BM_CriticalSectionOurs);

void BM_CriticalSectionReference(benchmark::State& state) {
  std::recursive_mutex m;
  for (auto _ : state) {
    m.lock();
    // Letting the mutex's address escape keeps the optimizer from treating the lock as private to
    // this function and simplifying the pair away.
    benchmark::DoNotOptimize(&m);
    m.unlock();
  }
}
BENCHMARK(BM_CriticalSectionReference);

void BM_StatsReadPairOurs(benchmark::State& state) {
  // Each benchmark thread runs this function, so the lock must be static for the two-thread run to
  // contend for one object. It also outlives each run.
  static vq::TVqMREWSynchronizer lock(vq::RwFlags({vq::rwGenerateStats}));
  const vq::TThreadMethod begin = lock.GetBeginRead(), end = lock.GetEndRead();
  for (auto _ : state) {
    begin();
    end();
  }
}
// Registers runs with one and two threads; the library appends "/threads:1" and "/threads:2" to
// the names, and main looks them up in that form.
BENCHMARK(BM_StatsReadPairOurs)->ThreadRange(1, 2);

void BM_StatsReadPairReference(benchmark::State& state) {
  static std::shared_mutex m;
  for (auto _ : state) {
    m.lock_shared();
    benchmark::DoNotOptimize(&m);
    m.unlock_shared();
  }
}
BENCHMARK(BM_StatsReadPairReference)->ThreadRange(1, 2);

// Collects nanoseconds per iteration by benchmark name.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // The adjusted time is in the benchmark's own time unit, so it is nanoseconds only while no
      // registration sets another. A repeated name overwrites the earlier figure.
      if (run.iterations > 0) ns_[run.benchmark_name()] = run.GetAdjustedCPUTime();  // CPU time: the shared machine preempts
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Ns(const std::string& name) const {
    auto it = ns_.find(name);
    // A benchmark that did not run, for example one filtered out on the command line, yields 0.
    return it == ns_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> ns_;
};

// 12 ns against 10 ns prints ratio 1.200; a missing reference prints 0.000 instead of dividing by
// zero.
void PrintLine(const char* name, double ours, double reference) {
  std::printf("%s: ours %.2f ns, reference %.2f ns, ratio %.3f (lower is better)\n", name, ours, reference,
              reference > 0 ? ours / reference : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  PrintLine("critical_section_enter_leave", collector.Ns("BM_CriticalSectionOurs"),
            collector.Ns("BM_CriticalSectionReference"));
  PrintLine("stats_read_pair", collector.Ns("BM_StatsReadPairOurs/threads:1"),
            collector.Ns("BM_StatsReadPairReference/threads:1"));
  PrintLine("stats_read_pair_2_threads", collector.Ns("BM_StatsReadPairOurs/threads:2"),
            collector.Ns("BM_StatsReadPairReference/threads:2"));
  benchmark::Shutdown();
  return 0;
}
