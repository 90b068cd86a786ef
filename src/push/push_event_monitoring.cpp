/*
 * Keeps one push account's registry of connections and their devices, and turns the site's events
 * into push messages for them. SubscribeEvents fills the registry and starts the event stream with
 * the first connection; the stream hands events to ProcessEvent, which finds the camera, runs the
 * devices' filters and sends through the communicator. Delivery failures come back through
 * DeliverFailed, which prunes the registry and stops the stream once it is empty. Update has to
 * supply the site and the engine before a start takes effect. Calls into the event engine are made
 * with the registry lock released, because the event handler needs that lock.
 */
#include "push/push_event_monitoring.h"

#include <strings.h>

#include <utility>

#include "client/devices/camera_manager.h"
#include "client/devices/device_manager.h"
#include "core/debug_log.h"
#include "core/log_text.h"
#include "data/vq_data.h"
#include "events/alarm_types.h"
#include "push/push_token.h"
#include "site/site_component.h"

namespace vq {
namespace {

constexpr std::string_view kKeySeparator = "\r\n";

// The ID before the first separator and the device type after it (up to the next one).
std::pair<std::string, std::string> SplitKey(const std::string& key) {
  // For "abc\r\nios" the separator is at 3, the type starts at 5 and runs to the end, giving
  // {"abc", "ios"}. A key without a separator comes back whole as the ID, with an empty type.
  const size_t at = key.find(kKeySeparator);
  if (at == std::string::npos) return {key, std::string()};
  const size_t from = at + kKeySeparator.size();
  const size_t end = key.find(kKeySeparator, from);
  return {key.substr(0, at), key.substr(from, end == std::string::npos ? std::string::npos : end - from)};
}

// A connection key for a log line: "<ID> (<type>)", without its line break.
std::string ConnectionKeyLogText(const std::string& key) {
  auto [id, type] = SplitKey(key);
  return LogTextPrefix(id, 64) + " (" + LogTextPrefix(type) + ")";
}

// Turns a failed manager lookup into null, so the camera search can go on to its next source
// instead of losing the notification to an exception.
template <class Manager>
std::shared_ptr<Manager> SiteManager(const IVqSiteConnectionPtr& site, TVqClientComponentOrder order) {
  try {
    return site->ManagerAs<Manager>(order);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

TDeviceType ParseDeviceType(const std::string& text) {
  if (strcasecmp(text.c_str(), "android") == 0) return dtAndroid;
  if (strcasecmp(text.c_str(), "ios") == 0) return dtIOS;
  return dtOther;
}

// "abc" with an empty type becomes "abc\r\nOther". An ID that already holds the separator is
// returned as it is and device_type is ignored, so a key handed out by GetDevices can be passed in
// again unchanged.
std::string BuildPushConnectionKey(const std::string& connection_id, const std::string& device_type) {
  if (connection_id.find(kKeySeparator) != std::string::npos) return connection_id;
  return connection_id + std::string(kKeySeparator) + (device_type.empty() ? std::string("Other") : device_type);
}

bool SamePushConnectionKey(const std::string& a, const std::string& b) {
  if (a == b) return true;
  const size_t at_a = a.find(kKeySeparator), at_b = b.find(kKeySeparator);
  // Separators at different offsets mean IDs of different length. A key without a separator can
  // match only by the exact comparison above.
  if (at_a == std::string::npos || at_b == std::string::npos || at_a != at_b) return false;
  if (a.compare(0, at_a, b, 0, at_b) != 0 || a.size() != b.size()) return false;
  // The IDs are compared exactly and just the tail, separator included, without regard to case:
  // "abc\r\nIOS" equals "abc\r\nios", but "ABC\r\nios" does not.
  return strcasecmp(a.c_str() + at_a, b.c_str() + at_b) == 0;
}

bool TVqPushEventFilter::IsEventFiltered(const TGUID& detector_id, int32_t event_code, int64_t event_time,
                                         int32_t threshold_ms) {
  auto detector = last_event_times_.find(detector_id);
  if (detector == last_event_times_.end()) {
    last_event_times_.emplace(detector_id, std::map<int32_t, int64_t>());
    return false;
  }
  auto& times = detector->second;
  auto last = times.find(event_code);
  // With a threshold of 60000, a detector's first event at 0 passes and stores no time; one at
  // 10000 passes and is stored; one at 20000 is dropped (10000 < 60000); one at 70000 passes, as
  // the difference is exactly 60000. A dropped event leaves the stored time alone, so a steady run
  // of events still gets one through per threshold.
  if (last != times.end() && event_time - last->second < int64_t{threshold_ms}) return true;
  times[event_code] = event_time;
  return false;
}

std::string PushGUIDText(const TGUID& guid) {
  const std::string braced = GUIDToString(guid);
  return braced.size() >= 2 ? braced.substr(1, braced.size() - 2) : braced;
}

nlohmann::ordered_json PushNotificationData(const std::string& login_name, const std::string& basic_connection_id,
                                            int64_t event_time, const TGUID& camera_id, const TGUID& detector_id) {
  // The ordered JSON type keeps members in the order of insertion, so moving these lines changes
  // the message text. The time is written as decimal text, which makes all the values strings.
  nlohmann::ordered_json data;
  data["login_name"] = login_name;
  data["connection_id"] = basic_connection_id;
  data["event_time"] = std::to_string(event_time);
  data["camera_id"] = PushGUIDText(camera_id);
  data["detector_id"] = PushGUIDText(detector_id);
  return data;
}

TGUID GetCameraIDByEvent(const IVqSiteConnectionPtr& site, const IVqEvent& event) {
  if (!site) return event.GetSourceID();
  if (auto cameras = SiteManager<TVqClientCameraManager>(site, TVqClientComponentOrder::CameraManager)) {
    // A view action whose camera is unknown to the manager falls through to the event's source,
    // and from there to the source device.
    if (event.GetViewActionType() == vatCamera) {
      if (IVqCameraPtr camera = cameras->GetCamera(event.GetViewActionID())) return camera->GetCameraID();
    }
    if (IVqCameraPtr camera = cameras->GetCamera(event.GetSourceID())) return camera->GetCameraID();
  }
  if (auto devices = SiteManager<TVqClientDeviceManager>(site, TVqClientComponentOrder::DeviceManager)) {
    if (IVqDevicePtr device = devices->GetDevice(event.GetSourceID())) {
      const std::vector<TGUID> ids = device->GetCameraIDs();
      if (!ids.empty()) return ids.front();
    }
  }
  return TGUID{};
}

TVqGatewayPushMessageEventMonitoring::TVqGatewayPushMessageEventMonitoring(std::string login_name,
                                                                           const TVqPushQueueFactory& queue_factory,
                                                                           TVqOnPMDeviceRemoved on_removed)
    : login_name_(std::move(login_name)), on_removed_(std::move(on_removed)) {
  IVqPushMessageQueuePtr queue;
  if (queue_factory) {
    // The callback holds a bare this pointer, so the queue must be gone before the registry is;
    // the destructor sees to that by resetting the communicator. Without a factory the queue stays
    // null but the communicator is still made, so ProcessEvent can use it without a check.
    queue = queue_factory(
        [this](const std::string& token, TPMDeliverError error) { DeliverFailed(token, error); });
  }
  fire_base_ = std::make_unique<TVqFireBaseCommunicator>(std::move(queue));
}

TVqGatewayPushMessageEventMonitoring::~TVqGatewayPushMessageEventMonitoring() {
  // The event stream first (it waits for a running delivery, which sends through the
  // communicator), then the sender, whose callbacks reach this registry.
  try {
    // An exception must not leave a destructor, and the communicator still has to be released
    // after a failed stop.
    StopEventMonitoring();
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
  fire_base_.reset();
}

void TVqGatewayPushMessageEventMonitoring::Update(const IVqSiteConnectionPtr& site, IVqEventMonitoringPtr engine) {
  // A null site leaves the previous site and engine in place. A running stream is not touched here
  // either; StartEventMonitoring has to be called to move to the new login.
  if (!site) return;
  std::lock_guard<std::mutex> g(lock_);
  site_ = site;
  engine_ = std::move(engine);
}

void TVqGatewayPushMessageEventMonitoring::StartEventMonitoring() {
  // Held for the whole restart, so that two starts, or a start and a stop, cannot interleave and
  // leave a second stream subscribed.
  std::lock_guard<std::mutex> s(subscription_lock_);
  IVqEventMonitoringPtr engine;
  IVqEventStreamPtr old_stream;
  TGUID site_id;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Returning here is normal when a device registers before the login: the registry is filled,
    // and a later start, after Update, subscribes for it.
    if (!engine_ || !site_ || connections_.empty()) return;
    engine = engine_;
    site_id = site_->GetSiteID();
    // The old stream is taken out under the lock but unsubscribed after it is released.
    // Unsubscribing waits for a running handler, and that handler may itself be waiting for lock_,
    // so doing it here could deadlock.
    old_stream = std::move(stream_);
  }
  if (old_stream) engine->UnsubscribeEventStream(old_stream);
  DebugPrint("[PM] Start Event Monitoring");
  // The stream ends (StopEventMonitoring, waiting for a running delivery) before this object.
  IVqEventStreamPtr stream =
      engine->SubscribeEventStream(site_id, [this](const IVqEventStreamPtr&, const IVqEventPtr& event) {
        if (event) ProcessEvent(*event);
      });
  std::lock_guard<std::mutex> g(lock_);
  stream_ = std::move(stream);
}

void TVqGatewayPushMessageEventMonitoring::StopEventMonitoring() {
  std::lock_guard<std::mutex> s(subscription_lock_);
  IVqEventStreamPtr stream;
  IVqEventMonitoringPtr engine;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Taking the stream out of the field makes a repeated stop return early, with nothing left to
    // unsubscribe.
    stream = std::move(stream_);
    engine = engine_;
  }
  if (!stream || !engine) return;
  DebugPrint("[PM] Stop Event Monitoring");
  engine->UnsubscribeEventStream(stream);
}

void TVqGatewayPushMessageEventMonitoring::ApplySettings(Device& device, const IVqDataPtr& settings) {
  // Missing settings become an empty document, so the read below yields the default of 60000 ms
  // and GetDevices has a document to hand out. The device's filter times are kept, which means a
  // changed threshold is measured against events that passed earlier.
  device.Settings = settings ? settings : CreateVqData();
  device.ThresholdMs = device.Settings->ReadInteger("EventFilterThresholdMs", kPushDefaultEventFilterThresholdMs);
  DebugPrintFmt("[PM] Event filter threshold set to %d (ms)", device.ThresholdMs);
}

// The caller must hold lock_ and may use the pointer only while holding it, since another thread
// could erase the connection afterwards. Growth of the vector does not move the object, as the
// vector holds owning pointers.
TVqGatewayPushMessageEventMonitoring::Connection* TVqGatewayPushMessageEventMonitoring::FindConnection(
    const std::string& key) {
  for (auto& connection : connections_) {
    if (SamePushConnectionKey(connection->Key, key)) return connection.get();
  }
  return nullptr;
}

// The caller must hold lock_; the mutex is not recursive, so this cannot take it again. The same
// goes for LogConnections.
size_t TVqGatewayPushMessageEventMonitoring::DeviceCountLocked() const {
  size_t count = 0;
  for (const auto& connection : connections_) count += connection->Devices.size();
  return count;
}

void TVqGatewayPushMessageEventMonitoring::LogConnections() const {
  DebugPrint("[PM] Connections:");
  for (size_t i = 0; i < connections_.size(); ++i) {
    DebugPrintFmt("  [PM] Connection[%zu]: DeviceCount: %zu", i, connections_[i]->Devices.size());
  }
}

void TVqGatewayPushMessageEventMonitoring::SubscribeEvents(const std::string& device_token,
                                                           const std::string& connection_key,
                                                           const IVqDataPtr& settings) {
  DebugPrintFmt("[PM] Subscribe Device. User: %s; ConnectionID: %s; DeviceToken: %s", LogTextPrefix(login_name_).c_str(),
                ConnectionKeyLogText(connection_key).c_str(), SecretPrefix(device_token).c_str());
  bool first = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    Connection* connection = FindConnection(connection_key);
    if (!connection) {
      auto made = std::make_unique<Connection>();
      made->Key = connection_key;
      // The key is split once here: the bare ID goes into the notification data and the type
      // decides the iOS flag of a send, while the full key remains what lookups compare.
      auto [basic_id, type] = SplitKey(connection_key);
      made->BasicID = std::move(basic_id);
      made->Type = ParseDeviceType(type);
      connection = made.get();
      connections_.push_back(std::move(made));
      // True just for the step from no connections to one. Further devices or connections use the
      // stream that is already running.
      first = connections_.size() == 1;
    }
    bool known = false;
    for (const auto& device : connection->Devices) known = known || device->Token == device_token;
    // A registered token keeps its settings and filter state; "UpdateSettings" changes them.
    if (!known) {
      auto device = std::make_unique<Device>();
      device->Token = device_token;
      ApplySettings(*device, settings);
      connection->Devices.push_back(std::move(device));
    }
    LogConnections();
  }
  // Must come after the block above, because starting takes the subscription lock first and then
  // lock_.
  if (first) StartEventMonitoring();
}

TVqPushUnsubscribeResult TVqGatewayPushMessageEventMonitoring::UnsubscribeEvents(const std::string& device_token,
                                                                                 const std::string& connection_key,
                                                                                 bool& has_more) {
  DebugPrintFmt("[PM] Unsubscribe Device. User: %s; ConnectionID: %s; DeviceToken: %s", LogTextPrefix(login_name_).c_str(),
                ConnectionKeyLogText(connection_key).c_str(), SecretPrefix(device_token).c_str());
  TVqPushUnsubscribeResult result = TVqPushUnsubscribeResult::NotFound;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      if (!SamePushConnectionKey((*it)->Key, connection_key)) continue;
      auto& devices = (*it)->Devices;
      for (auto d = devices.begin(); d != devices.end(); ++d) {
        if ((*d)->Token != device_token) continue;
        // The erase invalidates the iterator, so the loop has to end right after it. One match is
        // enough, because SubscribeEvents does not add a token twice to a connection.
        devices.erase(d);
        result = TVqPushUnsubscribeResult::Removed;
        break;
      }
      // A connection is dropped with its last device. This keeps "no connections" equal to "no
      // devices", which has_more and the start of the stream rely on. The erase invalidates the
      // iterator as well, hence the break.
      if (devices.empty()) connections_.erase(it);
      break;
    }
    // Set whether or not the device was found, so the caller can tell an empty account from an
    // unknown token.
    has_more = !connections_.empty();
    LogConnections();
  }
  if (!has_more) StopEventMonitoring();
  return result;
}

bool TVqGatewayPushMessageEventMonitoring::UpdateSettings(const std::string& device_token,
                                                          const std::string& connection_key,
                                                          const IVqDataPtr& settings) {
  std::lock_guard<std::mutex> g(lock_);
  Connection* connection = FindConnection(connection_key);
  if (!connection) return false;
  for (auto& device : connection->Devices) {
    // The token is looked for under the named connection alone; the same token under another
    // connection keeps its own settings.
    if (device->Token != device_token) continue;
    ApplySettings(*device, settings);
    return true;
  }
  return false;
}

std::vector<TDeviceData> TVqGatewayPushMessageEventMonitoring::GetDevices() const {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<TDeviceData> list;
  for (const auto& connection : connections_) {
    // Hands out the full key rather than the bare ID, so the device type survives when the list is
    // stored and registered again.
    for (const auto& device : connection->Devices) list.push_back({device->Settings, device->Token, connection->Key});
  }
  return list;
}

size_t TVqGatewayPushMessageEventMonitoring::GetDeviceCount() const {
  std::lock_guard<std::mutex> g(lock_);
  return DeviceCountLocked();
}

void TVqGatewayPushMessageEventMonitoring::ProcessEvent(const IVqEvent& event) {
  if (event.GetDetectorEventType() == detRestore || event.IsTechnical()) {
    DebugPrintFmt("[PM] Restore or Technical event is filtered. (%s / %s)", event.GetDetectorName().c_str(),
                  event.GetEventMessageText().c_str());
    return;
  }
  IVqSiteConnectionPtr site;
  {
    std::lock_guard<std::mutex> g(lock_);
    // A copy of the pointer keeps the site login alive during the camera lookup, even if Update
    // replaces it meanwhile.
    site = site_;
  }
  // Looked up once per event, before the registry is locked: the managers take locks of their own.
  const TGUID camera_id = GetCameraIDByEvent(site, event);
  const std::string& title = event.GetDetectorName();
  const std::string body = event.GetEventMessageTextWithEventInfo();
  std::vector<std::string> tokens;
  // Held through the sends below, so the connections and filters cannot change during the loop. A
  // delivery failure reported from the sender thread waits until this event is done.
  std::lock_guard<std::mutex> g(lock_);
  for (const auto& connection : connections_) {
    tokens.clear();
    for (const auto& device : connection->Devices) {
      // The check also records the event's time, before anything is sent, so an event whose
      // delivery later fails still counts as the last one passed. Devices of one connection can
      // differ: 30000 ms after the last passed event, a threshold of 20000 lets the next one
      // through and 60000 drops it.
      if (!device->Filter.IsEventFiltered(event.GetDetectorID(), event.GetEventCode(), event.GetEventTime(),
                                          device->ThresholdMs)) {
        tokens.push_back(device->Token);
      } else {
        DebugPrintFmt("[PM] Event filtered due too close to previous event. (%s / %s / %d)", title.c_str(),
                      event.GetEventMessageText().c_str(), event.GetEventCode());
      }
    }
    if (tokens.empty()) continue;
    const nlohmann::ordered_json data = PushNotificationData(login_name_, connection->BasicID, event.GetEventTime(),
                                                             camera_id, event.GetDetectorID());
    fire_base_->Send(title, body, tokens, &data, connection->Type == dtIOS);
  }
}

void TVqGatewayPushMessageEventMonitoring::DeliverFailed(const std::string& device_token, TPMDeliverError error) {
  const std::string token_text = SecretPrefix(device_token);
  switch (error) {
    case mdeUnknow:
      DebugPrintFmt("[PM] Deliver failed (unknown error). DeviceID: %s", token_text.c_str());
      return;
    case mdeUnavailable:
      DebugPrintFmt("[PM] Deliver failed (unavailable). DeviceID: %s", token_text.c_str());
      return;
    case mdeNotRegistered:
      DebugPrintFmt("[PM] Deliver failed (not registered). DeviceID: %s", token_text.c_str());
      // Only this error goes on to the removal below; the other two leave the device registered,
      // so it still gets later events.
      break;
  }
  size_t left;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Runs from the back, so erasing a connection shifts only entries already visited. The failure
    // names a token and no connection, so the token is removed wherever it is registered.
    for (size_t i = connections_.size(); i-- > 0;) {
      auto& devices = connections_[i]->Devices;
      std::erase_if(devices, [&](const std::unique_ptr<Device>& d) { return d->Token == device_token; });
      if (devices.empty()) connections_.erase(connections_.begin() + static_cast<ptrdiff_t>(i));
    }
    left = connections_.size();
    LogConnections();
  }
  if (left == 0) {
    DebugPrint("[PM] All connection removed. Stop Event Monitoring. Delete Client.");
    // Called after lock_ is released, as stopping waits for a running ProcessEvent, which may need
    // that lock.
    StopEventMonitoring();
  }
  // Comes last, with both locks free, so the callback may query the registry. It is also called
  // when the token had already been removed.
  if (on_removed_) on_removed_(login_name_, left > 0);
}

}  // namespace vq
