// 800x480 H.264 encoding at the relay's default quality (30, so 30 x 1024 bit/s), on one
// thread, against the ffmpeg command line with the same settings on the same pictures:
// `ffmpeg -threads 1 ... -c:v libx264 -preset ultrafast -tune zerolatency -g 30 -keyint_min 30
// -bf 0 -b:v 30720 -profile:v main -coder cabac`. Both sides encode 250 frames of raw 4:2:0
// video made once by ffmpeg. The ffmpeg process's start is taken out as in decode_bench: each
// reference iteration also runs the command for the first frame alone and counts the
// difference, scaled from all frames but one to all.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "support/cpu_time.h"
#include "support/ffmpeg_media.h"
#include "support/video_bench_main.h"
#include "video/encode/h26x_video_encoder.h"

namespace {

constexpr int kFrames = 250;
constexpr int kWidth = 800;
constexpr int kHeight = 480;
constexpr int kDefaultQuality = 30;

struct Media {
  std::string file;
  std::vector<vq::IVqImagePtr> pictures;
};

const Media& Pictures() {
  static Media media = [] {
    Media m;
    m.file = vq::bench::MakeMediaFile("vq_h264_encode_bench", "same.yuv",
                                      "-f lavfi -i testsrc2=size=800x480:rate=30 -frames:v " + std::to_string(kFrames) +
                                          " -pix_fmt yuv420p -f rawvideo");
    if (m.file.empty()) return m;
    std::ifstream in(m.file, std::ios::binary);
    for (int i = 0; i < kFrames; ++i) {
      vq::IVqImagePtr image = vq::CreateVqImageBySizeInPixels(vq::pfYUV420P, kWidth, kHeight);
      const AVFrame* f = image->GetAVFrame();
      for (int p = 0; p < 3; ++p) {
        const int rows = p == 0 ? kHeight : kHeight / 2, cols = p == 0 ? kWidth : kWidth / 2;
        for (int y = 0; y < rows; ++y) in.read(reinterpret_cast<char*>(f->data[p] + y * f->linesize[p]), cols);
      }
      if (!in) return Media{};
      m.pictures.push_back(image);
    }
    return m;
  }();
  return media;
}

void BM_EncodeH264_800x480_Ours(benchmark::State& state) {
  const Media& m = Pictures();
  if (m.pictures.size() != kFrames) {
    state.SkipWithError("no test pictures (ffmpeg missing?)");
    return;
  }
  double bytes = 0;
  for (auto _ : state) {
    const double start = vq::bench::ProcessCpuSeconds();
    bytes = 0;
    auto encoder = vq::CreateH264VideoEncoder(kWidth, kHeight, vq::BitRateFromQuality(kDefaultQuality), 30, 30, false);
    for (int i = 0; i < kFrames; ++i) {
      const auto r = encoder->EncodeFrame(m.pictures[static_cast<size_t>(i)], i, vq::frUnreferencedFrame);
      bytes += static_cast<double>(r.CompressedFrame->GetSize());
    }
    state.SetIterationTime(vq::bench::ProcessCpuSeconds() - start);
  }
  // The stream's rate, to see that both sides held the same bit rate.
  state.counters["kbit/s"] = bytes * 8 / 1000 / (kFrames / 30.0);
  state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_EncodeH264_800x480_FFmpegCLI(benchmark::State& state) {
  const Media& m = Pictures();
  const std::string head = "ffmpeg -v error -nostdin -threads 1 -f rawvideo -pix_fmt yuv420p -s 800x480 -r 30 -i '" +
                           m.file + "' -threads 1 -c:v libx264 -preset ultrafast -tune zerolatency -g 30 " +
                           "-keyint_min 30 -bf 0 -b:v " + std::to_string(kDefaultQuality * 1024) +
                           " -profile:v main -coder cabac";
  vq::bench::TimeFFmpegFrames(state, head, kFrames);
}

BENCHMARK(BM_EncodeH264_800x480_Ours)->Apply(vq::bench::CpuTimed);
BENCHMARK(BM_EncodeH264_800x480_FFmpegCLI)->Apply(vq::bench::CpuTimed);

}  // namespace

int main(int argc, char** argv) {
  return vq::bench::RunVideoBenchmarks(argc, argv, 5, [](const vq::bench::RateCollector& c) {
    vq::bench::PrintCpuRateComparison(c, "H.264 800x480 encode at quality 30, one thread (frames per CPU second)",
                                      "BM_EncodeH264_800x480_Ours", "BM_EncodeH264_800x480_FFmpegCLI", "frames/s",
                                      kFrames);
  });
}
