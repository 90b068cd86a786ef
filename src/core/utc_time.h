// The millisecond UTC time base: "now", conversions between TUTCTime, file time, the
// date-time day count and local time, and the texts of a time.
#pragma once

#include <cstdint>
#include <string>

#include "core/clock.h"
#include "core/exception.h"

namespace vq {

// TUTCTime (clock.h): milliseconds since 1601-01-01 UTC.
inline constexpr TUTCTime kMinUTCTime = INT64_MIN;  // the minimum marker
inline constexpr TUTCTime kMaxUTCTime = INT64_MAX;  // the maximum marker
// 100-ns intervals since 1601-01-01 UTC (the operating system's file time).
using TFileTime = int64_t;
// Days since 1899-12-30 00:00 with the time of day as the fraction.
using TDateTime = double;
// TUTCTime of 1970-01-01 00:00:00 UTC.
inline constexpr TUTCTime kUnixEpochUTCTime = 11644473600000;

class EUTCTimeException : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EUTCTimeException"; }
};
class EUTCTimeInvalidYear : public EUTCTimeException {
 public:
  explicit EUTCTimeInvalidYear(int year);
  const char* ClassName() const noexcept override { return "EUTCTimeInvalidYear"; }
};
class EUTCTimeInvalidUTCTime : public EUTCTimeException {
 public:
  explicit EUTCTimeInvalidUTCTime(TUTCTime utc_time);
  const char* ClassName() const noexcept override { return "EUTCTimeInvalidUTCTime"; }
};
class EUTCTimeInvalidFileTime : public EUTCTimeException {
 public:
  explicit EUTCTimeInvalidFileTime(TFileTime file_time);
  const char* ClassName() const noexcept override { return "EUTCTimeInvalidFileTime"; }
};

// ---- Clock ----

// "Now" for the whole system: the process clock's wall time, or the monotonic variant when
// UseMonotonicUTCTime(true) was called at start. Any thread.
TUTCTime GetUTCTime() noexcept;
// The process clock's wall time (system clock rounded to the millisecond).
TUTCTime GetSystemTimeAsUTCTime() noexcept;
// Wall time that never steps back: after the system clock is set back by up to 15 minutes it
// keeps advancing at 3/4 (under 2 minutes behind) or 1/2 speed until the system clock catches
// up; beyond 15 minutes it follows the system clock at once. Any thread (one internal lock).
TUTCTime GetMonotonicUTCTime() noexcept;
// Selects the source of GetUTCTime; meant for start-up.
void UseMonotonicUTCTime(bool use) noexcept;

// ---- Plain conversions (never raise) ----

inline constexpr TFileTime UTCTimeToFileTime(TUTCTime t) noexcept { return t * 10000; }
// Rounds to the nearest millisecond (division truncates towards zero, as the file format does).
inline constexpr TUTCTime FileTimeToUTCTime(TFileTime ft) noexcept { return (ft + 5000) / 10000; }
// The date-time value of the UTC moment itself, no zone applied.
TDateTime UTCTimeToDateTime(TUTCTime t) noexcept;
// Inverse of UTCTimeToDateTime, rounded to the nearest millisecond.
TUTCTime DateTimeToUTCTime(TDateTime dt) noexcept;
inline constexpr int64_t UTCTimeToUnixMs(TUTCTime t) noexcept { return t - kUnixEpochUTCTime; }
inline constexpr TUTCTime UnixMsToUTCTime(int64_t unix_ms) noexcept { return unix_ms + kUnixEpochUTCTime; }

// ---- Local time (the system's time-zone database) ----

// Milliseconds to add to local time to get UTC (UTC = local + bias) at the UTC moment t.
// Raises EUTCTimeInvalidYear outside the supported years in a zone with daylight saving.
int64_t GetTimeZoneUTCBias(TUTCTime t);
// The same for a local wall-clock time given as a local file time. In the skipped hour of a
// change the new offset applies; in the repeated hour the earlier one.
int64_t GetTimeZoneUTCBiasForLocalFileTime(TFileTime local_file_time);

// Reads the time zone (TZ) again on next use. The service reads it once; tests that switch
// zones call this after setenv("TZ", ...).
void ReloadTimeZone();

// Raises EUTCTimeInvalidUTCTime on failure.
TFileTime UTCTimeToLocalFileTime(TUTCTime t);
// Raises EUTCTimeInvalidFileTime on failure.
TUTCTime LocalFileTimeToUTCTime(TFileTime local_file_time);
// Raises EUTCTimeInvalidUTCTime on failure.
TDateTime UTCTimeToLocalTime(TUTCTime t);
// Raises EUTCTimeInvalidFileTime on failure.
TUTCTime LocalTimeToUTCTime(TDateTime local_time);

// Broken-down local (or UTC) time of a TUTCTime, for formatting.
struct TTimeParts {
  int year = 0, month = 0, day = 0;  // month 1..12, day 1..31
  int hour = 0, minute = 0, second = 0, millisecond = 0;
  int day_of_week = 0;  // 0 = Sunday
};
// Raises EUTCTimeInvalidUTCTime on failure.
TTimeParts UTCTimeToLocalParts(TUTCTime t);
// Never raises (the calendar is proleptic Gregorian over the whole 64-bit range).
TTimeParts UTCTimeToUTCParts(TUTCTime t) noexcept;

// ---- Text ----

// When true, UTCTimeToStr gives the extended form. False at start.
extern bool UseUTCTimeToStrEx;
// "(MIN)", "(MAX)", "(0)", else local time as "yyyy.mm.dd. hh:nn:ss.zzz"; a failed conversion
// gives "Invalid UTCTime: %d". Never raises.
std::string UTCTimeToStrEx(TUTCTime t);
// The extended form when UseUTCTimeToStrEx, else local "yyyy-mm-dd hh:nn:ss" (the short
// date and long time formats of this system). Raises EUTCTimeInvalidUTCTime on failure.
std::string UTCTimeToStr(TUTCTime t);

// ---- Arithmetic ----

// t mod 1000, the remainder carrying the sign of t.
inline constexpr int64_t UTCMilliSecondOf(TUTCTime t) noexcept { return t % 1000; }
inline constexpr TUTCTime UTCIncMilliSecond(TUTCTime t, int64_t ms) noexcept { return t + ms; }
// |a - b| in milliseconds (saturating).
TUTCTime UTCTimeBetween(TUTCTime a, TUTCTime b) noexcept;
// |a - b| div 1000.
inline TUTCTime UTCSecondsBetween(TUTCTime a, TUTCTime b) noexcept { return UTCTimeBetween(a, b) / 1000; }

}  // namespace vq
