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
  ::pthread_setname_np(::pthread_self(), buf);
}

}  // namespace vq::platform
