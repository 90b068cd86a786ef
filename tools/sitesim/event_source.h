// The live events of one simulated server. A client subscribes a bound "Stream" session with
// the registered procedure "EventMonitoringManager"."StartEventMonitoringTCP" {SiteID,
// StreamID, HostID[, RequestHiddenDetectorEvents]} and ends it with "StopEventMonitoringTCP"
// {SiteID, StreamID}; both answer an empty document. Send() then puts one "Stream" datagram
// {StreamClass: "Event", Data: event document} on every subscribed stream. A subscription
// whose stream is no longer bound (the client closed it, the link died) is dropped at the
// next send, as a server forgets the streams of a gone client.
//
// The event document has the items of a site's event in their order; Send() takes the values
// a request names ("Event" {EventCode, MessageText, DetectorName, ...}) and fills the others
// with a plain simple event of the site: a fresh EventID, the current time. Events are sent at
// once on the caller's thread through the server's stream writer (stream_output.h).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/guid.h"
#include "data/vq_data_fwd.h"

namespace vq::tools {

class StreamOutput;

class EventSource {
 public:
  // Most subscriptions one server keeps; a start beyond it is refused.
  static constexpr size_t kMaxSubscriptions = 4096;
  // Most events one send request may ask for.
  static constexpr int kMaxCount = 10000;

  EventSource(std::shared_ptr<StreamOutput> streams, const TGUID& site_id)
      : streams_(std::move(streams)), site_id_(site_id) {}

  // The answer of an "EventMonitoringManager" call, or null when the procedure is not one
  // of ours. `arguments` is the call's "Data". Raises EVqSite for a call it refuses.
  IVqDataPtr HandleCall(const std::string& procedure, const IVqDataPtr& arguments);
  // Sends `count` events built from `event` (may be null) to every subscribed stream and
  // returns the number of datagrams sent.
  int Send(const IVqDataPtr& event, int count);
  size_t SubscriptionCount() const;

 private:
  std::shared_ptr<StreamOutput> streams_;
  const TGUID site_id_;
  mutable std::mutex lock_;
  std::map<TGUID, TGUID> subscriptions_;  // stream ID -> host ID of the subscriber
};

// The event document of the site `site_id` with the values `given` names (may be null).
IVqDataPtr BuildEventDocument(const IVqDataPtr& given, const TGUID& site_id);

}  // namespace vq::tools
