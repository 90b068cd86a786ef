/*
 * Keeps one site's intrusion panels and their external detectors as client objects and relays
 * panel commands and user administration to the site. Objects live in maps by ID. Detectors are
 * also indexed by centre, object type and object ID, and that index has to change together with
 * the detector map. A refresh goes through the support object, which reloads the detector list;
 * states arrive separately in RefreshStates and pass through ApplyStates to the objects. The maps
 * share one recursive lock handed in by the owner, and no method here takes it around its own call
 * to the site.
 */
#include "alarms/client_external_alarm_manager.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/clock.h"
#include "core/debug_log.h"
#include "data/messages/comm_errors.h"
#include "data/vq_data.h"

namespace vq {
namespace {

// Copies the shared pointers while the caller holds the lock, so the result can be walked after
// the lock is released and its objects stay alive even if they are removed meanwhile.
template <class Map>
auto ValuesOf(const Map& map) {
  std::vector<typename Map::mapped_type> values;
  values.reserve(map.size());
  for (const auto& entry : map) values.push_back(entry.second);
  return values;
}

IVqDataPtr AlarmCenterRequest(const TGUID& alarm_center_id) {
  IVqDataPtr request = CreateVqData();
  request->WriteGUID("AlarmCenterID", alarm_center_id);
  return request;
}

// Applies the named state documents of one kind and marks what the reply left out deleted from
// the site. Items whose names are no GUIDs, or that are no documents, are skipped.
//
// The items are sorted into the objects' order and both are walked once, side by side: a reply
// names thousands of objects, and a look-up in the object map for each (a dozen scattered nodes)
// plus a set of the IDs seen cost more than reading the reply. Items of one ID keep the reply's
// order, so the last of them is the one that stays applied.
template <class Ptr>
void ApplyKind(const IVqDataPtr& items, TVqGUIDMap<Ptr>& objects, const char* kind) {
  struct Named {
    TGUID id;
    int index;
  };
  const int count = items->GetCount();
  std::vector<Named> named;
  named.reserve(static_cast<size_t>(count));
  int skipped = 0;
  for (int i = 0; i < count; ++i) {
    const std::optional<TGUID> id = TryStringToGUID(items->GetName(i));
    // An object whose only item is not a document therefore counts as left out of the reply and is
    // marked deleted in the walk below.
    if (!id || items->GetDataType(i) != dtVqData) {
      ++skipped;
      continue;
    }
    named.push_back({*id, i});
  }
  if (skipped > 0) DebugPrintFmt("External alarm states: %d malformed %s items skipped", skipped, kind);
  // This must be the order in which the map iterates, because the walk only moves forward and
  // would otherwise pass over items whose object comes later.
  const TVqGUIDStoredOrder less;
  std::sort(named.begin(), named.end(), [&](const Named& a, const Named& b) {
    // std::sort is not stable, so the index decides between equal IDs: with items 0 and 2 of one
    // ID, item 0 is loaded first and item 2 last.
    return less(a.id, b.id) || (!less(b.id, a.id) && a.index < b.index);
  });
  auto item = named.begin();
  // Example: the reply names B, A, B and the objects are A and C. The sorted items are A(1), B(0),
  // B(2). Object A loads item 1; for object C both B items are passed over, the end is reached and
  // C is marked deleted.
  for (const auto& [id, object] : objects) {
    while (item != named.end() && less(item->id, id)) ++item;  // items of no object
    if (item == named.end() || less(id, item->id)) {
      object->MarkDeletedFromSite();
      continue;
    }
    for (; item != named.end() && !less(id, item->id); ++item) object->LoadState(*items->ReadVqData(item->index));
  }
}

}  // namespace

// The support is held weakly because the alarm manager that implements it owns this object, and a
// strong pointer would keep both alive for good. The lock must not be null, as even the destructor
// takes it, and must be recursive, as RemoveAlarmCenter calls RemoveExternalDetector while holding
// it.
TVqClientExternalAlarmManager::TVqClientExternalAlarmManager(
    const TVqClientSiteComponentCreateParams& params, std::weak_ptr<IVqClientExternalAlarmManagerSupport> support,
    std::shared_ptr<std::recursive_mutex> lock)
    : TVqClientSiteComponent(params), support_(std::move(support)), lock_(std::move(lock)) {}

TVqClientExternalAlarmManager::~TVqClientExternalAlarmManager() { ReleaseAll(); }

// An exception from Refresh reaches the caller of the connect step.
void TVqClientExternalAlarmManager::OnSiteConnect() {
  TVqClientSiteComponent::OnSiteConnect();
  Refresh();
}

void TVqClientExternalAlarmManager::OnSiteDisconnect() {
  ReleaseAll();
  TVqClientSiteComponent::OnSiteDisconnect();
}

void TVqClientExternalAlarmManager::ReleaseComponent() {
  TVqClientSiteComponent::ReleaseComponent();
  ReleaseAll();
}

// Runs from disconnect, release and the destructor; a repeated call finds empty maps and does
// nothing.
void TVqClientExternalAlarmManager::ReleaseAll() {
  std::lock_guard<std::recursive_mutex> g(*lock_);
  for (const auto& [id, center] : alarm_centers_) center->Release(false);
  alarm_centers_.clear();
  for (const auto& [id, detector] : detectors_) detector->Release(false);
  detectors_.clear();
  objects_.clear();
  // The keys are raw addresses. An entry left behind could be taken for a new detector allocated
  // at the same address.
  indexed_keys_.clear();
}

std::vector<IVqClientExternalAlarmCenterPtr> TVqClientExternalAlarmManager::GetAlarmCenters() const {
  std::lock_guard<std::recursive_mutex> g(*lock_);
  return ValuesOf(alarm_centers_);
}

std::vector<IVqClientExternalDetectorPtr> TVqClientExternalAlarmManager::GetExternalDetectors() const {
  std::lock_guard<std::recursive_mutex> g(*lock_);
  return ValuesOf(detectors_);
}

IVqClientExternalAlarmCenterPtr TVqClientExternalAlarmManager::TryGetAlarmCenter(const TGUID& alarm_center_id) const {
  std::lock_guard<std::recursive_mutex> g(*lock_);
  auto it = alarm_centers_.find(alarm_center_id);
  return it == alarm_centers_.end() ? nullptr : it->second;
}

// Several detectors can share one key. With D1 and then D2 added under it the result is D2, and D1
// again once D2 is removed. The levels are searched with find, so asking for an unknown key
// creates no empty maps.
IVqClientExternalDetectorPtr TVqClientExternalAlarmManager::TryGetExternalDetector(
    const TGUID& alarm_center_id, TVqExternalAlarmObjectType object_type, const std::u16string& object_id) const {
  std::lock_guard<std::recursive_mutex> g(*lock_);
  auto center = objects_.find(alarm_center_id);
  if (center == objects_.end()) return nullptr;
  auto type = center->second.find(object_type);
  if (type == center->second.end()) return nullptr;
  auto object = type->second.find(object_id);
  if (object == type->second.end() || object->second.empty()) return nullptr;
  return object->second.back();  // the one added last
}

// ---- Index

void TVqClientExternalAlarmManager::AddToIndex(const TVqExternalObjectKey& key,
                                               const IVqClientExternalDetectorPtr& detector) {
  // The caller holds the lock and has taken the detector out of the index first; adding it twice
  // would leave two entries in the list or a stale one under the former key.
  objects_[key.AlarmCenterID][key.ObjectType][key.ObjectID].push_back(detector);
  // The key is remembered as filed, because a reload can change the detector's own key and the old
  // entry must still be found.
  indexed_keys_[detector.get()] = key;
}

// Finds the entry by the remembered key, not by the detector's present one. The caller holds the
// lock; a detector that is not indexed is ignored.
void TVqClientExternalAlarmManager::RemoveFromIndex(const TVqClientExternalDetector* detector) {
  auto key = indexed_keys_.find(detector);
  if (key == indexed_keys_.end()) return;
  // Empty per-centre and per-type maps stay: the next detector of that kind reuses them.
  auto center = objects_.find(key->second.AlarmCenterID);
  if (center != objects_.end()) {
    auto type = center->second.find(key->second.ObjectType);
    if (type != center->second.end()) {
      auto object = type->second.find(key->second.ObjectID);
      if (object != type->second.end()) {
        auto& list = object->second;
        list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& d) { return d.get() == detector; }),
                   list.end());
        if (list.empty()) type->second.erase(object);
      }
    }
  }
  // Erased last, since the look-ups above read the key through this iterator.
  indexed_keys_.erase(key);
}

// A centre already held under this ID is replaced in the map. Detectors refer to their centre by
// ID, so they stay filed under the new one.
IVqClientExternalAlarmCenterPtr TVqClientExternalAlarmManager::CreateAlarmCenter(const TGUID& alarm_center_id,
                                                                                 const IVqDataPtr& data) {
  IVqClientExternalAlarmCenterPtr center = TVqClientExternalAlarmCenter::Create(GetSiteID(), alarm_center_id, data);
  std::lock_guard<std::recursive_mutex> g(*lock_);
  alarm_centers_[alarm_center_id] = center;
  return center;
}

void TVqClientExternalAlarmManager::RemoveAlarmCenter(const IVqClientExternalAlarmCenterPtr& alarm_center) {
  if (!alarm_center) return;
  const TGUID id = alarm_center->GetItemID();
  std::lock_guard<std::recursive_mutex> g(*lock_);
  auto it = alarm_centers_.find(id);
  // The pointer is compared as well as the ID: removing a centre that was since replaced must not
  // take away its successor and the successor's detectors.
  if (it == alarm_centers_.end() || it->second != alarm_center) return;
  alarm_centers_.erase(it);
  // Collected first because RemoveExternalDetector erases from the map this loop walks. The copied
  // pointers also keep each detector alive until it is marked deleted.
  std::vector<IVqClientExternalDetectorPtr> orphans;
  for (const auto& [detector_id, detector] : detectors_) {
    auto key = indexed_keys_.find(detector.get());
    if (key != indexed_keys_.end() && key->second.AlarmCenterID == id) orphans.push_back(detector);
  }
  for (const IVqClientExternalDetectorPtr& detector : orphans) {
    RemoveExternalDetector(detector);
    detector->MarkDeletedFromSite();
  }
}

IVqClientExternalDetectorPtr TVqClientExternalAlarmManager::CreateExternalDetector(const TGUID& detector_id,
                                                                                   const IVqDataPtr& data) {
  // The detector gets only a weak pointer back to its manager, which holds it strongly.
  // shared_from_this requires that a shared_ptr already owns the manager.
  std::weak_ptr<IVqClientExternalDetectorSupport> self =
      std::static_pointer_cast<IVqClientExternalDetectorSupport>(shared_from_this());
  IVqClientExternalDetectorPtr detector = TVqClientExternalDetector::Create(self, GetSiteID(), detector_id, data);
  std::lock_guard<std::recursive_mutex> g(*lock_);
  auto old = detectors_.find(detector_id);
  // Must come before the assignment below, which overwrites the same map slot: afterwards the old
  // detector's address could no longer be read here, and its index entry would remain.
  if (old != detectors_.end()) RemoveFromIndex(old->second.get());
  detectors_[detector_id] = detector;
  AddToIndex(detector->GetObjectKey(), detector);
  return detector;
}

void TVqClientExternalAlarmManager::RemoveExternalDetector(const IVqClientExternalDetectorPtr& detector) {
  if (!detector) return;
  std::lock_guard<std::recursive_mutex> g(*lock_);
  auto it = detectors_.find(detector->GetItemID());
  // A detector already replaced under its ID leaves the newer one in the map; the index removal
  // below goes by address and touches only the detector passed in.
  if (it != detectors_.end() && it->second == detector) detectors_.erase(it);
  RemoveFromIndex(detector.get());
}

// Refiles a detector whose data now gives another key. If its object ID changes from "12" to "14",
// the entry under "12" goes and the detector is appended under "14", where it becomes the one
// look-ups return.
void TVqClientExternalAlarmManager::DetectorReloaded(const IVqClientExternalDetectorPtr& detector) {
  std::lock_guard<std::recursive_mutex> g(*lock_);
  auto key = indexed_keys_.find(detector.get());
  if (key == indexed_keys_.end()) return;  // not (or no longer) one of ours
  const TVqExternalObjectKey now = detector->GetObjectKey();
  if (key->second == now) return;
  RemoveFromIndex(detector.get());
  AddToIndex(now, detector);
}

// ---- States

void TVqClientExternalAlarmManager::Refresh() {
  auto support = support_.lock();
  if (!support) throw EVqClientExternalAlarmManager("The alarm manager of the external alarm manager is gone.");
  // Only a communication error marks the objects offline; other exceptions pass through with the
  // states untouched. Both reach the caller.
  try {
    support->RefreshDetectors();
  } catch (const EVqCommunication&) {
    MarkAllOffline();
    throw;
  }
}

void TVqClientExternalAlarmManager::RefreshStates() {
  const uint64_t last = last_refresh_states_tick_.load();
  // Zero means no states have been received yet, so the first call always asks. The tick is stored
  // only after a usable reply, so a failed attempt does not delay the next one.
  if (last > 0 && Clock().TickMs() - last < kStateRefreshIntervalMs) return;
  IVqDataPtr reply;
  try {
    reply = CallRegisteredProc("GetExternalAlarmStates", nullptr, kClientCallTimeoutS);
  } catch (const std::exception&) {
    // The panels' states are unknown now, whatever the reason: shown as offline, never as the
    // last good state.
    MarkAllOffline();
    // The failure ends here, unlike in Refresh: callers see it only in the objects' offline state.
    return;
  }
  if (!reply || !reply->Exists("States")) {
    // A reply without states tells nothing about the objects: it must not delete them all.
    DebugPrintFmt("External alarm states: the reply has no \"States\"; every object is marked offline");
    MarkAllOffline();
    return;
  }
  // A clock reading of 0 is stored as 1, because 0 stands for "never". The interval counts from
  // the reply's arrival, not from the request.
  last_refresh_states_tick_.store(std::max<uint64_t>(Clock().TickMs(), 1));
  ApplyStates(reply);
}

// A missing "States" means unknown and marks everything offline, while a "States" whose list of a
// kind is present but empty marks all objects of that kind deleted. The check is repeated here so
// that a reply passed in directly follows the same rule.
void TVqClientExternalAlarmManager::ApplyStates(const IVqDataPtr& reply) {
  if (!reply || !reply->Exists("States")) {
    MarkAllOffline();
    return;
  }
  const IVqDataPtr states = reply->ReadVqData("States");
  std::lock_guard<std::recursive_mutex> g(*lock_);
  ApplyExternalAlarmStates(*states, alarm_centers_, detectors_);
}

// Takes no lock itself; the caller guards both maps for the whole call.
void ApplyExternalAlarmStates(const IVqData& states, TVqGUIDMap<IVqClientExternalAlarmCenterPtr>& alarm_centers,
                              TVqGUIDMap<IVqClientExternalDetectorPtr>& detectors) {
  ApplyKind(states.ReadVqData("AlarmCenters"), alarm_centers, "alarm centre");
  ApplyKind(states.ReadVqData("Detectors"), detectors, "detector");
}

// The objects stay in the maps and in the index, so the next usable reply can load their states
// again.
void TVqClientExternalAlarmManager::MarkAllOffline() {
  std::lock_guard<std::recursive_mutex> g(*lock_);
  for (const auto& [id, center] : alarm_centers_) center->MarkSiteServerOffline();
  for (const auto& [id, detector] : detectors_) detector->MarkSiteServerOffline();
}

// If the site call raises, the refresh does not run and the objects keep their states.
void TVqClientExternalAlarmManager::RefreshAlarmCenterConfigurations() {
  CallRegisteredProc("RefreshExternalAlarmCenterConfigurations", nullptr, kClientCallTimeoutS);
  Refresh();
}

void TVqClientExternalAlarmManager::ExecuteCommand(const TVqClientExternalDetector& detector,
                                                   TVqExternalAlarmCommand command) {
  const TGUID id = detector.GetItemID();
  {
    // The lock covers only the check and is released before the site call, so a slow site does not
    // block other users of the maps. Comparing addresses also rejects an old object whose ID now
    // belongs to a newer one.
    std::lock_guard<std::recursive_mutex> g(*lock_);
    auto it = detectors_.find(id);
    if (it == detectors_.end() || it->second.get() != &detector) {
      throw EVqClientExternalAlarmManager("The alarm object is no longer on the site.");
    }
  }
  IVqDataPtr request = CreateVqData();
  request->WriteGUID("DetectorID", id);
  request->WriteString("Command", GetExternalAlarmCommandName(command));
  CallRegisteredProc("ExecuteDetectorCommand", request, kClientCallTimeoutS);
}

// ---- Panel users

TVqAlarmCenterUserNames TVqClientExternalAlarmManager::GetAlarmCenterUserNames() {
  IVqDataPtr reply = CallRegisteredProc("GetAlarmCenterUserNames", nullptr, kClientCallTimeoutS);
  return reply ? ReadAlarmCenterUserNames(*reply) : TVqAlarmCenterUserNames();
}

// Items that are not documents, and centres whose names are not GUIDs, are skipped without a log
// entry.
TVqAlarmCenterUserNames ReadAlarmCenterUserNames(const IVqData& reply) {
  TVqAlarmCenterUserNames names;
  const IVqDataPtr centers = reply.ReadVqData("AlarmCenters");
  for (int i = 0; i < centers->GetCount(); ++i) {
    const std::optional<TGUID> id = TryStringToGUID(centers->GetName(i));
    if (!id || centers->GetDataType(i) != dtVqData) continue;
    const IVqDataPtr users = centers->ReadVqData(i);
    std::multimap<std::u16string, std::u16string> list;
    for (int u = 0; u < users->GetCount(); ++u) {
      if (users->GetDataType(u) != dtVqData) continue;
      const IVqDataPtr user = users->ReadVqData(u);
      list.emplace(user->ReadTextW("UserID"), user->ReadTextW("UserName"));
    }
    // A centre without users gets no entry at all, and one named twice collects the users of both
    // items.
    if (!list.empty()) names[*id].merge(list);
  }
  return names;
}

// Zero is returned both for no reply and for a reply without "PinLength"; a failed call raises
// instead.
int32_t TVqClientExternalAlarmManager::GetAtsPinLength(const TGUID& alarm_center_id) {
  IVqDataPtr reply = CallRegisteredProc("GetAtsPinLength", AlarmCenterRequest(alarm_center_id), kClientCallTimeoutS);
  return reply ? reply->ReadInteger("PinLength", 0) : 0;
}

std::u16string TVqClientExternalAlarmManager::GetAtsUserGroupsAsJsonString(const TGUID& alarm_center_id) {
  IVqDataPtr reply = CallRegisteredProc("GetAtsUserGroups", AlarmCenterRequest(alarm_center_id), kClientCallTimeoutS);
  return reply ? reply->ReadTextW("UserGroups") : std::u16string();
}

std::u16string TVqClientExternalAlarmManager::GetAtsUsersAsJsonString(const TGUID& alarm_center_id) {
  IVqDataPtr reply = CallRegisteredProc("GetAtsUsers", AlarmCenterRequest(alarm_center_id), kClientCallTimeoutS);
  return reply ? reply->ReadTextW("Users") : std::u16string();
}

std::u16string TVqClientExternalAlarmManager::GetAtsUserAsJsonString(const TGUID& alarm_center_id, int32_t user_id) {
  IVqDataPtr request = AlarmCenterRequest(alarm_center_id);
  request->WriteInteger("UserID", user_id);
  IVqDataPtr reply = CallRegisteredProc("GetAtsUser", request, kClientCallTimeoutS);
  // A reply without "Success" counts as a refusal, here and in the add, modify and delete calls
  // below. The caller then gets an empty string.
  if (!reply || !reply->ReadBoolean("Success", false)) return {};
  return reply->ReadTextW("User");
}

bool TVqClientExternalAlarmManager::AddAtsUser(const TGUID& alarm_center_id, const std::u16string& user_data,
                                               int32_t& user_id) {
  IVqDataPtr request = AlarmCenterRequest(alarm_center_id);
  request->WriteTextW("UserData", user_data);
  IVqDataPtr reply = CallRegisteredProc("AddAtsUser", request, kClientCallTimeoutS);
  // Set only after the call, so the caller's value is unchanged if the call raises. A refusal
  // leaves -1, and so does a success whose reply has no "UserID", although the result is then
  // true.
  user_id = -1;
  if (!reply || !reply->ReadBoolean("Success", false)) return false;
  user_id = reply->ReadInteger("UserID", -1);
  return true;
}

// False means that the site refused or sent no reply; a call that fails raises, as it does in
// DeleteAtsUser.
bool TVqClientExternalAlarmManager::ModifyAtsUser(const TGUID& alarm_center_id, int32_t user_id,
                                                  const std::u16string& user_data) {
  IVqDataPtr request = AlarmCenterRequest(alarm_center_id);
  request->WriteInteger("UserID", user_id);
  request->WriteTextW("UserData", user_data);
  IVqDataPtr reply = CallRegisteredProc("ModifyAtsUser", request, kClientCallTimeoutS);
  return reply && reply->ReadBoolean("Success", false);
}

bool TVqClientExternalAlarmManager::DeleteAtsUser(const TGUID& alarm_center_id, int32_t user_id) {
  IVqDataPtr request = AlarmCenterRequest(alarm_center_id);
  request->WriteInteger("UserID", user_id);
  IVqDataPtr reply = CallRegisteredProc("DeleteAtsUser", request, kClientCallTimeoutS);
  return reply && reply->ReadBoolean("Success", false);
}

}  // namespace vq
