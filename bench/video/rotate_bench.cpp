// A quarter turn of a 1080p packed 4:2:2 (UYVY) picture: ours against FFmpeg's "transpose"
// filter (libavfilter in this process, buffer -> transpose=clock -> buffersink) on the same
// picture. The filter cannot turn packed 4:2:2 as it is, so the graph converts on the way in,
// as any FFmpeg user of such pictures would have it. Both sides turn the picture 100 times per
// iteration and are timed in CPU seconds of this process.
#include <benchmark/benchmark.h>

#include <string>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
}

#include "support/cpu_time.h"
#include "support/video_bench_main.h"
#include "video/rotate/rotate_image.h"

namespace {

// Turns per timed iteration, used both as the loop bound and as the item count, so changing it
// leaves the per-picture rates comparable.
constexpr int kTurns = 100;

// Built on the first call and shared afterwards, so both benchmarks read the same pixels; neither
// may write to it.
vq::IVqImagePtr Picture() {
  static vq::IVqImagePtr image = [] {
    vq::IVqImagePtr p = vq::CreateVqImageBySizeInPixels(vq::pfUYVY422, 1920, 1080);
    for (int y = 0; y < 1080; ++y) {
      uint8_t* row = p->GetPtrOfPixelRow(y);
      // UYVY takes two bytes per pixel, hence 3840 bytes a row. The cast keeps the low eight bits:
      // x = 100, y = 0 gives 300, stored as 44.
      for (int x = 0; x < 1920 * 2; ++x) row[x] = static_cast<uint8_t>(x * 3 + y * 7);
    }
    return p;
  }();
  return image;
}

void BM_RotateUYVY_1080p_Ours(benchmark::State& state) {
  const vq::IVqImagePtr picture = Picture();
  for (auto _ : state) {
    const double start = vq::bench::ProcessCpuSeconds();
    for (int i = 0; i < kTurns; ++i) {
      vq::IVqImagePtr turned = vq::RotateUYVYVqImage(picture, vq::rt90);
      benchmark::DoNotOptimize(turned->GetPtr());
    }
    state.SetIterationTime(vq::bench::ProcessCpuSeconds() - start);
  }
  // Counts pictures, not iterations: an iteration of 0.05 CPU seconds reads as 100 / 0.05 = 2000
  // items per second.
  state.SetItemsProcessed(state.iterations() * kTurns);
}

// Owns the graph alone: source and sink belong to it and are freed with it. Pass it by reference,
// since a copy would free the graph twice.
struct Graph {
  AVFilterGraph* graph = nullptr;
  AVFilterContext* source = nullptr;
  AVFilterContext* sink = nullptr;
  ~Graph() { avfilter_graph_free(&graph); }
};

bool BuildTranspose(Graph& g) {
  g.graph = avfilter_graph_alloc();
  const std::string args = "video_size=1920x1080:pix_fmt=uyvy422:time_base=1/30:pixel_aspect=1/1";
  if (avfilter_graph_create_filter(&g.source, avfilter_get_by_name("buffer"), "in", args.c_str(), nullptr, g.graph) <
          0 ||
      avfilter_graph_create_filter(&g.sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, g.graph) < 0) {
    return false;
  }
  AVFilterInOut* outputs = avfilter_inout_alloc();
  AVFilterInOut* inputs = avfilter_inout_alloc();
  // The names are seen from outside the parsed text: "in" is the open output of the source, which
  // feeds the input of transpose, and "out" is the open input of the sink.
  outputs->name = av_strdup("in");
  outputs->filter_ctx = g.source;
  inputs->name = av_strdup("out");
  inputs->filter_ctx = g.sink;
  // Parsing may replace both lists with whatever stayed unlinked, so they are freed afterwards
  // whether or not it succeeded.
  const int parsed = avfilter_graph_parse_ptr(g.graph, "transpose=dir=clock", &inputs, &outputs, nullptr);
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  // Configuring negotiates the pixel formats and inserts the conversion that transpose needs.
  return parsed >= 0 && avfilter_graph_config(g.graph, nullptr) >= 0;
}

void BM_RotateUYVY_1080p_FFmpegTranspose(benchmark::State& state) {
  const vq::IVqImagePtr picture = Picture();
  Graph g;
  if (!BuildTranspose(g)) {
    state.SkipWithError("transpose graph failed");
    return;
  }
  AVFrame* in = av_frame_alloc();
  AVFrame* out = av_frame_alloc();
  int64_t pts = 0;
  for (auto _ : state) {
    const double start = vq::bench::ProcessCpuSeconds();
    for (int i = 0; i < kTurns; ++i) {
      // Takes a new reference to the picture's buffers without copying pixels. The buffer source
      // takes that reference over and resets the frame, leaving it empty for the next turn.
      av_frame_ref(in, picture->GetAVFrame());
      // Timestamps keep rising across iterations because the same graph serves them all.
      in->pts = pts++;
      if (av_buffersrc_add_frame(g.source, in) < 0 || av_buffersink_get_frame(g.sink, out) < 0) {
        state.SkipWithError("transpose failed");
        break;
      }
      benchmark::DoNotOptimize(out->data[0]);
      // Releases the turned picture before the sink fills the same frame again; otherwise its
      // buffers would leak.
      av_frame_unref(out);
    }
    state.SetIterationTime(vq::bench::ProcessCpuSeconds() - start);
  }
  av_frame_free(&in);
  av_frame_free(&out);
  state.SetItemsProcessed(state.iterations() * kTurns);
}

BENCHMARK(BM_RotateUYVY_1080p_Ours)->Apply(vq::bench::CpuTimed);
BENCHMARK(BM_RotateUYVY_1080p_FFmpegTranspose)->Apply(vq::bench::CpuTimed);

}  // namespace

int main(int argc, char** argv) {
  return vq::bench::RunVideoBenchmarks(argc, argv, 5, [](const vq::bench::RateCollector& c) {
    vq::bench::PrintCpuRateComparison(c, "1080p UYVY quarter turn (pictures per CPU second)", "BM_RotateUYVY_1080p_Ours",
                                      "BM_RotateUYVY_1080p_FFmpegTranspose", "pictures/s", kTurns);
  });
}
