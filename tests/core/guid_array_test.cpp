/*
 * Exercises the functions that edit a TGUIDArray in place, plus the random number source
 * SecureRandomBelow. Elements are GUIDs told apart by one field, so a whole expected array can be
 * written out after each edit. Deletes with a bad range are expected to leave the array alone,
 * while inserts and moves with a bad index must raise EListError, whose text is compared too.
 * Shuffling is judged statistically over many runs.
 */
#include "core/guid_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/exception.h"

namespace vq {
namespace {

TGUID G(uint32_t n) {
  TGUID g;
  g.D1 = n;
  return g;
}

// An exception of another type is not caught and fails the test; "no error" matches none of the
// expected messages.
std::string ListErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EListError& e) {
    return e.what();
  }
  return "no error";
}

TEST(GuidArrayTest, AddFindDeleteInsert) {
  TGUIDArray a;
  EXPECT_EQ(GUIDArrayIndexOf(a, G(1)), -1);
  EXPECT_EQ(GUIDArrayAdd(a, G(1)), 0);
  GUIDArrayAppend(a, G(2));
  GUIDArrayAppend(a, G(1));
  EXPECT_EQ(GUIDArrayLength(a), 3);
  EXPECT_EQ(GUIDArrayIndexOf(a, G(1)), 0);  // the first of two equal GUIDs
  EXPECT_EQ(GUIDArrayIndexOf(a, G(2)), 1);

  TGUIDArray d = a;
  GUIDArrayDelete(d, 3, 1);   // index = count
  GUIDArrayDelete(d, 0, 0);   // count <= 0
  GUIDArrayDelete(d, -1, 1);
  EXPECT_EQ(d, a);
  // Only two elements follow index 0, so the count of 5 is cut to 2.
  GUIDArrayDelete(d, 1, 5);   // up to the end
  EXPECT_EQ(d, TGUIDArray{G(1)});

  TGUIDArray i = {G(1), G(2)};
  GUIDArrayInsert(i, 2, G(3));  // at the count: appends
  GUIDArrayInsert(i, 0, G(0));
  EXPECT_EQ(i, (TGUIDArray{G(0), G(1), G(2), G(3)}));
  // The array now holds four elements, so 4 would still append and 5 is the first index refused.
  EXPECT_EQ(ListErrorOf([&] { GUIDArrayInsert(i, 5, G(9)); }), "List index out of bounds (5)");
  EXPECT_EQ(ListErrorOf([&] { GUIDArrayInsert(i, -1, G(9)); }), "List index out of bounds (-1)");
}

TEST(GuidArrayTest, MoveShiftsTheElementsBetween) {
  const TGUIDArray abc = {G(1), G(2), G(3)};
  TGUIDArray a = abc;
  GUIDArrayMove(a, 0, 2);
  EXPECT_EQ(a, (TGUIDArray{G(2), G(3), G(1)}));
  a = abc;
  GUIDArrayMove(a, 2, 0);
  EXPECT_EQ(a, (TGUIDArray{G(3), G(1), G(2)}));
  a = abc;
  GUIDArrayMove(a, 1, 1);
  EXPECT_EQ(a, abc);
  EXPECT_EQ(ListErrorOf([&] { GUIDArrayMove(a, 1, 3); }), "List index out of bounds (3)");
  // Both indexes are bad; the message names the source index, so that one is reported first.
  EXPECT_EQ(ListErrorOf([&] { GUIDArrayMove(a, 4, 9); }), "List index out of bounds (4)");
}

TEST(GuidArrayTest, ShufflePermutesWithEveryOrderAboutEquallyLikely) {
  TGUIDArray empty, one = {G(7)};
  GUIDArrayShuffle(empty);
  GUIDArrayShuffle(one);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(one, TGUIDArray{G(7)});

  std::map<std::vector<uint32_t>, int> seen;
  for (int n = 0; n < 6000; ++n) {
    TGUIDArray a = {G(1), G(2), G(3)};
    GUIDArrayShuffle(a);
    std::vector<uint32_t> order;
    for (auto& g : a) order.push_back(g.D1);
    // Sorting a copy shows that no element was lost or doubled, while order keeps the shuffled
    // sequence.
    TGUIDArray sorted = a;
    std::sort(sorted.begin(), sorted.end(), [](auto& x, auto& y) { return x.D1 < y.D1; });
    ASSERT_EQ(sorted, (TGUIDArray{G(1), G(2), G(3)}));
    ++seen[order];
  }
  // Three distinct elements have 3! = 6 orders.
  ASSERT_EQ(seen.size(), 6u);
  // Expected 1000 each; 7 standard deviations either side.
  for (auto& [order, count] : seen) EXPECT_NEAR(count, 1000, 200);
}

TEST(GuidArrayTest, SecureRandomStaysBelowItsBound) {
  EXPECT_EQ(SecureRandomBelow(0), 0u);
  EXPECT_EQ(SecureRandomBelow(1), 0u);
  for (int i = 0; i < 1000; ++i) EXPECT_LT(SecureRandomBelow(3), 3u);
}

}  // namespace
}  // namespace vq
