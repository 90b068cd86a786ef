// Documents against msgpack-c on the same logical content (a ~20-item request and a video
// frame record with 64 KiB of payload), and raw-heavy documents against memcpy of the same
// bytes. Prints "<name>: ours <x>, reference <y>, ratio <x/y> (higher is better)" in
// operations (or MB) per second, and the memory a parsed document takes per item.
#include <benchmark/benchmark.h>
#include <msgpack.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "core/mem.h"
#include "data/vq_data.h"
#include "data/vq_data_impl.h"
#include "data/vq_data_pool.h"

// ---- Allocation counting (for memory per item) ------------------------------------------
static std::atomic<size_t> g_alloc_bytes{0};
static std::atomic<bool> g_counting{false};
void* operator new(size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_alloc_bytes += n;
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace vq;

const TGUID kGuid = StringToGUID("{01234567-89AB-CDEF-0123-456789ABCDEF}");
constexpr size_t kFrameBytes = 64 * 1024;
constexpr int kRawItems = 16;

// ---- The same content both ways ------------------------------------------------------------

IVqDataPtr BuildRequest() {
  IVqDataPtr d = CreateVqData();
  d->WriteGUID("ComponentID", kGuid);
  d->WriteString("ProcName", "GetCameraList");
  d->WriteInteger("Timeout", 30000);
  d->WriteGUID("LoginID", kGuid);
  d->WriteGUID("SessionID", kGuid);
  d->WriteInt64("RequestID", 123456789012LL);
  d->WriteBoolean("Async", true);
  d->WriteString("ClientVersion", "5.2.1.1234");
  d->WriteInteger("ClientType", 3);
  IVqDataPtr data = d->WriteVqData("Data");
  data->WriteBoolean("OnlyEnabled", true);
  data->WriteString("Filter", "entrance");
  data->WriteInteger("MaxCount", 500);
  data->WriteGUID("SiteID", kGuid);
  data->WriteInteger("Width", 1280);
  data->WriteInteger("Height", 720);
  data->WriteInteger("Quality", 30);
  data->WriteString("Codec", "H264");
  data->WriteUTCTime("Since", 13300000000000LL);
  data->WriteDouble("Scale", 0.5);
  return d;
}

void PackStr(msgpack_packer* pk, const char* s) {
  size_t n = std::strlen(s);
  msgpack_pack_str(pk, n);
  msgpack_pack_str_body(pk, s, n);
}
void PackGuid(msgpack_packer* pk) {
  msgpack_pack_bin(pk, 16);
  msgpack_pack_bin_body(pk, &kGuid, 16);
}

void PackRequest(msgpack_packer* pk) {
  msgpack_pack_map(pk, 10);
  PackStr(pk, "ComponentID"); PackGuid(pk);
  PackStr(pk, "ProcName"); PackStr(pk, "GetCameraList");
  PackStr(pk, "Timeout"); msgpack_pack_int32(pk, 30000);
  PackStr(pk, "LoginID"); PackGuid(pk);
  PackStr(pk, "SessionID"); PackGuid(pk);
  PackStr(pk, "RequestID"); msgpack_pack_int64(pk, 123456789012LL);
  PackStr(pk, "Async"); msgpack_pack_true(pk);
  PackStr(pk, "ClientVersion"); PackStr(pk, "5.2.1.1234");
  PackStr(pk, "ClientType"); msgpack_pack_int32(pk, 3);
  PackStr(pk, "Data");
  msgpack_pack_map(pk, 11);
  PackStr(pk, "OnlyEnabled"); msgpack_pack_true(pk);
  PackStr(pk, "Filter"); PackStr(pk, "entrance");
  PackStr(pk, "MaxCount"); msgpack_pack_int32(pk, 500);
  PackStr(pk, "SiteID"); PackGuid(pk);
  PackStr(pk, "Width"); msgpack_pack_int32(pk, 1280);
  PackStr(pk, "Height"); msgpack_pack_int32(pk, 720);
  PackStr(pk, "Quality"); msgpack_pack_int32(pk, 30);
  PackStr(pk, "Codec"); PackStr(pk, "H264");
  PackStr(pk, "Since"); msgpack_pack_int64(pk, 13300000000000LL);
  PackStr(pk, "Scale"); msgpack_pack_double(pk, 0.5);
  PackStr(pk, "Reserved"); msgpack_pack_nil(pk);
}

std::vector<uint8_t> FramePayload() {
  std::vector<uint8_t> p(kFrameBytes);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 31 + 7);
  return p;
}

IVqDataPtr BuildFrame(const std::vector<uint8_t>& payload) {
  IVqDataPtr d = CreateVqData();
  d->WriteGUID("CameraID", kGuid);
  d->WriteUTCTime("Time", 13300000000000LL);
  d->WriteInteger("Format", 7);
  d->WriteBoolean("KeyFrame", true);
  d->WriteInteger("Width", 1920);
  d->WriteInteger("Height", 1080);
  d->WriteRawData("Data", payload.data(), payload.size());
  return d;
}

void PackFrame(msgpack_packer* pk, const std::vector<uint8_t>& payload) {
  msgpack_pack_map(pk, 7);
  PackStr(pk, "CameraID"); PackGuid(pk);
  PackStr(pk, "Time"); msgpack_pack_int64(pk, 13300000000000LL);
  PackStr(pk, "Format"); msgpack_pack_int32(pk, 7);
  PackStr(pk, "KeyFrame"); msgpack_pack_true(pk);
  PackStr(pk, "Width"); msgpack_pack_int32(pk, 1920);
  PackStr(pk, "Height"); msgpack_pack_int32(pk, 1080);
  PackStr(pk, "Data");
  msgpack_pack_bin(pk, payload.size());
  msgpack_pack_bin_body(pk, payload.data(), payload.size());
}

IVqDataPtr BuildRawHeavy(const std::vector<uint8_t>& payload) {
  IVqDataPtr d = CreateVqData();
  for (int i = 0; i < kRawItems; ++i) d->WriteRawData("Block" + std::to_string(i), payload.data(), payload.size());
  return d;
}

// ---- Benchmarks ----------------------------------------------------------------------------

void ParseMsgpack(benchmark::State& state, const std::string& bytes) {
  msgpack_unpacked result;
  msgpack_unpacked_init(&result);
  for (auto _ : state) {
    size_t off = 0;
    msgpack_unpack_return rc = msgpack_unpack_next(&result, bytes.data(), bytes.size(), &off);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(result.data.via.map.size);
  }
  msgpack_unpacked_destroy(&result);
}

void BM_ParseSmall_Ours(benchmark::State& state) {
  std::vector<uint8_t> bytes = BuildRequest()->SaveToBytes();
  for (auto _ : state) {
    IVqDataPtr d = CreateVqData();
    d->LoadFromBuffer(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(d.get());
  }
}
void BM_ParseSmall_Msgpack(benchmark::State& state) {
  msgpack_sbuffer sb;
  msgpack_sbuffer_init(&sb);
  msgpack_packer pk;
  msgpack_packer_init(&pk, &sb, msgpack_sbuffer_write);
  PackRequest(&pk);
  std::string bytes(sb.data, sb.size);
  msgpack_sbuffer_destroy(&sb);
  ParseMsgpack(state, bytes);
}
void BM_WriteSmall_Ours(benchmark::State& state) {
  IVqDataPtr d = BuildRequest();
  // As a channel writes a message: measure, then write into its own (reused) frame buffer.
  std::vector<uint8_t> out;
  for (auto _ : state) {
    size_t size = static_cast<size_t>(d->GetStreamSize());
    if (out.size() < size) out.resize(size);
    d->SaveToBuffer(out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
void BM_WriteSmall_Msgpack(benchmark::State& state) {
  msgpack_sbuffer sb;
  msgpack_sbuffer_init(&sb);
  msgpack_packer pk;
  msgpack_packer_init(&pk, &sb, msgpack_sbuffer_write);
  for (auto _ : state) {
    msgpack_sbuffer_clear(&sb);
    PackRequest(&pk);
    benchmark::DoNotOptimize(sb.data);
  }
  msgpack_sbuffer_destroy(&sb);
}

void BM_ParseFrame_Ours(benchmark::State& state) {
  IVqMemPtr mem = BuildFrame(FramePayload())->SaveToVqMem();
  for (auto _ : state) {
    IVqDataPtr d = CreateVqData();
    d->LoadFromVqMem(mem, true);
    benchmark::DoNotOptimize(d.get());
  }
}
void BM_ParseFrame_Msgpack(benchmark::State& state) {
  msgpack_sbuffer sb;
  msgpack_sbuffer_init(&sb);
  msgpack_packer pk;
  msgpack_packer_init(&pk, &sb, msgpack_sbuffer_write);
  PackFrame(&pk, FramePayload());
  std::string bytes(sb.data, sb.size);
  msgpack_sbuffer_destroy(&sb);
  ParseMsgpack(state, bytes);
}
void BM_WriteFrame_Ours(benchmark::State& state) {
  IVqDataPtr d = BuildFrame(FramePayload());
  // As a channel writes a message: measure, then write into its own (reused) frame buffer.
  std::vector<uint8_t> out;
  for (auto _ : state) {
    size_t size = static_cast<size_t>(d->GetStreamSize());
    if (out.size() < size) out.resize(size);
    d->SaveToBuffer(out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
void BM_WriteFrame_Msgpack(benchmark::State& state) {
  std::vector<uint8_t> payload = FramePayload();
  msgpack_sbuffer sb;
  msgpack_sbuffer_init(&sb);
  msgpack_packer pk;
  msgpack_packer_init(&pk, &sb, msgpack_sbuffer_write);
  for (auto _ : state) {
    msgpack_sbuffer_clear(&sb);
    PackFrame(&pk, payload);
    benchmark::DoNotOptimize(sb.data);
  }
  msgpack_sbuffer_destroy(&sb);
}

void BM_ParseRawHeavy_Ours(benchmark::State& state) {
  std::vector<uint8_t> bytes = BuildRawHeavy(FramePayload())->SaveToBytes();
  for (auto _ : state) {
    IVqDataPtr d = CreateVqData();
    d->LoadFromBuffer(bytes.data(), bytes.size());  // copies every payload
    benchmark::DoNotOptimize(d.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
void BM_WriteRawHeavy_Ours(benchmark::State& state) {
  IVqDataPtr d = BuildRawHeavy(FramePayload());
  std::vector<uint8_t> out(static_cast<size_t>(d->GetStreamSize()));
  for (auto _ : state) {
    d->SaveToBuffer(out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}
void BM_RawHeavy_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> bytes = BuildRawHeavy(FramePayload())->SaveToBytes();
  std::vector<uint8_t> out(bytes.size());
  for (auto _ : state) {
    std::memcpy(out.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

BENCHMARK(BM_ParseSmall_Ours);
BENCHMARK(BM_ParseSmall_Msgpack);
BENCHMARK(BM_WriteSmall_Ours);
BENCHMARK(BM_WriteSmall_Msgpack);
BENCHMARK(BM_ParseFrame_Ours);
BENCHMARK(BM_ParseFrame_Msgpack);
BENCHMARK(BM_WriteFrame_Ours);
BENCHMARK(BM_WriteFrame_Msgpack);
BENCHMARK(BM_ParseRawHeavy_Ours);
BENCHMARK(BM_WriteRawHeavy_Ours);
BENCHMARK(BM_RawHeavy_Memcpy);

// Collects the time per iteration of each benchmark for the comparison lines: the median of
// its repetitions, which run interleaved with the other benchmarks' (see main), so that a
// slow spell of a shared machine weighs on ours and the reference alike.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        samples_[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Nanoseconds per iteration, or 0 when the benchmark did not run.
  double Median(const std::string& name) const {
    auto it = samples_.find(name);
    if (it == samples_.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }

 private:
  std::map<std::string, std::vector<double>> samples_;
};

void PrintRatio(const Collector& c, const char* name, const char* ours, const char* ref, const char* unit,
                double scale) {
  double o = c.Median(ours), r = c.Median(ref);
  if (o <= 0 || r <= 0) return;
  double x = scale / o, y = scale / r;  // per second
  std::printf("%s: ours %.1f %s, reference %.1f %s, ratio %.3f (higher is better)\n", name, x, unit, y, unit, x / y);
}

void PrintMemoryPerItem() {
  std::vector<uint8_t> bytes = BuildRequest()->SaveToBytes();
  // A fresh pool, so nothing is reused from earlier runs: every byte the parse needs counts.
  IVqDataPoolPtr pool = CreateVqDataPool(16);
  g_alloc_bytes = 0;
  g_counting = true;
  IVqDataPtr d = pool->GetVqData();
  d->LoadFromBuffer(bytes.data(), bytes.size());
  g_counting = false;
  size_t items = static_cast<size_t>(d->GetCount() + d->ReadVqData("Data")->GetCount());
  std::printf("vq_data_memory: %zu bytes per item record, %zu heap bytes for a parsed %zu-item request "
              "(%.0f per item, %zu wire bytes)\n",
              sizeof(TVqDataItem), g_alloc_bytes.load(), items, static_cast<double>(g_alloc_bytes.load()) / items,
              bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  // Unless told otherwise, each benchmark runs three times, interleaved in random order.
  std::vector<char*> args(argv, argv + argc);
  bool repetitions_given = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0) repetitions_given = true;
  }
  char repetitions[] = "--benchmark_repetitions=3";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  if (!repetitions_given) {
    args.push_back(repetitions);
    args.push_back(interleave);
  }
  args.push_back(nullptr);
  argc = static_cast<int>(args.size()) - 1;
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  std::printf("\n");
  PrintRatio(collector, "vq_data_parse_small", "BM_ParseSmall_Ours", "BM_ParseSmall_Msgpack", "docs/s", 1e9);
  PrintRatio(collector, "vq_data_write_small", "BM_WriteSmall_Ours", "BM_WriteSmall_Msgpack", "docs/s", 1e9);
  PrintRatio(collector, "vq_data_parse_frame", "BM_ParseFrame_Ours", "BM_ParseFrame_Msgpack", "docs/s", 1e9);
  PrintRatio(collector, "vq_data_write_frame", "BM_WriteFrame_Ours", "BM_WriteFrame_Msgpack", "docs/s", 1e9);
  double mb = kRawItems * (kFrameBytes + 16.0) / 1e6 * 1e9;
  PrintRatio(collector, "vq_data_parse_raw_heavy", "BM_ParseRawHeavy_Ours", "BM_RawHeavy_Memcpy", "MB/s", mb);
  PrintRatio(collector, "vq_data_write_raw_heavy", "BM_WriteRawHeavy_Ours", "BM_RawHeavy_Memcpy", "MB/s", mb);
  PrintMemoryPerItem();
  benchmark::Shutdown();
  return 0;
}
