/*
 * Checks quarter turns of packed 4:2:2 pictures by filling a picture with values computed from
 * position, turning it, and comparing each sample with the formula for the place it should have
 * come from. The layout constants let the same checks run on both byte orders. Expected sizes come
 * from a tile rule restated here, so a change to how the rotation picks its tiles must be mirrored
 * in it. Later tests cover fixed sizes, a turn there and back, and the rotations that leave the
 * picture alone.
 */
#include "video/rotate/rotate_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace vq {
namespace {

// Sample positions inside a pixel pair: luma of the left and right pixel, U, V.
struct PairLayout {
  TVqPixelFormat format;
  int y0, y1, u, v;
};
constexpr PairLayout kYUYV{pfYUYV422, 0, 2, 1, 3};
constexpr PairLayout kUYVY{pfUYVY422, 1, 3, 0, 2};

// Values wrap at 256: LumaAt(31, 15) is 413, stored as 157. The unequal factors for x and y make a
// swapped or shifted coordinate show up as a wrong value.
uint8_t LumaAt(int x, int y) { return static_cast<uint8_t>(x * 7 + y * 13 + 1); }
uint8_t UAt(int pair, int y) { return static_cast<uint8_t>(pair * 3 + y * 5 + 2); }
uint8_t VAt(int pair, int y) { return static_cast<uint8_t>(pair * 11 + y * 17 + 3); }

IVqImagePtr MakePicture(const PairLayout& l, int w, int h) {
  IVqImagePtr image = CreateVqImageBySizeInPixels(l.format, w, h);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = image->GetPtrOfPixelRow(y);
    // An odd width rounds up to a whole pair, so 15 pixels fill 8 pairs, 32 bytes, and the row
    // must have room for them.
    for (int pair = 0; pair < (w + 1) / 2; ++pair) {
      row[pair * 4 + l.y0] = LumaAt(2 * pair, y);
      row[pair * 4 + l.y1] = LumaAt(2 * pair + 1, y);
      row[pair * 4 + l.u] = UAt(pair, y);
      row[pair * 4 + l.v] = VAt(pair, y);
    }
  }
  return image;
}

// The parity of x is ignored, so for luma the caller must pass y0 for an even x and y1 for an odd
// one.
uint8_t Sample(const IVqImagePtr& image, int x, int y, int offset) {
  return image->GetPtrOfPixelRow(y)[(x / 2) * 4 + offset];
}

// Tiles of 8 are used only where they cover the picture exactly and 16 would not: 48x24 gives 8,
// while 48x20 gives 16 because 20 is no multiple of 8.
int TileFor(int w, int h) { return (w % 32 != 0 || h % 16 != 0) && w % 16 == 0 && h % 8 == 0 ? 8 : 16; }

// Checks every pixel of the turned picture against the mapping of source table rows j and
// source columns c: destination x = j, destination row = c (rt90) or height - 1 - c (rt270);
// the table runs bottom to top for rt90. A pair takes the chroma of the source pair holding
// its left pixel for even columns, its right pixel for odd ones.
void ExpectTurned(const PairLayout& l, const IVqImagePtr& source, const IVqImagePtr& turned, TVqRotationType rotation) {
  const int w = source->GetWidth(), h = source->GetHeight(), t = TileFor(w, h);
  // Only whole tiles are turned, and one step across takes two of them: 65x33 has 16-pixel tiles,
  // so 64 columns and 32 rows survive.
  const int cols = (w / (2 * t)) * 2 * t, rows = (h / t) * t;
  // The sizes are asserted first because the loops below would otherwise read outside a smaller
  // picture.
  ASSERT_EQ(turned->GetWidth(), rows);
  ASSERT_EQ(turned->GetHeight(), cols);
  ASSERT_EQ(turned->GetRotateType(), rotation);
  // Rows count from the full height, not the cropped one: at height 17, rt90 reads rows 16 to 1
  // and loses row 0, while rt270 loses row 16.
  auto source_row = [&](int j) { return rotation == rt90 ? h - 1 - j : j; };
  for (int c = 0; c < cols; ++c) {
    const int dy = rotation == rt90 ? c : cols - 1 - c;
    for (int j = 0; j < rows; ++j) {
      const int luma_offset = (j % 2 == 0) ? l.y0 : l.y1;
      ASSERT_EQ(Sample(turned, j, dy, luma_offset), LumaAt(c, source_row(j)))
          << "luma at " << j << "," << dy << " of " << w << "x" << h;
      // Both pixels of a destination pair must agree on one chroma row. With rt90, height 16, c =
      // 3 and j = 4 or 5, that is row 15 - 5 = 10.
      const int chroma_row = source_row((j & ~1) + (c % 2));
      ASSERT_EQ(Sample(turned, j, dy, l.u), UAt(c / 2, chroma_row)) << "U at " << j << "," << dy;
      ASSERT_EQ(Sample(turned, j, dy, l.v), VAt(c / 2, chroma_row)) << "V at " << j << "," << dy;
    }
  }
}

IVqImagePtr Turn(const PairLayout& l, const IVqImagePtr& image, TVqRotationType rotation) {
  return l.format == pfYUYV422 ? RotateYUYVVqImage(image, rotation) : RotateUYVYVqImage(image, rotation);
}

TEST(RotateImage, EveryPixelAndChromaPairForSizesAroundTheTileEdges) {
  for (const PairLayout& l : {kYUYV, kUYVY}) {
    for (int w : {15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65, 80, 96}) {
      for (int h : {7, 8, 9, 15, 16, 17, 24, 33}) {
        for (TVqRotationType rotation : {rt90, rt270}) {
          SCOPED_TRACE(std::to_string(l.format) + " " + std::to_string(w) + "x" + std::to_string(h));
          const IVqImagePtr source = MakePicture(l, w, h);
          const IVqImagePtr turned = Turn(l, source, rotation);
          const int t = TileFor(w, h);
          if (w < 2 * t || h < t) {
            EXPECT_EQ(turned, source) << "too small for one tile: not turned";
            EXPECT_EQ(source->GetRotateType(), rt0);
            continue;
          }
          // A failed ASSERT inside the helper returns from the helper only, so the remaining sizes
          // still run.
          ExpectTurned(l, source, turned, rotation);
        }
      }
    }
  }
}

TEST(RotateImage, ThirdCaseIsSizedToWhatTheTilesWrite) {
  // 48 wide: 48 mod 32 = 16 — one double tile across, so 32 rows come back, not 48 of which
  // 16 would never be written.
  const IVqImagePtr turned = RotateUYVYVqImage(MakePicture(kUYVY, 48, 20), rt90);
  EXPECT_EQ(turned->GetWidth(), 16);
  EXPECT_EQ(turned->GetHeight(), 32);
}

TEST(RotateImage, NamedSizesAndTheirTiles) {
  struct Case {
    int w, h, turned_w, turned_h;
  };
  // 1080 is a multiple of 8 but not of 16, so that case takes the 8-pixel tiles; the other two
  // take 16.
  for (const Case& c : {Case{32, 16, 16, 32}, Case{1920, 1080, 1080, 1920}, Case{1280, 720, 720, 1280}}) {
    const IVqImagePtr source = MakePicture(kUYVY, c.w, c.h);
    const IVqImagePtr turned = RotateUYVYVqImage(source, rt90);
    EXPECT_EQ(turned->GetWidth(), c.turned_w);
    EXPECT_EQ(turned->GetHeight(), c.turned_h);
  }
  // 32 x 16, rt90: destination (x, y) is source (y, 15 - x).
  const IVqImagePtr source = MakePicture(kUYVY, 32, 16);
  const IVqImagePtr turned = RotateUYVYVqImage(source, rt90);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 16; ++x) {
      ASSERT_EQ(Sample(turned, x, y, x % 2 == 0 ? kUYVY.y0 : kUYVY.y1), LumaAt(y, 15 - x)) << x << "," << y;
    }
  }
}

TEST(RotateImage, QuarterTurnBackGivesTheInput) {
  for (const PairLayout& l : {kYUYV, kUYVY}) {
    for (auto [w, h] : {std::pair{1280, 720}, std::pair{640, 480}, std::pair{64, 32}}) {
      const IVqImagePtr source = MakePicture(l, w, h);
      // Nothing is cropped at these sizes, and alternate rows take chroma from alternate source
      // rows, so no chroma is lost. 1280x720 goes out in 16-pixel tiles and comes back as 720x1280
      // in 8-pixel ones.
      const IVqImagePtr back = Turn(l, Turn(l, source, rt90), rt270);
      ASSERT_EQ(back->GetWidth(), w);
      ASSERT_EQ(back->GetHeight(), h);
      for (int y = 0; y < h; ++y) {
        ASSERT_EQ(0, std::memcmp(back->GetPtrOfPixelRow(y), source->GetPtrOfPixelRow(y), static_cast<size_t>(w) * 2))
            << "row " << y << " of " << w << "x" << h;
      }
    }
  }
}

TEST(RotateImage, HalfTurnAndNoTurnGiveTheSamePictureUnmarked) {
  const IVqImagePtr source = MakePicture(kYUYV, 64, 32);
  for (TVqRotationType rotation : {rt0, rt180}) {
    EXPECT_EQ(RotateYUYVVqImage(source, rotation), source);
    EXPECT_EQ(RotateUYVYVqImage(source, rotation), source);
    // The fixed-tile functions answer nullptr for a rotation they do not perform, where the two
    // above hand back their input.
    EXPECT_EQ(RotateYUYVImage8x8(source, rotation), nullptr);
    EXPECT_EQ(RotateUYVYImage16x16(source, rotation), nullptr);
  }
  EXPECT_EQ(source->GetRotateType(), rt0);
}

}  // namespace
}  // namespace vq
