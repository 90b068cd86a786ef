// The "ClientNotifyMgr" component: a session with that key on the site's primary server whose
// datagrams are queued (TVqNotifyQueue) and handed, one at a time and in arrival order, to the
// receiver (the site connection), which passes each "Notify" to the component it names.
//
// The dispatch holds no thread while there is nothing to do: a push (or a session's loss)
// starts a pass on a pool worker unless one is queued or runs, and the pass drains the queue,
// so passes never overlap and keep the order. A pass may wait in a receiver's handler, so it
// runs outside the pool's ceiling, as a link's reader does; there is one at most per login.
//
// A lost session is reopened by the dispatch for as long as the site is connected: at once,
// then one attempt every kReopenDelayMs while opening fails (a failed open is no new loss, so it
// never brings the next attempt forward); the wait is a call on the process's delayed-procedure
// thread that starts a pass. Components that lost notifications to a full queue are refreshed
// once the queue has been drained.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "client/component/client_component.h"
#include "client/component/notify_queue.h"
#include "comm/session/session_intf.h"
#include "core/threads/proc_types.h"
#include "core/threads/thread_pool.h"

namespace vq {

class TVqClientNotify : public TVqClientSiteComponent {
 public:
  static constexpr const char* kComponentID = "ClientNotifyMgr";
  static constexpr uint64_t kReopenDelayMs = 5000;

  // `events` may be null (notifications are then dropped on delivery).
  TVqClientNotify(const TVqClientSiteComponentCreateParams& params, std::shared_ptr<IVqClientNotifyEvents> events,
                  size_t queue_capacity = TVqNotifyQueue::kDefaultCapacity);
  // Ends the session and the dispatch: waits for a pass at work (unless called from within it)
  // and withdraws a waiting reopen.
  ~TVqClientNotify() override;
  TVqClientNotify(const TVqClientNotify&) = delete;
  TVqClientNotify& operator=(const TVqClientNotify&) = delete;

  std::string ClassComponentID() const override { return kComponentID; }
  std::string GetClassName() const override { return "TVqClientNotify"; }
  IVqDataPtr GetDebugData() override;
  // Opens the session; a failure raises to the site connection and is retried later.
  void OnSiteConnect() override;
  void OnSiteDisconnect() override;

  // "ClientNotification for site <name> (<ip>:<port>)".
  static std::string SessionThreadName(const std::string& site_name, const std::string& address);
  bool HasSession() const;
  // What the session's reader does with each datagram: queue it (and start the dispatch), or
  // drop it when full.
  bool Enqueue(const IVqDatagramPtr& datagram);
  uint64_t DroppedCount() const { return FShared->Queue.DroppedCount(); }
  // Whether a dispatch pass is queued or at work (tests wait for the dispatch to go idle).
  bool IsDispatching() const;

  // The session's receiver and the dispatch's state; shared with the session, pool tasks and
  // the reopen call, so it may outlive the component.
  struct TShared : std::enable_shared_from_this<TShared> {
    TShared(TVqClientNotify* owner, size_t capacity) : Queue(kComponentID, capacity), Owner(owner) {}
    // Starts a pass unless one is queued or at work, which then makes one more. Any thread.
    void Kick();
    // The passes of one pool task, for as long as kicks come during them.
    void RunPasses();
    // True once the component is going: a pass touches it no more.
    bool Ended();

    TVqNotifyQueue Queue;
    std::atomic<uint64_t> LostGeneration{0};    // the generation of the last lost session
    std::atomic<uint64_t> FailedGeneration{0};  // the generation of the last failed open

    // A kick since the current pass began. Set without the lock by every kick, so a busy
    // reader's pushes into a running pass take no lock but the queue's own: only the kick that
    // sets it goes on to the lock, to start a pass if none is queued or at work.
    std::atomic<bool> KickedAgain{false};
    // Set with Owner's end, for the check a pass makes after each item without the lock.
    std::atomic<bool> Going{false};

    std::mutex DispatchLock;  // the four below
    TVqClientNotify* Owner;   // null once the component is going
    bool Dispatching = false;   // a pass is queued or at work
    IVqThreadPoolTaskPtr Task;  // the latest pass's task
    std::shared_ptr<TProc> ReopenCall;  // the reopen waiting on the delayed-procedure thread
  };

 private:
  void OpenSession();
  // True when a session is open or none is wanted.
  bool ReopenSession();
  // One pass: the queued items in order, and the session's reopen when due. `shared` is the
  // component's own, held by the caller: a receiver may let the component go.
  void DispatchPass(TShared& shared);
  void CheckSession(TShared& shared);
  void ArmReopen(TShared& shared, uint64_t at_ms);
  void ProcessDatagram(const IVqDatagram& datagram);
  void RefreshComponents(const std::set<std::string>& component_ids);

  const std::shared_ptr<IVqClientNotifyEvents> FNotifyEvents;
  const std::shared_ptr<TShared> FShared;

  mutable std::mutex FSessionLock;  // the three below; never held across a call out
  IVqClientSessionPtr FSession;
  uint64_t FGeneration = 0;  // of the session in FSession (or the one being opened)
  bool FWantSession = false;  // from OnSiteConnect to OnSiteDisconnect

  // The reopen schedule: only the dispatch touches it, one pass at a time.
  uint64_t FSeenLost = 0;
  uint64_t FSeenFailed = 0;
  bool FReopenPending = false;
  uint64_t FRetryAt = 0;
  uint64_t FArmedAt = 0;  // the tick the reopen call in TShared::ReopenCall is due at
};

}  // namespace vq
