// Layout of the glyph-cache font: the rows, widths and heights the layout rules give, checked
// against the font's own glyph sizes so that the cases hold for any face fontconfig picks.
#include "client_library/render/fast_font.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/log_capture.h"

namespace vq {
namespace {

class RenderFastFontTest : public ::testing::Test {
 protected:
  // The drawing test scans exactly this 200 by 100 back buffer. A failed assertion here keeps the
  // test body from running with an unusable font.
  void SetUp() override {
    TVqPresentParameters p;
    p.BackBufferWidth = 200;
    p.BackBufferHeight = 100;
    Device = CreateCairoRenderDevice(p);
    Font = CreateFastDirectXFont(Device.get(), 15, 400, false, 0, 0, 0, 0, u"DejaVu Sans",
                                 TVqInitialFontCacheSize::ifc256);
    ASSERT_TRUE(Font->IsValid());
  }
  // Format 0 means no wrapping and scale 1 the natural size, so the first row holds the whole
  // text. Expected values are built from these measurements instead of fixed pixel numbers.
  float W(const std::u16string& s) { return Font->GetTextInfo(s, Wide(), 0, 1).Rows[0].Width; }
  float H(const std::u16string& s) { return Font->GetTextInfo(s, Wide(), 0, 1).Rows[0].Height; }
  static TVqDXRect Wide() { return TVqDXRect::Create(0, 0, 1000, 100); }

  // The font is created from a raw pointer to the device. Members are destroyed in reverse order,
  // so declaring the device first lets the font go before it.
  IVqRenderDevicePtr Device;
  IVqFastDirectXFontPtr Font;
};

TEST_F(RenderFastFontTest, EmptyTextIsOneEmptyRowPlacedByTheFlags) {
  // With no size of its own, the block collapses to the centre of the rectangle: 100 / 2 = 50
  // across and 50 / 2 = 25 down.
  const TVqTextInfo info = Font->GetTextInfo(u"", TVqDXRect::Create(0, 0, 100, 50), DT_CENTER | DT_VCENTER, 1);
  EXPECT_TRUE(info.Valid);
  ASSERT_EQ(info.Rows.size(), 1u);
  EXPECT_EQ(info.Rows[0].Height, 0);
  EXPECT_FLOAT_EQ(info.Rect.FLeft, 50);
  EXPECT_FLOAT_EQ(info.Rect.FTop, 25);
  EXPECT_FLOAT_EQ(info.Rect.GetWidth(), 0);
}

TEST_F(RenderFastFontTest, CellIsAQuarterTallerThanTheLine) {
  // The product is rounded up to whole pixels: a line height of 18 would give 22.5 and so a cell
  // of 23.
  EXPECT_EQ(Font->CellSize(), static_cast<int32_t>(std::ceil(H(u"a") * 1.25)));
}

TEST_F(RenderFastFontTest, LayoutRules) {
  // Row widths below are plain sums of these single-character widths, so the cases also require
  // that neighbouring characters do not change each other's advance.
  const float wa = W(u"a"), wb = W(u"b"), wc = W(u"c"), wd = W(u"d"), ws = W(u" ");
  ASSERT_GT(wa, 0);
  ASSERT_GT(ws, 0);
  const float h = H(u"a");
  const float cell = static_cast<float>(Font->CellSize());
  struct Row {
    std::u16string Text;
    float Width, Height;
  };
  struct Case {
    const char* Name;
    std::u16string Text;
    float RectWidth;
    uint32_t Format;
    float Scale;
    std::vector<Row> Rows;
  };
  // The wrap cases place the right edge in the middle of a character. With room for "ab " and half
  // of "c", the row ends at the space; its text loses the space but its width still counts it.
  // With room up to half of "d", the overflow shows only at the last character, and the text stays
  // on one row.
  const Case cases[] = {
      {"CR LF pairs end rows; an empty row is one cell high", u"a\r\n\r\nb", 1000, 0, 1,
       {{u"a", wa, h}, {u"", 0, cell}, {u"b", wb, h}}},
      {"LF CR is a pair too", u"a\n\rb", 1000, 0, 1, {{u"a", wa, h}, {u"b", wb, h}}},
      {"a lone LF is no line break", u"a\nb", 1000, 0, 1, {{u"a\nb", wa + wb, h}}},
      {"wrap after the space: the first row keeps its width", u"ab cd", wa + wb + ws + wc / 2, DT_WORDBREAK, 1,
       {{u"ab", wa + wb + ws, h}, {u"cd", wc + wd, h}}},
      {"a wrap pending on the last character does not happen", u"ab cd", wa + wb + ws + wc + wd / 2, DT_WORDBREAK, 1,
       {{u"ab cd", wa + wb + ws + wc + wd, h}}},
      {"a word wider than the rectangle is not broken", u"abcd", wa, DT_WORDBREAK, 1, {{u"abcd", wa + wb + wc + wd, h}}},
      {"no wrapping in a rectangle of width 0", u"ab cd", 0, DT_WORDBREAK, 1, {{u"ab cd", wa + wb + ws + wc + wd, h}}},
      {"no wrapping without the flag", u"ab cd", wa, 0, 1, {{u"ab cd", wa + wb + ws + wc + wd, h}}},
      {"scale 0 counts as 1", u"ab", 1000, 0, 0, {{u"ab", wa + wb, h}}},
      {"scale 2 doubles widths and heights", u"a\r\n\r\nb", 1000, 0, 2,
       {{u"a", 2 * wa, 2 * h}, {u"", 0, 2 * cell}, {u"b", 2 * wb, 2 * h}}},
      {"code points from U+13430 up take no room", u"a\U00013430b", 1000, 0, 1, {{u"a\U00013430b", wa + wb, h}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const TVqTextInfo info = Font->GetTextInfo(c.Text, TVqDXRect::Create(0, 0, c.RectWidth, 100), c.Format, c.Scale);
    ASSERT_TRUE(info.Valid);
    // The row count has to match before the loop, which indexes both lists with the same counter.
    ASSERT_EQ(info.Rows.size(), c.Rows.size());
    // The block is as tall as all rows together and as wide as the widest one, whatever the size
    // of the rectangle passed in.
    float total = 0, widest = 0;
    for (size_t i = 0; i < c.Rows.size(); ++i) {
      EXPECT_EQ(info.Rows[i].Text, c.Rows[i].Text) << "row " << i;
      EXPECT_NEAR(info.Rows[i].Width, c.Rows[i].Width, 0.01) << "row " << i;
      EXPECT_NEAR(info.Rows[i].Height, c.Rows[i].Height, 0.01) << "row " << i;
      total += c.Rows[i].Height;
      widest = std::max(widest, c.Rows[i].Width);
    }
    EXPECT_NEAR(info.Rect.GetHeight(), total, 0.01);
    EXPECT_NEAR(info.Rect.GetWidth(), widest, 0.01);
  }
}

TEST_F(RenderFastFontTest, PlacementInTheRectangle) {
  const TVqDXRect r = TVqDXRect::Create(10, 20, 110, 80);
  const float w = W(u"ab"), h = H(u"ab");
  const TVqTextInfo right = Font->GetTextInfo(u"ab", r, DT_RIGHT | DT_BOTTOM, 1);
  // Right and bottom alignment put the far edges of the block on those of the rectangle, so its
  // near edges are found by subtracting the text size from 110 and 80.
  EXPECT_NEAR(right.Rect.FLeft, 110 - w, 0.01);
  EXPECT_NEAR(right.Rect.FTop, 80 - h, 0.01);
  const TVqTextInfo centre = Font->GetTextInfo(u"ab", r, DT_CENTER | DT_VCENTER, 1);
  EXPECT_NEAR(centre.Rect.FCenter.x, 60, 0.01);
  EXPECT_NEAR(centre.Rect.FCenter.y, 50, 0.01);
  const TVqTextInfo plain = Font->GetTextInfo(u"ab", r, 0, 1);
  EXPECT_FLOAT_EQ(plain.Rect.FLeft, 10);
  EXPECT_FLOAT_EQ(plain.Rect.FTop, 20);
}

TEST_F(RenderFastFontTest, CharactersBeyondTheBasicPlaneComeFromTheirPairs) {
  // U+10330 GOTHIC LETTER AHSA: a glyph of DejaVu Serif.
  IVqFastDirectXFontPtr serif = CreateFastDirectXFont(Device.get(), 15, 400, false, 0, 0, 0, 0, u"DejaVu Serif",
                                                      TVqInitialFontCacheSize::ifc256);
  const TVqTextInfo one = serif->GetTextInfo(u"\U00010330", Wide(), 0, 1);
  const TVqTextInfo two = serif->GetTextInfo(u"\U00010330\U00010330", Wide(), 0, 1);
  ASSERT_TRUE(one.Valid);
  EXPECT_GT(one.Rows[0].Width, 0);
  // Twice the width for two characters shows that each surrogate pair is measured as one glyph,
  // not as two halves.
  EXPECT_FLOAT_EQ(two.Rows[0].Width, 2 * one.Rows[0].Width);
  // A high surrogate followed by an ordinary letter forms no pair. The layout is marked invalid,
  // and DrawText answers such a layout with E_FAIL.
  const TVqTextInfo broken = Font->GetTextInfo(std::u16string(1, char16_t(0xD83D)) + u"a", Wide(), 0, 1);
  EXPECT_FALSE(broken.Valid);
  EXPECT_EQ(Font->DrawText(broken, 0xFFFFFFFFu, 0), E_FAIL);
}

TEST_F(RenderFastFontTest, DrawnGlyphsStayInsideTheirBlock) {
  // The target starts opaque black, so a pixel whose colour bits are not zero must have come from
  // the text. The scan masks out alpha because the background's alpha is already 0xFF.
  Device->Clear(D3DCLEAR_TARGET, 0xFF000000u);
  const TVqTextInfo info = Font->GetTextInfo(u"HH", TVqDXRect::Create(20, 20, 180, 80), 0, 1);
  ASSERT_EQ(Font->DrawText(info, 0xFFFFFFFFu, 0), S_OK);
  const TVqRenderSurfacePtr target = Device->GetRenderTarget(0);
  int inside = 0, outside = 0;
  const TRect block = info.Rect.ToRect();
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 200; ++x) {
      if ((target->ReadPixel(x, y) & 0xFFFFFF) == 0) continue;
      // One pixel of slack is allowed around the block, since glyph edges may be smoothed. Right
      // and Bottom are the first column and row past the block, so including them gives the same
      // slack there.
      const bool in = x >= block.Left - 1 && x <= block.Right && y >= block.Top - 1 && y <= block.Bottom;
      (in ? inside : outside)++;
    }
  }
  // Without this lower bound, a call that drew nothing would pass the check for stray pixels.
  EXPECT_GT(inside, 10);
  EXPECT_EQ(outside, 0);
  // The caller's states come back.
  EXPECT_EQ(Device->GetRenderState(TD3DRenderState::AlphaBlendEnable), 0u);
  EXPECT_EQ(Device->GetTexture(0), nullptr);
}

TEST_F(RenderFastFontTest, LostDeviceStopsDrawingUntilTheReset) {
  const TVqTextInfo info = Font->GetTextInfo(u"ab", Wide(), 0, 1);
  Font->OnLostDevice();
  // The layout was made while the device was still usable, so the failure comes from the lost
  // state and not from the text.
  EXPECT_EQ(Font->DrawText(info, 0xFFFFFFFFu, 0), E_FAIL);
  Font->OnResetDevice(Device.get());
  // The text is laid out again after the reset instead of reusing the layout from before the loss.
  EXPECT_EQ(Font->DrawText(Font->GetTextInfo(u"ab", Wide(), 0, 1), 0xFFFFFFFFu, 0), S_OK);
}

// Gives distinct consecutive characters starting at U+0100, so that each needs a cache cell of its
// own. Counts must stay small enough not to reach the surrogate range at 0xD800.
std::u16string ManyCharacters(int count) {
  std::u16string s;
  for (int i = 0; i < count; ++i) s.push_back(static_cast<char16_t>(0x100 + i));
  return s;
}

TEST_F(RenderFastFontTest, CacheGrowsOnceWhenFull) {
  testing::LogCapture capture;
  // Integer division drops the partial cell at the edge: a cell of 20 would give 12 per side and
  // 144 in all. Five characters more than that cannot fit in the first texture.
  const int cells = (256 / Font->CellSize()) * (256 / Font->CellSize());
  EXPECT_TRUE(Font->GetTextInfo(ManyCharacters(cells + 5), Wide(), 0, 1).Valid);
  EXPECT_EQ(Font->CacheEdge(), 512);
  // The capture has to exist before the layout call that fills the cache. A count of one also
  // rules out growing a second time for the same text.
  EXPECT_EQ(capture.Count("Font cache size increased from 256 to 512."), 1);
}

TEST(RenderFastFontLimitTest, AtTheDevicesLargestTextureOldCharactersAreReplaced) {
  TVqPresentParameters p;
  TVqCairoDeviceOptions o;
  // The limit equals the initial cache edge, so the cache cannot grow and has to reuse cells.
  o.MaxTextureSize = {256, 256};
  IVqRenderDevicePtr device = CreateCairoRenderDevice(p, o);
  IVqFastDirectXFontPtr font =
      CreateFastDirectXFont(device.get(), 15, 400, false, 0, 0, 0, 0, u"DejaVu Sans", TVqInitialFontCacheSize::ifc256);
  const int cells = (256 / font->CellSize()) * (256 / font->CellSize());
  const TVqTextInfo info = font->GetTextInfo(ManyCharacters(cells + 5), TVqDXRect::Create(0, 0, 100000, 100), 0, 1);
  EXPECT_TRUE(info.Valid);
  EXPECT_EQ(font->CacheEdge(), 256);
  // The last characters are cached; the first ones were replaced while the text was cached.
  EXPECT_GT(font->GetTextInfo(ManyCharacters(cells + 5).substr(cells), TVqDXRect::Create(0, 0, 1000, 100), 0, 1)
                .Rows[0]
                .Width,
            0);
}

}  // namespace
}  // namespace vq
