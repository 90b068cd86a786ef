/*
 * Captures the calling thread's return addresses with backtrace and resolves each through dladdr
 * into a readable line of a new document. Two local helpers supply the header's clock time and the
 * demangled routine names.
 */
#include "data/vq_data_call_stack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/debug_log.h"
#include "data/vq_data.h"

namespace vq {

namespace {

std::string LocalTimeOfDay() {
  TUTCTime now = Clock().UTCNow();
  // Shifts the clock's millisecond count to the Unix epoch, which localtime_r expects.
  int64_t unix_ms = now - 11644473600000LL;
  time_t secs = static_cast<time_t>(unix_ms / 1000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(unix_ms % 1000));
  return buf;
}

std::string Demangled(const char* name) {
  int status = 0;
  // __cxa_demangle allocates with malloc, so the owner must release with free; plain C names fail
  // to demangle and are returned unchanged.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

IVqDataPtr DumpSimpleCallStackToVqData() {
  IVqDataPtr d = CreateVqData();
  void* frames[128];
  // Deeper stacks lose their outermost frames: at most 127 callers are listed.
  int count = ::backtrace(frames, 128);
  if (count <= 1) {
    d->AddString("Unknown proc location");
    return d;
  }
  d->WriteText("Time|TID|TName", LocalTimeOfDay() + "|[" + std::to_string(GetCurrentThreadID()) + "]|" +
                                     GetCurrentThreadName());
  for (int i = 1; i < count; ++i) {  // frame 0 is this routine
    Dl_info info{};
    std::string value;
    auto address = reinterpret_cast<uintptr_t>(frames[i]);
    // dladdr can succeed with a null dli_sname when the module is known but no symbol matches.
    if (::dladdr(frames[i], &info) != 0 && info.dli_sname != nullptr) {
      char buf[64];
      std::snprintf(buf, sizeof(buf), "[%lx] ", static_cast<unsigned long>(address));
      // Decimal, unlike the hex address: 0x1016 in a routine starting at 0x1000 gives 22.
      long offset = static_cast<long>(address - reinterpret_cast<uintptr_t>(info.dli_saddr));
      value = buf + Demangled(info.dli_sname) + " (ln: 0) {ofpn: " + std::to_string(offset) + "} [ofln: 0]";
    } else {
      value = "Invalid proc location";
    }
    d->WriteText(std::to_string(i), value);
  }
  return d;
}

}  // namespace vq
