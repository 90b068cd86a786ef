// The operating system's view of the calling thread: its numeric ID and its short name.
#pragma once

#include <cstdint>
#include <string_view>

namespace vq::platform {

// The kernel's ID of the calling thread (gettid), cached per thread. Equals the process ID on
// the main thread. Thread-safe, never fails.
uint32_t CurrentThreadId() noexcept;

// True on the process's initial thread.
bool IsMainThread() noexcept;

// Gives the calling thread its name in the kernel (seen by ps, top, gdb). The kernel keeps
// 15 bytes: longer names are cut at a UTF-8 character boundary. Errors are ignored; the name
// the thread already has is not set again.
void SetOsThreadName(std::string_view name) noexcept;

}  // namespace vq::platform
