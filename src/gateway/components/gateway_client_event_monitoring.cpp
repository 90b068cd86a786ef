#include "gateway/components/gateway_client_event_monitoring.h"

#include <atomic>
#include <utility>

#include "core/debug_log.h"
#include "data/vq_data.h"
#include "gateway/gateway_dispatch.h"
#include "gateway/gateway_errors.h"
#include "site/events/client_event_monitoring.h"
#include "site/events/event.h"

namespace vq {

TVqGatewayBaseEventMonitoring::TVqGatewayBaseEventMonitoring(const TGUID& site_id,
                                                             IVqEventMonitoringPtr event_monitoring)
    : site_id_(site_id), event_monitoring_(std::move(event_monitoring)) {}

TVqGatewayBaseEventMonitoring::~TVqGatewayBaseEventMonitoring() {
  DebugPrintProcBegin();
  try {
    StopEventMonitoring();
    IVqEventMonitoringPtr monitoring;
    {
      std::lock_guard<std::mutex> g(lock_);
      monitoring = std::move(event_monitoring_);
    }
    if (monitoring) {
      DebugPrintProcMsg("FClientEventMonitoring.Stop");
      monitoring->Stop();
    }
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
  DebugPrintProcEnd();
}

void TVqGatewayBaseEventMonitoring::StartEventMonitoring() {
  StopEventMonitoring();
  IVqEventMonitoringPtr monitoring;
  TGUID site_id;
  {
    std::lock_guard<std::mutex> g(lock_);
    monitoring = event_monitoring_;
    site_id = site_id_;
  }
  if (!monitoring) return;
  // The subscription ends before this object does (Stop in every subclass destructor, and
  // unsubscribing waits for a running delivery), so the handler may hold it plainly.
  IVqEventStreamPtr stream = monitoring->SubscribeEventStream(
      site_id, [this](const IVqEventStreamPtr& s, const IVqEventPtr& event) { OnEventRead(s, event); });
  std::lock_guard<std::mutex> g(lock_);
  event_stream_ = std::move(stream);
}

void TVqGatewayBaseEventMonitoring::StopEventMonitoring() {
  IVqEventStreamPtr stream;
  IVqEventMonitoringPtr monitoring;
  {
    std::lock_guard<std::mutex> g(lock_);
    stream = std::move(event_stream_);
    monitoring = event_monitoring_;
  }
  if (stream && monitoring) monitoring->UnsubscribeEventStream(stream);
}

void TVqGatewayBaseEventMonitoring::Update(const TGUID& site_id, IVqEventMonitoringPtr event_monitoring) {
  std::lock_guard<std::mutex> g(lock_);
  site_id_ = site_id;
  event_monitoring_ = std::move(event_monitoring);
}

bool IsEventFiltered(const IVqEvent& event) {
  if (event.GetDetectorEventType() != detRestore && !event.IsTechnical()) return false;
  DebugPrintFmt("[EventMonitoring] Restore or Technical event is filtered. (%s / %s)", event.GetDetectorName().c_str(),
                event.GetEventMessageText().c_str());
  return true;
}

namespace {

class TVqGatewayClientEventMonitoring final : public TVqGatewayBaseEventMonitoring,
                                              public IVqGatewayClientEventMonitoring {
 public:
  TVqGatewayClientEventMonitoring(const TGUID& remote_site_id, const TGUID& own_site_id,
                                  IVqEventMonitoringPtr event_monitoring, IVqStreamWriterPtr stream_writer,
                                  IVqLoginPtr login)
      : TVqGatewayBaseEventMonitoring(remote_site_id, std::move(event_monitoring)),
        own_site_id_(own_site_id),
        stream_writer_(std::move(stream_writer)),
        login_(std::move(login)) {}

  ~TVqGatewayClientEventMonitoring() override {
    DebugPrintProcBegin();
    try {
      TVqGatewayBaseEventMonitoring::Stop();
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
    DebugPrintProcEnd();
  }

  // One call at a time: a start and a racing start must not leave two subscriptions.
  IVqDataPtr StartEventMonitoringTCP(const IVqDataPtr& data) override {
    std::lock_guard<std::mutex> g(calls_lock_);
    return stopped_ ? nullptr : Start(data);
  }
  IVqDataPtr StopEventMonitoringTCP() override {
    std::lock_guard<std::mutex> g(calls_lock_);
    return stopped_ ? nullptr : StopRelay();
  }

  void Stop() override {
    std::lock_guard<std::mutex> g(calls_lock_);
    stopped_ = true;
    TVqGatewayBaseEventMonitoring::Stop();
    event_stream_id_.SetValue(TGUID{});
    SetSink(nullptr);
  }

 protected:
  void OnEventRead(const IVqEventStreamPtr&, const IVqEventPtr& event) override {
    IVqFrameSinkPtr sink = GetSink();
    if (!sink) return;
    if (filter_events_.load() && IsEventFiltered(*event)) return;
    IVqDataPtr packet = WriteEventToStreamMobile(event);
    // The phone knows the gateway as its site: every event names that site.
    packet->WriteGUID("SiteID", own_site_id_);
    sink->WriteData(kStreamClassEvent, packet);
  }

 private:
  IVqDataPtr Start(const IVqDataPtr& data) {
    const TGUID stream_id = data ? data->ReadGUID("StreamID") : TGUID{};
    if (stream_id.IsNull()) {
      StopRelay();
      return nullptr;
    }
    // The phone's stream must be bound by this phone's own login before anything is relayed to
    // it; a refused start leaves the running relay as it was.
    IVqFrameSinkPtr sink;
    if (stream_writer_) {
      sink = stream_writer_->OpenFrameSink(stream_id, login_);
      if (!sink) RaiseGatewayStreamNotBound(stream_id);
    }
    StopRelay();
    event_stream_id_.SetValue(stream_id);
    SetSink(std::move(sink));
    // Written between the old subscription's end and the new one's start: every delivery of a
    // subscription sees the setting of its own start.
    filter_events_.store(data->ReadBoolean("FilterEvents", false));
    StartEventMonitoring();
    DebugPrintFmt("Event stream %s relayed%s", GUIDToString(stream_id).c_str(),
                  filter_events_.load() ? " without restore and technical events" : "");
    return CreateVqData();
  }

  IVqDataPtr StopRelay() {
    const TGUID stream_id = event_stream_id_.GetValue();
    if (stream_id.IsNull()) return nullptr;
    StopEventMonitoring();
    event_stream_id_.SetValue(TGUID{});
    SetSink(nullptr);
    DebugPrintFmt("Event stream %s no longer relayed", GUIDToString(stream_id).c_str());
    return CreateVqData();
  }

  IVqFrameSinkPtr GetSink() {
    std::lock_guard<std::mutex> g(sink_lock_);
    return sink_;
  }
  void SetSink(IVqFrameSinkPtr sink) {
    std::lock_guard<std::mutex> g(sink_lock_);
    sink_ = std::move(sink);
  }

  const TGUID own_site_id_;
  const IVqStreamWriterPtr stream_writer_;
  const IVqLoginPtr login_;  // the phone's, which must own the stream
  TVqInterlockedValue<TGUID> event_stream_id_;
  std::mutex sink_lock_;  // sink_; taken on the delivery thread, never while subscribing
  IVqFrameSinkPtr sink_;
  std::atomic<bool> filter_events_{false};
  std::mutex calls_lock_;  // ProcessCall and Stop; never taken on the delivery thread
  bool stopped_ = false;
};

}  // namespace

IVqGatewayClientEventMonitoringPtr CreateGatewayClientEventMonitoring(const TGUID& remote_site_id,
                                                                      const TGUID& own_site_id,
                                                                      IVqEventMonitoringPtr event_monitoring,
                                                                      IVqStreamWriterPtr stream_writer,
                                                                      IVqLoginPtr login) {
  return std::make_shared<TVqGatewayClientEventMonitoring>(remote_site_id, own_site_id, std::move(event_monitoring),
                                                           std::move(stream_writer), std::move(login));
}

namespace {

// The relay with the monitoring it reads from, as one component of the client.
class TVqGatewayEventRelayComponent final : public IVqGatewayComponent {
 public:
  TVqGatewayEventRelayComponent(IVqGatewayServiceContext& service, IVqGatewayComponentContext& context) {
    IVqSiteConnectionPtr site = context.GetSiteConnection();
    IVqConnectionManagerPtr manager = context.GetConnectionManager();
    if (!site || !manager) return;  // logged out meanwhile: no relay, no document
    // The site sees the gateway's links under the communication manager's host ID.
    monitoring_ = CreateClientEventMonitoring(manager, false, context.GetLocalHostID());
    monitoring_->Start();
    relay_ = CreateGatewayClientEventMonitoring(site->GetSiteID(), context.GetOwnSiteID(), monitoring_,
                                                service.GetStreamWriter(), context.GetPhoneLogin());
  }
  ~TVqGatewayEventRelayComponent() override { Stop(); }

  IVqDataPtr OnStart(const TVqGatewayCallArgs& call) {
    return relay_ ? relay_->StartEventMonitoringTCP(call.Data) : nullptr;
  }
  IVqDataPtr OnStop(const TVqGatewayCallArgs&) { return relay_ ? relay_->StopEventMonitoringTCP() : nullptr; }

  void Stop() override {
    // The relay first, while the site login still stands: ending the user's event streams asks
    // the site to stop sending on them.
    if (relay_) relay_->Stop();
    if (monitoring_ && !stopped_.exchange(true)) {
      try {
        monitoring_->Stop();
      } catch (const std::exception& e) {
        DebugPrintProcException(e);
      }
    }
  }

 private:
  IVqEventMonitoringPtr monitoring_;
  IVqGatewayClientEventMonitoringPtr relay_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

void RegisterGatewayEventRelay(TVqGatewayDispatchTable& table) {
  using Relay = TVqGatewayEventRelayComponent;
  table.RegisterProcs<Relay>(
      "EventMonitoringManager",
      {{"StartEventMonitoringTCP", &Relay::OnStart}, {"StopEventMonitoringTCP", &Relay::OnStop}},
      [](IVqGatewayServiceContext& service, IVqGatewayComponentContext& context) {
        return std::make_shared<Relay>(service, context);
      });
}

}  // namespace vq
