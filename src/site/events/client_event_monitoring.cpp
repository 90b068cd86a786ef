/*
 * Runs one event stream from a site's primary server in steps driven by the engine. DoStart finds
 * the site and opens a stream reader; when the reader connects, EngineForwarder tells the engine,
 * which calls DoStreamConnected to request the events; DoStop withdraws the request and closes the
 * reader. A session serves one stream ID, and a retry gets a new session with a new ID. The steps
 * share the site, primary ID and reader under lock_.
 */
#include "site/events/client_event_monitoring.h"

#include <mutex>

#include "core/debug_log.h"
#include "core/sys_utils.h"
#include "data/messages/comm_errors.h"
#include "data/vq_data.h"
#include "site/site_connection_intf.h"
#include "site/stream/stream_reader.h"

namespace vq {
namespace {

constexpr char kEventMonitoringManager[] = "EventMonitoringManager";
constexpr int32_t kEventRequestTimeoutS = 300;

// The reader's receiver, weak towards the engine so a running reader never keeps it alive.
class EngineForwarder final : public IVqStreamReaderEvents {
 public:
  explicit EngineForwarder(std::weak_ptr<TVqEventMonitoring> engine) : engine_(std::move(engine)) {}
  void OnRead(const TVqStreamData& d) override {
    if (auto e = engine_.lock()) e->OnRead(d);
  }
  void OnTCPConnect(const TGUID& id) override {
    if (auto e = engine_.lock()) e->OnTCPConnect(id);
  }
  void OnTCPDisconnect(const TGUID& id) override {
    if (auto e = engine_.lock()) e->OnTCPDisconnect(id);
  }

 private:
  std::weak_ptr<TVqEventMonitoring> engine_;
};

class EventMonitoringServerSession final : public IEventMonitoringSession {
 public:
  EventMonitoringServerSession(std::weak_ptr<TVqEventMonitoring> engine, IVqConnectionManagerPtr cm,
                               const TGUID& monitoring_id, const TGUID& stream_id, bool hidden, const TGUID& host_id)
      : engine_(std::move(engine)),
        cm_(std::move(cm)),
        monitoring_id_(monitoring_id),
        stream_id_(stream_id),
        hidden_(hidden),
        host_id_(host_id) {}

  void DoStart() override {
    IVqSiteConnectionPtr site = cm_->GetSiteConnection(monitoring_id_);
    if (!site) site = cm_->ConnectToSite(monitoring_id_);
    // The engine takes an exception from here as a failed start and retries later: after each of
    // the first five failures in a row it waits about 5 seconds, after the sixth about 60.
    if (!site) throw CreateVqCommNotConnectedException();
    // A virtual site has no event stream of its own: the session stays inert (no stream, no
    // request) and, since it counts as running, nothing retries it.
    if (IVqClientSiteComponentPtr site_manager = site->GetComponent("SiteManager")) {
      // site_, primary_ and reader_ are still empty here, so a later DoStop has nothing to do.
      if (site_manager->GetVirtualSite()) return;
    }
    if (!site->IsPrimaryServerConnected()) throw CreateVqCommNotConnectedException();
    const TGUID primary = site->GetPrimaryServerID();
    if (primary == TGUID{}) throw CreateVqCommNotConnectedException();
    IVqStreamReaderTCPSessionPtr reader = CreateStreamReaderServerTCPSession(
        stream_id_, cm_, site->GetSiteID(), primary, nullptr, "ClientEventMonitoring StreamReaderSession");
    {
      // Stored before the reader starts, because its connect callback leads to DoStreamConnected,
      // which needs site_ and primary_.
      std::lock_guard<std::mutex> g(lock_);
      site_ = site;
      primary_ = primary;
      reader_ = reader;
    }
    try {
      reader->Start(std::make_shared<EngineForwarder>(engine_));
    } catch (...) {
      {
        // Cleared first, so that the DoStop the engine makes after a failed start does not
        // disconnect the same reader again.
        std::lock_guard<std::mutex> g(lock_);
        reader_ = nullptr;
      }
      reader->Disconnect();
      throw;
    }
  }

  void DoStreamConnected() override {
    IVqSiteConnectionPtr site;
    TGUID primary;
    {
      std::lock_guard<std::mutex> g(lock_);
      site = site_;
      primary = primary_;
    }
    // DoStop empties both fields, so a connect that is handled after the stop ends here instead of
    // requesting events.
    if (!site || primary == TGUID{}) throw CreateVqCommNotConnectedException();
    IVqDataPtr doc = CreateVqData();
    doc->WriteGUID("SiteID", monitoring_id_);
    doc->WriteGUID("StreamID", stream_id_);
    doc->WriteGUID("HostID", host_id_);
    if (hidden_) doc->WriteBoolean("RequestHiddenDetectorEvents", true);
    site->CallRegisteredProc(primary, kEventMonitoringManager, "StartEventMonitoringTCP", doc, kEventRequestTimeoutS);
  }

  void DoStop() override {
    IVqSiteConnectionPtr site;
    TGUID primary;
    IVqStreamReaderTCPSessionPtr reader;
    {
      // Taking the fields out under the lock leaves a second DoStop nothing to act on and lets the
      // calls below run unlocked.
      std::lock_guard<std::mutex> g(lock_);
      site = std::move(site_);
      primary = primary_;
      primary_ = TGUID{};
      reader = std::move(reader_);
    }
    // After a failover the old server is not asked: it no longer streams to us.
    if (!ApplicationTerminated() && site && site->GetConnected() && primary != TGUID{} &&
        site->IsPrimaryServerConnected() && site->GetPrimaryServerID() == primary) {
      // A failed request is logged and not passed on, so the reader below is still disconnected.
      try {
        IVqDataPtr doc = CreateVqData();
        doc->WriteGUID("SiteID", monitoring_id_);
        doc->WriteGUID("StreamID", stream_id_);
        site->CallRegisteredProc(primary, kEventMonitoringManager, "StopEventMonitoringTCP", doc,
                                 kEventRequestTimeoutS);
      } catch (const std::exception& e) {
        DebugPrintFmt("Error in %s: %s", "TVqClientEventMonitoring.DoStop", e.what());
      }
    }
    if (reader) reader->Disconnect();
  }

 private:
  const std::weak_ptr<TVqEventMonitoring> engine_;
  const IVqConnectionManagerPtr cm_;
  const TGUID monitoring_id_, stream_id_;
  const bool hidden_;
  const TGUID host_id_;
  std::mutex lock_;
  IVqSiteConnectionPtr site_;
  TGUID primary_;
  IVqStreamReaderTCPSessionPtr reader_;
};

}  // namespace

TVqClientEventMonitoring::TVqClientEventMonitoring(IVqConnectionManagerPtr connection_manager,
                                                   bool request_hidden_detector_events, const TGUID& host_id)
    : connection_manager_(std::move(connection_manager)),
      request_hidden_detector_events_(request_hidden_detector_events),
      host_id_(host_id) {}

TVqClientEventMonitoring::~TVqClientEventMonitoring() {
  DebugPrintProc();
  // The base destructor shuts down too, but by then this class's members and its
  // CreateEventMonitoringSession are gone, and a reconnect task could still need them. Shutdown
  // waits for running tasks, and the second call finds nothing left.
  Shutdown();
}

IEventMonitoringSessionPtr TVqClientEventMonitoring::CreateEventMonitoringSession(const TGUID& monitoring_id,
                                                                                  const TGUID& stream_id) {
  // weak_from_this() is empty unless a shared_ptr owns the engine, and the forwarder would then
  // drop each callback, so engines must be made as CreateClientEventMonitoring does.
  return std::make_shared<EventMonitoringServerSession>(weak_from_this(), connection_manager_, monitoring_id,
                                                        stream_id, request_hidden_detector_events_, host_id_);
}

std::shared_ptr<TVqClientEventMonitoring> CreateClientEventMonitoring(
    const IVqConnectionManagerPtr& connection_manager, bool request_hidden_detector_events, const TGUID& host_id) {
  return std::make_shared<TVqClientEventMonitoring>(connection_manager, request_hidden_detector_events, host_id);
}

}  // namespace vq
