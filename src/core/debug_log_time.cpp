// Time stamps of log lines. Local time comes from the system's time-zone database; the
// formatted "mm.dd hh:nn:ss" part is kept per thread and redone once a second, so a line
// costs a few digit writes.
#include <time.h>

#include <chrono>
#include <cstdio>

#include "core/debug_log_internal.h"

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

std::string HeaderTime(int64_t unix_ms) {
  const int64_t second = FloorDiv(unix_ms, 1000);
  struct tm tm {};
  if (!LocalTm(second, &tm)) return "Invalid UTCTime: " + std::to_string(unix_ms);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d.%02d.%02d. %02d:%02d:%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(unix_ms - second * 1000));
  return buf;
}

// TODO(core-util): read both from the process-wide injectable clock (core/clock.h) once it
// lands, so tests that move time also move the log's stamps.
int64_t WallClockUnixMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t MonotonicMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace vq::debug_log_detail
