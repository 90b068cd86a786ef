// One million GUID-keyed inserts and lookups in the sorted keyed list, against a sorted
// std::vector searched with std::lower_bound and against std::map, measured in one run.
// Inserts come in ascending key order (each lands at the end: a random order costs O(n)
// block moves per insert in every sorted array, ours and the vector alike); lookups are of
// present keys in random order. Prints, per comparison:
//   <name>: ours <ns/op>, reference <ns/op>, ratio <ours/reference> (lower is better)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "containers/list_instances.h"
#include "core/guid.h"

namespace {

// Builds a million GUID keys once and runs six timed loops over them: filling and searching the
// sorted list, a sorted vector and a map. The insert loops build a new container in each
// iteration, while the lookup loops fill theirs before timing starts and then probe it in shuffled
// order. CollectingReporter turns each result into nanoseconds per key, stored under the
// benchmark's name. After the run, main looks these names up in pairs and prints the ratios, so
// the strings there must match the function names.
constexpr int kCount = 1'000'000;

struct Keys {
  std::vector<vq::TGUID> ascending;
  std::vector<vq::TGUID> probes;  // the same keys in random order
};

const Keys& TheKeys() {
  // Built on the first call and shared from then on. Each benchmark calls TheKeys before its timed
  // loop, so generating and sorting the keys is never part of a measurement.
  static const Keys keys = [] {
    Keys k;
    // The fixed seed gives the same keys, and with the same standard library the same probe order,
    // in each run, so results can be compared between runs.
    std::mt19937_64 rng(42);
    k.ascending.resize(kCount);
    for (auto& g : k.ascending) {
      uint64_t a = rng(), b = rng();
      // Two 64-bit draws fill bytes 0 to 7 and 8 to 15 of the key. With 128 random bits a
      // duplicate is practically impossible, so the map's emplace does not drop entries.
      std::memcpy(&g, &a, 8);
      std::memcpy(reinterpret_cast<char*>(&g) + 8, &b, 8);
    }
    // This must be the same order that GuidLess and EntryLess use: Lookup_Vector appends the keys
    // as they come and then runs a binary search over them.
    std::sort(k.ascending.begin(), k.ascending.end(),
              [](const vq::TGUID& x, const vq::TGUID& y) { return CompareBytes(x, y) < 0; });
    k.probes = k.ascending;
    std::shuffle(k.probes.begin(), k.probes.end(), rng);
    return k;
  }();
  return keys;
}

struct GuidLess {
  bool operator()(const vq::TGUID& a, const vq::TGUID& b) const { return CompareBytes(a, b) < 0; }
};
using Entry = std::pair<vq::TGUID, int32_t>;
// Compares an entry with a bare key. std::lower_bound calls its comparison with the element first
// and the value second, so this one overload is enough.
struct EntryLess {
  bool operator()(const Entry& e, const vq::TGUID& k) const { return CompareBytes(e.first, k) < 0; }
};

std::shared_ptr<vq::IVqSortedList<vq::TGUID, int32_t>> FilledList() {
  auto list = vq::TVqSortedList<vq::TGUID, int32_t>::Create();
  int32_t i = 0;
  for (const auto& g : TheKeys().ascending) list->AddObject(g, i++);
  return list;
}

void Insert_Ours(benchmark::State& state) {
  const auto& keys = TheKeys().ascending;
  for (auto _ : state) {
    // A new list for each iteration, so each pass makes the same million inserts from empty.
    // Releasing the list at the end of the pass is timed too, as it is for the vector and the map.
    auto list = vq::TVqSortedList<vq::TGUID, int32_t>::Create();
    int32_t i = 0;
    for (const auto& g : keys) list->AddObject(g, i++);
    benchmark::DoNotOptimize(list->GetCount());
  }
}
void Insert_Vector(benchmark::State& state) {
  const auto& keys = TheKeys().ascending;
  for (auto _ : state) {
    std::vector<Entry> v;
    int32_t i = 0;
    for (const auto& g : keys) {
      // With ascending keys the result is end() each time, so the insert moves nothing, but the
      // search is still paid for: about 20 comparisons once a million entries are in.
      auto at = std::lower_bound(v.begin(), v.end(), g, EntryLess());
      v.insert(at, Entry{g, i++});
    }
    benchmark::DoNotOptimize(v.size());
  }
}
void Insert_Map(benchmark::State& state) {
  const auto& keys = TheKeys().ascending;
  for (auto _ : state) {
    std::map<vq::TGUID, int32_t, GuidLess> m;
    int32_t i = 0;
    for (const auto& g : keys) m.emplace(g, i++);
    benchmark::DoNotOptimize(m.size());
  }
}

void Lookup_Ours(benchmark::State& state) {
  const auto list = FilledList();
  const auto& probes = TheKeys().probes;
  for (auto _ : state) {
    int64_t sum = 0;
    for (const auto& g : probes) sum += list->IndexOf(g);
    benchmark::DoNotOptimize(sum);
  }
}
void Lookup_Vector(benchmark::State& state) {
  std::vector<Entry> v;
  int32_t i = 0;
  // Appends without searching or sorting, which keeps the vector ordered just because the keys
  // already ascend.
  for (const auto& g : TheKeys().ascending) v.emplace_back(g, i++);
  const auto& probes = TheKeys().probes;
  for (auto _ : state) {
    // Using the sum keeps the lookups from being optimised away. The positions 0 to 999,999 add up
    // to 499,999,500,000, which needs 64 bits.
    int64_t sum = 0;
    for (const auto& g : probes) sum += std::lower_bound(v.begin(), v.end(), g, EntryLess()) - v.begin();
    benchmark::DoNotOptimize(sum);
  }
}
void Lookup_Map(benchmark::State& state) {
  std::map<vq::TGUID, int32_t, GuidLess> m;
  int32_t i = 0;
  for (const auto& g : TheKeys().ascending) m.emplace(g, i++);
  const auto& probes = TheKeys().probes;
  for (auto _ : state) {
    int64_t sum = 0;
    // The iterator is dereferenced without a check against end(), which holds because the probes
    // are a permutation of the inserted keys.
    for (const auto& g : probes) sum += m.find(g)->second;
    benchmark::DoNotOptimize(sum);
  }
}

BENCHMARK(Insert_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(Insert_Vector)->Unit(benchmark::kMillisecond);
BENCHMARK(Insert_Map)->Unit(benchmark::kMillisecond);
BENCHMARK(Lookup_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(Lookup_Vector)->Unit(benchmark::kMillisecond);
BENCHMARK(Lookup_Map)->Unit(benchmark::kMillisecond);

// Keeps the time of each benchmark (ns per operation) for the comparison lines.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Failed runs carry no usable time, and zero iterations would divide by zero below.
      if (run.error_occurred || run.iterations == 0) continue;
      const double seconds_per_iteration = run.real_accumulated_time / static_cast<double>(run.iterations);
      // One iteration handles kCount keys, hence the second division: 10 iterations in 2.5 s are
      // 0.25 s each, or 250 ns per key. Repeated runs under one name overwrite each other, so the
      // last one stays.
      ns_per_op[run.benchmark_name()] = seconds_per_iteration * 1e9 / kCount;
    }
  }
  std::map<std::string, double> ns_per_op;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto line = [&](const char* name, const char* ours, const char* reference) {
    auto o = reporter.ns_per_op.find(ours), r = reporter.ns_per_op.find(reference);
    // A benchmark left out by a command-line filter has no entry, and its comparison line is then
    // skipped.
    if (o == reporter.ns_per_op.end() || r == reporter.ns_per_op.end() || r->second <= 0) return;
    std::printf("%s: ours %.2f, reference %.2f, ratio %.3f (lower is better)\n", name, o->second, r->second,
                o->second / r->second);
  };
  line("sorted_list_guid_lookup_vs_vector_ns", "Lookup_Ours", "Lookup_Vector");
  line("sorted_list_guid_lookup_vs_map_ns", "Lookup_Ours", "Lookup_Map");
  line("sorted_list_guid_insert_vs_vector_ns", "Insert_Ours", "Insert_Vector");
  line("sorted_list_guid_insert_vs_map_ns", "Insert_Ours", "Insert_Map");
  benchmark::Shutdown();
  return 0;
}
