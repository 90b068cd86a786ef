// The live events of one simulated server. A client subscribes a bound "Stream" session with
// the registered procedure "EventMonitoringManager"."StartEventMonitoringTCP" {SiteID,
// StreamID, HostID[, RequestHiddenDetectorEvents]} and ends it with "StopEventMonitoringTCP"
// {SiteID, StreamID}; both answer an empty document. Send() then puts one "Stream" datagram
// {StreamClass: "Event", Data: event document} on every subscribed stream whose user may
// receive the event (event_rights.h); the others do not get it. A subscription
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
#include "sitesim/event_rights.h"

namespace vq::tools {

class StreamOutput;

class EventSource {
 public:
  // Most subscriptions one server keeps; a start beyond it is refused.
  static constexpr size_t kMaxSubscriptions = 4096;
  // Most events one send request may ask for.
  static constexpr int kMaxCount = 10000;

  struct SendResult {
    int sent = 0;      // datagrams written
    int withheld = 0;  // datagrams not written to a user without the right to the event's camera
  };

  EventSource(std::shared_ptr<StreamOutput> streams, const TGUID& site_id, EventRights rights = {})
      : streams_(std::move(streams)), site_id_(site_id), rights_(std::move(rights)) {}

  // The answer of an "EventMonitoringManager" call, or null when the procedure is not one
  // of ours. `arguments` is the call's "Data"; `login_name` the calling user's, whose rights
  // decide what the stream gets. Raises EVqSite for a call it refuses.
  IVqDataPtr HandleCall(const std::string& procedure, const IVqDataPtr& arguments,
                        const std::string& login_name = std::string());
  // Sends `count` events built from `event` (may be null) to every subscribed stream whose user
  // may receive them.
  SendResult Send(const IVqDataPtr& event, int count);
  size_t SubscriptionCount() const;

 private:
  struct Subscriber {
    TGUID host_id;
    std::string login_name;
  };

  std::shared_ptr<StreamOutput> streams_;
  const TGUID site_id_;
  const EventRights rights_;
  mutable std::mutex lock_;
  std::map<TGUID, Subscriber> subscriptions_;  // by stream ID
};

// The event document of the site `site_id` with the values `given` names (may be null).
IVqDataPtr BuildEventDocument(const IVqDataPtr& given, const TGUID& site_id);

}  // namespace vq::tools
