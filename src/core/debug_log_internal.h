// Shared between the debug log's source files; not for other units.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

namespace vq::debug_log_detail {

// Appends "; {<thread id>}; <log name>; ", the part of a line between the time and the text:
// the log name is the calling thread's given name, "Main" on an unnamed main thread, or its ID.
void AppendThreadLinePart(std::string& out);

// printf-style text of a format and its arguments; empty when the format is bad.
std::string FormatV(const char* format, va_list args);

// Appends text with control characters escaped ("\r", "\n", "\t", "\xNN").
void AppendEscaped(std::string& out, std::string_view text);

// Local time of a Unix-epoch millisecond value: "mm.dd hh:nn:ss.zzz" (line stamp) and
// "yyyy.mm.dd. hh:nn:ss.zzz" (file header).
void AppendLineTime(std::string& out, int64_t unix_ms);
std::string HeaderTime(int64_t unix_ms);

// Wall time in Unix-epoch milliseconds and a monotonic millisecond tick.
int64_t WallClockUnixMs();
int64_t MonotonicMs();

}  // namespace vq::debug_log_detail
