// The scanline fill: the rows' runs of the known shapes, then fills checked pixel by pixel on
// 32-bit RGB pictures and YUV 4:2:0 frames, including zones that cross every edge of the
// picture or lie wholly outside it (ASan catches any write past a row or plane).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "video/fill/polygon_fill.h"
#include "video/image.h"

namespace vq {
namespace {

TEST(PolygonFillTest, RunsOfKnownShapes) {
  // A run is a start column and a count, so {4, 2} covers columns 4 and 5. An empty list means the
  // row is not touched.
  struct Case {
    const char* what;
    std::vector<TPoint> polygon;
    int32_t row;
    TRangeList runs;
  };
  const std::vector<TPoint> corner = {{0, 0}, {10, 0}, {0, 10}};
  const std::vector<TPoint> apex = {{5, 0}, {10, 10}, {0, 10}};
  // Row 2 crosses the edges at 0, 2, 8 and 10; taken in pairs they give columns 0 to 1 and 8 to 9
  // and leave the gap between open. The halves in the apex case go to the even neighbour, 4.5 down
  // to 4 and 5.5 up to 6.
  const std::vector<TPoint> bow_tie = {{0, 0}, {10, 10}, {10, 0}, {0, 10}};
  const Case cases[] = {
      {"corner row 0", corner, 0, {{0, 10}}},
      {"corner row 5", corner, 5, {{0, 5}}},
      {"corner row 9", corner, 9, {{0, 1}}},
      {"corner row 10: lower ends do not count", corner, 10, {}},
      {"apex row 0: two crossings at 5", apex, 0, {{5, 0}}},
      {"apex row 1: 4.5 to 4, 5.5 to 6", apex, 1, {{4, 2}}},
      {"bow tie row 2", bow_tie, 2, {{0, 2}, {8, 2}}},
      {"bow tie row 5: even-odd", bow_tie, 5, {{0, 5}, {5, 5}}},
      {"rectangle", {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, 9, {{0, 10}}},
      {"no points", {}, 0, {}},
      {"only horizontal edges", {{0, 3}, {10, 3}}, 3, {}},
      {"wider than 65535", {{-70000, 0}, {70000, 0}, {70000, 4}, {-70000, 4}}, 1, {{-70000, 140000}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Polygon_GetFillRange(c.polygon, c.row), c.runs) << c.what;
  // The right and bottom bounds are one more than the largest coordinate, 10 + 1 = 11. An empty
  // polygon therefore gives a 1x1 rectangle, not an empty one.
  EXPECT_EQ(Polygon_GetBounds(corner), (TRect{0, 0, 11, 11}));
  EXPECT_EQ(Polygon_GetBounds({}), (TRect{0, 0, 1, 1}));
}

// A picture of w x h RGB32 pixels, every byte 0xFF.
IVqImagePtr WhitePicture(int w, int h) {
  IVqImagePtr image = CreateVqImageBySizeInPixels(pfRGB32, w, h);
  // Each row is addressed through the image, so nothing is assumed about how far apart the rows
  // lie in memory.
  for (int y = 0; y < h; ++y) std::memset(image->GetPtrOfPixelRow(y), 0xFF, size_t(w) * 4);
  return image;
}

// Pixels that read back as all-zero words.
std::vector<std::vector<bool>> Blacked(const IVqImagePtr& image) {
  std::vector<std::vector<bool>> result(size_t(image->GetHeight()), std::vector<bool>(size_t(image->GetWidth())));
  for (int y = 0; y < image->GetHeight(); ++y) {
    const uint8_t* row = image->GetPtrOfPixelRow(y);
    for (int x = 0; x < image->GetWidth(); ++x) {
      uint32_t word;
      std::memcpy(&word, row + x * 4, 4);
      // A fill must write all four bytes of a pixel or none; a mixed word means that a run started
      // or ended inside a pixel.
      EXPECT_TRUE(word == 0 || word == 0xFFFFFFFF) << "partly written pixel " << x << "," << y;
      result[size_t(y)][size_t(x)] = word == 0;
    }
  }
  return result;
}

TEST(PolygonFillTest, RGB32PixelsUpToButNotIncludingTheRightAndBottomEdges) {
  IVqImagePtr image = WhitePicture(16, 12);
  const std::vector<TPoint> rect = {{2, 3}, {9, 3}, {9, 8}, {2, 8}};
  FillPolygon(image, rect);
  const auto black = Blacked(image);
  for (int y = 0; y < 12; ++y) {
    for (int x = 0; x < 16; ++x) {
      // Columns 2 to 8 and rows 3 to 7 turn black, 7 x 5 = 35 pixels, so two zones that share an
      // edge do not overlap.
      EXPECT_EQ(black[size_t(y)][size_t(x)], x >= 2 && x < 9 && y >= 3 && y < 8) << x << "," << y;
    }
  }
}

TEST(PolygonFillTest, ZonesAreClippedToThePicture) {
  struct Case {
    const char* what;
    std::vector<TPoint> polygon;
    // A value of -1 stands for a shape whose exact count is not fixed; it is only required to
    // blacken more than half of the 200 pixels but not all of them. The zone at the coordinate
    // limits is 4294967294 wide, which does not fit a signed 32-bit number, so the fill has to
    // calculate with more.
    int expected_black;  // of 20 x 10 pixels
  };
  const Case cases[] = {
      {"covers and crosses every edge", {{-50, -40}, {70, -40}, {70, 60}, {-50, 60}}, 200},
      {"diamond through all four edges", {{10, -3}, {24, 5}, {10, 13}, {-4, 5}}, -1},
      {"wholly left", {{-30, 0}, {-5, 0}, {-5, 9}, {-30, 9}}, 0},
      {"wholly below", {{0, 15}, {19, 15}, {19, 40}, {0, 40}}, 0},
      {"wholly right and above", {{25, -30}, {40, -30}, {40, -2}}, 0},
      {"at the limits of the coordinates", {{-2147483647, -2147483647}, {2147483647, -2147483647},
                                           {2147483647, 2147483647}, {-2147483647, 2147483647}}, 200},
  };
  for (const Case& c : cases) {
    IVqImagePtr image = WhitePicture(20, 10);
    FillPolygon(image, c.polygon);
    const auto black = Blacked(image);
    int count = 0;
    for (const auto& row : black) {
      for (bool b : row) count += b ? 1 : 0;
    }
    if (c.expected_black >= 0) {
      EXPECT_EQ(count, c.expected_black) << c.what;
    } else {
      EXPECT_GT(count, 100) << c.what;
      EXPECT_LT(count, 200) << c.what;
    }
  }
}

TEST(PolygonFillTest, OtherPictureLayoutsAreLeftAlone) {
  IVqImagePtr gray = CreateVqImageBySizeInPixels(pfGray8, 8, 8);
  std::memset(gray->GetPtrOfPixelRow(0), 0x77, 8);
  FillPolygon(gray, std::vector<TPoint>{{0, 0}, {8, 0}, {8, 8}, {0, 8}});
  EXPECT_EQ(gray->GetPtrOfPixelRow(0)[0], 0x77);
  // A null picture has to be accepted without effect.
  FillPolygon(nullptr, std::vector<TPoint>{{0, 0}, {8, 0}, {8, 8}});
}

// Owns a frame filled with luma 200 and chroma 50, so pixels changed by a fill stand out in each
// plane.
struct Yuv420 {
  AVFrame* frame = av_frame_alloc();
  Yuv420(int w, int h, int format = AV_PIX_FMT_YUV420P) {
    frame->width = w;
    frame->height = h;
    frame->format = format;
    av_frame_get_buffer(frame, 0);
    // Stops at the first plane that does not exist, as NV12 has only two. The chroma rows are
    // rounded up: 9 luma rows need 5.
    for (int p = 0; p < 3 && frame->data[p]; ++p) {
      const int rows = p == 0 ? h : (h + 1) / 2;
      for (int y = 0; y < rows; ++y) std::memset(frame->data[p] + y * frame->linesize[p], p == 0 ? 200 : 50, size_t(frame->linesize[p]));
    }
  }
  ~Yuv420() { av_frame_free(&frame); }
  uint8_t At(int plane, int x, int y) const { return frame->data[plane][y * frame->linesize[plane] + x]; }
};

TEST(PolygonFillTest, YUV420LumaBlackAndChromaFromHalfTheRun) {
  Yuv420 yuv(16, 8);
  FillPolygonOnYUV420Frame(yuv.frame, std::vector<TPoint>{{3, 0}, {6, 0}, {6, 2}, {3, 2}});
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 16; ++x) EXPECT_EQ(yuv.At(0, x, y), (y < 2 && x >= 3 && x < 6) ? 0 : 200) << x << "," << y;
  }
  // Luma rows 0 and 1 share chroma row 0, so the two-row zone changes that row only. Chroma 128 is
  // the neutral value that makes luma 0 black instead of tinted.
  for (int plane = 1; plane <= 2; ++plane) {
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 8; ++x) {
        // X = 3, Count = 3: chroma byte 1 only (the pair is shifted half a step left).
        EXPECT_EQ(yuv.At(plane, x, y), (y == 0 && x == 1) ? 128 : 50) << plane << ":" << x << "," << y;
      }
    }
  }
}

TEST(PolygonFillTest, YUV420ZoneCrossingEveryEdgeAndOtherFormats) {
  Yuv420 odd(15, 9);  // odd sizes: the last chroma column and row serve one luma pixel
  FillPolygonOnYUV420Frame(odd.frame, std::vector<TPoint>{{-5, -5}, {40, -5}, {40, 40}, {-5, 40}});
  for (int y = 0; y < 9; ++y) {
    for (int x = 0; x < 15; ++x) EXPECT_EQ(odd.At(0, x, y), 0);
  }
  EXPECT_EQ(odd.At(1, 0, 0), 128);
  // Chroma row 4 belongs to luma row 8 alone, since a height of 9 has no row 9; it must be filled
  // too.
  EXPECT_EQ(odd.At(1, 6, 4), 128);
  // NV12 keeps both chroma components interleaved in one plane, so the three-plane fill does not
  // suit it and has to leave it alone.
  Yuv420 nv12(16, 8, AV_PIX_FMT_NV12);
  FillPolygonOnYUV420Frame(nv12.frame, std::vector<TPoint>{{0, 0}, {16, 0}, {16, 8}, {0, 8}});
  EXPECT_EQ(nv12.At(0, 0, 0), 200) << "another format is left unchanged";
  FillPolygonOnYUV420Frame(nullptr, std::vector<TPoint>{{0, 0}, {1, 0}, {1, 1}});
}

}  // namespace
}  // namespace vq
