// The event monitoring engine bound to the site: for each monitoring ID (a site ID) it opens
// a "Stream" reader to the site's primary server and, once that stream is bound, asks the
// server's "EventMonitoringManager" to send the site's events on it ("StartEventMonitoringTCP");
// stopping asks it to stop ("StopEventMonitoringTCP"), but only the server that was asked to
// start, and only while it is still the connected primary. A virtual site (its site manager
// says so) has no event stream: its subscriptions open nothing and are never retried.
#pragma once

#include <memory>

#include "site/connection_manager.h"
#include "site/events/event_monitoring.h"

namespace vq {

class TVqClientEventMonitoring final : public TVqEventMonitoring {
 public:
  // host_id: the local host ID sent with the start request.
  TVqClientEventMonitoring(IVqConnectionManagerPtr connection_manager, bool request_hidden_detector_events,
                           const TGUID& host_id);
  ~TVqClientEventMonitoring() override;

 protected:
  IEventMonitoringSessionPtr CreateEventMonitoringSession(const TGUID& monitoring_id, const TGUID& stream_id) override;

 private:
  IVqConnectionManagerPtr connection_manager_;
  bool request_hidden_detector_events_;
  TGUID host_id_;
};

std::shared_ptr<TVqClientEventMonitoring> CreateClientEventMonitoring(
    const IVqConnectionManagerPtr& connection_manager, bool request_hidden_detector_events, const TGUID& host_id);

}  // namespace vq
