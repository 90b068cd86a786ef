/*
 * Relays site events to a client's streams and ties that relay to the monitoring it reads from. A
 * start call adds a subscription under its stream ID, and each event then goes from the engine
 * through a handler to the stream writer, without passing through the relay object. The component
 * starts the monitoring before it builds the relay and stops them in the opposite order. Both Stop
 * methods can run again from a destructor, so repeated calls must stay harmless.
 */
#include "gateway/gateway_client_event_monitoring.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/debug_log.h"
#include "data/vq_data.h"
#include "gateway/gateway_dispatch.h"
#include "gateway/gateway_errors.h"
#include "site/events/client_event_monitoring.h"
#include "site/events/event.h"

namespace vq {
namespace {

class TVqGatewayClientEventMonitoring final : public IVqGatewayClientEventMonitoring {
 public:
  TVqGatewayClientEventMonitoring(const TGUID& remote_site_id, const TGUID& own_site_id,
                                  IVqEventMonitoringPtr event_monitoring, IVqStreamWriterPtr stream_writer)
      : remote_site_id_(remote_site_id),
        own_site_id_(own_site_id),
        event_monitoring_(std::move(event_monitoring)),
        stream_writer_(std::move(stream_writer)) {}

  ~TVqGatewayClientEventMonitoring() override { Stop(); }

  IVqDataPtr ProcessCall(const std::string& proc_name, const IVqDataPtr& data) override {
    if (proc_name == "StartEventMonitoringTCP") {
      StartStream(StreamIDOf(proc_name, data));
    } else if (proc_name == "StopEventMonitoringTCP") {
      StopStream(StreamIDOf(proc_name, data));
    }
    return nullptr;
  }

  // The flag and the swap share one lock, so a racing start either lands in the map before the
  // swap and is ended here, or finds stopped_ set and is refused. A second call swaps out an empty
  // map.
  void Stop() override {
    std::map<TGUID, IVqEventStreamPtr> streams;
    {
      std::lock_guard<std::mutex> g(lock_);
      stopped_ = true;
      streams.swap(streams_);
    }
    for (auto& [id, stream] : streams) Unsubscribe(stream);
  }

 private:
  static TGUID StreamIDOf(const std::string& proc_name, const IVqDataPtr& data) {
    // Null data becomes a null ID, so it gets the same refusal as a null StreamID.
    const TGUID stream_id = data ? data->ReadGUID("StreamID") : TGUID{};
    if (stream_id.IsNull()) RaiseGatewayBadRequest("EventMonitoringManager." + proc_name, "no StreamID");
    return stream_id;
  }

  void StartStream(const TGUID& stream_id) {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (stopped_ || !stream_writer_) RaiseGatewayComponentNotAvailable("EventMonitoringManager");
      // Tested before the limit: with four streams running, a repeated start of one of them
      // returns quietly, while a fifth ID raises.
      if (streams_.count(stream_id)) return;  // asked twice: the stream is already fed
      if (streams_.size() >= static_cast<size_t>(kMaxRelayedEventStreams)) {
        RaiseGatewayTooManyStreams(kMaxRelayedEventStreams);
      }
      // Held while subscribing, so a racing start of the same stream cannot subscribe twice;
      // the engine calls no handler of ours under its own locks.
      const TGUID own_site_id = own_site_id_, remote_site_id = remote_site_id_;
      // The handler captures copies and not this, so an event delivered while the relay is being
      // torn down touches none of its members.
      IVqStreamWriterPtr writer = stream_writer_;
      // The right side is evaluated before the map entry is made, so a subscription that throws
      // leaves no empty entry to count against the limit.
      streams_[stream_id] = event_monitoring_->SubscribeEventStream(
          remote_site_id_, [writer, stream_id, own_site_id, remote_site_id](const IVqEventStreamPtr&,
                                                                             const IVqEventPtr& event) {
            IVqDataPtr packet = WriteEventToStreamMobile(event);
            // The phone knows the gateway as its site: events name that site.
            if (event->GetSiteID() == remote_site_id) packet->WriteGUID("SiteID", own_site_id);
            writer->WriteTCPStream(stream_id, kStreamClassEvent, packet);
          });
    }
    DebugPrintFmt("Event stream %s relayed", GUIDToString(stream_id).c_str());
  }

  // An unknown ID is ignored. The entry leaves the map under the lock, so of two racing stops only
  // one gets the stream to unsubscribe.
  void StopStream(const TGUID& stream_id) {
    IVqEventStreamPtr stream;
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = streams_.find(stream_id);
      if (it == streams_.end()) return;
      stream = std::move(it->second);
      streams_.erase(it);
    }
    Unsubscribe(stream);
    DebugPrintFmt("Event stream %s no longer relayed", GUIDToString(stream_id).c_str());
  }

  // Called without lock_. A failure is only logged, so Stop goes on to the remaining streams and
  // the destructor does not throw.
  void Unsubscribe(const IVqEventStreamPtr& stream) {
    try {
      event_monitoring_->UnsubscribeEventStream(stream);
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }

  const TGUID remote_site_id_, own_site_id_;
  const IVqEventMonitoringPtr event_monitoring_;
  // May be null; every start is then refused as not available.
  const IVqStreamWriterPtr stream_writer_;
  std::mutex lock_;  // streams_, stopped_
  std::map<TGUID, IVqEventStreamPtr> streams_;
  bool stopped_ = false;
};

}  // namespace

IVqGatewayClientEventMonitoringPtr CreateGatewayClientEventMonitoring(const TGUID& remote_site_id,
                                                                      const TGUID& own_site_id,
                                                                      IVqEventMonitoringPtr event_monitoring,
                                                                      IVqStreamWriterPtr stream_writer) {
  return std::make_shared<TVqGatewayClientEventMonitoring>(remote_site_id, own_site_id, std::move(event_monitoring),
                                                           std::move(stream_writer));
}

namespace {

// The relay with the monitoring it reads from, as one component of the client.
class TVqGatewayEventRelayComponent final : public IVqGatewayComponent {
 public:
  explicit TVqGatewayEventRelayComponent(IVqGatewayComponentContext& context) {
    IVqSiteConnectionPtr site = context.GetSiteConnection();
    IVqConnectionManagerPtr manager = context.GetConnectionManager();
    if (!site || !manager) return;  // logged out meanwhile: no relay, no document
    // The site sees the gateway's links under the communication manager's host ID.
    monitoring_ = CreateClientEventMonitoring(manager, false, context.GetLocalHostID());
    monitoring_->Start();
    // The connected site's ID goes first and the gateway's own second; swapped, the handler would
    // look for the wrong site and events would keep the real site's ID.
    relay_ = CreateGatewayClientEventMonitoring(site->GetSiteID(), context.GetOwnSiteID(), monitoring_,
                                                context.GetStreamWriter());
  }
  ~TVqGatewayEventRelayComponent() override { Stop(); }

  IVqDataPtr ProcessCall(const std::string& proc_name, const IVqDataPtr& data, int32_t) override {
    return relay_ ? relay_->ProcessCall(proc_name, data) : nullptr;
  }

  void Stop() override {
    // The relay first, while the site login still stands: ending the user's event streams asks
    // the site to stop sending on them.
    if (relay_) relay_->Stop();
    // The exchange lets the monitoring be stopped once, even when an explicit Stop is followed by
    // the destructor's. The flag stays set if that stop throws, so it is not tried again.
    if (monitoring_ && !stopped_.exchange(true)) {
      try {
        monitoring_->Stop();
      } catch (const std::exception& e) {
        DebugPrintProcException(e);
      }
    }
  }

 private:
  // Shared with the relay, which holds its own reference. Null together with relay_ when the
  // client had no site connection or manager.
  IVqEventMonitoringPtr monitoring_;
  IVqGatewayClientEventMonitoringPtr relay_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

void RegisterGatewayEventRelay(TVqGatewayDispatchTable& table) {
  table.Register("EventMonitoringManager", {}, [](IVqGatewayComponentContext& context) {
    // The context is read only during construction; the component keeps no reference to it.
    return std::make_shared<TVqGatewayEventRelayComponent>(context);
  });
}

}  // namespace vq
