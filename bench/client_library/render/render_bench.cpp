// One overlay frame on a 1080p surface: 200 filled, outlined polygons and 50 labels with a
// background, through the renderer (its primitives and glyph-cache text on the Cairo device)
// against Cairo drawing the same paths and texts directly (its own text path with the same
// face). Both draw the same scene once per frame and are timed in CPU seconds of this process.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "support/cpu_time.h"
#include "support/render_host.h"
#include "support/video_bench_main.h"

namespace {

// Draws one shared scene by two routes and compares their CPU cost. TheScene builds the polygons,
// colours and labels once, and both benchmarks fetch it before their timed loops, so generating it
// is never charged to a frame. Each pass clears to black, draws the polygons and then the labels
// on top, and reports its own measured time. A change to the drawing steps on one side needs its
// counterpart on the other to keep the work comparable.
constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kPolygons = 200, kLabels = 50;

// Parallel lists: Colors[i] belongs to Polygons[i], and Labels[i] to LabelRects[i].
struct Scene {
  std::vector<std::vector<vq::TPoint>> Polygons;
  std::vector<uint32_t> Colors;
  std::vector<vq::TRect> LabelRects;
  std::vector<std::string> Labels;
};

const Scene& TheScene() {
  static const Scene scene = [] {
    Scene s;
    // The fixed seed repeats the scene from run to run. Each value depends on how many draws came
    // before it, so adding or reordering draws changes everything after them.
    std::mt19937 rng(7);
    // With centres at least 60 from the edges and radii up to 55, each polygon stays on the
    // surface.
    std::uniform_int_distribution<int> x(60, kWidth - 60), y(60, kHeight - 60), r(15, 55), n(5, 10);
    for (int i = 0; i < kPolygons; ++i) {
      const int cx = x(rng), cy = y(rng), radius = r(rng), count = n(rng);
      std::vector<vq::TPoint> p;
      for (int k = 0; k < count; ++k) {
        // Corners are evenly spaced from angle 0, and offsets truncate toward zero: with 6 corners
        // and radius 21, corner 1 lies at (cx + 10, cy + 18). The first corner is not repeated, so
        // the drawing code has to close the shape.
        const double a = 2 * std::numbers::pi * k / count;
        p.push_back({cx + static_cast<int32_t>(radius * std::cos(a)), cy + static_cast<int32_t>(radius * std::sin(a))});
      }
      s.Polygons.push_back(p);
      // The top byte 0x60 gives a fill of about 38% opacity (96 / 255) over a random RGB.
      s.Colors.push_back(0x60000000u | (rng() & 0xFFFFFF));
    }
    for (int i = 0; i < kLabels; ++i) {
      const int lx = x(rng), ly = y(rng);
      s.LabelRects.push_back({lx, ly, lx + 220, ly + 20});
      // The number runs from 0.50 to 0.99. More than 50 labels would produce "0.100" and lengthen
      // the text.
      s.Labels.push_back("Person " + std::to_string(i) + " - 0." + std::to_string(50 + i) + " zone A");
    }
    return s;
  }();
  return scene;
}

void BM_OverlayFrame_Ours(benchmark::State& state) {
  vq::testing::RenderHostOptions options;
  options.Width = kWidth;
  options.Height = kHeight;
  options.Record = false;
  vq::testing::RenderHost host(options);
  vq::TVqDirectX& dx = *host.DirectX;
  const Scene& scene = TheScene();
  for (auto _ : state) {
    const double start = vq::bench::ProcessCpuSeconds();
    dx.ClearTarget(0xFF000000u);
    dx.SetTexture(-1);
    dx.SetAlphaBlend(true);
    for (int i = 0; i < kPolygons; ++i) {
      dx.RenderFilledPolygon(scene.Polygons[i], scene.Colors[i]);
      // OR-ing in 0xFF000000 makes the outline opaque while keeping the fill's RGB.
      dx.RenderPolygon(scene.Polygons[i], scene.Colors[i] | 0xFF000000u);
    }
    dx.SetAlphaBlend(false);
    for (int i = 0; i < kLabels; ++i) dx.RenderText(scene.Labels[i], scene.LabelRects[i], 0, true, false);
    state.SetIterationTime(vq::bench::ProcessCpuSeconds() - start);
  }
  state.SetItemsProcessed(state.iterations());
}

// Cairo takes channels from 0 to 1, not premultiplied by alpha: 0xA0202020 becomes grey 0.125 at
// alpha 0.627.
void SetColor(cairo_t* cr, uint32_t argb) {
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                        (argb >> 24) / 255.0);
}

void BM_OverlayFrame_CairoDirect(benchmark::State& state) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);
  const Scene& scene = TheScene();
  for (auto _ : state) {
    const double start = vq::bench::ProcessCpuSeconds();
    cairo_t* cr = cairo_create(surface);
    // A new context starts with default settings, so antialiasing and line width have to be set
    // again each frame.
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_set_line_width(cr, 1);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    // Moves whole-number coordinates to pixel centres, so a line one unit wide falls on a single
    // row or column instead of straddling two.
    cairo_translate(cr, 0.5, 0.5);
    for (int i = 0; i < kPolygons; ++i) {
      // With no current point, cairo_line_to acts as a move. The stroke below empties the path, so
      // each polygon starts afresh.
      for (const auto& p : scene.Polygons[i]) cairo_line_to(cr, p.X, p.Y);
      cairo_close_path(cr);
      SetColor(cr, scene.Colors[i]);
      // The preserving fill keeps the path for the outline; a plain cairo_fill would leave the
      // stroke nothing to draw.
      cairo_fill_preserve(cr);
      SetColor(cr, scene.Colors[i] | 0xFF000000u);
      cairo_stroke(cr);
    }
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 15);
    for (int i = 0; i < kLabels; ++i) {
      const vq::TRect& r = scene.LabelRects[i];
      cairo_text_extents_t extents;
      cairo_text_extents(cr, scene.Labels[i].c_str(), &extents);
      // The box follows the text but is capped by the label rectangle, plus 3 for padding: an
      // advance of 180 gives 183. RectWidth needs no vq:: because its argument's type lets the
      // compiler find it.
      const double w = std::min<double>(extents.x_advance, RectWidth(r)) + 3;
      cairo_rectangle(cr, r.Left, r.Top, w, 18);
      SetColor(cr, 0xA0202020u);
      cairo_fill_preserve(cr);
      SetColor(cr, 0xFF606060u);
      cairo_stroke(cr);
      // Cairo positions text by its baseline, hence 14 below the top of a box 18 high.
      cairo_move_to(cr, r.Left + 2, r.Top + 14);
      SetColor(cr, 0xFFFFFFFFu);
      cairo_show_text(cr, scene.Labels[i].c_str());
    }
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    state.SetIterationTime(vq::bench::ProcessCpuSeconds() - start);
  }
  cairo_surface_destroy(surface);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_OverlayFrame_Ours)->Apply(vq::bench::CpuTimed);
BENCHMARK(BM_OverlayFrame_CairoDirect)->Apply(vq::bench::CpuTimed);

}  // namespace

int main(int argc, char** argv) {
  return vq::bench::RunVideoBenchmarks(argc, argv, 5, [](const vq::bench::RateCollector& c) {
    // The final 1 matches the item count, since one iteration draws one frame.
    vq::bench::PrintCpuRateComparison(c, "1080p overlay frame, 200 polygons and 50 labels (frames per CPU second)",
                                      "BM_OverlayFrame_Ours", "BM_OverlayFrame_CairoDirect", "frames/s", 1);
  });
}
