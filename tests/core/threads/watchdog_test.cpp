/*
 * Runs watchdog items against a manual clock, so a time-out falls on an exact millisecond without
 * real waiting. Captured log lines and a report hook are counted separately, because logging
 * repeats with each period while reporting happens once per process.
 */
#include "core/threads/watchdog.h"

#include <gtest/gtest.h>

#include "core/clock.h"
#include "support/log_capture.h"

namespace vq {
namespace {

using testing::LogCapture;

TEST(WatchdogTest, TimeoutsAreLoggedOncePerPeriodAndReportedOncePerProcess) {
  ScopedManualClock clock;
  LogCapture log;
  int reports = 0;
  SetWatchdogReportHook([&](const std::exception& e, const char* source, uint32_t code) {
    ++reports;
    EXPECT_STREQ(source, "Watchdog");
    EXPECT_EQ(code, 0x1000Du);
    EXPECT_STREQ(e.what(), "Watchdog timeout: Worker (1000)");
  });
  // The flag outlives a single test, so a time-out reported earlier in the process would otherwise
  // use up the one report expected here.
  ResetWatchdogReportFlag();
  auto item = std::make_shared<TVqWatchdogItem>(false, 1000, "Worker", true);
  EXPECT_TRUE(item->GetStarted());
  clock->Advance(1000);
  EXPECT_FALSE(item->QueryTimeout());  // exactly the time-out is not yet one
  clock->Advance(1);
  EXPECT_TRUE(item->QueryTimeout());
  EXPECT_TRUE(item->QueryTimeout());
  EXPECT_EQ(LogCapture::Count("Watchdog timeout: Worker (1000)"), 1);
  EXPECT_EQ(reports, 1);
  item->Reset();
  EXPECT_EQ(LogCapture::Count("Watchdog reset after timeout: Worker (1000). Elapsed time: 1001"), 1);
  clock->Advance(1001);
  EXPECT_TRUE(item->QueryTimeout());
  EXPECT_EQ(LogCapture::Count("Watchdog timeout: Worker (1000)"), 2);  // a new period logs again
  EXPECT_EQ(reports, 1);                                                // only the first is reported
  item->Stop();
  EXPECT_EQ(LogCapture::Count("Watchdog reset after timeout"), 2);
  EXPECT_FALSE(item->GetStarted());

  // Debug-only watchdogs log but never report.
  ResetWatchdogReportFlag();
  // The flag was just cleared, so a report is possible again and the count staying at 1 comes from
  // the debug-only argument.
  auto debug_only = std::make_shared<TVqWatchdogItem>(true, 10, "Debug", true);
  clock->Advance(11);
  EXPECT_TRUE(debug_only->QueryTimeout());
  EXPECT_EQ(reports, 1);
  // The hook refers to the local counter and must be removed before the test returns.
  SetWatchdogReportHook(nullptr);
}

TEST(WatchdogTest, DestroyingMarksTheItemDeleted) {
  IVqWatchdogItemPtr item;
  {
    auto w = std::make_shared<TVqWatchdog>(false, 30000, "New thread - x", true);
    item = w->Item();
    EXPECT_FALSE(item->GetDeleted());
  }
  // The test's own pointer keeps the item readable after its watchdog is gone.
  EXPECT_TRUE(item->GetDeleted());
  ScopedManualClock clock;
  auto never_reset = std::make_shared<TVqWatchdogItem>(true, 100, "Never", false);
  EXPECT_TRUE(never_reset->QueryTimeout());  // last reset 0: long ago
}

}  // namespace
}  // namespace vq
