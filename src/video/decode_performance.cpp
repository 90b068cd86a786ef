/*
 * Keeps one process-wide manager pointer behind a mutex; the getter returns a shared_ptr copy,
 * which keeps that manager alive after a replacement.
 */
#include "video/decode_performance.h"

#include <mutex>

namespace vq {

namespace {
std::mutex g_mgr_lock;
IVqDecodePerformanceMgrPtr g_mgr;
}  // namespace

IVqDecodePerformanceMgrPtr GetDecodePerformanceMgr() {
  std::lock_guard<std::mutex> guard(g_mgr_lock);
  return g_mgr;
}

void SetDecodePerformanceMgr(IVqDecodePerformanceMgrPtr mgr) {
  std::lock_guard<std::mutex> guard(g_mgr_lock);
  g_mgr = std::move(mgr);
}

}  // namespace vq
