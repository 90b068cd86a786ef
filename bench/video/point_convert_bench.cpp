// The decoder's commonest conversion: a decoded 1080p planar 4:2:0 picture to packed 4:2:2
// (UYVY) at half size, nearest neighbour, as every transcoder and viewer picture at a
// scale-down of 2 is made. Ours (point_convert.h) against FFmpeg's own scaler with SWS_POINT
// doing the same conversion into the same destination (a cached context, as the decoder kept
// it before). Both sides convert the picture 100 times per iteration and are timed in CPU
// seconds of this thread; the outputs are the same bytes (the tests hold them to it).
#include <benchmark/benchmark.h>

#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "support/cpu_time.h"
#include "support/video_bench_main.h"
#include "video/point_convert.h"

namespace {

constexpr int kConversions = 100;
constexpr int kWidth = 1920, kHeight = 1080;

struct Pictures {
  AVFrame* source = nullptr;
  AVFrame* target = nullptr;
  Pictures() {
    source = av_frame_alloc();
    source->width = kWidth;
    source->height = kHeight;
    source->format = AV_PIX_FMT_YUV420P;
    av_frame_get_buffer(source, 0);
    for (int p = 0; p < 3; ++p) {
      const int rows = p == 0 ? kHeight : kHeight / 2, cols = p == 0 ? kWidth : kWidth / 2;
      for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) source->data[p][y * source->linesize[p] + x] = uint8_t(x * 3 + y * 7 + p);
      }
    }
    target = av_frame_alloc();
    target->width = kWidth / 2;
    target->height = kHeight / 2;
    target->format = AV_PIX_FMT_UYVY422;
    av_frame_get_buffer(target, 0);
  }
  ~Pictures() {
    av_frame_free(&source);
    av_frame_free(&target);
  }
};

Pictures& Shared() {
  static Pictures pictures;
  return pictures;
}

void BM_PointConvert1080pToHalfUYVY_Ours(benchmark::State& state) {
  Pictures& p = Shared();
  vq::PointConverter converter;
  for (auto _ : state) {
    const double start = vq::bench::ThreadCpuSeconds();
    for (int i = 0; i < kConversions; ++i) {
      if (!converter.Convert(*p.source, AV_PIX_FMT_YUV420P, *p.target)) {
        state.SkipWithError("conversion refused");
        return;
      }
      benchmark::ClobberMemory();
    }
    state.SetIterationTime(vq::bench::ThreadCpuSeconds() - start);
  }
  state.SetItemsProcessed(state.iterations() * kConversions);
}

void BM_PointConvert1080pToHalfUYVY_Swscale(benchmark::State& state) {
  Pictures& p = Shared();
  SwsContext* ctx = nullptr;
  for (auto _ : state) {
    const double start = vq::bench::ThreadCpuSeconds();
    for (int i = 0; i < kConversions; ++i) {
      ctx = sws_getCachedContext(ctx, kWidth, kHeight, AV_PIX_FMT_YUV420P, kWidth / 2, kHeight / 2,
                                 AV_PIX_FMT_UYVY422, SWS_POINT, nullptr, nullptr, nullptr);
      if (ctx == nullptr ||
          sws_scale(ctx, p.source->data, p.source->linesize, 0, kHeight, p.target->data, p.target->linesize) <= 0) {
        state.SkipWithError("swscale failed");
        break;
      }
      benchmark::ClobberMemory();
    }
    state.SetIterationTime(vq::bench::ThreadCpuSeconds() - start);
  }
  sws_freeContext(ctx);
  state.SetItemsProcessed(state.iterations() * kConversions);
}

BENCHMARK(BM_PointConvert1080pToHalfUYVY_Ours)->Apply(vq::bench::CpuTimed);
BENCHMARK(BM_PointConvert1080pToHalfUYVY_Swscale)->Apply(vq::bench::CpuTimed);

}  // namespace

int main(int argc, char** argv) {
  return vq::bench::RunVideoBenchmarks(argc, argv, 5, [](const vq::bench::RateCollector& c) {
    vq::bench::PrintCpuRateComparison(c, "1080p YUV420P to 960x540 UYVY, nearest neighbour (pictures per CPU second)",
                                      "BM_PointConvert1080pToHalfUYVY_Ours", "BM_PointConvert1080pToHalfUYVY_Swscale",
                                      "pictures/s", kConversions);
  });
}
