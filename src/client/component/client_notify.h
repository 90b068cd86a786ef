// The "ClientNotifyMgr" component: a session with that key on the site's primary server whose
// datagrams are queued (TVqNotifyQueue) and handed, one at a time and in arrival order, on
// the component's own dispatch thread, to the receiver (the site connection), which passes
// each "Notify" to the component it names.
//
// A lost session is reopened by the dispatch thread for as long as the site is connected: at
// once, then one attempt every kReopenDelayMs while opening fails (a failed open is no new
// loss, so it never brings the next attempt forward). Components that lost notifications to
// a full queue are refreshed once the queue has been drained.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/component/client_component.h"
#include "client/component/notify_queue.h"
#include "comm/session/session_intf.h"

namespace vq {

class TVqClientNotify : public TVqClientSiteComponent {
 public:
  static constexpr const char* kComponentID = "ClientNotifyMgr";
  static constexpr uint64_t kReopenDelayMs = 5000;

  // Starts the dispatch thread. `events` may be null (notifications are then dropped on
  // delivery).
  TVqClientNotify(const TVqClientSiteComponentCreateParams& params, std::shared_ptr<IVqClientNotifyEvents> events,
                  size_t queue_capacity = TVqNotifyQueue::kDefaultCapacity);
  // Ends the session and the dispatch thread (waits for it).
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
  // What the session's reader does with each datagram: queue it, or drop it when full.
  bool Enqueue(const IVqDatagramPtr& datagram) { return FShared->Queue.TryPush(datagram); }
  uint64_t DroppedCount() const { return FShared->Queue.DroppedCount(); }

  // The session's receiver; shared with the session, so it may outlive the component.
  struct TShared {
    explicit TShared(size_t capacity) : Queue(kComponentID, capacity) {}
    TVqNotifyQueue Queue;
    std::atomic<uint64_t> LostGeneration{0};    // the generation of the last lost session
    std::atomic<uint64_t> FailedGeneration{0};  // the generation of the last failed open
  };

 private:
  void OpenSession();
  // True when a session is open or none is wanted.
  bool ReopenSession();
  void Run();
  void ProcessDatagram(const IVqDatagram& datagram);
  void RefreshComponents(const std::set<std::string>& component_ids);

  const std::shared_ptr<IVqClientNotifyEvents> FNotifyEvents;
  const std::shared_ptr<TShared> FShared;

  mutable std::mutex FSessionLock;  // the three below; never held across a call out
  IVqClientSessionPtr FSession;
  uint64_t FGeneration = 0;  // of the session in FSession (or the one being opened)
  bool FWantSession = false;  // from OnSiteConnect to OnSiteDisconnect

  std::thread FThread;
};

}  // namespace vq
