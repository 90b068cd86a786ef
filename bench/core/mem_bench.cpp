// Pooled buffer get/release against malloc/free of the same size, from 1 and 8 threads, and
// taking a view of a buffer (what a document load does for each large raw item).
#include <benchmark/benchmark.h>

#include "support/rate_report.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/mem.h"

namespace {

void BM_Pooled(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  vq::IVqMemPoolPtr pool = vq::GetDefaultVqMemPool();
  for (auto _ : state) {
    vq::IVqMemPtr m = pool->GetVqMem(size);
    m->GetMemory()[0] = 1;  // touch it, as a user would
    benchmark::DoNotOptimize(m.get());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Malloc(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    auto* p = static_cast<unsigned char*>(std::malloc(size));
    p[0] = 1;
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
  state.SetItemsProcessed(state.iterations());
}

// A view of 1000 bytes inside a 64 KiB buffer, taken and dropped; the reference is the least a
// counted view can do: a shared_ptr aliasing the root's (one count up, one down).
void BM_View(benchmark::State& state) {
  vq::IVqMemPtr root = vq::CreateVqMem(65536);
  size_t offset = 0;
  for (auto _ : state) {
    vq::IVqMemPtr view = vq::CreateVqMemMap(root, offset, 1000);
    benchmark::DoNotOptimize(view->GetMemory());
    offset = (offset + 1000) & 0x7FFF;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SharedPtrAlias(benchmark::State& state) {
  auto root = std::make_shared<std::vector<unsigned char>>(65536);
  size_t offset = 0;
  for (auto _ : state) {
    std::shared_ptr<unsigned char> view(root, root->data() + offset);
    size_t size = 1000;
    benchmark::DoNotOptimize(view.get());
    benchmark::DoNotOptimize(size);
    offset = (offset + 1000) & 0x7FFF;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_View);
BENCHMARK(BM_SharedPtrAlias);

// Same sizes for both; 1 and 8 threads; wall-clock rates so threaded runs add up.
#define VQ_MEM_BENCH(fn) \
  BENCHMARK(fn)->Arg(64)->Arg(4096)->Arg(65536)->Arg(1 << 20)->Threads(1)->Threads(8)->UseRealTime()
VQ_MEM_BENCH(BM_Pooled);
VQ_MEM_BENCH(BM_Malloc);

std::string SizeName(int size) {
  if (size >= (1 << 20)) return std::to_string(size >> 20) + " MiB";
  if (size >= 1024) return std::to_string(size >> 10) + " KiB";
  return std::to_string(size) + " B";
}

}  // namespace

int main(int argc, char** argv) {
  vq::bench::RateCollector collector;
  vq::bench::RunInterleavedBenchmarks(argc, argv, collector);
  for (int size : {64, 4096, 65536, 1 << 20}) {
    for (int threads : {1, 8}) {
      const std::string suffix =
          "/" + std::to_string(size) + "/real_time/threads:" + std::to_string(threads);
      vq::bench::PrintRateComparison(
          collector, "pooled buffer get/release " + SizeName(size) + " (" + std::to_string(threads) + " threads)",
          "BM_Pooled" + suffix, "BM_Malloc" + suffix);
    }
  }
  vq::bench::PrintRateComparison(collector, "buffer view take/release (vs shared_ptr alias)", "BM_View",
                                 "BM_SharedPtrAlias");
  benchmark::Shutdown();
  return 0;
}
