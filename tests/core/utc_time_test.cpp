#include "core/utc_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/expect_raise.h"
#include "support/zone_scope.h"

namespace vq {
namespace {

using vq::testing::ZoneScope;

TEST(UTCTimeTest, PlainConversions) {
  EXPECT_EQ(FileTimeToUTCTime(14999), 1);
  EXPECT_EQ(FileTimeToUTCTime(15000), 2);
  EXPECT_EQ(FileTimeToUTCTime(-15001), -1);  // truncates towards zero after adding 5,000
  EXPECT_EQ(UTCTimeToFileTime(13348540800000), 133485408000000000);
  // Vectors from Python's datetime: 2024-01-01 UTC is TUTCTime 13348540800000 and date-time 45292.
  EXPECT_DOUBLE_EQ(UTCTimeToDateTime(13348540800000), 45292.0);
  EXPECT_DOUBLE_EQ(UTCTimeToDateTime(0), -109205.0);
  // 2024-07-15 12:34:56.789 UTC.
  EXPECT_NEAR(UTCTimeToDateTime(13365520496789), 45488.5242683912, 1e-9);
  EXPECT_EQ(DateTimeToUTCTime(45488.5242683912), 13365520496789);
  EXPECT_EQ(UTCTimeToUnixMs(kUnixEpochUTCTime), 0);
  EXPECT_EQ(UTCMilliSecondOf(-1), -1);
  EXPECT_EQ(UTCMilliSecondOf(12345), 345);
  EXPECT_EQ(UTCTimeBetween(5, 2), 3);
  EXPECT_EQ(UTCTimeBetween(2, 5), 3);
  EXPECT_EQ(UTCTimeBetween(kMinUTCTime, kMaxUTCTime), kMaxUTCTime);  // saturates
  EXPECT_EQ(UTCSecondsBetween(0, 2999), 2);
  EXPECT_EQ(UTCIncMilliSecond(10, -3), 7);

  const TTimeParts p = UTCTimeToUTCParts(13365520496789);
  EXPECT_EQ(p.year, 2024);
  EXPECT_EQ(p.month, 7);
  EXPECT_EQ(p.day, 15);
  EXPECT_EQ(p.hour, 12);
  EXPECT_EQ(p.minute, 34);
  EXPECT_EQ(p.second, 56);
  EXPECT_EQ(p.millisecond, 789);
  EXPECT_EQ(p.day_of_week, 1);  // a Monday
  EXPECT_EQ(UTCTimeToUTCParts(0).day_of_week, 1);  // 1601-01-01 was a Monday too
  EXPECT_EQ(UTCTimeToUTCParts(-1).year, 1600);
}

struct LocalCase {
  const char* zone;
  TUTCTime utc;
  const char* text;
  int64_t bias;
};

TEST(UTCTimeTest, LocalTextAndBiasFollowTheZoneDatabase) {
  // Computed with Python's zoneinfo.
  const LocalCase cases[] = {
      {"Europe/Budapest", 13365520496789, "2024.07.15. 14:34:56.789", -7200000},
      {"Europe/Budapest", 13349836799999, "2024.01.16. 00:59:59.999", -3600000},
      {"Europe/Budapest", 13356320399999, "2024.03.31. 01:59:59.999", -3600000},
      {"Europe/Budapest", 13356320400000, "2024.03.31. 03:00:00.000", -7200000},
      {"Europe/Budapest", 13374464399999, "2024.10.27. 02:59:59.999", -7200000},
      {"Europe/Budapest", 13374464400000, "2024.10.27. 02:00:00.000", -3600000},
      {"Australia/Sydney", 13356892799999, "2024.04.07. 02:59:59.999", -39600000},
      {"Australia/Sydney", 13356892800000, "2024.04.07. 02:00:00.000", -36000000},
      {"Australia/Sydney", 13372617600000, "2024.10.06. 03:00:00.000", -39600000},
      {"America/New_York", 12591154800005, "1999.12.31. 18:00:00.005", 18000000},
      {"Asia/Tokyo", 17337801600000, "2150.06.01. 09:00:00.000", -32400000},
  };
  for (const auto& c : cases) {
    ZoneScope zone(c.zone);
    EXPECT_EQ(UTCTimeToStrEx(c.utc), c.text) << c.zone << " " << c.utc;
    EXPECT_EQ(GetTimeZoneUTCBias(c.utc), c.bias) << c.zone << " " << c.utc;
    // Back from the local time, except inside the repeated hour (its second pass is ambiguous).
    const TFileTime local = UTCTimeToLocalFileTime(c.utc);
    EXPECT_EQ(local, UTCTimeToFileTime(c.utc - c.bias));
    if (c.utc != 13374464400000 && c.utc != 13356892800000) {
      EXPECT_EQ(LocalFileTimeToUTCTime(local), c.utc) << c.zone << " " << c.utc;
    }
  }
}

TEST(UTCTimeTest, LocalTimesAroundChangesResolveByTheRuleLocalMoment) {
  struct Case {
    const char* zone;
    TUTCTime local_ms;  // naive local wall-clock ms since 1601
    TUTCTime utc;
  };
  const Case cases[] = {
      // Budapest 2024-03-31 02:30 does not exist: it takes the new (summer) offset.
      {"Europe/Budapest", 13356325800000, 13356318600000},
      {"Europe/Budapest", 13356323999999, 13356320399999},  // 01:59:59.999, still winter
      // 2024-10-27 02:30 happens twice: the first pass (summer time) is taken.
      {"Europe/Budapest", 13374469800000, 13374462600000},
      {"Europe/Budapest", 13374471600000, 13374468000000},  // 03:00 is winter time again
      {"Europe/Budapest", 13365527696789, 13365520496789},  // plain summer day
      // Sydney, southern pattern: 2024-04-07 02:30 repeats, 2024-10-06 02:30 is skipped.
      {"Australia/Sydney", 13356930600000, 13356891000000},
      {"Australia/Sydney", 13372655400000, 13372615800000},
  };
  for (const auto& c : cases) {
    ZoneScope zone(c.zone);
    EXPECT_EQ(LocalFileTimeToUTCTime(UTCTimeToFileTime(c.local_ms)), c.utc) << c.zone << " " << c.local_ms;
  }
  ZoneScope zone("Europe/Budapest");
  // Date-time form of the same conversion.
  const TDateTime local = UTCTimeToLocalTime(13365520496789);
  EXPECT_NEAR(local, 45488.5242683912 + 2.0 / 24, 1e-9);
  EXPECT_EQ(LocalTimeToUTCTime(local), 13365520496789);
}

TEST(UTCTimeTest, MarkersAndOutOfRangeYears) {
  ZoneScope zone("Europe/Budapest");
  EXPECT_EQ(UTCTimeToStrEx(kMinUTCTime), "(MIN)");
  EXPECT_EQ(UTCTimeToStrEx(kMaxUTCTime), "(MAX)");
  EXPECT_EQ(UTCTimeToStrEx(0), "(0)");
  // 2150-06-01 UTC in a zone with daylight saving lies beyond its supported years.
  EXPECT_TRUE(testing::Raises<EUTCTimeInvalidUTCTime>([] { UTCTimeToLocalFileTime(17337801600000); },
                                                     [](const EUTCTimeInvalidUTCTime& e) {
                                                       EXPECT_STREQ(e.what(), "Invalid UTCTime 17337801600000");
                                                       EXPECT_STREQ(e.ClassName(), "EUTCTimeInvalidUTCTime");
                                                     }));
  EXPECT_EQ(UTCTimeToStrEx(17337801600000), "Invalid UTCTime: 17337801600000");
  EXPECT_EQ(UTCTimeToStrEx(1), "Invalid UTCTime: 1");  // 1601
  EXPECT_THROW(UTCTimeToStr(17337801600000), EUTCTimeInvalidUTCTime);
  EXPECT_THROW(LocalFileTimeToUTCTime(UTCTimeToFileTime(17337801600000)), EUTCTimeInvalidFileTime);
  EXPECT_THROW(GetTimeZoneUTCBias(17337801600000), EUTCTimeInvalidYear);
  EXPECT_EQ(UTCTimeToStr(13365520496789), "2024-07-15 14:34:56");
  UseUTCTimeToStrEx = true;
  EXPECT_EQ(UTCTimeToStr(13365520496789), "2024.07.15. 14:34:56.789");
  UseUTCTimeToStrEx = false;
  // Values whose file time cannot exist are refused, not overflowed.
  EXPECT_EQ(UTCTimeToStrEx(kMaxUTCTime - 1), "Invalid UTCTime: 9223372036854775806");
  {
    // A zone without daylight saving converts any representable year.
    ZoneScope tokyo("Asia/Tokyo");
    EXPECT_EQ(UTCTimeToStrEx(17337801600000), "2150.06.01. 09:00:00.000");
    EXPECT_EQ(UTCTimeToStrEx(kMaxUTCTime - 1), "Invalid UTCTime: 9223372036854775806");
  }
}

TEST(UTCTimeTest, GetUTCTimeReadsTheProcessClock) {
  ScopedManualClock clock(13348540800000);
  EXPECT_EQ(GetUTCTime(), 13348540800000);
  EXPECT_EQ(GetSystemTimeAsUTCTime(), 13348540800000);
  clock->Advance(1500);
  EXPECT_EQ(GetUTCTime(), 13348540801500);
}

TEST(UTCTimeTest, MonotonicClockAbsorbsBackwardSteps) {
  ScopedManualClock clock(13348540800000);
  const TUTCTime start = GetMonotonicUTCTime();  // synchronises with the manual clock
  EXPECT_EQ(start, 13348540800000);

  // A 60 s step back: results keep rising at 3/4 speed until the system time catches up.
  clock->SetUTCTime(start - 60000);
  TUTCTime last = GetMonotonicUTCTime();
  EXPECT_EQ(last, start);
  int seconds = 0;
  while (GetSystemTimeAsUTCTime() < last && seconds < 600) {
    clock->Advance(1000);
    ++seconds;
    const TUTCTime now = GetMonotonicUTCTime();
    ASSERT_GE(now, last);
    if (now < GetSystemTimeAsUTCTime()) break;
    if (GetSystemTimeAsUTCTime() < now) {
      EXPECT_EQ(now - last, 750);
    }
    last = now;
  }
  EXPECT_NEAR(seconds, 240, 5);  // about four minutes
  EXPECT_EQ(GetMonotonicUTCTime(), GetSystemTimeAsUTCTime());

  // 5 minutes behind: half speed.
  const TUTCTime before = GetMonotonicUTCTime();
  clock->SetUTCTime(before - 300000);
  clock->Advance(1000);
  EXPECT_EQ(GetMonotonicUTCTime(), before + 500);

  // A step of 20 minutes is followed at once.
  clock->SetUTCTime(GetSystemTimeAsUTCTime() - 1200000);
  EXPECT_EQ(GetMonotonicUTCTime(), GetSystemTimeAsUTCTime());

  UseMonotonicUTCTime(true);
  clock->SetUTCTime(GetSystemTimeAsUTCTime() - 1000);
  const TUTCTime held = GetUTCTime();
  EXPECT_EQ(held, GetSystemTimeAsUTCTime() + 1000);
  UseMonotonicUTCTime(false);
  EXPECT_EQ(GetUTCTime(), GetSystemTimeAsUTCTime());
}

}  // namespace
}  // namespace vq
