// The debugger output channel that log lines go to besides the log file. On Linux it is
// stderr while stderr is a terminal (a developer's console) and nothing otherwise; a test may
// install its own sink to see what would be shown.
#pragma once

#include <string_view>

namespace vq::platform {

// Writes one line (a line end is added). Thread-safe; never fails.
void WriteDebuggerOutput(std::string_view line) noexcept;
// Whether WriteDebuggerOutput would write a line anywhere now (a sink is set, or stderr is a
// terminal), so that a caller can spare itself making one that nobody takes.
bool DebuggerOutputTaken() noexcept;

// A replacement for the channel (nullptr restores the default). The sink is called from any
// thread, may be called concurrently and must not throw. Meant for tests.
using DebuggerOutputSink = void (*)(std::string_view line);
void SetDebuggerOutputSink(DebuggerOutputSink sink) noexcept;

// True while a debugger (a tracer) is attached to the process; asked of the kernel each call.
bool IsDebuggerAttached() noexcept;

}  // namespace vq::platform
