// Debug-log throughput: lines per second written by 1 and 8 threads, against spdlog's
// synchronous basic file sink writing lines of the same shape. Ours makes one write(2) per
// line (a line is in the file when the call returns, so it survives a crash); spdlog buffers
// in stdio and flushes on its own schedule.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "core/debug_log.h"
#include "support/rate_report.h"

namespace {

namespace fs = std::filesystem;

const fs::path& BenchDir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("vq_log_bench_" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

void StartOurs() {
  vq::SetSendOutputDebugString(false);
  vq::TVqDebugLogSettings settings;
  settings.Enabled = true;
  settings.FileName = (BenchDir() / "ours.log").string();
  vq::StartDebugLog(settings);
}

std::shared_ptr<spdlog::logger> g_reference;

void StartReference() {
  g_reference = spdlog::basic_logger_mt("reference", (BenchDir() / "reference.log").string(), true);
  // The same line shape: local time, thread ID, thread name, text, CR LF.
  g_reference->set_pattern("%m.%d %H:%M:%S.%e; {%t}; Worker; %v", spdlog::pattern_time_type::local);
}

void BM_Ours(benchmark::State& state) {
  if (state.thread_index() == 0) StartOurs();
  vq::SetCurrentThreadName("Worker", vq::ThreadNameFlags({vq::tnDontDebugPrintName}));
  int64_t i = 0;
  for (auto _ : state) vq::DebugPrintFmt("Camera %d: frame %lld sent to session", 7, static_cast<long long>(++i));
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) vq::StopDebugLog();
}

void BM_Reference(benchmark::State& state) {
  if (state.thread_index() == 0) StartReference();
  int64_t i = 0;
  for (auto _ : state) g_reference->info("Camera {}: frame {} sent to session", 7, ++i);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    g_reference->flush();
    spdlog::drop("reference");
    g_reference.reset();
  }
}

BENCHMARK(BM_Ours)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Reference)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vq::bench::RateCollector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  std::fflush(stdout);
  for (const char* threads : {"1", "8"}) {
    const std::string suffix = std::string("/real_time/threads:") + threads;
    const double ours = collector.Rate("BM_Ours" + suffix);
    const double reference = collector.Rate("BM_Reference" + suffix);
    if (ours > 0 && reference > 0) {
      std::printf("log lines/s %s thread%s: ours %.0f, reference %.0f, ratio %.2f (higher is better)\n",
                  threads, threads[0] == '1' ? "" : "s", ours, reference, ours / reference);
    }
  }
  std::error_code ignored;
  fs::remove_all(BenchDir(), ignored);
  return 0;
}
