/*
 * Runs live camera streams on a client against the servers of its connected sites. The engine
 * makes a session for a sub-stream, connecting to the camera's current server first if need be;
 * the session opens a TCP stream reader under its stream ID, asks the server by remote call to
 * send, and asks it to stop on closing. Packets and connection events go from the reader through a
 * forwarder to the engine, held only weakly. Failures that suggest a camera has moved lead to a
 * queued camera list refresh by one pool worker, and target sizes and bandwidth are reported to
 * the servers from the second tick.
 */
#include "live/client_video_monitoring.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "client/devices/camera_manager.h"
#include "client/domain/site_manager.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "data/compressed_reply.h"
#include "data/messages/comm_errors.h"
#include "data/vq_data.h"

namespace vq {
namespace {

// Remote calls in this file are all addressed to this registered name, so it has to match the name
// the server side uses.
constexpr char kVideoMonitoringManager[] = "VideoMonitoringManager";

std::shared_ptr<TVqClientCameraManager> CameraManagerOf(const IVqSiteConnectionPtr& site) {
  return site->ManagerAs<TVqClientCameraManager>(TVqClientComponentOrder::CameraManager);
}

// What the stream reader reports goes to the engine unchanged, while the engine lives.
class EngineForwarder final : public IVqStreamReaderEvents {
 public:
  // The weak reference keeps a reader that outlives the engine from holding it: each event locks
  // it for the length of one call, and events that come after the engine is gone are dropped.
  explicit EngineForwarder(std::weak_ptr<TVqVideoMonitoring> engine) : engine_(std::move(engine)) {}
  void OnRead(const TVqStreamData& data) override {
    if (auto e = engine_.lock()) e->OnRead(data, route_);
  }
  void OnTCPConnect(const TGUID& stream_id) override {
    if (auto e = engine_.lock()) e->OnTCPConnect(stream_id);
  }
  void OnTCPDisconnect(const TGUID& stream_id) override {
    if (auto e = engine_.lock()) e->OnTCPDisconnect(stream_id);
  }

 private:
  std::weak_ptr<TVqVideoMonitoring> engine_;
  TVqVideoMonitoring::TStreamRoute route_;  // only the session's reader thread reads packets
};

// The session of one sub-stream with one fixed server. NewStreamID must have put a reader in place
// before StartStream can succeed, and CloseStream takes that reader out again. If the camera moves
// to another server this object does not follow; CreateCameraSession picks the server anew for the
// next session.
class TCameraServerSession final : public TVqCameraSession {
 public:
  TCameraServerSession(const TVqCameraSubItemPtr& sub_item, std::weak_ptr<TVqClientVideoMonitoring> engine,
                       IVqConnectionManagerPtr cm, const TGUID& server_id, const std::string& camera_name)
      : TVqCameraSession(sub_item, camera_name), FEngine(std::move(engine)), FCM(std::move(cm)), FServerID(server_id) {
    DebugPrintProcMsgFmt("CREATE Site=%s Server=%s Camera=%s/%s", GUIDToString(sub_item->GetSiteID()).c_str(),
                         GUIDToString(server_id).c_str(), camera_name.c_str(),
                         StreamUsageName(sub_item->GetStreamUsage()).c_str());
  }

  void StartStream() override {
    IVqStreamReaderTCPSessionPtr reader;
    {
      std::lock_guard<std::mutex> g(FLock);
      // The reader is only looked up under the lock; the remote call below can last up to the
      // request time-out and must not hold up CloseStream or UpdateMotionInfo, which need the same
      // lock.
      reader = FReader;
    }
    if (!reader) throw CreateVqCommNotConnectedException();
    const TVqCameraSubItemPtr& sub = SubItem();
    DebugPrintProcMsgFmt("STARTING Camera=%s/%s", sub->GetCameraName().c_str(),
                         StreamUsageName(sub->GetStreamUsage()).c_str());
    IVqDataPtr doc = Document(true);
    // Only the low quality sub-stream sends true; main and recording both send false, so this
    // field does not tell those two apart.
    doc->WriteBoolean("LowQuality", sub->GetStreamUsage() == suMonitoringLow);
    doc->WriteDouble("Compression", 0.0);
    doc->WriteDouble("CompressionRatio", std::numeric_limits<double>::infinity());
    try {
      FCM->CallRegisteredProc(sub->GetSiteID(), FServerID, kVideoMonitoringManager, "StartVideoMonitoringTCP", doc,
                              TVqClientVideoMonitoring::kServerRequestTimeoutS);
    } catch (const std::exception& e) {
      DebugPrintProcMsgFmt("FAILED Camera=%s/%s %s", sub->GetCameraName().c_str(),
                           StreamUsageName(sub->GetStreamUsage()).c_str(), ExceptionMsg(e).c_str());
      const auto* remote = dynamic_cast<const EVqRemoteVqException*>(&e);
      // Only the server's own answer that it is the wrong one for this camera counts as an invalid
      // server and goes straight to a camera list refresh. Other errors, such as a time-out, are
      // not of the remote type or carry another class name, so a reconnect to the same server is
      // tried first.
      HandleServerFailure(remote && remote->RemoteClassName() == "EVqVideoMonitoringInvalidServerID");
      // Every failure, a time-out and an uncoded answer included, is a failed start: the
      // engine reconnects instead of waiting for frames that will not come.
      throw;
    }
    {
      std::lock_guard<std::mutex> g(FLock);
      FStreamStarted = true;
      // The server knows no detectors for a stream just started, so the remembered list is emptied
      // to match. The call below then sends the sub-stream's current detectors, or nothing at all
      // when there are none, since empty equals empty.
      FMotionInfoEnabled.clear();
    }
    UpdateMotionInfo(sub->GetMotionInfoEnabled());
    DebugPrintProcMsgFmt("STARTED Camera=%s/%s", sub->GetCameraName().c_str(),
                         StreamUsageName(sub->GetStreamUsage()).c_str());
  }

  // Tells the server which detectors' motion info the stream should carry, but only on a change
  // and only while the stream is started. Before that the list is just stored, and StartStream
  // later sends the sub-stream's own list. An error is logged and not thrown, so it does not turn
  // a successful start into a failed one.
  void UpdateMotionInfo(const std::vector<TGUID>& ids) override {
    {
      std::lock_guard<std::mutex> g(FLock);
      // Order does not matter: a stored list of A, B and a new list of B, A have equal sizes and
      // each new ID is found, so no request is sent. A new list of A alone differs in size and is
      // sent.
      const bool same = ids.size() == FMotionInfoEnabled.size() &&
                        std::all_of(ids.begin(), ids.end(), [&](const TGUID& id) {
                          return std::find(FMotionInfoEnabled.begin(), FMotionInfoEnabled.end(), id) !=
                                 FMotionInfoEnabled.end();
                        });
      if (same || !FStreamStarted) {
        if (!FStreamStarted) FMotionInfoEnabled = ids;
        return;
      }
      FMotionInfoEnabled = ids;
    }
    IVqDataPtr doc = Document(true);
    if (SubItem()->GetStreamUsage() == suMonitoringLow) doc->WriteBoolean("LowQuality", true);
    IVqDataPtr list = doc->WriteVqData("MotionInfosEnabled");
    for (const TGUID& id : ids) list->AddGUID(id);
    try {
      FCM->CallRegisteredProc(SubItem()->GetSiteID(), FServerID, kVideoMonitoringManager, "SetMotionInfo", doc,
                              TVqClientVideoMonitoring::kServerRequestTimeoutS);
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
      HandleServerFailure(false);
    }
  }

 protected:
  void NewStreamID() override {
    // The base call comes first because the reader created below is bound to the ID that
    // GetStreamID then returns.
    TVqCameraSession::NewStreamID();
    const TVqCameraSubItemPtr& sub = SubItem();
    IVqSiteConnectionPtr site = FCM->GetSiteConnection(sub->GetSiteID());
    if (!site || !site->GetConnected()) throw CreateVqCommNotConnectedException();
    if (!site->IsServerConnected(FServerID)) {
      // The site is up but this server is not connected to it, so the camera may be served
      // elsewhere by now: the camera list is refreshed, and the throw makes this start fail so
      // that a later attempt can pick another server.
      HandleServerFailure(true);
      throw CreateVqCommNotConnectedException();
    }
    const std::string name = "TVqClientVideoMonitoring.TCameraServerSession Thread: Server=" +
                             GUIDToString(FServerID) + " Camera=" + sub->GetCameraName() + "/" +
                             StreamUsageName(sub->GetStreamUsage());
    std::weak_ptr<TVqClientVideoMonitoring> engine = FEngine;
    IVqStreamReaderTCPSessionPtr reader = CreateStreamReaderServerTCPSession(
        GetStreamID(), FCM, sub->GetSiteID(), FServerID,
        [engine](const TGUID&, const TGUID& site_id, const TGUID&) {
          if (auto e = engine.lock()) e->InitiateRefreshCameraList(site_id);
        },
        name);
    {
      std::lock_guard<std::mutex> g(FLock);
      // Stored before the reader is started, because the connection may be made at once and
      // StartStream throws when it finds no reader here.
      FReader = reader;
    }
    try {
      reader->Start(std::make_shared<EngineForwarder>(FEngine));
    } catch (...) {
      {
        std::lock_guard<std::mutex> g(FLock);
        // A reader that failed to start is taken out, so that StartStream refuses to run and
        // CloseStream has nothing left to end; the disconnect follows outside the lock.
        FReader.reset();
      }
      reader->Disconnect();
      throw;
    }
  }

  // Ends the stream at most once per reader: the swap under the lock leaves null behind, so a
  // second or concurrent call returns early. The server is asked to stop only if StartStream had
  // succeeded and the site is still connected. A failed stop request is logged, so that the local
  // reader is disconnected in any case.
  void CloseStream(bool) override {
    IVqStreamReaderTCPSessionPtr reader;
    bool started;
    {
      std::lock_guard<std::mutex> g(FLock);
      reader.swap(FReader);
      started = FStreamStarted;
      FStreamStarted = false;
    }
    if (!reader) return;
    const TVqCameraSubItemPtr& sub = SubItem();
    if (started) {
      IVqSiteConnectionPtr site = FCM->GetSiteConnection(sub->GetSiteID());
      if (site && site->GetConnected()) {
        try {
          IVqDataPtr doc = Document(false);
          doc->WriteBoolean("LowQuality", sub->GetStreamUsage() == suMonitoringLow);
          site->CallRegisteredProc(FServerID, kVideoMonitoringManager, "StopVideoMonitoringTCP", doc,
                                   TVqClientVideoMonitoring::kServerRequestTimeoutS);
        } catch (const std::exception& e) {
          DebugPrintProcException(e);
        }
      }
    }
    reader->Disconnect();
  }

 private:
  // The fields that identify the stream in a request. The host ID goes only with requests that ask
  // for it, and is left out if the engine is already gone.
  IVqDataPtr Document(bool with_host) {
    const TVqCameraSubItemPtr& sub = SubItem();
    IVqDataPtr doc = CreateVqData();
    doc->WriteGUID("SiteID", sub->GetSiteID());
    doc->WriteGUID("CameraID", sub->GetCameraID());
    doc->WriteGUID("StreamID", GetStreamID());
    if (auto e = FEngine.lock(); e && with_host) doc->WriteGUID("HostID", e->HostID());
    return doc;
  }

  // Chooses the remedy after a failed request. With a server still thought valid, a reconnect is
  // tried, and if that works nothing more is done. An invalid server, a site without a live
  // connection or a failed reconnect all end in a camera list refresh, which can show where the
  // camera is served now. Exceptions of the reconnect stay here, so callers can go on to rethrow
  // their own.
  void HandleServerFailure(bool server_invalid) {
    const TGUID site_id = SubItem()->GetSiteID();
    if (!server_invalid) {
      try {
        if (IVqSiteConnectionPtr site = FCM->GetAliveSiteConnection(site_id)) {
          site->ConnectToServer(FServerID);
          return;
        }
      } catch (const std::exception& e) {
        DebugPrintExceptionFmt(e, "GetAliveSiteConnection failed: ");
      }
    }
    if (auto e = FEngine.lock()) e->InitiateRefreshCameraList(site_id);
  }

  // Typed as the client engine, unlike the base's private member of the same name, since HostID
  // and InitiateRefreshCameraList are called through it.
  const std::weak_ptr<TVqClientVideoMonitoring> FEngine;
  const IVqConnectionManagerPtr FCM;
  const TGUID FServerID;
  // Guards the reader, the started flag and the detector list below; it is released before remote
  // calls and before the reader is started or disconnected.
  std::mutex FLock;
  IVqStreamReaderTCPSessionPtr FReader;
  bool FStreamStarted = false;
  std::vector<TGUID> FMotionInfoEnabled;
};

}  // namespace

TVqClientVideoMonitoring::TVqClientVideoMonitoring(IVqConnectionManagerPtr connection_manager, const TGUID& host_id)
    : TVqVideoMonitoring(vflLossOfServer), FConnectionManager(std::move(connection_manager)), FHostID(host_id) {}

TVqClientVideoMonitoring::~TVqClientVideoMonitoring() = default;

std::shared_ptr<TVqClientVideoMonitoring> CreateClientVideoMonitoring(const IVqConnectionManagerPtr& connection_manager,
                                                                      const TGUID& host_id) {
  auto monitoring = std::make_shared<TVqClientVideoMonitoring>(connection_manager, host_id);
  // Start comes after construction because shared_from_this, which CreateCameraSession relies on,
  // works only once a shared_ptr owns the engine.
  monitoring->Start();
  return monitoring;
}

// Makes a session for the server that serves the camera at this moment. It throws when the site,
// the camera or the server connection is not to be had; a failed connection also queues a camera
// list refresh, so that a later attempt may find a new server.
TVqCameraSessionPtr TVqClientVideoMonitoring::CreateCameraSession(const TVqCameraSubItemPtr& sub_item) {
  const TGUID site_id = sub_item->GetSiteID();
  IVqSiteConnectionPtr site = FConnectionManager->GetAliveSiteConnection(site_id);
  if (!site) throw EVqVideoMonitoringException("Invalid SiteID: " + GUIDToString(site_id));
  IVqCameraPtr camera = CameraManagerOf(site)->GetCamera(sub_item->GetCameraID());
  if (!camera) throw EVqVideoMonitoringException("Invalid CameraID: " + GUIDToString(sub_item->GetCameraID()));
  const TGUID server = camera->GetCurrentServerID();
  if (!site->IsServerConnected(server)) {
    try {
      site->ConnectToServer(server);
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
      InitiateRefreshCameraList(site_id);
      throw;
    }
  }
  auto self = std::static_pointer_cast<TVqClientVideoMonitoring>(shared_from_this());
  return std::make_shared<TCameraServerSession>(sub_item, self, FConnectionManager, server, camera->GetDisplayName());
}

void TVqClientVideoMonitoring::SetBandwidthInKbps(int32_t value) {
  // Compared before the base class stores the new value; afterwards the two would be equal. A
  // change to -1 is forced through, because ResolutionOrBandwidthChanged otherwise ignores that
  // setting. So 1000 to -1 gives one last report, and -1 to -1 gives none.
  const bool changed = GetBandwidthInKbps() != value;
  TVqVideoMonitoring::SetBandwidthInKbps(value);
  SetClientCompressionSuppressed(value == -1);
  ResolutionOrBandwidthChanged(value == -1 && changed);
}

void TVqClientVideoMonitoring::ResolutionOrBandwidthChanged(bool force) {
  if (GetBandwidthInKbps() == -1 && !force) return;
  // Only marks the report as due, so that several changes before the next tick end in a single
  // report. The flag is set before the tick is requested, so that tick finds it.
  FReportPending = true;
  RequestSecondTick();
}

void TVqClientVideoMonitoring::OnSecondTick() {
  // The flag is cleared before the report is made: a change that arrives while the servers are
  // being called sets it again and gets a report of its own.
  if (FReportPending.exchange(false)) ReportCamerasResolutionAndBandwidth();
}

TVqRefreshSiteCameraListProc TVqClientVideoMonitoring::GetRefreshSiteCameraListProc() {
  std::lock_guard<std::mutex> g(FRefreshLock);
  return FRefreshCameraListProc;
}

void TVqClientVideoMonitoring::SetRefreshSiteCameraListProc(TVqRefreshSiteCameraListProc proc) {
  std::lock_guard<std::mutex> g(FRefreshLock);
  FRefreshCameraListProc = std::move(proc);
}

// Queues a site for refresh and starts the worker if none is running. A site already waiting is
// not added twice. List and running flag change under one lock, so the worker cannot retire
// between this insertion and the check of the flag.
void TVqClientVideoMonitoring::InitiateRefreshCameraList(const TGUID& site_id) {
  {
    std::lock_guard<std::mutex> g(FRefreshLock);
    if (std::find(FRefreshSiteIDList.begin(), FRefreshSiteIDList.end(), site_id) != FRefreshSiteIDList.end()) return;
    FRefreshSiteIDList.push_back(site_id);
    if (FRefreshRunning) return;
    FRefreshRunning = true;
  }
  DebugPrintProcMsgFmt("Initiate RefreshCameraList: SiteID=%s", GUIDToString(site_id).c_str());
  try {
    RunOnPool("TVqClientVideoMonitoring.TRefreshCameraListThread", [](TVqVideoMonitoring& engine) {
      static_cast<TVqClientVideoMonitoring&>(engine).DoRefreshCameraList();
    });
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
    std::lock_guard<std::mutex> g(FRefreshLock);
    FRefreshRunning = false;
  }
}

bool TVqClientVideoMonitoring::IsRefreshIdle() {
  std::lock_guard<std::mutex> g(FRefreshLock);
  return !FRefreshRunning && FRefreshSiteIDList.empty();
}

// The worker's loop: takes one site at a time until the list is empty. Sites are refreshed outside
// the lock, so requests can be queued meanwhile, and an exception ends only the current site's
// turn.
void TVqClientVideoMonitoring::DoRefreshCameraList() {
  for (;;) {
    TGUID site_id;
    {
      std::lock_guard<std::mutex> g(FRefreshLock);
      if (FRefreshSiteIDList.empty()) {
        FRefreshRunning = false;
        return;
      }
      site_id = FRefreshSiteIDList.front();
      // Removed before the work starts, so a request for the same site during its refresh is
      // queued again instead of being taken for a duplicate.
      FRefreshSiteIDList.erase(FRefreshSiteIDList.begin());
    }
    try {
      IVqSiteConnectionPtr site = FConnectionManager->GetAliveSiteConnection(site_id);
      if (!site) continue;
      const uint64_t now = Clock().TickMs();
      auto last = FLastRefreshSiteIDTick.find(site_id);
      // A site refreshed less than kRefreshIntervalMs ago is skipped, and its request is dropped
      // rather than put off.
      if (last != FLastRefreshSiteIDTick.end() && now - last->second < kRefreshIntervalMs) continue;
      // Noted before the fail-over as well, so that the interval also holds back the next try when
      // the fail-over throws.
      FLastRefreshSiteIDTick[site_id] = now;
      site->ChangePrimaryServerIfNecessary();
      // A fail-over can take long; the window counts from its end.
      FLastRefreshSiteIDTick[site_id] = Clock().TickMs();
      if (site->IsPrimaryServerConnected()) {
        DebugPrintProcMsgFmt("RefreshCameraList: SiteID=%s", GUIDToString(site_id).c_str());
        CameraManagerOf(site)->RefreshCameraList();
        // The callback is copied out under the lock and called without it, so it may itself queue
        // a refresh or replace the callback.
        if (TVqRefreshSiteCameraListProc proc = GetRefreshSiteCameraListProc()) proc(site_id);
      }
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }
}

// Sends each server the target sizes of the cameras it currently serves, together with the
// bandwidth share of one stream. A server without monitored cameras still gets the share, with an
// empty camera list. A failed call is logged and the remaining servers are still told.
void TVqClientVideoMonitoring::ReportCamerasResolutionAndBandwidth() {
  const std::vector<TVqCameraSubItemPtr> items = GetMonitoredCameraSubItems();
  // Also keeps the division below from dividing by zero.
  if (items.empty()) return;
  const int32_t bandwidth = GetBandwidthInKbps();
  // The setting is split evenly over the monitored sub-streams of all sites, rounded down, and -1
  // is passed on undivided. With 1000 and 3 sub-streams the share is 333, and the value written
  // below is 333 * 8 = 2664.
  const int32_t share = bandwidth == -1 ? -1 : bandwidth / static_cast<int32_t>(items.size());
  for (const IVqSiteConnectionPtr& site : FConnectionManager->GetSiteConnections()) {
    for (const TGUID& server : site->GetServerIDs()) {
      IVqDataPtr doc = CreateVqData();
      doc->WriteInteger("BandwidthKbps", share == -1 ? -1 : share * 8);
      IVqDataPtr cameras = doc->WriteVqData("Cameras");
      for (const TVqCameraSubItemPtr& item : items) {
        if (item->GetSiteID() != site->GetSiteID()) continue;
        IVqCameraPtr camera;
        try {
          camera = CameraManagerOf(site)->GetCamera(item->GetCameraID());
        } catch (const std::exception&) {
        }
        // A camera whose lookup threw or gave null is left out, and so is one served by another
        // server; the entry is added only after this check, so no empty one is sent.
        if (!camera || camera->GetCurrentServerID() != server) continue;
        const auto [w, h] = item->GetTargetResolution();
        IVqDataPtr c = cameras->AddVqData();
        c->WriteGUID("SiteID", item->GetSiteID());
        c->WriteGUID("CameraID", item->GetCameraID());
        c->WriteGUID("StreamID", item->GetStreamID());
        c->WriteBoolean("LowQuality", item->GetStreamUsage() == suMonitoringLow);
        // Width and height are replaced independently: a target of 4096 by 1080 is sent as -1 and
        // 1080.
        c->WriteInteger("TargetWidth", w == 4096 ? -1 : w);
        c->WriteInteger("TargetHeight", h == 4096 ? -1 : h);
      }
      try {
        FConnectionManager->CallRegisteredProc(site->GetSiteID(), server, kVideoMonitoringManager,
                                               "ReportCamerasResolutionAndBandwidth", doc, kServerRequestTimeoutS);
      } catch (const std::exception& e) {
        DebugPrintProcException(e);
      }
    }
  }
}

// Sends the event to each server of the primary site, one after the other, waiting up to the
// request time-out for each. Without a primary site the event is dropped, and a server that fails
// does not keep it from the next one. Errors of these calls do not reach the exporting caller.
void TVqClientVideoMonitoring::LogEvent(const IVqDataPtr& data) {
  IVqSiteConnectionPtr site = FConnectionManager->GetPrimarySiteConnection();
  if (!site) return;
  for (const TGUID& server : site->GetServerIDs()) {
    try {
      FConnectionManager->CallRegisteredProc(site->GetSiteID(), server, kVideoMonitoringManager, "LogEvent", data,
                                             kServerRequestTimeoutS);
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }
}

namespace {

// The common start of the export events below; the event name is the field that tells them apart,
// and each caller adds its own fields before handing the document to LogEvent.
IVqDataPtr LogEventDocument(const char* event_name) {
  IVqDataPtr doc = CreateVqData();
  doc->WriteString("EventName", event_name);
  return doc;
}

void WriteCameraNames(const IVqDataPtr& doc, const std::vector<std::string>& camera_names) {
  IVqDataPtr names = doc->WriteVqData("CameraNames");
  for (const std::string& name : camera_names) names->AddText(name);
}

}  // namespace

void TVqClientVideoMonitoring::LogFrameExport(const std::string& camera_name, TUTCTime frame_time) {
  IVqDataPtr doc = LogEventDocument("LiveFrameExported");
  doc->WriteText("CameraName", camera_name);
  doc->WriteUTCTime("FrameTime", frame_time);
  LogEvent(doc);
}

void TVqClientVideoMonitoring::LogVideoExportStart(const std::vector<std::string>& camera_names, TUTCTime start_time) {
  IVqDataPtr doc = LogEventDocument("LiveVideoExportStarted");
  WriteCameraNames(doc, camera_names);
  doc->WriteUTCTime("StartTime", start_time);
  LogEvent(doc);
}

void TVqClientVideoMonitoring::LogVideoExportCancelled(const std::vector<std::string>& camera_names, TUTCTime time) {
  IVqDataPtr doc = LogEventDocument("LiveVideoExportCancelled");
  WriteCameraNames(doc, camera_names);
  doc->WriteUTCTime("StartTime", time);
  LogEvent(doc);
}

void TVqClientVideoMonitoring::LogVideoExported(const std::vector<std::string>& camera_names, TUTCTime start_time,
                                                TUTCTime end_time) {
  IVqDataPtr doc = LogEventDocument("LiveVideoExported");
  WriteCameraNames(doc, camera_names);
  doc->WriteUTCTime("StartTime", start_time);
  doc->WriteUTCTime("EndTime", end_time);
  LogEvent(doc);
}

}  // namespace vq
