#include "core/utc_time.h"

#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace vq {

EUTCTimeInvalidYear::EUTCTimeInvalidYear(int year) : EUTCTimeException("Invalid year " + std::to_string(year)) {}
EUTCTimeInvalidUTCTime::EUTCTimeInvalidUTCTime(TUTCTime utc_time)
    : EUTCTimeException("Invalid UTCTime " + std::to_string(utc_time)) {}
EUTCTimeInvalidFileTime::EUTCTimeInvalidFileTime(TFileTime file_time)
    : EUTCTimeException("Invalid FileTime " + std::to_string(file_time)) {}

bool UseUTCTimeToStrEx = false;

namespace {

constexpr int64_t kMsPerDay = 86400000;
constexpr double kDateTimeEpochDays = 109205.0;  // 1601-01-01 -> 1899-12-30
// Years the zone conversions serve in a zone with daylight saving (the span its rules were
// ever tabulated for); zones without daylight saving convert any year.
constexpr int kFirstZoneYear = 1899;
constexpr int kLastZoneYear = 2101;
// Beyond this a TUTCTime has no file time (x 10,000 would overflow).
constexpr TUTCTime kMaxConvertible = INT64_MAX / 10000 - kMsPerDay;

std::atomic<bool> g_use_monotonic{false};

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1601-01-01 -> civil date (proleptic Gregorian).
void CivilFromDays(int64_t days1601, int64_t& y, int& m, int& d) {
  // Days since 0000-03-01 (1601-01-01 is day 584694 of that count).
  const int64_t z = days1601 + 584694;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

TTimeParts PartsOf(TUTCTime ms) {
  TTimeParts p;
  const int64_t days = FloorDiv(ms, kMsPerDay);
  int64_t in_day = ms - days * kMsPerDay;
  int64_t year;
  CivilFromDays(days, year, p.month, p.day);
  p.year = static_cast<int>(year);
  p.millisecond = static_cast<int>(in_day % 1000);
  in_day /= 1000;
  p.second = static_cast<int>(in_day % 60);
  p.minute = static_cast<int>((in_day / 60) % 60);
  p.hour = static_cast<int>(in_day / 3600);
  // 1601-01-01 was a Monday.
  p.day_of_week = static_cast<int>((days % 7 + 7 + 1) % 7);
  return p;
}

int YearOf(TUTCTime ms) {
  int64_t y;
  int m, d;
  CivilFromDays(FloorDiv(ms, kMsPerDay), y, m, d);
  return static_cast<int>(y);
}

// Local minus UTC in milliseconds at the UTC moment, from the system's zone database.
int64_t OffsetAt(TUTCTime utc) {
  if (utc > kMaxConvertible || utc < -kMaxConvertible) throw EUTCTimeInvalidYear(YearOf(utc));
  const time_t seconds = static_cast<time_t>(FloorDiv(UTCTimeToUnixMs(utc), 1000));
  tm local;
  if (!localtime_r(&seconds, &local)) throw EUTCTimeInvalidYear(YearOf(utc));
  return static_cast<int64_t>(local.tm_gmtoff) * 1000;
}

bool ZoneHasDaylightSaving() {
  // Whether the zone's offset differs between January and July of the current year.
  const TUTCTime now = GetSystemTimeAsUTCTime();
  const int year = YearOf(now);
  tm jan{}, jul{};
  jan.tm_year = jul.tm_year = year - 1900;
  jan.tm_mday = jul.tm_mday = 1;
  jul.tm_mon = 6;
  const TUTCTime jan_utc = UnixMsToUTCTime(static_cast<int64_t>(timegm(&jan)) * 1000);
  const TUTCTime jul_utc = UnixMsToUTCTime(static_cast<int64_t>(timegm(&jul)) * 1000);
  return OffsetAt(jan_utc) != OffsetAt(jul_utc);
}

std::mutex g_zone_mutex;
bool g_zone_loaded = false;
bool g_zone_has_dst = false;

bool HasDaylightSaving() {
  std::lock_guard<std::mutex> guard(g_zone_mutex);
  if (!g_zone_loaded) {
    tzset();
    g_zone_has_dst = ZoneHasDaylightSaving();
    g_zone_loaded = true;
  }
  return g_zone_has_dst;
}

void CheckZoneYear(TUTCTime ms) {
  if (!HasDaylightSaving()) return;
  const int year = YearOf(ms);
  if (year < kFirstZoneYear) throw EUTCTimeInvalidYear(kFirstZoneYear - 1);
  if (year > kLastZoneYear) throw EUTCTimeInvalidYear(kLastZoneYear);
}

// The offset (local - UTC) that applies to a local wall-clock time. Around a change, a local
// time at or after the change's local moment (as the clock read before it) takes the new
// offset: the skipped hour resolves forwards, the repeated hour to its first pass.
int64_t OffsetForLocal(TUTCTime local) {
  constexpr int64_t kWindow = 2 * kMsPerDay;
  const int64_t before = OffsetAt(local - kWindow);
  const int64_t after = OffsetAt(local + kWindow);
  if (before == after) {
    const int64_t direct = OffsetAt(local - before);
    if (direct == before) return before;
  }
  // Find the first second in the window whose offset differs from `before`.
  int64_t lo = FloorDiv(local - kWindow, 1000), hi = FloorDiv(local + kWindow, 1000);
  if (OffsetAt(hi * 1000) == before) {
    // Two changes inside the window that cancel out: search up to the local time itself.
    hi = FloorDiv(local - before, 1000);
    if (OffsetAt(hi * 1000) == before) return before;
  }
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (OffsetAt(mid * 1000) == before) lo = mid; else hi = mid;
  }
  const TUTCTime change = hi * 1000;
  const int64_t next = OffsetAt(change);
  return local >= change + before ? next : before;
}

}  // namespace

// ---- Clock ----

TUTCTime GetSystemTimeAsUTCTime() noexcept { return Clock().UTCNow(); }

TUTCTime GetMonotonicUTCTime() noexcept {
  static std::mutex mutex;
  static TUTCTime last_value = 0;
  static uint32_t last_tick = Clock().Tick32();
  std::lock_guard<std::mutex> guard(mutex);
  const TUTCTime now = GetSystemTimeAsUTCTime();
  const uint32_t tick = Clock().Tick32();
  const int64_t behind = last_value - now;
  TUTCTime result;
  if (behind <= 0 || behind > 900000) {
    last_tick = tick;
    result = now;
  } else if (behind < 120000) {
    const uint32_t step = (3 * (tick - last_tick)) / 4;
    result = last_value;
    if (step > 0) {
      result = last_value + step;
      last_tick += (4 * step) / 3;
    }
  } else {
    const uint32_t step = (tick - last_tick) / 2;
    result = last_value;
    if (step > 0) {
      result = last_value + step;
      last_tick += 2 * step;
    }
  }
  last_value = result;
  return result;
}

void UseMonotonicUTCTime(bool use) noexcept { g_use_monotonic.store(use, std::memory_order_relaxed); }

TUTCTime GetUTCTime() noexcept {
  return g_use_monotonic.load(std::memory_order_relaxed) ? GetMonotonicUTCTime() : Clock().UTCNow();
}

// ---- Conversions ----

TDateTime UTCTimeToDateTime(TUTCTime t) noexcept {
  return static_cast<double>(t) / static_cast<double>(kMsPerDay) - kDateTimeEpochDays;
}

TUTCTime DateTimeToUTCTime(TDateTime dt) noexcept {
  const double ms = std::round((dt + kDateTimeEpochDays) * static_cast<double>(kMsPerDay));
  if (!(ms > -9.2e18)) return kMinUTCTime;
  if (!(ms < 9.2e18)) return kMaxUTCTime;
  return static_cast<TUTCTime>(ms);
}

int64_t GetTimeZoneUTCBias(TUTCTime t) {
  CheckZoneYear(t);
  return -OffsetAt(t);
}

int64_t GetTimeZoneUTCBiasForLocalFileTime(TFileTime local_file_time) {
  const TUTCTime local = FileTimeToUTCTime(local_file_time);
  CheckZoneYear(local);
  return -OffsetForLocal(local);
}

TFileTime UTCTimeToLocalFileTime(TUTCTime t) {
  try {
    return UTCTimeToFileTime(t - GetTimeZoneUTCBias(t));
  } catch (...) {
    throw EUTCTimeInvalidUTCTime(t);
  }
}

TUTCTime LocalFileTimeToUTCTime(TFileTime local_file_time) {
  try {
    return FileTimeToUTCTime(local_file_time) + GetTimeZoneUTCBiasForLocalFileTime(local_file_time);
  } catch (...) {
    throw EUTCTimeInvalidFileTime(local_file_time);
  }
}

TDateTime UTCTimeToLocalTime(TUTCTime t) {
  return static_cast<double>(UTCTimeToLocalFileTime(t)) / 864000000000.0 - kDateTimeEpochDays;
}

TUTCTime LocalTimeToUTCTime(TDateTime local_time) {
  const double ft = std::round((local_time + kDateTimeEpochDays) * 864000000000.0);
  if (!(ft > -9.2e18 && ft < 9.2e18)) throw EUTCTimeInvalidFileTime(ft > 0 ? INT64_MAX : INT64_MIN);
  return LocalFileTimeToUTCTime(static_cast<TFileTime>(ft));
}

TTimeParts UTCTimeToLocalParts(TUTCTime t) {
  const TFileTime local = UTCTimeToLocalFileTime(t);
  return PartsOf(FloorDiv(local, 10000));
}

TTimeParts UTCTimeToUTCParts(TUTCTime t) noexcept { return PartsOf(t); }

// ---- Text ----

std::string UTCTimeToStrEx(TUTCTime t) {
  if (t == kMinUTCTime) return "(MIN)";
  if (t == kMaxUTCTime) return "(MAX)";
  if (t == 0) return "(0)";
  char buf[64];
  try {
    const TTimeParts p = UTCTimeToLocalParts(t);
    std::snprintf(buf, sizeof buf, "%04d.%02d.%02d. %02d:%02d:%02d.%03d", p.year, p.month, p.day, p.hour, p.minute,
                  p.second, p.millisecond);
  } catch (...) {
    std::snprintf(buf, sizeof buf, "Invalid UTCTime: %lld", static_cast<long long>(t));
  }
  return buf;
}

std::string UTCTimeToStr(TUTCTime t) {
  if (UseUTCTimeToStrEx) return UTCTimeToStrEx(t);
  const TTimeParts p = UTCTimeToLocalParts(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute, p.second);
  return buf;
}

// ---- Arithmetic ----

TUTCTime UTCTimeBetween(TUTCTime a, TUTCTime b) noexcept {
  const uint64_t d = a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                            : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
  return d > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<TUTCTime>(d);
}

// Re-reads the zone (TZ) for tests that switch zones; the running service reads it once.
void ReloadTimeZone() {
  std::lock_guard<std::mutex> guard(g_zone_mutex);
  g_zone_loaded = false;
}

}  // namespace vq
