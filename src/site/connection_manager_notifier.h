// TVqConnectionManagerNotifier: the connection manager's second layer, who hears of its sites
// (IVqSiteChangeNotifier). It owns the site-change subscribers, the subscribers to lost
// servers, and its hold on the process's dispatcher thread (site_change_dispatcher.h). It
// stands on the descriptor layer (connection_manager_descs.h) without using it; the manager
// (connection_manager.cpp) is the layer above.
//
// Threads: any. A site-change notification is queued with a copy of the subscribers and
// delivered on the dispatcher thread, in the order queued, skipping a subscriber that left
// meanwhile; the manager tells lost servers on the thread that noticed the loss. No lock is held across a handler.
// Failure: subscribing an owner twice, or no owner or handler, raises EVqConnectionManager; a
// handler's exception is logged and the next subscriber is told; a full dispatcher queue drops
// the notification with a log line.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "site/connection_manager_descs.h"
#include "site/site_change_dispatcher.h"

namespace vq {

class TVqConnectionManagerNotifier : public TVqConnectionManagerDescs {
 public:
  ~TVqConnectionManagerNotifier() override;

  void NotifySiteChangeEvent(const TGUID& site_id, TVqSiteChangeEventAction action) override;
  void SiteNameChanged(const TGUID& site_id) override {
    NotifySiteChangeEvent(site_id, TVqSiteChangeEventAction::scSiteNameChange);
  }
  void SubscribeSiteChangeEvent(const TVqSiteChangeEvent& event) override;
  void UnsubscribeSiteChangeEvent(const void* owner) override;
  void SubscribeSiteConnectionEvents(const IVqSiteConnectionEventsPtr& events) override;
  void UnsubscribeSiteConnectionEvents(const IVqSiteConnectionEventsPtr& events) override;

 protected:
  TVqConnectionManagerNotifier();
  // The lost-server subscribers, in subscription order (a copy: the caller tells them with no
  // lock held).
  std::vector<IVqSiteConnectionEventsPtr> ServerLostSubscribers();

 private:
  class TSubscribers;
  std::shared_ptr<TSubscribers> FSiteChangeSubscribers;  // shared with the queued notifications
  std::mutex FSubscribersLock;
  std::vector<IVqSiteConnectionEventsPtr> FSiteConnectionSubscribers;
  TVqSiteChangeDispatcherPtr FDispatcher = TVqSiteChangeDispatcher::Acquire();
};

}  // namespace vq
