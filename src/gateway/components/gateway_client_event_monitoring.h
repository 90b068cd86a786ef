// The live event relay of one gateway client, and the base every subscription of one site's
// event stream inside the gateway shares (the push notifications subscribe through it too).
//
// The phone opens a "Stream" session to the gateway and asks "EventMonitoringManager"/
// "StartEventMonitoringTCP" {StreamID[, FilterEvents]}; the relay subscribes the site's events
// through the client's own event monitoring (which reads them under the user's site login) and
// writes each one to that stream in its mobile form, with "SiteID" the gateway's own, the only
// site the phone knows. One subscription per relay: each start replaces the last.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "core/guid.h"
#include "core/interlocked.h"
#include "data/vq_data_fwd.h"
#include "site/events/event_monitoring.h"
#include "site/stream/stream_writer.h"

namespace vq {

// One subscription of one site's event stream; the subclass handles each event. The engine
// may be null, which makes the object inert. A subclass's destructor calls Stop() first, so no
// delivery reaches a half-destroyed handler.
class TVqGatewayBaseEventMonitoring {
 public:
  TVqGatewayBaseEventMonitoring(const TGUID& site_id, IVqEventMonitoringPtr event_monitoring);
  // Ends the subscription, then stops the engine it was given.
  virtual ~TVqGatewayBaseEventMonitoring();
  TVqGatewayBaseEventMonitoring(const TVqGatewayBaseEventMonitoring&) = delete;
  TVqGatewayBaseEventMonitoring& operator=(const TVqGatewayBaseEventMonitoring&) = delete;

  // (Re)subscribes the site's events: the old subscription ends first. Engine errors reach the
  // caller.
  void StartEventMonitoring();
  // Ends the subscription, if any; returns once no delivery to it runs any more.
  void StopEventMonitoring();
  // A new site and engine (after a new login); the caller subscribes again with
  // StartEventMonitoring.
  void Update(const TGUID& site_id, IVqEventMonitoringPtr event_monitoring);
  virtual void Stop() { StopEventMonitoring(); }

 protected:
  // Each event of the subscription, on the engine's delivery thread.
  virtual void OnEventRead(const IVqEventStreamPtr& stream, const IVqEventPtr& event) = 0;

 private:
  std::mutex lock_;  // the three below; never held while calling the engine
  TGUID site_id_;
  IVqEventMonitoringPtr event_monitoring_;
  IVqEventStreamPtr event_stream_;
};

class IVqGatewayClientEventMonitoring {
 public:
  virtual ~IVqGatewayClientEventMonitoring() = default;
  // "StartEventMonitoringTCP" {StreamID[, FilterEvents]} and "StopEventMonitoringTCP" answer an
  // empty document when they did their work; a start without a stream ID, a stop of an idle
  // relay and any call after Stop answer no document. A start on a stream ID that the phone's
  // login has not bound on the writer raises EVqSite (the running relay stays); every event is
  // written through a frame sink of that login.
  virtual IVqDataPtr StartEventMonitoringTCP(const IVqDataPtr& data) = 0;
  virtual IVqDataPtr StopEventMonitoringTCP() = 0;
  // Ends the subscription; later calls answer no document. A second call does nothing.
  virtual void Stop() = 0;
};
using IVqGatewayClientEventMonitoringPtr = std::shared_ptr<IVqGatewayClientEventMonitoring>;

// True for a restore or a technical event, which a phone that asked for "FilterEvents" is not
// sent; logs "[EventMonitoring] Restore or Technical event is filtered. (<detector> / <text>)".
bool IsEventFiltered(const IVqEvent& event);

IVqGatewayClientEventMonitoringPtr CreateGatewayClientEventMonitoring(const TGUID& remote_site_id,
                                                                      const TGUID& own_site_id,
                                                                      IVqEventMonitoringPtr event_monitoring,
                                                                      IVqStreamWriterPtr stream_writer,
                                                                      IVqLoginPtr login);

class TVqGatewayDispatchTable;
// "EventMonitoringManager": "StartEventMonitoringTCP" and "StopEventMonitoringTCP" (any other
// procedure gives no document), answered by the relay, made with the user's own event
// monitoring on the client's first event call (most logins never ask for events, and the
// monitoring runs threads of its own).
void RegisterGatewayEventRelay(TVqGatewayDispatchTable& table);

}  // namespace vq
