// The frame model in one run:
// - frame records read into pooled frames and written back (records per second), against
//   parsing and serialising the same bytes as documents alone;
// - chain decoding of four 30-frame groups through the frame objects as a live viewer asks for
//   them (the decoder moving along the reference chain and on into the next group by decoder
//   inheritance, older pictures let go), against FFmpeg's own decoder fed the same packets
//   directly; both timed in CPU seconds of the decoding thread (aim: at most 5 % slower). The
//   codec layer's decoder alone on the same packets shows what the frame objects add;
// - memory per pooled frame without pictures (the object and what it allocates).
// The stream (720p, four groups of 30 frames, no B-frames) is made by the ffmpeg command line
// once per run and split into packets by FFmpeg's demuxer.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "data/vq_data.h"
#include "support/cpu_time.h"
#include "support/ffmpeg_media.h"
#include "support/video_bench_main.h"
#include "video/custom_frame.h"
#include "video/ffmpeg_video_decoder.h"
#include "video/fill/camera_display_settings.h"
#include "video/frame/video_frame_object.h"
#include "video/frame/video_frame_pool.h"
#include "video/frame/video_frame_record.h"

namespace {

constexpr int kGroup = 30;
constexpr int kFrames = 4 * kGroup;
constexpr int kWidth = 1280, kHeight = 720;

struct Media {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<std::vector<uint8_t>> records;  // byte form of each frame record
  vq::TGUID site = vq::CreateGUID(), camera = vq::CreateGUID();
};

const Media& Stream() {
  static Media media = [] {
    Media m;
    m.packets = vq::bench::ReadPackets(vq::bench::MakeMediaFile(
        "vq_frame_bench", "group.h264",
        "-f lavfi -i testsrc2=size=" + std::to_string(kWidth) + "x" + std::to_string(kHeight) +
            ":rate=25 -frames:v " + std::to_string(kFrames) + " -c:v libx264 -preset veryfast -tune zerolatency -bf 0 -g " +
            std::to_string(kGroup) + " -keyint_min " + std::to_string(kGroup) + " -sc_threshold 0 -pix_fmt yuv420p"));
    vq::TVqCameraDisplaySettings settings;
    for (size_t i = 0; i < m.packets.size(); ++i) {
      vq::IVqDataPtr r = vq::CreateVqData();
      r->WriteGUID("SiteID", m.site);
      r->WriteGUID("CameraID", m.camera);
      r->WriteUTCTime("ImageTime", 130000000000000 + 40 * int64_t(i));
      const vq::IVqMemPtr frame = vq::CreateCustomVideoFrame(vq::vfCustomVideoH264, kWidth, kHeight,
                                                            m.packets[i].data(), m.packets[i].size());
      r->WriteInteger("OriginalSize", int32_t(frame->GetSize()));
      r->WriteInteger("OriginalSpeedInBps", 500000);
      r->WriteStringRaw("FrameType", "Image");
      if (i % kGroup == 0) r->WriteBoolean("KeyFrame", true);
      r->WriteBoolean("ReferenceFrame", true);
      r->WriteVqData("DisplaySettings", settings.SaveToVideoFrame());
      r->WriteVqMem("Frame", frame);
      r->WriteVqData("Alerts");
      m.records.push_back(r->SaveToBytes());
    }
    return m;
  }();
  return media;
}

bool Ready(benchmark::State& state, const Media& m) {
  if (m.packets.size() == size_t(kFrames)) return true;
  state.SkipWithError("no test stream (ffmpeg missing?)");
  return false;
}

void BM_FrameRecords_ReadAndWrite(benchmark::State& state) {
  const Media& m = Stream();
  if (!Ready(state, m)) return;
  vq::TVqVideoStreamParams params;
  params.SiteID = m.site;
  params.CameraID = m.camera;
  const vq::IVqVideoStreamPtr stream = std::make_shared<vq::TVqVideoStream>(params);
  const vq::IVqVideoFramePoolPtr pool = vq::CreateVideoFramePool();
  vq::TVqLiveFrameReadParams read;
  read.Pool = pool;
  for (auto _ : state) {
    for (const auto& bytes : m.records) {
      const vq::IVqDataPtr record = vq::CreateVqDataFromBuffer(bytes.data(), bytes.size());
      const vq::IVqVideoFramePtr frame = vq::ReadVideoFrameFromStream(record, read).Frame;
      const vq::IVqDataPtr written = vq::WriteVideoFrameToStream(stream, frame, {});
      benchmark::DoNotOptimize(written->SaveToBytes());
    }
  }
  state.SetItemsProcessed(state.iterations() * int64_t(m.records.size()));
}

void BM_FrameRecords_DocumentsAlone(benchmark::State& state) {
  const Media& m = Stream();
  if (!Ready(state, m)) return;
  for (auto _ : state) {
    for (const auto& bytes : m.records) {
      const vq::IVqDataPtr record = vq::CreateVqDataFromBuffer(bytes.data(), bytes.size());
      benchmark::DoNotOptimize(record->SaveToBytes());
    }
  }
  state.SetItemsProcessed(state.iterations() * int64_t(m.records.size()));
}

void BM_ChainDecodeGroup_Ours(benchmark::State& state) {
  const Media& m = Stream();
  if (!Ready(state, m)) return;
  const vq::IVqVideoFramePoolPtr pool = vq::CreateVideoFramePool();
  for (auto _ : state) {
    // As on a live stream: each record is read when it arrives and decoded at once; only the
    // decoding is timed.
    vq::TVqLastReferenceFramesForTemporalIDs last;
    vq::IVqVideoFramePtr previous;
    double decoding = 0;
    for (const auto& bytes : m.records) {
      vq::TVqLiveFrameReadParams read;
      read.Pool = pool;
      read.LastReferenceFrames = &last;
      read.PreviousFrame = previous;
      previous = vq::ReadVideoFrameFromStream(vq::CreateVqDataFromBuffer(bytes.data(), bytes.size()), read).Frame;
      last.SetReferenceFrame(previous);
      const double start = vq::bench::ThreadCpuSeconds();
      benchmark::DoNotOptimize(previous->DecodeImage(1, vq::pfYUV420P, false, true, true)->GetPtr());
      decoding += vq::bench::ThreadCpuSeconds() - start;
    }
    state.SetIterationTime(decoding);
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

// The codec layer's decoder alone on the same packets: what the frame objects add is the
// difference to BM_ChainDecodeGroup_Ours.
void BM_ChainDecodeGroup_DecoderAlone(benchmark::State& state) {
  const Media& m = Stream();
  if (!Ready(state, m)) return;
  std::vector<vq::IVqMemPtr> packets;
  for (const auto& p : m.packets) packets.push_back(vq::CreateVqMemFrom(p.data(), p.size()));
  for (auto _ : state) {
    const double start = vq::bench::ThreadCpuSeconds();
    auto decoder = vq::CreateH264VideoDecoder(vq::pfYUV420P, 1);
    for (size_t i = 0; i < packets.size(); ++i) {
      vq::TVqAcquirePerformance perf;
      perf.KeyFrame = i % kGroup == 0;
      benchmark::DoNotOptimize(decoder->DecodeFrame(packets[i], vq::rt0, &perf)->GetPtr());
    }
    state.SetIterationTime(vq::bench::ThreadCpuSeconds() - start);
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_ChainDecodeGroup_FFmpeg(benchmark::State& state) {
  const Media& m = Stream();
  if (!Ready(state, m)) return;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  for (auto _ : state) {
    const double start = vq::bench::ThreadCpuSeconds();
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    for (const auto& p : m.packets) {
      pkt->data = const_cast<uint8_t*>(p.data());
      pkt->size = int(p.size());
      avcodec_send_packet(ctx, pkt);
      while (avcodec_receive_frame(ctx, frame) >= 0) {
        benchmark::DoNotOptimize(frame->data[0]);
        av_frame_unref(frame);
      }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    state.SetIterationTime(vq::bench::ThreadCpuSeconds() - start);
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

// Heap bytes and object bytes of 1000 pooled frames without pictures, per frame.
void BM_PooledFrameMemory(benchmark::State& state) {
  constexpr int kCount = 1000;
  double per_frame = 0;
  for (auto _ : state) {
    const vq::IVqVideoFramePoolPtr pool = vq::CreateVideoFramePool();
    const size_t before = mallinfo2().uordblks;
    std::vector<vq::IVqVideoFramePtr> frames;
    frames.reserve(kCount);
    const size_t reserved = mallinfo2().uordblks;
    for (int i = 0; i < kCount; ++i) frames.push_back(pool->GetVideoFrame());
    per_frame = static_cast<double>(mallinfo2().uordblks - reserved) / kCount;
    benchmark::DoNotOptimize(before);
  }
  state.counters["bytes_per_frame"] = per_frame;
  state.counters["object_bytes"] = static_cast<double>(vq::TVqVideoFrame::ObjectBytes());
}

BENCHMARK(BM_FrameRecords_ReadAndWrite)->MinTime(0.5);
BENCHMARK(BM_FrameRecords_DocumentsAlone)->MinTime(0.5);
BENCHMARK(BM_ChainDecodeGroup_Ours)->Apply(vq::bench::CpuTimed);
BENCHMARK(BM_ChainDecodeGroup_DecoderAlone)->Apply(vq::bench::CpuTimed);
BENCHMARK(BM_ChainDecodeGroup_FFmpeg)->Apply(vq::bench::CpuTimed);
BENCHMARK(BM_PooledFrameMemory)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return vq::bench::RunVideoBenchmarks(argc, argv, 5, [](const vq::bench::RateCollector& c) {
    vq::bench::PrintRateComparison(c, "Frame records read into frames and written back (records/s)",
                                   "BM_FrameRecords_ReadAndWrite/min_time:0.500",
                                   "BM_FrameRecords_DocumentsAlone/min_time:0.500");
    vq::bench::PrintCpuRateComparison(c, "Chain decode of 720p, four groups of 30, one thread (frames per CPU second)",
                                      "BM_ChainDecodeGroup_Ours", "BM_ChainDecodeGroup_FFmpeg", "frames/s", kFrames);
    std::printf("Memory per pooled frame without pictures: see bytes_per_frame (heap) and object_bytes above\n");
  });
}
