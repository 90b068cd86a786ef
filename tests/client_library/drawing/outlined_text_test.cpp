// Outlined text bitmaps: where the ink lands for each alignment, that outline and shadow show in
// their colours, that long text wraps, and the branding set's default footer.
#include <gtest/gtest.h>

#include <cstdlib>

#include "client_library/drawing/branding.h"
#include "client_library/render/outlined_text.h"

namespace vq {
namespace {

using A = TVqStringAlignment;

constexpr uint32_t kWhiteVcl = 0xFFFFFF;

// The sides are inclusive pixel indices and start inverted, so the first ink pixel sets all four
// through min and max. With no ink Right stays -1, which is how the tests tell an empty bitmap
// from a drawn one.
struct Ink {
  int32_t Left = INT32_MAX, Top = INT32_MAX, Right = -1, Bottom = -1;
};

// The box of the pixels that are not the opaque white background.
Ink InkOf(const TVqBitmap& b) {
  Ink ink;
  for (int32_t y = 0; y < b.Height; ++y) {
    for (int32_t x = 0; x < b.Width; ++x) {
      // Only exact opaque white counts as background, so the box is meaningful just for bitmaps
      // drawn on white; blended glyph edges count as ink.
      if (b.Pixel(x, y) == 0xFFFFFFFFu) continue;
      ink.Left = std::min(ink.Left, x), ink.Right = std::max(ink.Right, x);
      ink.Top = std::min(ink.Top, y), ink.Bottom = std::max(ink.Bottom, y);
    }
  }
  return ink;
}

TEST(DrawingOutlinedText, AlignmentPlacesTheInk) {
  struct Case {
    A Horizontal, Vertical;
    bool LeftHalf, RightHalf, TopHalf, BottomHalf;  // where the ink must lie wholly
  };
  // The box is 400 x 120, so its halves meet at x 200 and y 60, the limits the checks below use.
  const Case cases[] = {
      {A::saNear, A::saNear, true, false, true, false},
      {A::saFar, A::saFar, false, true, false, true},
      {A::saNear, A::saFar, true, false, false, true},
  };
  for (const Case& c : cases) {
    // The trace shows both alignments as one number, the horizontal enum value in the tens and the
    // vertical one in the units.
    SCOPED_TRACE(int(c.Horizontal) * 10 + int(c.Vertical));
    const TVqBitmap b = CreateOutlinedTextBitmapEx("Wg", kWhiteVcl, 0xFF000000u, 0xFF000000u, 0xFF000000u, 0, 0,
                                                   {400, 120}, 20, c.Horizontal, c.Vertical);
    const Ink ink = InkOf(b);
    // Without this stop a blank bitmap would pass the left-half check, since its Right of -1 is
    // below 200.
    ASSERT_GE(ink.Right, 0) << "no text drawn";
    if (c.LeftHalf) {
      EXPECT_LT(ink.Right, 200);
    }
    if (c.RightHalf) {
      EXPECT_GT(ink.Left, 200);
    }
    if (c.TopHalf) {
      EXPECT_LT(ink.Bottom, 60);
    }
    if (c.BottomHalf) {
      EXPECT_GT(ink.Top, 60);
    }
  }
  const TVqBitmap centred = CreateOutlinedTextBitmapEx("Wg", kWhiteVcl, 0xFF000000u, 0xFF000000u, 0xFF000000u, 0, 0,
                                                       {400, 120}, 20, A::saCenter, A::saCenter);
  const Ink ink = InkOf(centred);
  // The middle of the ink is compared, not that of the text's layout box, so 8 pixels are allowed
  // for the uneven shape of the glyphs.
  EXPECT_NEAR((ink.Left + ink.Right) / 2.0, 200, 8);
  EXPECT_NEAR((ink.Top + ink.Bottom) / 2.0, 60, 8);
}

TEST(DrawingOutlinedText, OutlineAndShadowKeepTheirColours) {
  // The three colours go in as shadow, fill and outline. Each is a pure channel and the background
  // is dark grey, so an exact match cannot be confused with another part of the text.
  const TVqBitmap b = CreateOutlinedTextBitmapEx("HH", 0x202020, 0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u, 3, 4,
                                                 {200, 80}, 40, A::saCenter, A::saCenter);
  bool fill = false, outline = false, shadow = false;
  for (int32_t y = 0; y < b.Height; ++y) {
    for (int32_t x = 0; x < b.Width; ++x) {
      const uint32_t p = b.Pixel(x, y);
      fill |= p == 0xFF00FF00u;
      outline |= p == 0xFFFF0000u;
      shadow |= p == 0xFF0000FFu;
      // The alpha must stay full on blended edge pixels too, not just on the background and the
      // solid ink.
      EXPECT_EQ(p >> 24, 0xFFu);
    }
  }
  EXPECT_TRUE(fill);
  EXPECT_TRUE(outline);
  EXPECT_TRUE(shadow);
  EXPECT_EQ(b.Pixel(0, 0), 0xFF202020u);
}

TEST(DrawingOutlinedText, LongTextWrapsAtSpaces) {
  // The difference of two inclusive rows is one less than the ink's row count, which does not
  // matter as the results are only compared with each other.
  const auto height = [](const std::string& text) {
    const TVqBitmap b = CreateOutlinedTextBitmapEx(text, kWhiteVcl, 0xFF000000u, 0xFF000000u, 0xFF000000u, 0, 0,
                                                   {120, 200}, 16, A::saNear, A::saNear);
    const Ink ink = InkOf(b);
    return ink.Bottom - ink.Top;
  };
  const int one = height("word");
  EXPECT_GT(height("word word word word word word"), 2 * one);
  // A line break in the text starts a new line even though both words are short. The 8 extra
  // pixels keep a mere difference in letter heights from passing as a second line.
  EXPECT_GT(height("one\r\ntwo"), one + 8);
}

TEST(DrawingOutlinedText, BrandingFooterIsTheProductLineAtTheBottomLeft) {
  TVqClientOEMHandler h(CreateVqData(), false, "/nonexistent");
  ASSERT_NE(h.Logo(), nullptr);
  ASSERT_EQ(h.Logo()->Width, 1280);
  ASSERT_EQ(h.Logo()->Height, 32);
  const Ink ink = InkOf(*h.Logo());
  ASSERT_GE(ink.Right, 0);
  // The footer is measured on a 1280 x 32 strip: ink starting within 10 pixels of the left and
  // ending before 640 is left-aligned.
  EXPECT_LT(ink.Left, 10);
  EXPECT_LT(ink.Right, 640);
  EXPECT_GT(ink.Top, 8);
}

}  // namespace
}  // namespace vq
