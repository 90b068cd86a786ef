/*
 * Turns a code address into a shared one-entry stack: a look-up under the shared lock first, and
 * on a miss a symbol search whose result is stored under the exclusive lock. Entries are never
 * removed, so an address keeps its first answer.
 */
#include "core/sync/call_site.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace vq {
namespace {

struct CallSiteCache {
  std::shared_mutex Mutex;
  std::unordered_map<const void*, TVqCallStackPtr> Map;
};

CallSiteCache& Cache() {
  static auto* cache = new CallSiteCache;  // outlives static destruction: locks may live longer
  return *cache;
}

std::string RoutineTag(const char* name) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // A name that does not demangle, such as a plain C one, is kept as it is.
  std::string result = status == 0 && demangled ? demangled : name;
  std::free(demangled);
  // Keep the qualified name without its parameter list, as log tags show routines.
  const size_t paren = result.find('(');
  // "vq::TStream::GetSize()" ends up as "TStream::GetSize". A name that starts with a parenthesis
  // is not cut, as nothing would remain.
  if (paren != std::string::npos && paren > 0) result.resize(paren);
  if (result.rfind("vq::", 0) == 0) result.erase(0, 4);
  return result;
}

TVqCallStackPtr Resolve(const void* address) {
  TVqCallStackLocationInfo info;
  info.Address = reinterpret_cast<uintptr_t>(address);
  Dl_info dl{};
  // dladdr can succeed with no symbol found, so the name is tested too.
  if (::dladdr(address, &dl) != 0 && dl.dli_sname) {
    info.ProcedureName = RoutineTag(dl.dli_sname);
    info.OffsetFromProcName = static_cast<int32_t>(info.Address - reinterpret_cast<uintptr_t>(dl.dli_saddr));
  } else {
    info.ProcedureName = "Invalid proc location";
  }
  return std::make_shared<const TVqCallStackLocationInfoArray>(TVqCallStackLocationInfoArray{std::move(info)});
}

}  // namespace

TVqCallStackPtr CallSiteStack(const void* code_address) {
  if (!code_address) return EmptyCallStack();
  CallSiteCache& cache = Cache();
  {
    std::shared_lock<std::shared_mutex> lock(cache.Mutex);
    auto it = cache.Map.find(code_address);
    if (it != cache.Map.end()) return it->second;
  }
  TVqCallStackPtr stack = Resolve(code_address);
  std::unique_lock<std::shared_mutex> lock(cache.Mutex);
  // The search ran without a lock, so another thread may have stored this address meanwhile;
  // emplace then keeps that entry and both callers share it.
  return cache.Map.emplace(code_address, std::move(stack)).first->second;
}

TVqCallStackPtr FullCallStack(int ignore_levels) {
  return std::make_shared<const TVqCallStackLocationInfoArray>(GetCallStackInfoArray(ignore_levels + 1));
}

TVqCallStackPtr EmptyCallStack() {
  // Never deleted, so it stays usable during static destruction.
  static const TVqCallStackPtr* empty = new TVqCallStackPtr(std::make_shared<const TVqCallStackLocationInfoArray>());
  return *empty;
}

}  // namespace vq
