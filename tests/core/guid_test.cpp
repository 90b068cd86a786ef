#include "core/guid.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstring>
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

// The order and equality agree with the stored bytes compared one by one as unsigned values,
// for a difference in any byte (the first differing byte decides, whatever follows) and for
// random ids.
TEST(GuidTest, OrderAndEqualityFollowEveryStoredByte) {
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  auto check = [&](const TGUID& a, const TGUID& b) {
    const int bytes = sign(std::memcmp(&a, &b, sizeof(TGUID)));
    EXPECT_EQ(sign(CompareBytes(a, b)), bytes);
    EXPECT_EQ(sign(CompareBytes(b, a)), -bytes);
    EXPECT_EQ(a == b, bytes == 0);
    EXPECT_EQ(a < b, bytes < 0);
  };
  for (size_t at = 0; at < 16; ++at) {
    SCOPED_TRACE(at);
    std::array<uint8_t, 16> low{}, high{};
    low.fill(0xFF);  // later bytes larger on the lower side: only the first difference counts
    high.fill(0x00);
    for (size_t k = 0; k < at; ++k) low[k] = high[k] = static_cast<uint8_t>(0x5A + k);
    low[at] = 0x7F;
    high[at] = 0x80;  // unsigned: above 0x7F
    const TGUID a = TGUID::FromBytes(low.data()), b = TGUID::FromBytes(high.data());
    check(a, b);
    check(a, a);
  }
  for (int i = 0; i < 200; ++i) check(CreateGUID(), CreateGUID());
}

}  // namespace
}  // namespace vq
