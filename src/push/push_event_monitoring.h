// One push account's device registry and its watch of the site's events.
//
// A connection is one installation of the phone application (its connection ID plus device
// type, the "connection key" "<ID>\r\n<type>"); it holds the devices (push service tokens)
// registered under it, each with its settings and its own event filter state. Every site event
// of the account is judged once for the account (restore and technical events are never sent)
// and then per device (an event of one code from one detector within the device's threshold of
// the last one that passed is dropped); each connection's passing devices get one message each.
//
// Locks: the subscription lock (starting and stopping the site's event stream) before the
// registry lock; the event handler takes only the registry lock, so stopping the stream (which
// waits for a running delivery) never runs under it. The device-removed callback is called
// with neither held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/guid.h"
#include "data/vq_data_fwd.h"
#include "events/event.h"
#include "push/push_sender.h"
#include "site/events/event_monitoring.h"
#include "site/site_connection_intf.h"

namespace vq {

inline constexpr int32_t kPushDefaultEventFilterThresholdMs = 60000;

enum TDeviceType : uint8_t { dtAndroid, dtIOS, dtOther };
// "android" and "ios" in any letter case; anything else is dtOther.
TDeviceType ParseDeviceType(const std::string& text);

// The registry's key of a connection: a connection ID that is already a key (holds "\r\n") is
// kept; otherwise "<ID>\r\n<DeviceType>" ("Other" without a type).
std::string BuildPushConnectionKey(const std::string& connection_id, const std::string& device_type);
// Two keys name one connection when their IDs are equal and their device types equal in any
// letter case (registration takes the type in any case, so must every later request).
bool SamePushConnectionKey(const std::string& a, const std::string& b);

// The account's callback when a delivery found a device no longer registered: whether the
// account still has devices.
using TVqOnPMDeviceRemoved = std::function<void(const std::string& login_name, bool has_more_devices)>;
// Makes the account's message queue (the sender thread) with the registry's failure handler.
using TVqPushQueueFactory = std::function<IVqPushMessageQueuePtr(TPMOnDeliverFailed on_deliver_failed)>;

struct TDeviceData {
  IVqDataPtr Settings;
  std::string DeviceToken;
  std::string ConnectionID;  // the connection key
};

enum class TVqPushUnsubscribeResult : uint8_t { NotFound, Removed };

// The filter state of one device: per detector, per event code, the time of the last event
// that passed. The first event of a detector only creates its record.
class TVqPushEventFilter {
 public:
  bool IsEventFiltered(const TGUID& detector_id, int32_t event_code, int64_t event_time, int32_t threshold_ms);

 private:
  std::unordered_map<TGUID, std::map<int32_t, int64_t>, GUIDHash> last_event_times_;
};

// The notification data of one event for one connection (members in their fixed order).
nlohmann::ordered_json PushNotificationData(const std::string& login_name, const std::string& basic_connection_id,
                                            int64_t event_time, const TGUID& camera_id, const TGUID& detector_id);
// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper case, no braces.
std::string PushGUIDText(const TGUID& guid);
// The camera a notification names: the view action's camera, else the source camera, else
// the source device's first camera, else the null GUID; the source ID without a site login.
TGUID GetCameraIDByEvent(const IVqSiteConnectionPtr& site, const IVqEvent& event);

class TVqGatewayPushMessageEventMonitoring {
 public:
  // `on_removed` is told when a delivery found a device unregistered (on the sender thread).
  TVqGatewayPushMessageEventMonitoring(std::string login_name, const TVqPushQueueFactory& queue_factory,
                                       TVqOnPMDeviceRemoved on_removed);
  // Ends the sender (queued messages dropped), then the event stream and the engine.
  ~TVqGatewayPushMessageEventMonitoring();
  TVqGatewayPushMessageEventMonitoring(const TVqGatewayPushMessageEventMonitoring&) = delete;
  TVqGatewayPushMessageEventMonitoring& operator=(const TVqGatewayPushMessageEventMonitoring&) = delete;

  // The account's site login (after a connect); the stream starts with StartEventMonitoring.
  void Update(const IVqSiteConnectionPtr& site, IVqEventMonitoringPtr engine);
  // (Re)subscribes the site's events when there is an engine and at least one device.
  void StartEventMonitoring();
  void StopEventMonitoring();

  void SubscribeEvents(const std::string& device_token, const std::string& connection_key, const IVqDataPtr& settings);
  // has_more: whether any connection is left.
  TVqPushUnsubscribeResult UnsubscribeEvents(const std::string& device_token, const std::string& connection_key,
                                             bool& has_more);
  // False when no such device is registered.
  bool UpdateSettings(const std::string& device_token, const std::string& connection_key, const IVqDataPtr& settings);
  std::vector<TDeviceData> GetDevices() const;
  size_t GetDeviceCount() const;

  // One site event (the stream's handler; tests call it directly).
  void ProcessEvent(const IVqEvent& event);
  // A delivery failure reported by the sender thread.
  void DeliverFailed(const std::string& device_token, TPMDeliverError error);

 private:
  struct Device {
    std::string Token;
    IVqDataPtr Settings;
    int32_t ThresholdMs = kPushDefaultEventFilterThresholdMs;
    TVqPushEventFilter Filter;
  };
  struct Connection {
    std::string Key;
    std::string BasicID;
    TDeviceType Type = dtOther;
    std::vector<std::unique_ptr<Device>> Devices;
  };
  static void ApplySettings(Device& device, const IVqDataPtr& settings);
  Connection* FindConnection(const std::string& key);
  void LogConnections() const;
  size_t DeviceCountLocked() const;

  const std::string login_name_;
  std::mutex subscription_lock_;  // starting and stopping the stream; before lock_
  mutable std::mutex lock_;       // the registry and the fields below
  std::vector<std::unique_ptr<Connection>> connections_;
  IVqSiteConnectionPtr site_;
  IVqEventMonitoringPtr engine_;
  IVqEventStreamPtr stream_;
  const TVqOnPMDeviceRemoved on_removed_;
  std::unique_ptr<TVqFireBaseCommunicator> fire_base_;  // last member set, first to go
};

}  // namespace vq
