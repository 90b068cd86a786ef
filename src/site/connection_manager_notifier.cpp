/*
 * Tells subscribers about site changes through a queue and keeps the list of lost-server
 * subscribers for the layer above. A notification copies the subscriber list and posts a task, and
 * the task checks each owner against the live list just before calling its handler. The two lists
 * have separate locks; the pointer to the first is set in the constructor and not replaced
 * afterwards, so it is read without one.
 */
#include "site/connection_manager_notifier.h"

#include <algorithm>
#include <string>

#include "core/debug_log.h"
#include "site/site_errors.h"

namespace vq {

// The site-change subscribers, shared with queued notifications so that a handler
// unsubscribed before delivery is skipped.
class TVqConnectionManagerNotifier::TSubscribers {
 public:
  // The owner's address is the key, so an owner holds at most one handler. The check and the
  // insert share one lock, or two threads could both pass the check.
  void Add(const TVqSiteChangeEvent& event, const std::string& caller) {
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& e : events_) {
      if (e.Owner == event.Owner) {
        throw EVqConnectionManager("SiteChangeEvent already subscribed: " + caller + ".");
      }
    }
    events_.push_back(event);
  }
  void Remove(const void* owner) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = std::find_if(events_.begin(), events_.end(), [&](const auto& e) { return e.Owner == owner; });
    if (it != events_.end()) events_.erase(it);
  }
  std::vector<TVqSiteChangeEvent> Snapshot() const {
    std::lock_guard<std::mutex> g(lock_);
    return events_;
  }
  bool Contains(const void* owner) const {
    std::lock_guard<std::mutex> g(lock_);
    return std::any_of(events_.begin(), events_.end(), [&](const auto& e) { return e.Owner == owner; });
  }

 private:
  mutable std::mutex lock_;
  std::vector<TVqSiteChangeEvent> events_;
};

TVqConnectionManagerNotifier::TVqConnectionManagerNotifier()
    : FSiteChangeSubscribers(std::make_shared<TSubscribers>()) {}

TVqConnectionManagerNotifier::~TVqConnectionManagerNotifier() = default;

void TVqConnectionManagerNotifier::NotifySiteChangeEvent(const TGUID& site_id, TVqSiteChangeEventAction action) {
  std::shared_ptr<TSubscribers> subscribers = FSiteChangeSubscribers;
  std::vector<TVqSiteChangeEvent> snapshot = subscribers->Snapshot();
  if (snapshot.empty()) return;
  // The task owns its data and does not touch the manager, so it can still run after the manager
  // is gone.
  FDispatcher->Post([subscribers, snapshot = std::move(snapshot), site_id, action] {
    auto deliver = [&](TVqSiteChangeEventAction a) {
      for (const TVqSiteChangeEvent& event : snapshot) {
        // Contains releases its lock before the handler runs, so a handler may subscribe or
        // unsubscribe without deadlock.
        if (!subscribers->Contains(event.Owner)) continue;
        try {
          event.Handler(site_id, a);
        } catch (const std::exception& e) {
          DebugPrintProcException(e);
        }
      }
    };
    deliver(action);
    // The second round starts after the first is complete: with owners A and B the calls are A
    // connected, B connected, A reconnected, B reconnected.
    if (action == TVqSiteChangeEventAction::scConnected) deliver(TVqSiteChangeEventAction::scReconnected);
  });
}

void TVqConnectionManagerNotifier::SubscribeSiteChangeEvent(const TVqSiteChangeEvent& event) {
  if (!event.Owner || !event.Handler) throw EVqConnectionManager("Assertion failure");
  FSiteChangeSubscribers->Add(event, "TVqConnectionManager.SubscribeSiteChangeEvent");
}

void TVqConnectionManagerNotifier::UnsubscribeSiteChangeEvent(const void* owner) {
  if (!owner) throw EVqConnectionManager("Assertion failure");
  FSiteChangeSubscribers->Remove(owner);
}

void TVqConnectionManagerNotifier::SubscribeSiteConnectionEvents(const IVqSiteConnectionEventsPtr& events) {
  std::lock_guard<std::mutex> g(FSubscribersLock);
  FSiteConnectionSubscribers.push_back(events);
}

void TVqConnectionManagerNotifier::UnsubscribeSiteConnectionEvents(const IVqSiteConnectionEventsPtr& events) {
  std::lock_guard<std::mutex> g(FSubscribersLock);
  // Removes one entry per call, as the same pointer may have been added twice.
  auto it = std::find(FSiteConnectionSubscribers.begin(), FSiteConnectionSubscribers.end(), events);
  if (it != FSiteConnectionSubscribers.end()) FSiteConnectionSubscribers.erase(it);
}

std::vector<IVqSiteConnectionEventsPtr> TVqConnectionManagerNotifier::ServerLostSubscribers() {
  std::lock_guard<std::mutex> g(FSubscribersLock);
  return FSiteConnectionSubscribers;
}

}  // namespace vq
