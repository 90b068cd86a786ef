/*
 * Keeps local lists of a site's detectors, partitions and actions, loads them at each join,
 * follows the site's event stream to update detector states, and sends commands as named procedure
 * calls. Events come from the monitoring engine to OnAlarmEventRead, which updates the detector
 * and then passes the event to the subscribed readers. The object must be made with Create,
 * because the group trees, the external alarm manager and the sound manager need a weak pointer to
 * the finished manager. The locks guard pointers and small lists and are released before calls to
 * the site, the engine or a reader.
 */
#include "alarms/client_alarm_manager.h"

#include <algorithm>

#include "alarms/client_io_subdevice_manager.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "data/vq_data.h"
#include "events/alarm_types.h"
#include "site/site_component.h"
#include "site/site_connection_intf.h"

namespace vq {
namespace {

// Names each entry by the object's item ID.
template <class T>
void WriteDebugList(IVqData& data, std::string_view name, const std::vector<std::shared_ptr<T>>& objects) {
  IVqDataPtr list = data.WriteVqData(name);
  for (const auto& object : objects) list->WriteVqData(GUIDToName(object->GetItemID()), object->GetDebugData());
}

// The factory of a kind's objects of the site.
template <class T>
typename TVqAlarmObjectList<T>::Factory MakerOf(const TGUID& site_id) {
  // Captures the ID by value: the factory is used after this function has returned, when the
  // reference may no longer be valid.
  return [site_id](const TGUID& id, const IVqDataPtr& item) { return T::CreateFromVqData(site_id, id, item); };
}

// Builds a document of unnamed GUIDs in the order given; an empty array gives an empty document.
IVqDataPtr GUIDList(const TGUIDArray& ids) {
  IVqDataPtr list = CreateVqData();
  for (const TGUID& id : ids) list->AddGUID(id);
  return list;
}

}  // namespace

// The order matters: the shared pointer must exist before AfterConstruction, and the two helper
// managers take a weak pointer to it. A missing registry throws before anything is made.
std::shared_ptr<TVqClientAlarmManager> TVqClientAlarmManager::Create(const TVqClientSiteComponentCreateParams& params,
                                                                     IVqEventMonitoringPtr event_monitoring) {
  if (!params.FComponentRegistry) throw EVqClientSiteComponent("No component registry to register with.");
  auto manager = std::make_shared<TVqClientAlarmManager>(params, std::move(event_monitoring));
  manager->AfterConstruction();
  params.FComponentRegistry->RegisterComponent(manager);
  // Shares the detector list's lock; the site connection enters it as its own component (its
  // join step runs after this manager's, so the detector list it works on is loaded).
  manager->external_alarm_manager_ = std::make_shared<TVqClientExternalAlarmManager>(
      params, std::weak_ptr<IVqClientExternalAlarmManagerSupport>(manager), manager->objects_.DetectorList().SharedLock());
  // The manager owns the sound manager and is held weakly in return, so neither keeps the other
  // alive in a circle.
  manager->alarm_sound_manager_ = std::make_shared<TVqClientAlarmSoundManager>(
      params.FSiteConnection, std::weak_ptr<TVqClientAlarmManager>(manager));
  return manager;
}

// The reader list starts empty and not null, because subscribing and delivering both dereference
// it without a test.
TVqClientAlarmManager::TVqClientAlarmManager(const TVqClientSiteComponentCreateParams& params,
                                             IVqEventMonitoringPtr event_monitoring)
    : TVqClientSiteComponent(params),
      event_monitoring_(std::move(event_monitoring)),
      readers_(std::make_shared<const std::vector<std::pair<uint64_t, TVqEventStreamReadEvent>>>()) {}

TVqClientAlarmManager::~TVqClientAlarmManager() { DebugPrintProc(); }

// Separate from the constructor because shared_from_this works only once a shared pointer owns the
// object.
void TVqClientAlarmManager::AfterConstruction() {
  // The trees reach the site through the manager held weakly: no cycle to break.
  std::weak_ptr<IVqAlarmGroupsSite> site = std::static_pointer_cast<IVqAlarmGroupsSite>(shared_from_this());
  detector_groups_ = std::make_shared<TVqClientAlarmGroups>(site, "Detector");
  partition_groups_ = std::make_shared<TVqClientAlarmGroups>(site, "Partition");
  action_groups_ = std::make_shared<TVqClientAlarmGroups>(site, "Action");
}

// The way by which the group trees reach the site; errors pass through, so a tree is not changed
// after a failed call.
IVqDataPtr TVqClientAlarmManager::CallAlarmGroupsProc(const std::string& proc_name, const IVqDataPtr& data,
                                                      int32_t timeout_s) {
  return CallRegisteredProc(proc_name, data, timeout_s);
}

IVqDataPtr TVqClientAlarmManager::GetDebugData() {
  IVqDataPtr data = TVqClientSiteComponent::GetDebugData();
  // The first time is the event's own, the second this client's clock when the event arrived, so
  // the difference shows delay and clock offset together.
  data->WriteUTCTime("LastEventTime", last_event_time_.load());
  data->WriteUTCTime("LastEventReceiveTime", last_event_receive_time_.load());
  WriteDebugList(*data, "Detectors", objects_.GetDetectors());
  WriteDebugList(*data, "Partitions", objects_.GetPartitions());
  WriteDebugList(*data, "Actions", objects_.GetActions());
  return data;
}

// Runs the loading steps in a fixed order, each guarded by itself.
void TVqClientAlarmManager::OnSiteConnect() {
  TVqClientSiteComponent::OnSiteConnect();
  last_refresh_detectors_tick_.store(0);
  // Makes the first refresh below load the list even when the last load, before a reconnect, lies
  // within the refresh interval.
  detectors_loaded_.store(false);
  {
    std::lock_guard<std::mutex> g(engine_lock_);
    // Set before the steps run, so an engine given through SetEventMonitoring from now on is
    // subscribed there.
    joined_ = true;
  }
  // Detectors come before the event subscription, so the first events find the detectors whose
  // state they change.
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"RefreshDetectorList", [this] { RefreshDetectorList(false); }},
      {"SubscribeEventMonitoring", [this] { SubscribeEventMonitoring(); }},
      {"RefreshPartitionList", [this] { RefreshPartitionList(); }},
      {"RefreshActionList", [this] { RefreshActionList(); }},
      {"AlarmSoundManager.Refresh", [this] { alarm_sound_manager_->Refresh(); }},
  };
  for (const auto& [name, step] : steps) {
    // One failed step is logged and the next still runs: a site that refuses the partitions still
    // gets its actions and sounds loaded.
    try {
      step();
    } catch (const std::exception&) {
      DebugPrintProcLnExceptionFmt("%s", name);
    }
  }
}

void TVqClientAlarmManager::OnSiteDisconnect() {
  {
    std::lock_guard<std::mutex> g(engine_lock_);
    // Cleared first, so SetEventMonitoring does not open a new stream while the site is being
    // left.
    joined_ = false;
  }
  // The stream ends before the objects go, so no event is delivered into lists that are being
  // emptied.
  UnsubscribeEventMonitoring();
  ReleaseAllObjects();
  TVqClientSiteComponent::OnSiteDisconnect();
}

// After this GetExternalAlarmManager returns null, which LoadDetectorList and the component
// factory below allow for.
void TVqClientAlarmManager::ReleaseComponent() {
  TVqClientSiteComponent::ReleaseComponent();
  ReleaseAllObjects();
  IVqClientExternalAlarmManagerPtr external;
  {
    std::lock_guard<std::mutex> g(external_lock_);
    // Taken out under the lock but released after it, so the external manager's own clean-up does
    // not run with the lock held.
    external.swap(external_alarm_manager_);
  }
  if (external) external->ReleaseComponent();
}

// The copy keeps the external manager alive for its caller even when ReleaseComponent runs
// meanwhile.
IVqClientExternalAlarmManagerPtr TVqClientAlarmManager::GetExternalAlarmManager() const {
  std::lock_guard<std::mutex> g(external_lock_);
  return external_alarm_manager_;
}

void TVqClientAlarmManager::ReleaseAllObjects() {
  objects_.ReleaseAll();
}

// ---- Refreshes

void TVqClientAlarmManager::RefreshVirtualDetectorList() {
  if (GetVirtualSite()) return;
  // Without this feature the list stays as it is and nothing is requested.
  if (!GetSiteConnection()->GetPrimaryServerFeatures().SmartSearchSupported) return;
  IVqDataPtr request = CreateVqData();
  request->WriteBoolean("SmartSearchSupported", true);
  IVqDataPtr reply = CallCompressedRegisteredProc("GetVirtualDetectors", request, kClientCallTimeoutS);
  // No group tree is passed, as virtual detectors are not sorted into groups here, and no release
  // step, as the external alarm manager does not index them.
  objects_.VirtualDetectorList().Sync(
      reply->ReadVqData("Items"), "", "", nullptr, MakerOf<TVqVirtualDetector>(GetSiteID()), nullptr);
  // A failure here is logged and leaves the detectors just loaded in place. The features are
  // gathered aside, so the old ones stay when reading stops half-way.
  try {
    IVqDataPtr features = CallCompressedRegisteredProc("GetVirtualDetectorFeatures", nullptr, kClientCallTimeoutS);
    std::vector<std::string> loaded;
    for (int i = 0; i < features->GetCount(); ++i) loaded.push_back(features->ReadStringRaw(i));
    objects_.SetVirtualDetectorFeatures(std::move(loaded));
  } catch (const std::exception& e) {
    DebugPrintProcLnException(e);
  }
}

// May skip the request when the last load is recent; ReloadDetectorList does not.
void TVqClientAlarmManager::RefreshDetectorList(bool show_detector_states) {
  LoadDetectorList(show_detector_states, false);
}

void TVqClientAlarmManager::ReloadDetectorList(bool show_detector_states) {
  LoadDetectorList(show_detector_states, true);
}

// Loads the detectors and their groups unless the last load is recent, then refreshes the external
// states if asked.
void TVqClientAlarmManager::LoadDetectorList(bool show_detector_states, bool whatever_the_interval) {
  if (GetVirtualSite()) return;
  const uint64_t last = last_refresh_detectors_tick_.load();
  IVqClientExternalAlarmManagerPtr external = GetExternalAlarmManager();
  // The loaded flag is tested beside the time because a last tick of 0 does not force a load by
  // itself: while the tick count is still below the interval, the difference would be too small.
  if (whatever_the_interval || !detectors_loaded_.load() || Clock().TickMs() - last >= kDetectorRefreshIntervalMs) {
    IVqDataPtr request = CreateVqData();
    request->WriteBoolean("ShowStates", show_detector_states);
    request->WriteBoolean("ShowGroups", true);
    IVqDataPtr reply = CallCompressedRegisteredProc("GetDetectors", request, kClientCallTimeoutS);
    const TGUID site_id = GetSiteID();
    // Alarm centres and panel objects are the external alarm manager's, which indexes them.
    auto make = [&](const TGUID& id, const IVqDataPtr& item) -> IVqAlarmDetectorPtr {
      const std::string detector_class = item->ReadStringRaw("DetectorClass");
      // When the external manager has already been released, such items fall through and become
      // plain detectors.
      if (external && detector_class == kExternalAlarmDetectorClass) return external->CreateExternalDetector(id, item);
      if (external && detector_class == kExternalAlarmCenterDetectorClass) return external->CreateAlarmCenter(id, item);
      return TVqAlarmDetector::CreateFromVqData(site_id, id, item);
    };
    // The counterpart of make: takes panel objects and alarm centres out of the external manager's
    // index again. A plain detector matches neither cast and needs no step.
    auto release = [&](const IVqAlarmDetectorPtr& detector) {
      if (!external) return;
      if (auto panel_object = std::dynamic_pointer_cast<TVqClientExternalDetector>(detector)) {
        external->RemoveExternalDetector(panel_object);
      } else if (auto center = std::dynamic_pointer_cast<TVqClientExternalAlarmCenter>(detector)) {
        external->RemoveAlarmCenter(center);
      }
    };
    // Detectors and groups come from one reply, so the tree and the list describe the same moment.
    objects_.DetectorList().Sync(reply, "Detectors", "DetectorGroups", detector_groups_->GetTree().get(), make, release);
    // Reached only when the request and the sync have succeeded, so a failed load does not start
    // the interval and the next refresh tries again.
    last_refresh_detectors_tick_.store(Clock().TickMs());
    detectors_loaded_.store(true);
  }
  // Stands outside the interval test: the states are refreshed even when the list was recent
  // enough to be kept.
  if (show_detector_states && external) external->RefreshStates();
}

void TVqClientAlarmManager::RefreshPartitionList() {
  if (GetVirtualSite()) return;
  IVqDataPtr request = CreateVqData();
  request->WriteBoolean("ShowGroups", true);
  IVqDataPtr reply = CallRegisteredProc("GetPartitions", request, kClientCallTimeoutS);
  objects_.PartitionList().Sync(
      reply, "Partitions", "PartitionGroups", partition_groups_->GetTree().get(),
      MakerOf<TVqAlarmPartition>(GetSiteID()), nullptr);
  // Comes after the partitions are in place; LoadIndexList catches its own errors, so a site
  // without index numbers does not make this refresh fail.
  LoadIndexList("GetPartitionIndexList", &TVqAlarmObjects::SetPartitionIndexList);
}

void TVqClientAlarmManager::RefreshActionList() {
  if (GetVirtualSite()) return;
  IVqDataPtr request = CreateVqData();
  request->WriteBoolean("ShowGroups", true);
  IVqDataPtr reply = CallRegisteredProc("GetActions", request, kClientCallTimeoutS);
  objects_.ActionList().Sync(
      reply, "Actions", "ActionGroups", action_groups_->GetTree().get(), MakerOf<TVqAlarmAction>(GetSiteID()), nullptr);
  // The on-screen lists and the index numbers are extras: a site without them keeps the actions.
  try {
    // Has its own guard, so a failure here does not keep the index numbers below from loading.
    camera_on_screen_actions_.LoadFromVqData(
        CallRegisteredProc("GetCameraOnScreenActionControlLists", nullptr, kClientCallTimeoutS));
  } catch (const std::exception& e) {
    DebugPrintProcLnException(e);
  }
  LoadIndexList("GetActionIndexList", &TVqAlarmObjects::SetActionIndexList);
}

// One reader serves partitions and actions; keep is the member function that stores the finished
// list.
void TVqClientAlarmManager::LoadIndexList(const std::string& proc_name,
                                          void (TVqAlarmObjects::*keep)(TVqAlarmIndexList)) {
  try {
    IVqDataPtr reply = CallRegisteredProc(proc_name, nullptr, kClientCallTimeoutS);
    // Read aside and swapped in whole: a reply that fails half-way leaves the old numbers.
    TVqAlarmIndexList loaded;
    IVqDataPtr items = reply->ReadVqData("Items");
    for (int i = 0; i < items->GetCount(); ++i) {
      // An item of another type is skipped, as is a document without an ID, so one odd entry does
      // not lose the rest.
      if (items->GetDataType(i) != dtVqData) continue;
      IVqDataPtr item = items->ReadVqData(i);
      const TGUID id = item->ReadGUID("ID");
      if (id.IsNull()) continue;
      const int32_t index = item->ReadInteger("Index", 0);
      // A repeated ID keeps its first place and takes the last number: A=1, B=2, A=3 gives A=3,
      // B=2.
      auto found = std::find_if(loaded.begin(), loaded.end(), [&id](const auto& e) { return e.first == id; });
      if (found != loaded.end()) {
        found->second = index;
      } else {
        loaded.emplace_back(id, index);
      }
    }
    (objects_.*keep)(std::move(loaded));
  } catch (const std::exception&) {
    DebugPrintProcLnExceptionFmt("%s", proc_name.c_str());
  }
}

// ---- Commands

void TVqClientAlarmManager::SendEnableRequest(const std::string& proc_name, const TGUID& id, bool enable) {
  // Puts the ID into a list of one under "Enable" or "Disable", depending on the flag. The local
  // object is not changed here.
  IVqDataPtr request = CreateVqData();
  request->WriteVqData(enable ? "Enable" : "Disable", GUIDList({id}));
  CallRegisteredProc(proc_name, request, kClientCallTimeoutS);
}

void TVqClientAlarmManager::EnableVirtualDetector(const TGUID& id, bool enable) {
  SendEnableRequest("EnableVirtualDetectors", id, enable);
}
void TVqClientAlarmManager::EnableDetector(const TGUID& id, bool enable) {
  SendEnableRequest("EnableDetectors", id, enable);
}
void TVqClientAlarmManager::EnablePartition(const TGUID& id, bool enable) {
  SendEnableRequest("EnablePartitions", id, enable);
}
void TVqClientAlarmManager::EnableAction(const TGUID& id, bool enable) { SendEnableRequest("EnableActions", id, enable); }

// Asks the site only; the Armed value of the local partition is not touched here.
void TVqClientAlarmManager::SetPartitionArmedState(const TGUID& partition_id, bool armed) {
  IVqDataPtr request = CreateVqData();
  request->WriteGUID("PartitionID", partition_id);
  request->WriteBoolean("Armed", armed);
  CallRegisteredProc("SetPartitionArmedState", request, kClientCallTimeoutS);
}

// Sends a list of one. The detector is not removed from the local list here.
void TVqClientAlarmManager::DeleteVirtualDetector(const TGUID& detector_id) {
  IVqDataPtr request = CreateVqData();
  request->WriteVqData("DeleteItems", GUIDList({detector_id}));
  CallRegisteredProc("DeleteVirtualDetectors", request, kClientCallTimeoutS);
}

void TVqClientAlarmManager::ExecuteAction(const TGUID& action_id) {
  IVqDataPtr request = CreateVqData();
  request->WriteGUID("ActionID", action_id);
  CallRegisteredProc("ExecuteAction", request, kClientCallTimeoutS);
}

IVqDataPtr TVqClientAlarmManager::ExecuteDeviceCommand(const std::string& command, const TGUID& device_id,
                                                       const IVqDataPtr& data) {
  // Uses the caller's document itself and adds "Command" and "DeviceID" to it, so a document
  // passed in comes back changed.
  IVqDataPtr request = data ? data : CreateVqData();
  request->WriteStringRaw("Command", command);
  request->WriteGUID("DeviceID", device_id);
  return CallRegisteredProc("ExecuteDeviceCommand", request, kClientCallTimeoutS);
}

IVqDataPtr TVqClientAlarmManager::GetVirtualDetectorDefaults(const std::string& detector_class) {
  IVqDataPtr request = CreateVqData();
  request->WriteStringRaw("DetectorClass", detector_class);
  return CallRegisteredProc("GetVirtualDetectorDefaults", request, kClientCallTimeoutS);
}

// Goes to the device as a command, while the defaults of virtual detectors above are asked of the
// alarm manager without a device ID. The result is the "Details" part of the reply.
IVqDataPtr TVqClientAlarmManager::GetDetectorDefaults(const TGUID& device_id, const std::string& detector_class) {
  IVqDataPtr request = CreateVqData();
  request->WriteStringRaw("DetectorClass", detector_class);
  return ExecuteDeviceCommand("GetDetectorDefaults", device_id, request)->ReadVqData("Details");
}

// Names the last event this client has received and not merely the present moment, so the site can
// tell which events the user may have seen.
void TVqClientAlarmManager::AcknowledgeEvents() {
  const TUTCTime last = last_event_time_.load();
  if (last <= 0) {
    DebugPrintProcMsg("Invalid LastEventTime: no event received yet, nothing acknowledged.");
    return;
  }
  IVqDataPtr request = CreateVqData();
  request->WriteUTCTime("LastEventTime", last);
  request->WriteUTCTime("AcknowledgeTime", Clock().UTCNow());
  CallRegisteredProc("AcknowledgeEvents", request, kClientCallTimeoutS);
}

// ---- On-screen actions and index numbers

TGUIDArray TVqClientAlarmManager::GetCameraOnScreenActionIDs(const TGUID& camera_id) const {
  return camera_on_screen_actions_.GetActionIDs(camera_id);
}

// Keeps the order of the camera's ID list.
std::vector<std::shared_ptr<TVqAlarmAction>> TVqClientAlarmManager::GetCameraOnScreenActions(
    const TGUID& camera_id, bool enabled_actions_only) const {
  std::vector<std::shared_ptr<TVqAlarmAction>> result;
  for (const TGUID& id : camera_on_screen_actions_.GetActionIDs(camera_id)) {
    auto action = objects_.GetAction(id);
    // IDs without a loaded action are passed over. With A loaded and enabled, B not loaded and C
    // disabled, the result is A and C, or A alone when just enabled actions are wanted.
    if (!action || (enabled_actions_only && !action->GetEnabled())) continue;
    result.push_back(std::move(action));
  }
  return result;
}

void TVqClientAlarmManager::SetCameraOnScreenActionIDs(const TGUID& camera_id, const TGUIDArray& action_ids) {
  IVqDataPtr request = CreateVqData();
  request->WriteGUID("CameraID", camera_id);
  request->WriteVqData("ActionIDs", GUIDList(action_ids));
  CallRegisteredProc("SetCameraOnScreenActionControlList", request, kClientCallTimeoutS);
  // Changed after the site has answered; a failed call throws above and leaves the local list as
  // it was.
  camera_on_screen_actions_.SetActionIDs(camera_id, action_ids);
}

TGUIDArray TVqClientAlarmManager::GetCameraOnScreenActionCameras(const TGUID& action_id) const {
  return camera_on_screen_actions_.GetCameraIDsForAction(action_id);
}

// ---- Event tracking

void TVqClientAlarmManager::SetEventMonitoring(IVqEventMonitoringPtr event_monitoring) {
  // Must come before the engine is replaced, since a stream has to be ended at the engine that
  // opened it.
  UnsubscribeEventMonitoring();
  bool joined = false;
  {
    std::lock_guard<std::mutex> g(engine_lock_);
    event_monitoring_ = std::move(event_monitoring);
    // Read under the same lock as the exchange. When the site is not joined yet, OnSiteConnect
    // subscribes to the new engine later.
    joined = joined_;
  }
  if (joined) SubscribeEventMonitoring();
}

void TVqClientAlarmManager::SubscribeEventMonitoring() {
  if (GetVirtualSite()) return;
  IVqEventMonitoringPtr engine;
  {
    std::lock_guard<std::mutex> g(engine_lock_);
    engine = event_monitoring_;
  }
  if (!engine) return;
  // Ends an earlier stream first; otherwise events would be delivered twice after a second call.
  UnsubscribeEventMonitoring();
  // The subscription ends (OnSiteDisconnect, SetEventMonitoring) before the manager does, and
  // the engine waits for a running delivery when it ends; the handler holds the manager weakly
  // all the same, so a host that forgets cannot reach a freed manager.
  std::weak_ptr<TVqClientAlarmManager> self = weak_from_this();
  IVqEventStreamPtr stream =
      engine->SubscribeEventStream(GetSiteID(), [self](const IVqEventStreamPtr& s, const IVqEventPtr& event) {
        // The locked pointer keeps the manager alive until the event has been handled.
        if (auto manager = self.lock()) manager->OnAlarmEventRead(s, event);
      });
  // Taken after the engine has answered, so the lock is not held during a call into it.
  std::lock_guard<std::mutex> g(engine_lock_);
  alarm_event_stream_ = std::move(stream);
}

void TVqClientAlarmManager::UnsubscribeEventMonitoring() {
  IVqEventMonitoringPtr engine;
  IVqEventStreamPtr stream;
  {
    std::lock_guard<std::mutex> g(engine_lock_);
    engine = event_monitoring_;
    // Moving the stream out leaves the member null, so of two calls at the same time one gets the
    // stream and it is ended once.
    stream = std::move(alarm_event_stream_);
  }
  // Called without the lock, because the engine waits here for a running delivery.
  if (engine && stream) engine->UnsubscribeEventStream(stream);
}

// Changes a copy and then publishes it. A published list is not altered again, so a delivery under
// way goes on over the list it started with.
uint64_t TVqClientAlarmManager::SubscribeEventRead(TVqEventStreamReadEvent reader) {
  std::lock_guard<std::mutex> g(readers_lock_);
  auto next = std::make_shared<std::vector<std::pair<uint64_t, TVqEventStreamReadEvent>>>(*readers_);
  // Tokens count up and are not reused, so a stale token cannot remove a later reader.
  const uint64_t token = next_reader_token_++;
  next->emplace_back(token, std::move(reader));
  readers_ = std::move(next);
  return token;
}

// An unknown token changes nothing. A delivery that has already taken its list may still call the
// reader after this returns, so whatever the reader uses must live long enough for that.
void TVqClientAlarmManager::UnsubscribeEventRead(uint64_t token) {
  std::lock_guard<std::mutex> g(readers_lock_);
  auto next = std::make_shared<std::vector<std::pair<uint64_t, TVqEventStreamReadEvent>>>(*readers_);
  auto found = std::find_if(next->begin(), next->end(), [token](const auto& r) { return r.first == token; });
  if (found == next->end()) return;
  next->erase(found);
  readers_ = std::move(next);
}

void TVqClientAlarmManager::OnAlarmEventRead(const IVqEventStreamPtr& stream, const IVqEventPtr& event) {
  if (!event) return;
  // Both times are kept even when the event's detector is not in the list; AcknowledgeEvents
  // relies on the event time.
  last_event_receive_time_.store(Clock().UTCNow());
  last_event_time_.store(event->GetEventTime());
  if (IVqAlarmDetectorPtr detector = objects_.DetectorList().Find(event->GetDetectorID())) {
    const int state = AlarmDetectorStateOfEventState(event->GetState());
    // A negative result means that the event's state has no matching detector state, and the
    // detector keeps the one it has. This is done before the readers run, so they see the new
    // state.
    if (state >= 0) detector->SetState(static_cast<TVqAlarmDetectorState>(state));
  }
  // The readers of this moment, called with no lock held: a reader that subscribes or
  // unsubscribes from within its call neither waits for itself nor shifts the walk.
  std::shared_ptr<const std::vector<std::pair<uint64_t, TVqEventStreamReadEvent>>> readers;
  {
    std::lock_guard<std::mutex> g(readers_lock_);
    readers = readers_;
  }
  for (const auto& [token, reader] : *readers) {
    // A reader that throws is logged and the remaining ones still get the event.
    try {
      reader(stream, event);
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }
}

// ---- Registration

void RegisterClientAlarmManager() {
  RegisterClientComponentFactory(TVqClientComponentOrder::AlarmManager, TVqClientAlarmManager::kComponentID,
                                 [](const TVqClientSiteComponentCreateParams& params) -> IVqClientSiteComponentPtr {
                                   // Made without an engine: event tracking does nothing until
                                   // SetEventMonitoring supplies one.
                                   return TVqClientAlarmManager::Create(params, nullptr);
                                 });
  // The alarm manager makes it; the site connection keeps and joins it in its own place.
  RegisterClientComponentFactory(
      TVqClientComponentOrder::ExternalAlarmManager, TVqClientExternalAlarmManager::kComponentID,
      [](const TVqClientSiteComponentCreateParams& params) -> IVqClientSiteComponentPtr {
        if (!params.FSiteConnection) return nullptr;
        // Needs the alarm manager to be there already; without it no component is returned.
        auto alarms = std::dynamic_pointer_cast<TVqClientAlarmManager>(
            params.FSiteConnection->GetManager(TVqClientComponentOrder::AlarmManager));
        return alarms ? alarms->GetExternalAlarmManager() : nullptr;
      });
  RegisterClientComponentFactory(
      TVqClientComponentOrder::DeviceIOManager, TVqClientIOSubDeviceManager::kComponentID,
      [](const TVqClientSiteComponentCreateParams& params) -> IVqClientSiteComponentPtr {
        // Made after the device manager, whose refreshes it follows.
        auto devices = params.FSiteConnection ? std::dynamic_pointer_cast<TVqClientDeviceManager>(
                                                    params.FSiteConnection->GetComponent(TVqClientDeviceManager::kComponentID))
                                              : nullptr;
        return CreateClientSiteComponent<TVqClientIOSubDeviceManager>(params, devices);
      });
}

// Removes the factories in the reverse order of their registration.
void UnregisterClientAlarmManager() {
  UnregisterClientComponentFactory(TVqClientIOSubDeviceManager::kComponentID);
  UnregisterClientComponentFactory(TVqClientExternalAlarmManager::kComponentID);
  UnregisterClientComponentFactory(TVqClientAlarmManager::kComponentID);
}

}  // namespace vq
