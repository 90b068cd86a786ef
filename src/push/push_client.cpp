/*
 * Keeps one push account logged in to a site and passes device requests on to the account's event
 * registry. Connect builds the manager, the site connection and the event engine as locals and
 * publishes them together once the engine has started; Disconnect takes them back, ends them and
 * is final. Device calls work on a shared pointer to the registry, which exists from construction,
 * so devices can be added before the login.
 */
#include "push/push_client.h"

#include "core/debug_log.h"
#include "core/log_text.h"
#include "data/vq_data.h"
#include "site/events/client_event_monitoring.h"
#include "site/server_address.h"
#include "site/site_connection.h"

namespace vq {
namespace {

// Where both locks are needed, connect_lock_ is taken first and lock_ inside it. Taking them the
// other way round could deadlock with Connect or Disconnect.
class TVqGatewayPushMessageClient final : public IVqGatewayPushMessageClient {
 public:
  explicit TVqGatewayPushMessageClient(TVqPushClientParams params)
      : params_(std::move(params)),
        events_(std::make_shared<TVqGatewayPushMessageEventMonitoring>(params_.LoginName, params_.QueueFactory,
                                                                       params_.OnDeviceRemoved)) {}

  // Does no harm after an explicit Disconnect: the pointers were moved out then, so nothing is
  // left to stop.
  ~TVqGatewayPushMessageClient() override { Disconnect(); }

  bool Connected() const override {
    std::lock_guard<std::mutex> g(lock_);
    return site_ != nullptr;
  }

  // Does nothing when already logged in. A failed login throws with no field changed, so the call
  // can be repeated. connect_lock_ is held throughout, so a Disconnect waits until the attempt has
  // ended.
  void Connect() override {
    std::lock_guard<std::mutex> c(connect_lock_);
    // A client that was let go never logs in again (the connect thread may still hold it).
    if (closed_ || Connected()) return;
    TVqConnectionManagerParams manager_params;
    manager_params.LoginName = params_.LoginName;
    manager_params.Password = params_.Password;
    manager_params.ClientType = ctGatewayNotification;
    manager_params.Communication = params_.Communication;
    IVqConnectionManagerPtr manager = CreateConnectionManager(std::move(manager_params));
    TVqSiteConnectionParams p;
    p.NetworkAddress = PickAnsweringServer(params_.NetworkAddresses, params_.ProbeTimeoutMs);
    p.LoginName = params_.LoginName;
    p.Password = params_.Password;
    p.ClientType = ctGatewayNotification;
    p.Communication = params_.Communication;
    IVqSiteConnectionPtr site = CreateSiteConnection(std::move(p));
    IVqEventMonitoringPtr engine;
    try {
      manager->SetPrimarySiteConnection(site);
      manager->AddNewSiteConnectionToList(site, false);
      // The site sees the gateway's links under the communication manager's host ID.
      engine = CreateClientEventMonitoring(manager, false, params_.LocalHostID);
      engine->Start();
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
      // The fields are not set yet, so Disconnect could not find this half-made login; it has to
      // be ended here before the error goes on.
      EndSiteLogin(manager, site, engine);
      throw;
    }
    {
      // Only the hand-over runs under lock_, so Connected and the device calls are not held up by
      // the slow login.
      std::lock_guard<std::mutex> g(lock_);
      manager_ = manager;
      site_ = site;
      engine_ = engine;
      if (events_) events_->Update(site, engine);
    }
    DebugPrintFmt("[PM] Push account %s logged in to the site", LogTextPrefix(params_.LoginName).c_str());
  }

  void Disconnect() override {
    std::lock_guard<std::mutex> c(connect_lock_);
    // Set under connect_lock_: a Connect that was running has published its login by now and it is
    // ended below, while one still waiting sees the flag and returns.
    closed_ = true;
    std::shared_ptr<TVqGatewayPushMessageEventMonitoring> events;
    IVqConnectionManagerPtr manager;
    IVqSiteConnectionPtr site;
    IVqEventMonitoringPtr engine;
    {
      // The pointers are moved out under the lock and stopped outside it, so other calls find an
      // empty client at once and don't wait for the shutdown.
      std::lock_guard<std::mutex> g(lock_);
      events = std::move(events_);
      manager = std::move(manager_);
      site = std::move(site_);
      engine = std::move(engine_);
    }
    // The sender and the event stream first, while the site login still stands (a call that
    // still holds the registry ends them when it lets go).
    if (events) {
      events->StopEventMonitoring();
      events.reset();
    }
    EndSiteLogin(manager, site, engine);
  }

  // False means that the document could not be read as a request. True says nothing about whether
  // a registry was still there to take the device.
  bool Subscribe(const IVqDataPtr& data) override {
    auto request = ReadPushDeviceRequest(data);
    if (!request) return false;
    if (auto events = Events()) events->SubscribeEvents(request->DeviceToken, request->ConnectionKey, request->Settings);
    return true;
  }

  // An unreadable request gives nullopt and leaves has_more untouched. After Disconnect the answer
  // is NotFound with has_more false.
  std::optional<TVqPushUnsubscribeResult> Unsubscribe(const IVqDataPtr& data, bool& has_more) override {
    auto request = ReadPushDeviceRequest(data);
    if (!request) return std::nullopt;
    auto events = Events();
    if (!events) {
      has_more = false;
      return TVqPushUnsubscribeResult::NotFound;
    }
    return events->UnsubscribeEvents(request->DeviceToken, request->ConnectionKey, has_more);
  }

  bool UpdateConfig(const IVqDataPtr& data) override {
    auto request = ReadPushDeviceRequest(data);
    if (!request) return false;
    auto events = Events();
    // False covers a client already disconnected as well as a registry that did not update, so
    // callers can't tell these from an unreadable request.
    return events && events->UpdateSettings(request->DeviceToken, request->ConnectionKey, request->Settings);
  }

  // Gives an empty list once Disconnect has dropped the registry, so devices must be saved before
  // it.
  IVqDataPtr SaveDevicesToVqData() override {
    IVqDataPtr list = CreateVqData();
    auto events = Events();
    if (!events) return list;
    for (const TDeviceData& device : events->GetDevices()) {
      IVqDataPtr item = list->AddVqData();
      item->WriteText("DeviceToken", device.DeviceToken);
      item->WriteText("ConnectionID", device.ConnectionID);
      if (device.Settings) item->WriteVqData("Settings", device.Settings);
    }
    return list;
  }

  size_t GetDeviceCount() const override {
    auto events = Events();
    return events ? events->GetDeviceCount() : 0;
  }

  std::string GetLoginName() const override { return params_.LoginName; }
  TPasswordWithText GetPassword() const override { return params_.Password; }

  void StartEventMonitoring() override {
    if (auto events = Events()) events->StartEventMonitoring();
  }

 private:
  // The registry, from construction to Disconnect; a call that raced Disconnect finds none.
  std::shared_ptr<TVqGatewayPushMessageEventMonitoring> Events() const {
    std::lock_guard<std::mutex> g(lock_);
    return events_;
  }

  // Stops the engine before the site goes away under it. The engine has its own try block, so a
  // failing Stop does not keep the site from being disconnected. Null arguments are expected:
  // Connect may fail before there is an engine, and a repeated Disconnect passes nothing but
  // nulls.
  static void EndSiteLogin(const IVqConnectionManagerPtr& manager, const IVqSiteConnectionPtr& site,
                           const IVqEventMonitoringPtr& engine) {
    try {
      if (engine) engine->Stop();
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
    if (!site) return;
    try {
      if (manager) manager->DeleteSiteConnectionFromList(site);
      site->Disconnect();
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }

  const TVqPushClientParams params_;
  std::mutex connect_lock_;  // Connect and Disconnect, one at a time; closed_
  bool closed_ = false;
  mutable std::mutex lock_;  // the fields below
  std::shared_ptr<TVqGatewayPushMessageEventMonitoring> events_;
  IVqConnectionManagerPtr manager_;
  IVqSiteConnectionPtr site_;
  IVqEventMonitoringPtr engine_;
};

}  // namespace

// The token and the connection ID are required, and a document without either gives nullopt. A
// missing device type falls back to "Other" and goes into the connection key together with the ID.
// Settings stays unset when the document has none.
std::optional<TVqPushDeviceRequest> ReadPushDeviceRequest(const IVqDataPtr& data) {
  if (!data) return std::nullopt;
  TVqPushDeviceRequest request;
  request.DeviceToken = data->ReadText("DeviceToken", "");
  const std::string connection_id = data->ReadText("ConnectionID", "");
  if (request.DeviceToken.empty() || connection_id.empty()) return std::nullopt;
  request.ConnectionKey = BuildPushConnectionKey(connection_id, data->ReadText("DeviceType", "Other"));
  if (data->Exists("Settings")) request.Settings = data->ReadVqData("Settings");
  return request;
}

IVqGatewayPushMessageClientPtr CreatePushMessageClient(TVqPushClientParams params) {
  return std::make_shared<TVqGatewayPushMessageClient>(std::move(params));
}

}  // namespace vq
