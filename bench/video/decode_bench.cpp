// 1080p H.264 decoding on one thread and 1080p-to-800x480 scaling, against the ffmpeg command
// line on the same file in the same run: `ffmpeg -threads 1 -i same.h264 -f null -` and the
// same with `-vf scale=800:480` (nearest neighbour, our pictures' scaler). Both sides decode
// every packet of a 250-frame stream. The ffmpeg process's start (loading its libraries, some
// 0.7 CPU seconds here) would swamp the decoding, so each reference iteration also runs the
// same command for the first frame alone and counts the difference, scaled from all frames but one
// to all.
//
// Both sides are timed in CPU seconds (our decoding thread; the ffmpeg process and its
// threads), so a busy shared machine slows neither side's figure by its waits for a core.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/resource.h>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "support/cpu_time.h"
#include "support/ffmpeg_media.h"
#include "support/video_bench_main.h"
#include "video/ffmpeg_video_decoder.h"

namespace {

constexpr int kFrames = 250;

struct Media {
  std::string file;
  std::vector<vq::IVqMemPtr> packets;
};

// The stream is made by the ffmpeg command line once per run, and split into packets by
// FFmpeg's demuxer.
const Media& Stream() {
  static Media media = [] {
    Media m;
    m.file = vq::bench::MakeMediaFile("vq_decode_bench", "same.h264",
                                      "-f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v " + std::to_string(kFrames) +
                                          " -c:v libx264 -preset veryfast -tune zerolatency -bf 0 -g 50 -pix_fmt yuv420p");
    for (const auto& packet : vq::bench::ReadPackets(m.file)) {
      m.packets.push_back(vq::CreateVqMemFrom(packet.data(), packet.size()));
    }
    return m;
  }();
  return media;
}

using vq::bench::ThreadCpuSeconds;

void DecodeAll(benchmark::State& state, bool scale) {
  const Media& m = Stream();
  if (m.packets.size() != kFrames) {
    state.SkipWithError("no test stream (ffmpeg missing?)");
    return;
  }
  for (auto _ : state) {
    const double start = ThreadCpuSeconds();
    auto decoder = vq::CreateH264VideoDecoder(vq::pfYUV420P, 1);
    for (size_t i = 0; i < m.packets.size(); ++i) {
      vq::TVqAcquirePerformance perf;
      perf.KeyFrame = i % 50 == 0;
      vq::IVqImagePtr image = decoder->DecodeFrame(m.packets[i], vq::rt0, &perf);
      if (scale) image = vq::CreateScaledVqImage(image, 800, 480);
      benchmark::DoNotOptimize(image->GetPtr());
    }
    state.SetIterationTime(ThreadCpuSeconds() - start);
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

void RunFFmpeg(benchmark::State& state, const char* filter) {
  const Media& m = Stream();
  vq::bench::TimeFFmpegFrames(
      state, "ffmpeg -v error -nostdin -threads 1 -filter_threads 1 -i '" + m.file + "' " + filter, kFrames);
}

void BM_DecodeH264_1080p_Ours(benchmark::State& state) { DecodeAll(state, false); }
void BM_DecodeH264_1080p_FFmpegCLI(benchmark::State& state) { RunFFmpeg(state, ""); }
void BM_DecodeScale_1080p_to_800x480_Ours(benchmark::State& state) { DecodeAll(state, true); }
void BM_DecodeScale_1080p_to_800x480_FFmpegCLI(benchmark::State& state) {
  RunFFmpeg(state, "-vf scale=800:480:flags=neighbor");
}

BENCHMARK(BM_DecodeH264_1080p_Ours)->Apply(vq::bench::CpuTimed);
BENCHMARK(BM_DecodeH264_1080p_FFmpegCLI)->Apply(vq::bench::CpuTimed);
BENCHMARK(BM_DecodeScale_1080p_to_800x480_Ours)->Apply(vq::bench::CpuTimed);
BENCHMARK(BM_DecodeScale_1080p_to_800x480_FFmpegCLI)->Apply(vq::bench::CpuTimed);

}  // namespace

int main(int argc, char** argv) {
  return vq::bench::RunVideoBenchmarks(argc, argv, 5, [](const vq::bench::RateCollector& c) {
    vq::bench::PrintCpuRateComparison(c, "H.264 1080p decode, one thread (frames per CPU second)",
                                      "BM_DecodeH264_1080p_Ours", "BM_DecodeH264_1080p_FFmpegCLI", "frames/s", kFrames);
    vq::bench::PrintCpuRateComparison(c, "H.264 1080p decode + scale to 800x480 (frames per CPU second)",
                                      "BM_DecodeScale_1080p_to_800x480_Ours",
                                      "BM_DecodeScale_1080p_to_800x480_FFmpegCLI", "frames/s", kFrames);
  });
}
