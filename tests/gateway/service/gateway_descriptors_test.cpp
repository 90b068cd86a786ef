// The logins' descriptor gauge on counts the test gives it and the manual clock: the edge of
// the rule (the new login's own share, what is kept for the phones in and for the links that
// may come to log in), one count serving the checks for its age with the logins begun since
// charged, and one count at a time however many check at once.
#include "gateway/service/gateway_descriptors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "support/eventually.h"

namespace vq {
namespace {

using testing::Eventually;

struct ManualClockScope {
  std::shared_ptr<TManualClock> clock = std::make_shared<TManualClock>();
  IClockPtr before = SetClock(clock);
  ~ManualClockScope() { SetClock(before); }
};

// Counts the test sets, and how often the gauge asked for one.
struct FakeDescriptors {
  std::atomic<uint64_t> open{0};
  std::atomic<uint64_t> limit{0};
  std::atomic<int> counts{0};
  TVqDescriptorSources Sources() {
    return TVqDescriptorSources{[this] {
                                  ++counts;
                                  return open.load();
                                },
                                [this] { return limit.load(); }};
  }
};

TEST(LoginDescriptorGauge, ALoginHasRoomUpToTheLastDescriptorItMayTakeAndNoFurther) {
  ManualClockScope time;
  constexpr uint32_t kPerLogin = 40;
  struct Case {
    const char* what;
    uint64_t open, limit, pre_login_room, begun_before;
    bool room;
  };
  // Kept for the phones in: 64 below 1,280, a twentieth above.
  const Case cases[] = {
      {"exactly fits", 1000, 1000 + kPerLogin + 64 + 10, 10, 0, true},
      {"one short", 1000, 1000 + kPerLogin + 64 + 10 - 1, 10, 0, false},
      {"its own share counts, not only those before it", 1000, 1000 + 64 + 10, 10, 0, false},
      {"the links that may still come to log in keep theirs", 1000, 1000 + kPerLogin + 64, 10, 0, false},
      {"logins begun since the count are charged", 1000, 1000 + 2 * kPerLogin + 64, 0, 1, true},
      {"and leave no room for one more", 1000, 1000 + 2 * kPerLogin + 64 - 1, 0, 1, false},
      {"a twentieth of a large limit is kept", 18000, 20000, 0, 0, true},
      {"more than that is not given", 19000 - kPerLogin + 1, 20000, 0, 0, false},
      {"no limit: nothing to go by", 50000, 0, 0, 0, true},
      {"no count: nothing to go by", 0, 100, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDescriptors fake;
    fake.open = c.open;
    fake.limit = c.limit;
    TVqLoginDescriptorGauge gauge(kPerLogin, 100, fake.Sources());
    if (c.begun_before > 0) {
      // Begun on a count with room to spare, and charged until the next count.
      const uint64_t real_limit = fake.limit.load();
      fake.limit = 1000000;
      for (uint64_t i = 0; i < c.begun_before; ++i) ASSERT_TRUE(gauge.TryBegin(0).Room);
      for (uint64_t i = 0; i < c.begun_before; ++i) gauge.End();
      fake.limit = real_limit;
    }
    const TVqLoginDescriptorGauge::TVerdict verdict = gauge.TryBegin(c.pre_login_room);
    EXPECT_EQ(verdict.Room, c.room) << "open " << verdict.Open << " of " << verdict.Limit << ", kept " << verdict.Kept
                                    << ", charged " << verdict.Charged;
  }
}

TEST(LoginDescriptorGauge, OneCountServesItsAgeWithTheLoginsBegunSinceChargedAndTheNextStartsAfresh) {
  ManualClockScope time;
  FakeDescriptors fake;
  fake.open = 1000;
  fake.limit = 1000 + 64 + 3 * 10;  // three logins of 10
  TVqLoginDescriptorGauge gauge(10, 100, fake.Sources());
  EXPECT_TRUE(gauge.TryBegin(0).Room);
  EXPECT_EQ(fake.counts.load(), 1);
  gauge.End();  // its descriptors are open now, but the count does not know them
  EXPECT_TRUE(gauge.TryBegin(0).Room);
  EXPECT_TRUE(gauge.TryBegin(0).Room);  // under way
  const TVqLoginDescriptorGauge::TVerdict full = gauge.TryBegin(0);
  EXPECT_FALSE(full.Room);
  EXPECT_EQ(full.Charged, 3u);
  EXPECT_EQ(fake.counts.load(), 1) << "a count younger than its age was made again";

  // The next count finds what the three opened; the one still under way is charged in full.
  time.clock->Advance(100);
  fake.open = 1000 + 2 * 10;
  gauge.End();
  const TVqLoginDescriptorGauge::TVerdict after = gauge.TryBegin(0);
  EXPECT_EQ(fake.counts.load(), 2);
  EXPECT_EQ(after.Charged, 1u);
  EXPECT_FALSE(after.Room);
  time.clock->Advance(100);
  gauge.End();
  fake.open = 1000 + 3 * 10 - 10;  // one phone left meanwhile
  EXPECT_TRUE(gauge.TryBegin(0).Room);
}

// A count under way makes the next checker wait for it and use it, not count again.
TEST(LoginDescriptorGauge, ChecksThatComeWhileACountRunsUseThatCount) {
  ManualClockScope time;
  std::mutex lock;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> counts{0};
  TVqDescriptorSources sources{[&]() -> uint64_t {
                                 ++counts;
                                 std::unique_lock<std::mutex> l(lock);
                                 cv.wait(l, [&] { return release; });
                                 return 100;
                               },
                               [] { return uint64_t{100000}; }};
  TVqLoginDescriptorGauge gauge(10, 100, sources);
  auto first = std::async(std::launch::async, [&] { return gauge.TryBegin(0).Room; });
  ASSERT_TRUE(Eventually([&] { return counts.load() == 1; }));
  auto second = std::async(std::launch::async, [&] { return gauge.TryBegin(0).Room; });
  {
    std::lock_guard<std::mutex> g(lock);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(counts.load(), 1);
}

}  // namespace
}  // namespace vq
