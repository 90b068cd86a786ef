#include "core/threads/adaptive_spin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "support/eventually.h"

namespace vq {
namespace {

using std::chrono::microseconds;

constexpr microseconds kCeiling{50};

// Records the waits in order; the budget that follows.
microseconds BudgetAfter(const std::vector<microseconds>& waits) {
  TVqAdaptiveSpin spin(kCeiling);
  for (microseconds w : waits) spin.Record(w);
  return std::chrono::duration_cast<microseconds>(spin.Budget());
}

TEST(AdaptiveSpinTest, SpinsOnlyWhileRecentWaitsAreShort) {
  struct Case {
    const char* what;
    std::vector<microseconds> waits;
    bool spins;
  };
  const microseconds quick{5}, slow{10000};
  const std::vector<Case> cases = {
      {"nothing learned yet", {}, true},
      {"quick answers", {quick, quick, quick}, true},
      {"a quiet spell", {slow, slow, slow, slow}, false},
      {"one slow wait among quick ones", {quick, quick, slow}, true},
      {"quick again after a quiet spell", {slow, slow, slow, slow, quick, quick, quick, quick, quick}, true},
      {"negative (clock moved) counts as quick", {microseconds(-3), microseconds(-3)}, true},
  };
  for (const Case& c : cases) {
    const microseconds budget = BudgetAfter(c.waits);
    EXPECT_EQ(budget.count() > 0, c.spins) << c.what;
    EXPECT_LE(budget, kCeiling) << c.what;
  }
}

TEST(AdaptiveSpinTest, BudgetFollowsRecentWaitsUpToTheCeiling) {
  TVqAdaptiveSpin spin(kCeiling);
  for (int i = 0; i < 40; ++i) spin.Record(microseconds(10));
  // Twice the recent wait, so a wait a little longer than usual is still caught.
  const double budget_us = std::chrono::duration<double, std::micro>(spin.Budget()).count();
  EXPECT_NEAR(budget_us, 20.0, 1.0);
  for (int i = 0; i < 40; ++i) spin.Record(microseconds(40));
  EXPECT_EQ(spin.Budget(), kCeiling);
}

TEST(AdaptiveSpinTest, SpinEndsAtTheEventOrAtOnceWithoutBudget) {
  TVqAdaptiveSpin spin(kCeiling);
  int calls = 0;
  EXPECT_TRUE(spin.Spin([&] { return ++calls == 3; }));
  EXPECT_EQ(calls, 3);

  for (int i = 0; i < 10; ++i) spin.Record(std::chrono::seconds(1));
  ASSERT_EQ(spin.Budget().count(), 0);
  calls = 0;
  EXPECT_FALSE(spin.Spin([&] {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 1);  // looked once, did not spin
}

TEST(AdaptiveSpinTest, SpinWithoutTheEventGivesUp) {
  const TVqAdaptiveSpin spin(kCeiling);
  ASSERT_GT(spin.Budget().count(), 0);
  EXPECT_FALSE(spin.Spin([] { return false; }));
}

// A gate with no budget does not even look; with one it lets only so many spin at a time, and
// a place comes free again when its spinner ends.
TEST(SpinGateTest, SpinsOnlyWithBudgetAndAPlace) {
  TVqSpinGate quiet(kCeiling, 1);
  for (int i = 0; i < 10; ++i) quiet.Record(std::chrono::seconds(1));
  int calls = 0;
  EXPECT_FALSE(quiet.Spin([&] { return ++calls > 0; }));
  EXPECT_EQ(calls, 0);

  // A ceiling no spin here can outlast: the first spinner ends only when released.
  TVqSpinGate gate(std::chrono::hours(1), 1);
  std::atomic<bool> release{false};
  std::future<bool> first = std::async(std::launch::async, [&] { return gate.Spin([&] { return release.load(); }); });
  ASSERT_TRUE(testing::Eventually([&] { return gate.Spinners() == 1; }));
  calls = 0;
  EXPECT_FALSE(gate.Spin([&] { return ++calls > 0; }));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(gate.Spinners(), 1);
  release = true;
  EXPECT_TRUE(first.get());
  EXPECT_EQ(gate.Spinners(), 0);
  EXPECT_TRUE(gate.Spin([&] { return ++calls > 0; }));
}

}  // namespace
}  // namespace vq
