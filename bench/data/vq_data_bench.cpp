// Documents against msgpack-c on the same logical content (a ~20-item request and a video
// frame record with 64 KiB of payload), and raw-heavy documents against memcpy of the same
// bytes. Prints "<name>: ours <x>, reference <y>, ratio <x/y> (higher is better)" in
// operations (or MB) per second, and the memory a parsed document takes per item.
#include <benchmark/benchmark.h>
#include <msgpack.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/mem.h"
#include "support/rate_report.h"
#include "data/vq_data.h"
#include "data/vq_data_impl.h"
#include "data/vq_data_pool.h"

// ---- Allocation counting (for memory per item) ------------------------------------------
static std::atomic<size_t> g_alloc_bytes{0};
// Gates the byte count, so that just the allocations between the two switches in
// PrintMemoryPerItem are added up and not those of the benchmarks.
static std::atomic<bool> g_counting{false};
// Replaces the global allocation function for the whole program; the default new[] ends up here
// too. It counts the requested sizes without malloc's own overhead, and frees are not subtracted,
// so the total is what was asked for and not what is still held.
void* operator new(size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_alloc_bytes += n;
  // malloc(0) may return null, which would look like a failure here, so a request for zero bytes
  // asks for one.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
// Memory from the operator new above comes from malloc and must go back through free. The sized
// form is replaced as well, because the compiler may call either.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace vq;

const TGUID kGuid = StringToGUID("{01234567-89AB-CDEF-0123-456789ABCDEF}");
constexpr size_t kFrameBytes = 64 * 1024;
// 16 payloads of 64 KiB make 1 MiB of raw data per document.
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
  // Returns the nested document, which is filled after it has been attached to d. The ten items
  // written to it and the ten at the top level, Data included, give the 20 that PrintMemoryPerItem
  // counts.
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
  // The length goes out first and the characters follow, without the terminating zero.
  size_t n = std::strlen(s);
  msgpack_pack_str(pk, n);
  msgpack_pack_str_body(pk, s, n);
}
void PackGuid(msgpack_packer* pk) {
  msgpack_pack_bin(pk, 16);
  // Writes the GUID straight from memory, so TGUID has to be 16 contiguous bytes.
  msgpack_pack_bin_body(pk, &kGuid, 16);
}

void PackRequest(msgpack_packer* pk) {
  // msgpack writes the number of pairs ahead of the pairs and does not check it. The 10 here and
  // the 11 for the nested map must change whenever a pair is added or removed, or the reader takes
  // the wrong bytes for keys and values.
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
  // Cuts i * 31 + 7 down to its low byte: 7, 38, 69 and so on, with index 8 giving 255 and index 9
  // giving 286 - 256 = 30. As 31 is odd, each run of 256 bytes contains every byte value once.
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
  // Must equal the number of pairs below, which are the seven items of BuildFrame in the same
  // order.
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
    // msgpack_unpack_next moves the offset past the message it has read. Without this reset the
    // second iteration would start at the end of the bytes and parse nothing.
    size_t off = 0;
    msgpack_unpack_return rc = msgpack_unpack_next(&result, bytes.data(), bytes.size(), &off);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(result.data.via.map.size);
  }
  // Each unpack call releases what the previous one left in result, so this frees the last one.
  msgpack_unpacked_destroy(&result);
}

// Runs pack with a packer writing into one buffer.
template <class Pack>
void WithPacker(Pack pack) {
  msgpack_sbuffer sb;
  msgpack_sbuffer_init(&sb);
  msgpack_packer pk;
  // The packer keeps a pointer to sb, so the buffer has to outlive it. It is destroyed after pack
  // returns, and pack must not hold on to its data.
  msgpack_packer_init(&pk, &sb, msgpack_sbuffer_write);
  pack(&pk, &sb);
  msgpack_sbuffer_destroy(&sb);
}

// What pack writes, as bytes.
template <class Pack>
std::string Packed(Pack pack) {
  std::string bytes;
  WithPacker([&](msgpack_packer* pk, msgpack_sbuffer* sb) {
    pack(pk);
    // Copies the bytes out while the buffer still exists; WithPacker destroys it right after this
    // lambda returns.
    bytes.assign(sb->data, sb->size);
  });
  return bytes;
}

// Packs again and again into one cleared buffer.
template <class Pack>
void PackRepeatedly(benchmark::State& state, Pack pack) {
  WithPacker([&](msgpack_packer* pk, msgpack_sbuffer* sb) {
    for (auto _ : state) {
      // Sets the length back to zero but keeps the memory, so after the first passes no growth is
      // timed. Without it each iteration would append another message.
      msgpack_sbuffer_clear(sb);
      pack(pk);
      benchmark::DoNotOptimize(sb->data);
    }
  });
}

// As a channel writes a message: measure, then write into its own (reused) frame buffer.
void WriteRepeatedly(benchmark::State& state, const IVqDataPtr& d) {
  std::vector<uint8_t> out;
  for (auto _ : state) {
    // Measured anew in each iteration on purpose, as sending a message includes this step.
    size_t size = static_cast<size_t>(d->GetStreamSize());
    // SaveToBuffer is given no length, so the buffer must already hold the measured size. It only
    // ever grows, and since d does not change, it is allocated in the first iteration alone.
    if (out.size() < size) out.resize(size);
    d->SaveToBuffer(out.data());
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_ParseSmall_Ours(benchmark::State& state) {
  std::vector<uint8_t> bytes = BuildRequest()->SaveToBytes();
  for (auto _ : state) {
    IVqDataPtr d = CreateVqData();
    d->LoadFromBuffer(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(d.get());
  }
}
// The message is packed while the argument is evaluated, before ParseMsgpack starts its loop, so
// only parsing is timed.
void BM_ParseSmall_Msgpack(benchmark::State& state) { ParseMsgpack(state, Packed(PackRequest)); }
void BM_WriteSmall_Ours(benchmark::State& state) { WriteRepeatedly(state, BuildRequest()); }
void BM_WriteSmall_Msgpack(benchmark::State& state) { PackRepeatedly(state, PackRequest); }

void BM_ParseFrame_Ours(benchmark::State& state) {
  // One buffer serves all iterations and is loaded through LoadFromVqMem, whereas the small
  // request is parsed from plain bytes with LoadFromBuffer.
  IVqMemPtr mem = BuildFrame(FramePayload())->SaveToVqMem();
  for (auto _ : state) {
    IVqDataPtr d = CreateVqData();
    d->LoadFromVqMem(mem, true);
    benchmark::DoNotOptimize(d.get());
  }
}
void BM_ParseFrame_Msgpack(benchmark::State& state) {
  const std::vector<uint8_t> payload = FramePayload();
  // The lambda refers to payload, but Packed calls it at once, so only the finished bytes reach
  // the timed loop.
  ParseMsgpack(state, Packed([&](msgpack_packer* pk) { PackFrame(pk, payload); }));
}
void BM_WriteFrame_Ours(benchmark::State& state) { WriteRepeatedly(state, BuildFrame(FramePayload())); }
void BM_WriteFrame_Msgpack(benchmark::State& state) {
  const std::vector<uint8_t> payload = FramePayload();
  PackRepeatedly(state, [&](msgpack_packer* pk) { PackFrame(pk, payload); });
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
  // Sized once before the loop, so unlike WriteRepeatedly this times the writing without the
  // measuring.
  std::vector<uint8_t> out(static_cast<size_t>(d->GetStreamSize()));
  for (auto _ : state) {
    d->SaveToBuffer(out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(out.size()));
}
// The reference for both raw-heavy benchmarks: a single copy of the same serialised document, the
// lower limit for work that has to move each payload once.
void BM_RawHeavy_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> bytes = BuildRawHeavy(FramePayload())->SaveToBytes();
  std::vector<uint8_t> out(bytes.size());
  for (auto _ : state) {
    std::memcpy(out.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(out.data());
    // Makes the compiler assume that the copied bytes are read, so it cannot drop copies that
    // repeat the same result.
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

// Counts the heap bytes needed to parse one request. The input bytes and the pool are made before
// counting starts, so what is counted is taking a document from the pool and loading it.
void PrintMemoryPerItem() {
  std::vector<uint8_t> bytes = BuildRequest()->SaveToBytes();
  // A fresh pool, so nothing is reused from earlier runs: every byte the parse needs counts.
  IVqDataPoolPtr pool = CreateVqDataPool(16);
  g_alloc_bytes = 0;
  g_counting = true;
  IVqDataPtr d = pool->GetVqData();
  d->LoadFromBuffer(bytes.data(), bytes.size());
  // Switched off before the items are counted and the line is printed, as those calls may allocate
  // too.
  g_counting = false;
  // Adds the top-level items and those inside Data: 10 + 10 = 20, with Data itself being one of
  // the first ten.
  size_t items = static_cast<size_t>(d->GetCount() + d->ReadVqData("Data")->GetCount());
  std::printf("vq_data_memory: %zu bytes per item record, %zu heap bytes for a parsed %zu-item request "
              "(%.0f per item, %zu wire bytes)\n",
              sizeof(TVqDataItem), g_alloc_bytes.load(), items, static_cast<double>(g_alloc_bytes.load()) / items,
              bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  // Unless told otherwise, each benchmark runs three times, interleaved in random order, and
  // the comparison lines use the medians.
  vq::bench::RateCollector collector;
  // Fills the collector, so it has to come before the comparison lines, which find their results
  // by benchmark name.
  vq::bench::RunInterleavedBenchmarks(argc, argv, collector);
  std::printf("\n");
  // The factor 1e9 turns nanoseconds per document into documents per second: 2000 ns would give
  // 500,000.
  vq::bench::PrintTimeRateComparison(collector, "vq_data_parse_small", "BM_ParseSmall_Ours", "BM_ParseSmall_Msgpack",
                                     "docs/s", 1e9);
  vq::bench::PrintTimeRateComparison(collector, "vq_data_write_small", "BM_WriteSmall_Ours", "BM_WriteSmall_Msgpack",
                                     "docs/s", 1e9);
  vq::bench::PrintTimeRateComparison(collector, "vq_data_parse_frame", "BM_ParseFrame_Ours", "BM_ParseFrame_Msgpack",
                                     "docs/s", 1e9);
  vq::bench::PrintTimeRateComparison(collector, "vq_data_write_frame", "BM_WriteFrame_Ours", "BM_WriteFrame_Msgpack",
                                     "docs/s", 1e9);
  // MB per document times the nanoseconds in a second. 16 × (65,536 + 16) = 1,048,832 bytes are
  // about 1.049 MB, so an iteration of 100,000 ns would come out at roughly 10,488 MB/s. Parsing
  // and writing share this factor and the memcpy reference.
  double mb = kRawItems * (kFrameBytes + 16.0) / 1e6 * 1e9;
  vq::bench::PrintTimeRateComparison(collector, "vq_data_parse_raw_heavy", "BM_ParseRawHeavy_Ours", "BM_RawHeavy_Memcpy",
                                     "MB/s", mb);
  vq::bench::PrintTimeRateComparison(collector, "vq_data_write_raw_heavy", "BM_WriteRawHeavy_Ours", "BM_RawHeavy_Memcpy",
                                     "MB/s", mb);
  PrintMemoryPerItem();
  benchmark::Shutdown();
  return 0;
}
