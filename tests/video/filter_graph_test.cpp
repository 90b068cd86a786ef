/*
 * Runs synthetic pictures through the video filter graph and checks the configuration derived from
 * its settings as well as the pixels that come out. Apart from the static turning helper, the
 * tests set rotation, deinterlacing or colour space first and then build the configuration or
 * process a picture, which is when a changed setting shows. Bright corner blocks and flat grey
 * levels let one luma sample tell where a pixel went or which input it came from. The last test
 * collects debug output in a global list under a lock to count failed builds.
 */
#include "video/filter_graph.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "platform/debug_output.h"
#include "video/av_codec.h"

namespace vq {
namespace {

using TRotationType = TVqAVFilterGraph::TRotationType;

// A planar 4:2:0 picture whose luma value at (x, y) is a function of the position.
IVqImagePtr Picture(int w, int h, uint8_t (*luma)(int x, int y)) {
  IVqImagePtr image = CreateVqImageBySizeInPixels(pfYUV420P, w, h);
  AVFrame* f = image->GetAVFrame();
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) f->data[0][y * f->linesize[0] + x] = luma(x, y);
  }
  // Both chroma planes have half the width and height and hold 128, the neutral value, so the
  // pictures are grey.
  for (int p = 1; p < 3; ++p) {
    for (int y = 0; y < h / 2; ++y) std::memset(f->data[p] + y * f->linesize[p], 128, static_cast<size_t>(w / 2));
  }
  return image;
}

uint8_t Luma(const IVqImagePtr& image, int x, int y) { return image->GetPtr()[y * image->GetStride() + x]; }

// Top-left block bright; one bright dot marks where the top-left corner went.
uint8_t Corner(int x, int y) { return (x < 16 && y < 16) ? 235 : 16; }

TEST(FilterGraph, RotationSettingsFromOneRotationToAnother) {
  struct Case {
    TVqRotationType src, dst;
    TRotationType expected;
  };
  // The turn is target minus source, modulo 360, with 90 as a right turn: 270 to 0 gives -270,
  // which equals 90, so right.
  const Case cases[] = {{rt0, rt0, TRotationType::rtNone},        {rt90, rt0, TRotationType::rtTurnLeft},
                        {rt270, rt0, TRotationType::rtTurnRight}, {rt180, rt0, TRotationType::rtTurn180},
                        {rt90, rt270, TRotationType::rtTurn180},  {rt0, rt90, TRotationType::rtTurnRight},
                        {rt270, rt90, TRotationType::rtTurn180},  {rt0, rt270, TRotationType::rtTurnLeft}};
  for (const auto& c : cases) {
    TVqAVFilterGraph graph;
    graph.SetRotationFilter(c.src, c.dst);
    EXPECT_EQ(graph.BuildConfig().RotationType, c.expected) << int(c.src) << "->" << int(c.dst);
  }
  TVqAVFilterGraph graph;
  graph.SetRotationFilter(rt90);
  graph.SetRotationFilter(rt180, rt180);  // no turn leaves the setting as it was
  EXPECT_EQ(graph.BuildConfig().RotationType, TRotationType::rtTurnRight);
  const std::pair<TVqRotationType, TRotationType> shown[] = {{rt0, TRotationType::rtNone},
                                                             {rt90, TRotationType::rtTurnRight},
                                                             {rt180, TRotationType::rtTurn180},
                                                             {rt270, TRotationType::rtTurnLeft}};
  // With one argument the setting is replaced even by rt0, so a single graph serves all entries
  // although it still holds a right turn here.
  for (auto [rotation, expected] : shown) {
    graph.SetRotationFilter(rotation);
    EXPECT_EQ(graph.BuildConfig().RotationType, expected);
  }
}

TEST(FilterGraph, TurnsPicturesWherePixelsBelong) {
  IVqImagePtr image = Picture(1280, 720, Corner);
  struct Case {
    TVqRotationType to;
    int w, h;
    int corner_x, corner_y;  // where the top-left block lands
  };
  // The samples are near the centre of the moved 16x16 block. A quarter turn to the right sends
  // (x, y) to (719 - y, x), so the block covers columns 704 to 719 and rows 0 to 15, and (712, 8)
  // is inside it.
  const Case cases[] = {{rt90, 720, 1280, 712, 8}, {rt180, 1280, 720, 1272, 712}, {rt270, 720, 1280, 8, 1272}};
  for (const auto& c : cases) {
    IVqImagePtr turned = TVqAVFilterGraph::RotateImageTo(image, rt0, c.to);
    ASSERT_NE(turned, nullptr) << int(c.to);
    EXPECT_EQ(turned->GetWidth(), c.w);
    EXPECT_EQ(turned->GetHeight(), c.h);
    EXPECT_EQ(Luma(turned, c.corner_x, c.corner_y), 235) << int(c.to);
    EXPECT_EQ(Luma(turned, 8, 8) == 235, c.to == rt0) << int(c.to);
  }
  EXPECT_EQ(TVqAVFilterGraph::RotateImageTo(image, rt90, rt90), nullptr);
  EXPECT_EQ(TVqAVFilterGraph::RotateImageTo(CreateVqImageBySizeInPixels(pfYUV420P, 0, 0), rt0, rt90), nullptr);
  EXPECT_EQ(TVqAVFilterGraph::RotateImageTo(nullptr, rt0, rt90), nullptr);
}

TEST(FilterGraph, BuiltForTheWantedConfigurationAndDroppedWhenNothingIsWanted) {
  TVqAVFilterGraph graph;
  IVqImagePtr image = Picture(64, 48, Corner);
  IVqImagePtr out;
  graph.SetRotationFilter(rt90);
  ASSERT_TRUE(graph.Process(image, out));
  EXPECT_TRUE(graph.HasGraph());
  graph.SetRotationFilter(rt0);
  // A false result also clears the output, which still held the turned picture of the first call.
  EXPECT_FALSE(graph.Process(image, out));
  EXPECT_EQ(out, nullptr);
  EXPECT_FALSE(graph.HasGraph());
  graph.SetRotationFilter(rt90);
  ASSERT_TRUE(graph.Process(image, out));
  EXPECT_TRUE(graph.HasGraph());
  EXPECT_EQ(out->GetWidth(), 48);
  // A picture of another size is turned too (the source is rebuilt for it).
  ASSERT_TRUE(graph.Process(Picture(32, 64, Corner), out));
  EXPECT_EQ(out->GetWidth(), 64);
  EXPECT_EQ(out->GetHeight(), 32);
  // Turned right, the block of the 32x64 picture lands in columns 48 to 63 and rows 0 to 15, which
  // includes (60, 4).
  EXPECT_EQ(Luma(out, 60, 4), 235);
}

TEST(FilterGraph, DeinterlacingGivesEachPictureForItsOwnInput) {
  TVqAVFilterGraph graph;
  graph.SetDeinterlaceFilter(true);
  for (int i = 0; i < 8; ++i) {
    // Static, because the lambda must convert to a plain function pointer and so cannot capture a
    // local variable.
    static int level;
    level = 30 + 20 * i;
    IVqImagePtr image = Picture(64, 48, [](int, int) { return static_cast<uint8_t>(level); });
    AVFrame* frame = av_frame_clone(image->GetAVFrame());
    ASSERT_TRUE(graph.ProcessInPlace(nullptr, frame)) << i;
    // Levels are 20 apart, so a filter that lagged one picture behind would give 30 where 50 is
    // due.
    EXPECT_EQ(frame->data[0][20 * frame->linesize[0] + 20], level) << "picture " << i;
    FreeAndUnrefFrame(frame);
  }
}

std::mutex g_lines_lock;
std::vector<std::string> g_lines;
void Record(std::string_view line) {
  std::lock_guard<std::mutex> guard(g_lines_lock);
  g_lines.emplace_back(line);
}

TEST(FilterGraph, AFailedBuildRefusesEveryPictureUntilTheConfigurationChanges) {
  platform::SetDebuggerOutputSink(Record);
  TVqAVFilterGraph graph;
  // The colour-space filter cannot take packed RGB, and no converter may be inserted.
  graph.SetColorSpace(true);
  IVqImagePtr rgb = CreateVqImageBySizeInPixels(pfRGB32, 64, 48);
  IVqImagePtr out;
  // Three refusals but one logged failure below: the build is tried for the first picture and not
  // repeated for the same configuration.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(graph.Process(rgb, out));
  graph.SetColorSpace(false);
  graph.SetRotationFilter(rt180);
  EXPECT_TRUE(graph.Process(rgb, out));
  // Detached before the lock is taken: the mutex is not recursive, so a line recorded by this
  // thread while it counts would block it.
  platform::SetDebuggerOutputSink(nullptr);
  std::lock_guard<std::mutex> guard(g_lines_lock);
  int failures = 0;
  for (const auto& l : g_lines) failures += l == "Cannot config graph." ? 1 : 0;
  EXPECT_EQ(failures, 1);
}

}  // namespace
}  // namespace vq
