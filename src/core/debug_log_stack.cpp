#include "core/debug_log_stack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>

#include "core/clock.h"
#include "core/debug_log.h"
#include "core/utc_time.h"
#include "data/vq_data.h"

namespace vq {
namespace {

constexpr int kMaxFrames = 64;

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

IVqDataPtr DumpSimpleCallStackToVqData() {
  IVqDataPtr data = CreateVqData();
  const TUTCTime now = Clock().UTCNow();
  std::string time = UTCTimeToStrEx(now);  // "yyyy.mm.dd. hh:nn:ss.zzz"
  if (time.size() >= 12) time = time.substr(time.size() - 12);
  data->WriteText("Time|TID|TName", time + "|[" + std::to_string(GetCurrentThreadID()) + "]|" +
                                        GetCurrentThreadName());
  const TVqCallStackLocationInfoArray stack = GetCallStackInfoArray(1);
  for (size_t i = 0; i < stack.size(); ++i) {
    const TVqCallStackLocationInfo& f = stack[i];
    std::string text;
    if (f.ProcedureName == "Invalid proc location") {
      text = f.ProcedureName;
    } else {
      char head[32];
      std::snprintf(head, sizeof head, "[%llx] ", static_cast<unsigned long long>(f.Address));
      text = head + f.ProcedureName + " (ln: " + std::to_string(f.LineNumber) + ") {ofpn: " +
             std::to_string(f.OffsetFromProcName) + "} [ofln: " +
             std::to_string(f.OffsetFromLineNumber) + "]";
    }
    data->WriteText(std::to_string(i + 1), text);
  }
  return data;
}

}  // namespace vq
