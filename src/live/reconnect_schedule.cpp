#include "live/reconnect_schedule.h"

#include "core/clock.h"
#include "core/debug_log.h"
#include "core/threads/delayed_process_thread.h"
#include "live/video_monitoring_hooks.h"

namespace vq {

TVqReconnectSchedule::TVqReconnectSchedule(IVqAsyncMethodCounterPtr counter) : FCounter(std::move(counter)) {}

bool TVqReconnectSchedule::Begin(std::function<void(uint64_t run)> on_tick) {
  std::lock_guard<std::mutex> g(FLock);
  if (!FTerminated) return false;
  FTerminated = false;
  ++FRun;
  FOnTick = std::move(on_tick);
  ArmLocked();
  return true;
}

void TVqReconnectSchedule::End() {
  std::shared_ptr<std::function<void()>> call;
  {
    std::lock_guard<std::mutex> g(FLock);
    FTerminated = true;
    FWaiting.clear();
    FTickWork->Waiting = false;
    call.swap(FCall);
  }
  // A tick already due is counted in the engine's counter: its Stop waits for it, and one that
  // runs later finds its run over (or, after the engine's destructor, the engine gone).
  if (TVqDelayedProcessThread* delayed = call ? DelayedProcessThread() : nullptr) delayed->RemoveAnonymProc(call);
}

void TVqReconnectSchedule::ArmLocked() {
  TVqDelayedProcessThread* delayed = DelayedProcessThread();
  if (!delayed) return;  // the runtime has ended
  FCall = std::make_shared<std::function<void()>>([on_tick = FOnTick, run = FRun] { on_tick(run); });
  // A tick with nothing to do waits another second on the delayed-procedure thread (a second
  // after it was due, on that thread's grid of 50 ms), as one that ran its step at once would.
  if (!delayed->AddAnonymProcWhen(kReconnectTickMs, FCall, [work = FTickWork] { return work->Due(); },
                                  kReconnectTickMs, FCounter)) {
    FCall = nullptr;
  }
}

void TVqReconnectSchedule::Tick(uint64_t run, const std::function<void()>& step) {
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FTerminated || run != FRun) return;
    FCall = nullptr;
  }
  try {
    step();
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
    // The step may have stopped short of some sessions' silence: the next tick looks again.
    FTickWork->SilenceFromMs = 0;
  }
  // A second after this step ended, as a thread that slept between steps would.
  std::lock_guard<std::mutex> g(FLock);
  if (!FTerminated && run == FRun) ArmLocked();
}

bool TVqReconnectSchedule::TTickWork::Due() const {
  return Waiting.load() || SecondTick.load() || Clock().TickMs() >= SilenceFromMs.load();
}

void TVqReconnectSchedule::TTickWork::SessionSilentFrom(uint64_t tick_ms) {
  uint64_t from = SilenceFromMs.load();
  while (tick_ms < from && !SilenceFromMs.compare_exchange_weak(from, tick_ms)) {
  }
}

void TVqReconnectSchedule::Schedule(const TGUID& camera_id, TVqStreamUsageType usage) {
  std::lock_guard<std::mutex> g(FLock);
  if (FTerminated) return;
  FWaiting.insert({camera_id, StreamUsageIndex(usage)});
  FTickWork->Waiting = true;
}

size_t TVqReconnectSchedule::WaitingCount() const {
  std::lock_guard<std::mutex> g(FLock);
  return FWaiting.size();
}

std::set<TVqReconnectSchedule::TEntry> TVqReconnectSchedule::Waiting() const {
  std::lock_guard<std::mutex> g(FLock);
  return FWaiting;
}

void TVqReconnectSchedule::Erase(const TEntry& entry) {
  std::lock_guard<std::mutex> g(FLock);
  FWaiting.erase(entry);
  FTickWork->Waiting = !FWaiting.empty();
}

}  // namespace vq
