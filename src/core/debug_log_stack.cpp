/*
 * Records the calling thread's stack as return addresses, then asks the dynamic linker which
 * binary and symbol each one lies in. A frame that cannot be resolved keeps its address and gets a
 * placeholder name, so the result has no gaps.
 */
#include "core/debug_log_stack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>


namespace vq {
namespace {

constexpr int kMaxFrames = 64;

// The demangler allocates its result with malloc, hence the free. A name it rejects, such as a
// plain C one, is returned unchanged.
std::string Demangle(const char* name) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = status == 0 && demangled ? demangled : name;
  std::free(demangled);
  return result;
}

}  // namespace

TVqCallStackLocationInfoArray GetCallStackInfoArray(int ignore_levels) {
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  TVqCallStackLocationInfoArray result;
  // Frame 0 is this routine.
  for (int i = 1 + (ignore_levels > 0 ? ignore_levels : 0); i < count; ++i) {
    TVqCallStackLocationInfo info;
    info.Address = reinterpret_cast<uintptr_t>(frames[i]);
    Dl_info dl{};
    if (::dladdr(frames[i], &dl) != 0) {
      if (dl.dli_fname) {
        info.BinaryFileName = dl.dli_fname;
        const std::string& f = info.BinaryFileName;
        // "/usr/lib/libx.so" gives "libx.so"; a path without a slash is kept whole.
        info.UnitName = f.substr(f.rfind('/') == std::string::npos ? 0 : f.rfind('/') + 1);
      }
      if (dl.dli_sname) {
        info.ProcedureName = Demangle(dl.dli_sname);
        info.OffsetFromProcName =
            static_cast<int32_t>(info.Address - reinterpret_cast<uintptr_t>(dl.dli_saddr));
      }
    }
    if (info.ProcedureName.empty()) info.ProcedureName = "Invalid proc location";
    result.push_back(std::move(info));
  }
  return result;
}

}  // namespace vq
