// The band of a 1,000-point path (a tracker trail, 3 px each side) drawn per second through the
// renderer's memory device, against Cairo stroking the same polyline at the same width with
// mitred joins into an image of the same size. Prints "polygon_path_band: ours <x>, reference
// <y>, ratio <x/y> (higher is better)".
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cmath>
#include <vector>

#include "client_library/drawing/polygon_path.h"
#include "support/rate_report.h"
#include "support/render_host.h"

namespace vq {
namespace {

constexpr int kWidth = 640, kHeight = 480, kPoints = 1000;
constexpr float kHalfWidth = 3.0f;

// A wandering trail inside the picture, the same every run.
TVqScreenVertexList Trail() {
  TVqScreenVertexList v;
  double x = 320, y = 240, a = 0;
  uint32_t seed = 12345;
  for (int i = 0; i < kPoints; ++i) {
    seed = seed * 1664525u + 1013904223u;
    a += ((seed >> 16) % 100 - 50) / 100.0;
    x = std::fmod(x + 6 * std::cos(a) + kWidth, kWidth);
    y = std::fmod(y + 6 * std::sin(a) + kHeight, kHeight);
    v.push_back(CreateVertex({float(x), float(y)}, {}, 0));
  }
  return v;
}

void BM_PathBand_Ours(benchmark::State& state) {
  testing::RenderHost host({.Width = kWidth, .Height = kHeight, .Record = false});
  const TVqScreenVertexList path = Trail();
  for (auto _ : state) {
    RenderPolygonPath(host.DirectX.get(), kHalfWidth, false, path, 0xFF00FF00u, nullptr, 0, false);
  }
  benchmark::DoNotOptimize(host.Pixel(320, 240));
  state.SetItemsProcessed(state.iterations());
}

void BM_PathBand_CairoStroke(benchmark::State& state) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);
  const TVqScreenVertexList path = Trail();
  for (auto _ : state) {
    cairo_t* cr = cairo_create(s);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_translate(cr, 0.5, 0.5);
    cairo_set_line_width(cr, 2 * kHalfWidth);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    cairo_set_source_rgb(cr, 0, 1, 0);
    cairo_move_to(cr, path[0].Position.x, path[0].Position.y);
    for (size_t i = 1; i < path.size(); ++i) cairo_line_to(cr, path[i].Position.x, path[i].Position.y);
    cairo_stroke(cr);
    cairo_destroy(cr);
  }
  cairo_surface_destroy(s);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PathBand_Ours);
BENCHMARK(BM_PathBand_CairoStroke);

}  // namespace
}  // namespace vq

int main(int argc, char** argv) {
  return vq::bench::RunTimeRateComparisonMain(argc, argv, "polygon_path_band", "BM_PathBand_Ours",
                                              "BM_PathBand_CairoStroke", "paths/s", 1e9);
}
