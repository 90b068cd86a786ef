#include "platform/os_thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace vq::platform {

uint32_t CurrentThreadId() noexcept {
  thread_local const uint32_t tid = static_cast<uint32_t>(::syscall(SYS_gettid));
  return tid;
}

bool IsMainThread() noexcept { return CurrentThreadId() == static_cast<uint32_t>(::getpid()); }

void SetOsThreadName(std::string_view name) noexcept {
  constexpr size_t kMax = 15;
  size_t len = name.size() < kMax ? name.size() : kMax;
  // Never leave half a UTF-8 character at the end.
  if (len < name.size()) {
    while (len > 0 && (static_cast<unsigned char>(name[len]) & 0xC0) == 0x80) --len;
  }
  char buf[kMax + 1];
  std::memcpy(buf, name.data(), len);
  buf[len] = '\0';
  // A pool's worker is named for every task it runs: the same name again costs no system call.
  thread_local char last[kMax + 1] = {};
  if (std::strcmp(buf, last) == 0) return;
  if (::pthread_setname_np(::pthread_self(), buf) == 0) std::memcpy(last, buf, len + 1);
}

}  // namespace vq::platform
