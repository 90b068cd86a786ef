#include "core/guid.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "core/exception.h"

namespace vq {
namespace {

TEST(GuidTest, TextAndBytesFollowTheStoredLayout) {
  // Vector: the text form of a GUID and its 16 bytes as a Windows GUID stores them
  // (Data1..Data3 little-endian), e.g. Python's uuid.UUID(...).bytes_le.
  const TGUID g = StringToGUID("{BDDF578F-A3CF-49F9-BCF3-02E59480382F}");
  const std::array<uint8_t, 16> expected = {0x8F, 0x57, 0xDF, 0xBD, 0xCF, 0xA3, 0xF9, 0x49,
                                            0xBC, 0xF3, 0x02, 0xE5, 0x94, 0x80, 0x38, 0x2F};
  EXPECT_EQ(g.Bytes(), expected);
  EXPECT_EQ(GUIDToString(g), "{BDDF578F-A3CF-49F9-BCF3-02E59480382F}");
  EXPECT_EQ(TGUID::FromBytes(expected.data()), g);
  EXPECT_EQ(StringToGUID("{bddf578f-a3cf-49f9-bcf3-02e59480382f}"), g);
}

TEST(GuidTest, BadTextIsRefused) {
  for (const char* bad : {"", "{}", "BDDF578F-A3CF-49F9-BCF3-02E59480382F",
                          "{BDDF578F-A3CF-49F9-BCF3-02E59480382G}", "{BDDF578FA-3CF-49F9-BCF3-02E59480382F}"}) {
    EXPECT_FALSE(TryStringToGUID(bad).has_value()) << bad;
  }
  EXPECT_THROW(StringToGUID("nope"), EConvertError);
}

// Every digit is checked, wherever it stands, and every byte lands in its place: a bad
// character at any of the 32 places is refused, and text made from random GUIDs, in either
// case, reads back to them.
TEST(GuidTest, EveryDigitPlaceIsCheckedAndReadIntoItsByte) {
  const std::string good = "{BDDF578F-A3CF-49F9-BCF3-02E59480382F}";
  for (size_t at = 1; at + 1 < good.size(); ++at) {
    if (good[at] == '-') continue;
    for (char bad : {'G', 'g', ' ', '-', '/', ':', '@', '`', '\0', '\xFF'}) {
      std::string text = good;
      text[at] = bad;
      EXPECT_FALSE(TryStringToGUID(text).has_value()) << "place " << at << " character " << int(bad);
    }
  }
  for (int i = 0; i < 200; ++i) {
    const TGUID g = CreateGUID();
    std::string text = GUIDToString(g);
    EXPECT_EQ(TryStringToGUID(text), g) << text;
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(TryStringToGUID(text), g) << text;
  }
}

TEST(GuidTest, OrderIsByStoredBytesAndNewGuidsDiffer) {
  TGUID a = StringToGUID("{00000001-0000-0000-0000-000000000000}");
  TGUID b = StringToGUID("{00000100-0000-0000-0000-000000000000}");
  // Data1 is little-endian in memory, so 0x00000001 stores 01 first and sorts after 0x100.
  EXPECT_GT(a, b);
  TGUID x = CreateGUID(), y = CreateGUID();
  EXPECT_NE(x, y);
  EXPECT_FALSE(x.IsNull());
  EXPECT_TRUE(GUID_NULL.IsNull());
}

}  // namespace
}  // namespace vq
