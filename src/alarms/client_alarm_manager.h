// The "AlarmManager" component of one site connection: the client's side of the site's alarm
// configuration. It keeps the site's virtual detectors, detectors, partitions and actions as alarm
// objects in four lists merged in place by every refresh (objects keep their identity), the three
// group trees, the cameras' on-screen action lists and the site's index numbers of partitions and
// actions; it sends the enable, arm, execute, acknowledge and device commands, and follows the
// site's event stream to keep detector states current between two loads of the detector list.
//
// Every call to the site runs under the site connection's own login, so the site checks each
// command against the user who owns that connection: a gateway uses the manager of the phone
// user's own site connection, never another login's.
//
// Threads: lookups, refreshes and commands may come from any thread; events arrive on the event
// monitoring engine's delivery thread. No lock of the manager is held during a call to the site,
// and event readers are called with no lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "alarms/alarm_action.h"
#include "alarms/alarm_class_queries.h"
#include "alarms/alarm_detector.h"
#include "alarms/alarm_object_list.h"
#include "alarms/alarm_objects.h"
#include "alarms/alarm_partition.h"
#include "alarms/alarm_sounds.h"
#include "alarms/client_alarm_groups.h"
#include "alarms/client_external_alarm_manager.h"
#include "client/component/client_component.h"
#include "events/action_filter.h"
#include "site/events/event_monitoring.h"

namespace vq {

class TVqClientAlarmManager final : public TVqClientSiteComponent,
                                    public IVqAlarmGroupsSite,
                                    public IVqClientExternalAlarmManagerSupport,
                                    public std::enable_shared_from_this<TVqClientAlarmManager> {
 public:
  static constexpr const char* kComponentID = "AlarmManager";
  // A detector list loaded less than this long ago is not loaded again by a refresh.
  static constexpr uint64_t kDetectorRefreshIntervalMs = 5000;

  // Makes the manager and enters it in the params' registry. The engine may be null (no event
  // tracking until one is handed over with SetEventMonitoring).
  static std::shared_ptr<TVqClientAlarmManager> Create(const TVqClientSiteComponentCreateParams& params,
                                                       IVqEventMonitoringPtr event_monitoring);
  TVqClientAlarmManager(const TVqClientSiteComponentCreateParams& params, IVqEventMonitoringPtr event_monitoring);
  ~TVqClientAlarmManager() override;

  std::string ClassComponentID() const override { return kComponentID; }
  std::string GetClassName() const override { return "TVqClientAlarmManager"; }
  // The base's items, "LastEventTime", "LastEventReceiveTime", then "Detectors", "Partitions" and
  // "Actions" (each object's debug document under its braced ID, in key order).
  IVqDataPtr GetDebugData() override;
  // Loads detectors (without states), subscribes the event stream, loads partitions and actions;
  // each step's failure is logged and the next runs.
  void OnSiteConnect() override;
  // Ends the subscription and releases every object.
  void OnSiteDisconnect() override;
  void ReleaseComponent() override;

  // The engine whose event stream of this site keeps detector states current. A host that makes
  // its engine only when it needs one (the gateway, on a client's first alarm call) hands it over
  // here; the manager subscribes at once when the site is joined. Null ends the tracking.
  void SetEventMonitoring(IVqEventMonitoringPtr event_monitoring);

  // The site's detector and action classes, asked of the site at each call.
  TVqAlarmClassQueries& Classes() { return classes_; }

  // The site's intrusion panels: alarm centres and external detectors of the detector list are
  // made and removed through it. Null after ReleaseComponent.
  IVqClientExternalAlarmManagerPtr GetExternalAlarmManager() const;
  // Which sound each detector's events play; refreshed at every join.
  const IVqClientAlarmSoundManagerPtr& GetAlarmSoundManager() const { return alarm_sound_manager_; }

  // Refreshes: each loads its list from the site and merges it in place. A failed call raises and
  // leaves the list as it was. Nothing is asked of a virtual site.
  void RefreshVirtualDetectorList();
  // Loads at most once per kDetectorRefreshIntervalMs (injectable clock). With states shown the
  // external alarm manager's states are refreshed after it, also when the load was skipped.
  void RefreshDetectorList(bool show_detector_states);
  // The same load whatever the interval: for a host that starts following the site's events
  // after the join (SetEventMonitoring), whose states may have missed events since the last load.
  void ReloadDetectorList(bool show_detector_states);
  // IVqClientExternalAlarmManagerSupport: RefreshDetectorList(true).
  void RefreshDetectors() override { RefreshDetectorList(true); }
  void RefreshPartitionList();
  void RefreshActionList();

  // The site's objects as last loaded: lookups, names, snapshots and index numbers.
  const TVqAlarmObjects& Objects() const { return objects_; }
  // The detector queries over those objects.
  const TVqAlarmDetectorQueries& DetectorQueries() const { return detector_queries_; }

  const IVqClientAlarmGroupsPtr& GetDetectorGroups() const { return detector_groups_; }
  const IVqClientAlarmGroupsPtr& GetPartitionGroups() const { return partition_groups_; }
  const IVqClientAlarmGroupsPtr& GetActionGroups() const { return action_groups_; }

  // Commands: one call each under this connection's login; the site's error raises at the
  // caller. None changes the lists: the site's new state comes with the next refresh or event.
  void EnableVirtualDetector(const TGUID& id, bool enable);
  void EnableDetector(const TGUID& id, bool enable);
  void EnablePartition(const TGUID& id, bool enable);
  void EnableAction(const TGUID& id, bool enable);
  void SetPartitionArmedState(const TGUID& partition_id, bool armed);
  void DeleteVirtualDetector(const TGUID& detector_id);
  void ExecuteAction(const TGUID& action_id);
  // The two items are written into the caller's document when one is given.
  IVqDataPtr ExecuteDeviceCommand(const std::string& command, const TGUID& device_id, const IVqDataPtr& data);
  IVqDataPtr GetVirtualDetectorDefaults(const std::string& detector_class);
  // The reply's "Details" (empty when it has none).
  IVqDataPtr GetDetectorDefaults(const TGUID& device_id, const std::string& detector_class);
  // Acknowledges the events up to the last one received. Before any event was received nothing
  // is sent (logged): there is nothing the user has seen to acknowledge.
  void AcknowledgeEvents();

  // Cameras' on-screen actions.
  TGUIDArray GetCameraOnScreenActionIDs(const TGUID& camera_id) const;
  std::vector<std::shared_ptr<TVqAlarmAction>> GetCameraOnScreenActions(const TGUID& camera_id,
                                                                        bool enabled_actions_only) const;
  // The site first; the local list changes only once the site has answered.
  void SetCameraOnScreenActionIDs(const TGUID& camera_id, const TGUIDArray& action_ids);
  TGUIDArray GetCameraOnScreenActionCameras(const TGUID& action_id) const;

  // Event tracking. Readers are called on the delivery thread for every event, in subscription
  // order, with no lock held: a reader may subscribe or unsubscribe others (or itself) from
  // within its call; that takes effect from the next event. A reader's exception is logged and
  // the next reader is called. Subscribing returns the token Unsubscribe takes.
  void SubscribeEventMonitoring();
  void UnsubscribeEventMonitoring();
  uint64_t SubscribeEventRead(TVqEventStreamReadEvent reader);
  void UnsubscribeEventRead(uint64_t token);
  // Event time of the last event received, and when it arrived (0: none yet).
  TUTCTime GetLastEventTime() const { return last_event_time_.load(); }
  TUTCTime GetLastEventReceiveTime() const { return last_event_receive_time_.load(); }
  // What one event does (the engine's callback; public for hosts that deliver events themselves).
  void OnAlarmEventRead(const IVqEventStreamPtr& stream, const IVqEventPtr& event);

  // IVqAlarmGroupsSite
  IVqDataPtr CallAlarmGroupsProc(const std::string& proc_name, const IVqDataPtr& data, int32_t timeout_s) override;

 private:
  void AfterConstruction();
  void SendEnableRequest(const std::string& proc_name, const TGUID& id, bool enable);
  void LoadDetectorList(bool show_detector_states, bool whatever_the_interval);
  // The site's index numbers of one kind; a failure is logged and leaves the old numbers.
  void LoadIndexList(const std::string& proc_name, void (TVqAlarmObjects::*keep)(TVqAlarmIndexList));
  void ReleaseAllObjects();

  mutable std::mutex external_lock_;  // the pointer only
  IVqClientExternalAlarmManagerPtr external_alarm_manager_;
  IVqClientAlarmSoundManagerPtr alarm_sound_manager_;  // made once by Create, never replaced
  std::mutex engine_lock_;  // the engine, the stream and joined_; never held while calling the engine
  IVqEventMonitoringPtr event_monitoring_;
  IVqEventStreamPtr alarm_event_stream_;
  bool joined_ = false;

  TVqAlarmClassQueries classes_{
      [this](const std::string& proc_name, const IVqDataPtr& data, int32_t timeout_s) {
        return CallRegisteredProc(proc_name, data, timeout_s);
      }};
  TVqAlarmObjects objects_;
  const TVqAlarmDetectorQueries detector_queries_{objects_};
  TVqCameraOnScreenActionControlListBase camera_on_screen_actions_;
  IVqClientAlarmGroupsPtr detector_groups_, partition_groups_, action_groups_;

  std::atomic<TUTCTime> last_event_time_{0};
  std::atomic<TUTCTime> last_event_receive_time_{0};
  std::mutex readers_lock_;
  uint64_t next_reader_token_ = 1;
  // Replaced whole on every change, so a delivery walks the readers of its own moment.
  std::shared_ptr<const std::vector<std::pair<uint64_t, TVqEventStreamReadEvent>>> readers_;

  std::atomic<uint64_t> last_refresh_detectors_tick_{0};
  std::atomic<bool> detectors_loaded_{false};
};
using IVqClientAlarmManagerPtr = std::shared_ptr<TVqClientAlarmManager>;

// Enters the alarm manager in every later site connection's creation order. The engine is
// handed over later (SetEventMonitoring) by hosts that keep one per user.
void RegisterClientAlarmManager();
void UnregisterClientAlarmManager();

}  // namespace vq
