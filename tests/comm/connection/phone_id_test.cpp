/*
 * Pins the rules for six-digit phone IDs. An ID is two three-digit halves, each from 317 to 999.
 * Splitting turns it into two parts that verify against it only in their own order, and a failed
 * split leaves both parts empty.
 */
#include "comm/session/phone_id.h"

#include <gtest/gtest.h>

namespace vq {
namespace {

TEST(PhoneIdTest, GeneratedIdsHaveTheDocumentedShape) {
  for (int i = 0; i < 2000; ++i) {
    const std::string id = GeneratePhoneID();
    ASSERT_EQ(id.size(), 6u);
    // Generation is stricter than validity: 317317 and 999999 pass the check in the next test, but
    // neither could come from here.
    EXPECT_GE(id[0], '4');
    for (int k = 1; k < 6; ++k) EXPECT_NE(id[k], id[k - 1]) << id;
    EXPECT_GE(std::stoi(id.substr(3)), 317) << id;
    EXPECT_GE(std::stoi(id.substr(0, 3)), 317) << id;
    EXPECT_TRUE(IsValidPhoneID(id));
  }
}

TEST(PhoneIdTest, SelfCheckTable) {
  struct Case {
    const char* id;
    bool valid;
  } cases[] = {
      {"317317", true},  {"999999", true},   {"456789", true}, {"12345", false},
      {"1234567", false}, {"12a456", false}, {"300456", false}, {"456300", false},
      {"", false},        {"-12345", false}, {" 12345", false}, {"316999", false},
  };
  for (const auto& c : cases) {
    std::string p1, p2;
    EXPECT_EQ(SplitPhoneID(c.id, p1, p2), c.valid) << c.id;
    EXPECT_EQ(IsValidPhoneID(c.id), c.valid) << c.id;
    if (!c.valid) {
      EXPECT_TRUE(p1.empty() && p2.empty()) << c.id;
    }
  }
}

TEST(PhoneIdTest, EveryValidHalfPairRoundTripsAndForeignPartsFail) {
  for (int a = 317; a <= 999; a += 17) {
    for (int b = 317; b <= 999; b += 23) {
      const std::string id = std::to_string(a) + std::to_string(b);
      std::string p1, p2;
      ASSERT_TRUE(SplitPhoneID(id, p1, p2)) << id;
      EXPECT_TRUE(VerifyPhoneID(id, p1, p2)) << id;
      // The grid also meets equal halves, such as 317317 and 708708, so swapped parts must fail
      // even there: each part is bound to its position.
      EXPECT_FALSE(VerifyPhoneID(id, p2, p1)) << id;
    }
  }
  // Malformed parts are refused, never thrown on.
  EXPECT_FALSE(VerifyPhoneID("456789", "", ""));
  EXPECT_FALSE(VerifyPhoneID("456789", "x7", "12a07"));
  EXPECT_EQ(DecodePhoneIDPart("1", 5), "");
}

}  // namespace
}  // namespace vq
