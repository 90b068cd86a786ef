// The live event relay of one gateway client. The phone opens a "Stream" session to the
// gateway and asks "EventMonitoringManager"/"StartEventMonitoringTCP" with that stream's ID;
// the relay subscribes to the site's events through the client's own event monitoring (which
// reads them under the user's site login) and writes each one to the phone's stream in its
// mobile form, with the real site's ID replaced by the gateway's own, the only site the phone
// knows.
#pragma once

#include <memory>
#include <string>

#include "core/guid.h"
#include "data/vq_data_fwd.h"
#include "site/events/event_monitoring.h"
#include "site/stream/stream_writer.h"

namespace vq {

// Event streams one client may have relayed at once.
inline constexpr int kMaxRelayedEventStreams = 4;

class IVqGatewayClientEventMonitoring {
 public:
  virtual ~IVqGatewayClientEventMonitoring() = default;
  // "StartEventMonitoringTCP" {StreamID} and "StopEventMonitoringTCP" {StreamID}; any other
  // name gives no document. Raises EVqSite for a request without a stream ID, past the stream
  // limit, and after Stop.
  virtual IVqDataPtr ProcessCall(const std::string& proc_name, const IVqDataPtr& data) = 0;
  // Ends every relayed stream; later starts are refused. A second call does nothing.
  virtual void Stop() = 0;
};
using IVqGatewayClientEventMonitoringPtr = std::shared_ptr<IVqGatewayClientEventMonitoring>;

IVqGatewayClientEventMonitoringPtr CreateGatewayClientEventMonitoring(const TGUID& remote_site_id,
                                                                      const TGUID& own_site_id,
                                                                      IVqEventMonitoringPtr event_monitoring,
                                                                      IVqStreamWriterPtr stream_writer);

class TVqGatewayDispatchTable;
// "EventMonitoringManager", every procedure: the relay, made with the user's own event
// monitoring on the client's first event call (most logins never ask for events, and the
// monitoring runs threads of its own).
void RegisterGatewayEventRelay(TVqGatewayDispatchTable& table);

}  // namespace vq
