// The live engine's reconnect tick and its waiting list: the sub-streams that wait for a new
// session (one entry per sub-stream), and the one call a second on the process clock that counts
// them down and looks for silent sessions. The engine owns it (a member) and does each tick's
// step itself; this keeps the list, the call and the test that lets a tick with nothing to do
// stay on the delayed-procedure thread.
//
// Threads: any thread may schedule, ask a second tick or lower the silence mark; the call is
// armed and disarmed under the schedule's lock, and the test of a few atomics runs on the
// delayed-procedure thread, through a share of them that the waiting call keeps, so that it never
// touches a schedule that has gone. A tick that runs is counted in the engine's counter (given at
// construction) from the time it is handed to the pool, so the engine's Stop waits for it.
// Failure: none raised; a runtime that has ended leaves the tick unarmed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "core/guid.h"
#include "core/threads/async_call.h"
#include "data/features/stream_common.h"

namespace vq {

class TVqReconnectSchedule {
 public:
  // The period of the reconnect tick (process clock).
  static constexpr uint32_t kReconnectTickMs = 1000;
  using TEntry = std::pair<TGUID, int>;  // camera ID, StreamUsageIndex

  explicit TVqReconnectSchedule(IVqAsyncMethodCounterPtr counter);

  // Begins a run (false when one runs already): `on_tick` is called with the run's number each
  // tick, on the pool.
  bool Begin(std::function<void(uint64_t run)> on_tick);
  // Ends the run: the list is emptied and a call not yet due is taken off the thread.
  void End();
  // Runs `step` as the tick of `run` unless that run is over, then arms the next tick; an
  // exception of the step is logged, and the next tick looks at every session's silence again.
  void Tick(uint64_t run, const std::function<void()>& step);

  void Schedule(const TGUID& camera_id, TVqStreamUsageType usage);
  size_t WaitingCount() const;
  std::set<TEntry> Waiting() const;
  void Erase(const TEntry& entry);

  // No running session can have been silent for its limit before tick_ms.
  void SessionSilentFrom(uint64_t tick_ms) { FTickWork->SessionSilentFrom(tick_ms); }
  // The step looks at the sessions from scratch.
  void ClearSilence() { FTickWork->SilenceFromMs = UINT64_MAX; }
  void RequestSecondTick() { FTickWork->SecondTick = true; }
  // True once after RequestSecondTick.
  bool TakeSecondTick() { return FTickWork->SecondTick.exchange(false); }

 private:
  // FLock held: the tick of this run, kReconnectTickMs from now.
  void ArmLocked();

  // What the reconnect tick may have to do, read by its test on the delayed-procedure thread:
  // shared with the waiting call, so that the test never touches an engine that has gone.
  // Almost every tick of every engine has nothing to do, and one that has goes to the pool.
  struct TTickWork {
    std::atomic<bool> Waiting{false};  // FWaiting holds a sub-stream
    std::atomic<bool> SecondTick{false};  // RequestSecondTick
    // No running session can have been silent for kNoFrameTimeoutMs before this tick: the
    // earliest of the sessions' SilentFromMs at the last step, lowered by each session since.
    std::atomic<uint64_t> SilenceFromMs{UINT64_MAX};
    bool Due() const;
    void SessionSilentFrom(uint64_t tick_ms);
  };
  const IVqAsyncMethodCounterPtr FCounter;
  // Reconnect tick: one waiting call at most, armed again by each tick of the same run (a
  // start of the engine) that had work, counted in FCounter once it is handed on.
  const std::shared_ptr<TTickWork> FTickWork = std::make_shared<TTickWork>();
  mutable std::mutex FLock;
  std::set<TEntry> FWaiting;
  bool FTerminated = true;
  uint64_t FRun = 0;
  std::function<void(uint64_t run)> FOnTick;
  std::shared_ptr<std::function<void()>> FCall;
};

}  // namespace vq
