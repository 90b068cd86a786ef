/*
 * Start launches Run, which publishes the thread's ID, calls Execute, logs what escapes it and
 * ends with AfterExecute; join_lock_ keeps Start, WaitFor and StopThread from using the thread
 * handle at once.
 */
#include "core/threads/thread.h"

#include <system_error>

#include "core/debug_log.h"
#include "core/exception.h"
#include "platform/os_thread.h"

namespace vq {

TVqThread::TVqThread() = default;

TVqThread::~TVqThread() { StopThread(); }

void TVqThread::Start() {
  std::lock_guard<std::mutex> guard(join_lock_);
  if (started_.exchange(true, std::memory_order_acq_rel)) return;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    // Cleared again so that a later Start can retry.
    started_.store(false, std::memory_order_release);
    throw EThread(std::string("Thread creation error: ") + e.what());
  }
}

void TVqThread::Run() {
  thread_id_.store(platform::CurrentThreadId(), std::memory_order_release);
  try {
    Execute();
  } catch (const std::exception& e) {
    DebugPrintProcLnException(e);
  } catch (...) {
    DebugPrint("TVqThread::Run: unknown exception");
  }
  finished_.store(true, std::memory_order_release);
  // Comes last because this hook may free the object: no member may be touched after it.
  AfterExecute();
}

void TVqThread::Terminate() {
  terminated_.store(true, std::memory_order_release);
  TerminatedSet();
}

bool TVqThread::IsCurrentThread() const {
  return thread_id_.load(std::memory_order_acquire) == platform::CurrentThreadId();
}

void TVqThread::WaitFor() {
  std::lock_guard<std::mutex> guard(join_lock_);
  // Also the case after an earlier join or detach, so a repeated wait returns at once.
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) throw EThread("Thread cannot wait for itself");
  thread_.join();
}

void TVqThread::StopThread() noexcept {
  if (!terminated_.load(std::memory_order_acquire)) {
    try {
      Terminate();
    } catch (...) {
      DebugPrintProcLnException();
    }
  }
  std::lock_guard<std::mutex> guard(join_lock_);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Leaves thread_ no longer joinable: destroying a joinable std::thread would end the process.
    thread_.detach();
    return;
  }
  thread_.join();
}

}  // namespace vq
