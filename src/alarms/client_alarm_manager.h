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
#include "alarms/alarm_detector.h"
#include "alarms/alarm_object_list.h"
#include "alarms/alarm_partition.h"
#include "alarms/alarm_sounds.h"
#include "alarms/client_alarm_groups.h"
#include "alarms/client_external_alarm_manager.h"
#include "client/component/client_component.h"
#include "events/action_filter.h"
#include "site/events/event_monitoring.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqClientAlarmManager, EVqClientSiteComponent);

// Site ID to index number, in the site's order.
using TVqAlarmIndexList = std::vector<std::pair<TGUID, int32_t>>;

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

  // The site's detector and action classes, in the site's order; a failed call raises. A reply
  // that lists "AlarmDetectorLPR" loses its first "AlarmDetectorLicensePlateRecognition" (the
  // older name of the same class), the last class taking its place.
  std::vector<IVqAlarmDetectorClassDescriptorPtr> GetServerDetectorClasses();
  std::vector<IVqAlarmDetectorClassDescriptorPtr> GetVirtualDetectorClasses();
  std::vector<IVqAlarmDetectorClassDescriptorPtr> GetSystemDetectorClasses();
  std::vector<IVqAlarmDetectorClassDescriptorPtr> GetOnBoardDetectorClasses(const TGUID& device_id,
                                                                            bool show_system_detectors);
  std::vector<IVqAlarmActionClassDescriptorPtr> GetActionClasses();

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

  // Lookups: null when absent; the Verified forms raise EVqClientAlarmManager "Invalid <Kind>ID.".
  IVqVirtualDetectorPtr GetVirtualDetector(const TGUID& id) const { return virtual_detectors_.Find(id); }
  IVqAlarmDetectorPtr GetDetector(const TGUID& id) const { return detectors_.Find(id); }
  std::shared_ptr<TVqAlarmPartition> GetPartition(const TGUID& id) const { return partitions_.Find(id); }
  std::shared_ptr<TVqAlarmAction> GetAction(const TGUID& id) const { return actions_.Find(id); }
  IVqVirtualDetectorPtr GetVerifiedVirtualDetector(const TGUID& id) const;
  IVqAlarmDetectorPtr GetVerifiedDetector(const TGUID& id) const;
  std::shared_ptr<TVqAlarmPartition> GetVerifiedPartition(const TGUID& id) const;
  std::shared_ptr<TVqAlarmAction> GetVerifiedAction(const TGUID& id) const;
  // Display names; empty for an ID not in the list.
  std::u16string GetVirtualDetectorName(const TGUID& id) const;
  std::u16string GetDetectorName(const TGUID& id) const;
  std::u16string GetPartitionName(const TGUID& id) const;
  std::u16string GetActionName(const TGUID& id) const;
  // Both texts are emptied first; false (and both empty) for an ID not in the list.
  bool GetVirtualDetectorNameAndDescription(const TGUID& id, std::u16string& name, std::u16string& description) const;
  bool GetDetectorNameAndDescription(const TGUID& id, std::u16string& name, std::u16string& description) const;
  bool GetPartitionNameAndDescription(const TGUID& id, std::u16string& name, std::u16string& description) const;
  bool GetActionNameAndDescription(const TGUID& id, std::u16string& name, std::u16string& description) const;
  // The names of the IDs the list holds, joined with ", " in the IDs' order.
  std::u16string GetPartitionsListTextByIDs(const TGUIDArray& ids) const;
  std::u16string GetActionsListTextByIDs(const TGUIDArray& ids) const;
  bool IsVirtualDetectorFeatureSupported(const std::string& feature) const;

  // Snapshots in ascending order of the IDs' stored bytes.
  std::vector<IVqVirtualDetectorPtr> GetVirtualDetectors() const;
  std::vector<IVqAlarmDetectorPtr> GetDetectors() const;
  std::vector<std::shared_ptr<TVqAlarmPartition>> GetPartitions() const;
  std::vector<std::shared_ptr<TVqAlarmAction>> GetActions() const;

  // Detector queries over a snapshot, in its order.
  std::vector<IVqAlarmDetectorPtr> GetDetectorsByClassName(const std::string& class_name) const;
  std::vector<IVqAlarmDetectorPtr> GetDetectorsByType(int class_type) const;
  std::vector<IVqAlarmDetectorPtr> GetDetectorsByDeviceID(const TGUID& device_id) const;
  std::vector<IVqAlarmDetectorPtr> GetDetectorsByCameraID(const TGUID& camera_id) const;
  std::vector<IVqAlarmDetectorPtr> GetDetectorsByLocationCameraID(int location, const TGUID& camera_id) const;
  std::vector<IVqAlarmDetectorPtr> GetSystemDetectors() const;
  // Class names compared exactly; an empty list gives none.
  std::vector<IVqAlarmDetectorPtr> GetDetectorsByClassNames(const std::vector<std::string>& class_names) const;
  std::vector<IVqAlarmDetectorPtr> GetDetectorsByLocationDeviceID(int location, const TGUID& device_id) const;
  std::vector<IVqAlarmDetectorPtr> GetDetectorsByTypeDeviceID(int class_type, const TGUID& device_id) const;
  std::vector<IVqAlarmDetectorPtr> GetDetectorsByTypeCameraID(int class_type, const TGUID& camera_id) const;
  std::vector<IVqAlarmDetectorPtr> GetOnBoardDetectorsByDeviceID(const TGUID& device_id) const;
  std::vector<IVqAlarmDetectorPtr> GetOnBoardCameraDetectorsByCameraID(const TGUID& camera_id) const;
  std::vector<IVqAlarmDetectorPtr> GetSystemCameraDetectorsByCameraID(const TGUID& camera_id) const;
  std::vector<IVqVirtualDetectorPtr> GetVirtualDetectorsByCameraID(const TGUID& camera_id) const;
  // The IDs of the matching queries' detectors, in the same order.
  TGUIDArray GetSystemDetectorIDs() const;
  TGUIDArray GetOnBoardDetectorIDsByDeviceID(const TGUID& device_id) const;
  TGUIDArray GetOnBoardCameraDetectorIDsByCameraID(const TGUID& camera_id) const;
  TGUIDArray GetSystemCameraDetectorIDsByCameraID(const TGUID& camera_id) const;
  static TGUIDArray GetDetectorIDsByDetectorArray(const std::vector<IVqAlarmDetectorPtr>& detectors);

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

  // Index numbers: the object of the first entry with the index (null when none, or when the
  // list does not hold it); the lists as copies.
  std::shared_ptr<TVqAlarmAction> GetActionByIndex(int32_t index) const;
  std::shared_ptr<TVqAlarmPartition> GetPartitionByIndex(int32_t index) const;
  TVqAlarmIndexList GetActionIndexList() const;
  TVqAlarmIndexList GetPartitionIndexList() const;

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
  std::vector<IVqAlarmDetectorClassDescriptorPtr> QueryDetectorClasses(const IVqDataPtr& request);
  void SendEnableRequest(const std::string& proc_name, const TGUID& id, bool enable);
  void LoadDetectorList(bool show_detector_states, bool whatever_the_interval);
  void LoadIndexList(const std::string& proc_name, TVqAlarmIndexList& list);
  void ReleaseAllObjects();
  template <class F>
  std::vector<IVqAlarmDetectorPtr> FilterDetectors(F&& pass) const;

  mutable std::mutex external_lock_;  // the pointer only
  IVqClientExternalAlarmManagerPtr external_alarm_manager_;
  IVqClientAlarmSoundManagerPtr alarm_sound_manager_;  // made once by Create, never replaced
  std::mutex engine_lock_;  // the engine, the stream and joined_; never held while calling the engine
  IVqEventMonitoringPtr event_monitoring_;
  IVqEventStreamPtr alarm_event_stream_;
  bool joined_ = false;

  TVqAlarmObjectList<TVqVirtualDetector> virtual_detectors_;
  TVqAlarmObjectList<TVqAlarmDetector> detectors_;
  TVqAlarmObjectList<TVqAlarmPartition> partitions_;
  TVqAlarmObjectList<TVqAlarmAction> actions_;
  TVqCameraOnScreenActionControlListBase camera_on_screen_actions_;
  IVqClientAlarmGroupsPtr detector_groups_, partition_groups_, action_groups_;

  std::atomic<TUTCTime> last_event_time_{0};
  std::atomic<TUTCTime> last_event_receive_time_{0};
  std::mutex readers_lock_;
  uint64_t next_reader_token_ = 1;
  // Replaced whole on every change, so a delivery walks the readers of its own moment.
  std::shared_ptr<const std::vector<std::pair<uint64_t, TVqEventStreamReadEvent>>> readers_;

  mutable std::mutex lists_lock_;  // the features and the two index lists, swapped whole
  std::vector<std::string> virtual_detector_features_;
  TVqAlarmIndexList action_index_list_, partition_index_list_;
  std::atomic<uint64_t> last_refresh_detectors_tick_{0};
  std::atomic<bool> detectors_loaded_{false};
};
using IVqClientAlarmManagerPtr = std::shared_ptr<TVqClientAlarmManager>;

// Enters the alarm manager in every later site connection's creation order. The engine is
// handed over later (SetEventMonitoring) by hosts that keep one per user.
void RegisterClientAlarmManager();
void UnregisterClientAlarmManager();

}  // namespace vq
