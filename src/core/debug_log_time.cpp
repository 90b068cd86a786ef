// Time stamps of log lines. Local time comes from the system's time-zone database; the
// formatted "mm.dd hh:nn:ss" part is kept per thread and redone once a second, so a line
// costs a few digit writes.
#include <time.h>

#include <cstdio>

#include "core/clock.h"
#include "core/debug_log_internal.h"
#include "core/utc_time.h"

namespace vq::debug_log_detail {
namespace {

void Append2(std::string& out, int v) {
  out += static_cast<char>('0' + (v / 10) % 10);
  out += static_cast<char>('0' + v % 10);
}

bool LocalTm(int64_t unix_seconds, struct tm* tm) {
  const time_t t = static_cast<time_t>(unix_seconds);
  return localtime_r(&t, tm) != nullptr;
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

void AppendLineTime(std::string& out, int64_t unix_ms) {
  struct Cache {
    int64_t second = INT64_MIN;
    char text[16] = {};
    size_t size = 0;
  };
  thread_local Cache cache;
  const int64_t second = FloorDiv(unix_ms, 1000);
  const int ms = static_cast<int>(unix_ms - second * 1000);
  if (second != cache.second) {
    struct tm tm {};
    std::string s;
    if (LocalTm(second, &tm)) {
      Append2(s, tm.tm_mon + 1);
      s += '.';
      Append2(s, tm.tm_mday);
      s += ' ';
      Append2(s, tm.tm_hour);
      s += ':';
      Append2(s, tm.tm_min);
      s += ':';
      Append2(s, tm.tm_sec);
    } else {
      s = "00.00 00:00:00";
    }
    cache.size = s.copy(cache.text, sizeof cache.text);
    cache.second = second;
  }
  out.append(cache.text, cache.size);
  out += '.';
  out += static_cast<char>('0' + ms / 100);
  out += static_cast<char>('0' + (ms / 10) % 10);
  out += static_cast<char>('0' + ms % 10);
}

std::string HeaderTime(int64_t unix_ms) { return UTCTimeToStrEx(UnixMsToUTCTime(unix_ms)); }

int64_t WallClockUnixMs() { return UTCTimeToUnixMs(Clock().UTCNow()); }

int64_t MonotonicMs() { return static_cast<int64_t>(Clock().TickMs()); }

}  // namespace vq::debug_log_detail
