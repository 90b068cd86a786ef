#include "phoneload/step_max.h"

#include <gtest/gtest.h>

#include <vector>

namespace vq::tools {
namespace {

TEST(PhoneloadStepTest, FindsTheMostThatHoldsWithinATwentiethOrTheCeiling) {
  struct Case {
    int first, ceiling, most;  // most: the largest count that holds
    int held, failed_at;
    std::vector<int> tries;
  };
  const std::vector<Case> cases = {
      // Doubles while it holds, then halves the gap to a twentieth of the count.
      {200, 5000, 1000, 1000, 1050, {200, 400, 800, 1600, 1200, 1000, 1100, 1050}},
      {200, 5000, 50, 50, 51, {200, 100, 50, 75, 62, 56, 53, 51}},  // the first fails: down from it
      {200, 600, 5000, 600, 0, {200, 400, 600}},   // the ceiling held
      {1, 10, 0, 0, 1, {1}},                        // nothing holds: one try
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.most);
    std::vector<int> tries;
    const StepResult r = StepForMax(
        c.first, c.ceiling, 12,
        [&](int n) {
          tries.push_back(n);
          return n <= c.most;
        },
        [] { return false; });
    EXPECT_EQ(r.held, c.held);
    EXPECT_EQ(r.failed_at, c.failed_at);
    EXPECT_EQ(tries, c.tries);
  }
}

// A count that fails once is tried again and holds if the second try holds, for the ffmpeg
// reference and the phones alike; a count that fails every try is left behind as before.
TEST(PhoneloadStepTest, AFailedCountIsTriedAgainBeforeItCountsAsFailed) {
  std::vector<int> tries;
  bool stalled = false;
  const StepResult r = StepForMax(
      200, 5000, 12,
      [&](int n) {
        tries.push_back(n);
        // 400 stalls on its first try; above 1000 nothing holds.
        if (n == 400 && !stalled) {
          stalled = true;
          return false;
        }
        return n <= 1000;
      },
      [] { return false; }, 1);
  EXPECT_EQ(r.held, 1000);
  EXPECT_EQ(r.failed_at, 1050);
  EXPECT_EQ(tries, (std::vector<int>{200, 400, 400, 800, 1600, 1600, 1200, 1200, 1000, 1100, 1100, 1050, 1050}));
}

}  // namespace
}  // namespace vq::tools
