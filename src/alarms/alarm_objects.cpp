/*
 * Answers a client's questions about the site's alarm objects from what the lists hold at the
 * moment of the call. Single lookups go through a list's Find, which locks that list alone, and
 * the names and Verified lookups build on them. The snapshot getters copy a list and sort the
 * copy; the detector queries filter that copy, so their predicates run with no list locked. The
 * features and the two index lists share one mutex and are replaced whole. An index list is copied
 * out before its ID is resolved, so this mutex and a list's lock are never held together here.
 */
#include "alarms/alarm_objects.h"

#include <algorithm>

#include "events/alarm_types.h"

namespace vq {
namespace {

// Works on the caller's snapshot, taken by value, so the list keeps its own order. The comparison
// must stay strict (below 0): std::sort needs equal IDs to come neither before nor after each
// other.
template <class T>
std::vector<std::shared_ptr<T>> InKeyOrder(std::vector<std::shared_ptr<T>> objects) {
  std::sort(objects.begin(), objects.end(),
            [](const auto& a, const auto& b) { return CompareBytes(a->GetItemID(), b->GetItemID()) < 0; });
  return objects;
}

// Looks each ID up on its own, so a refresh may land between two names. An ID the list does not
// hold leaves no gap: Hall, an unknown ID and Yard give "Hall, Yard". An ID given twice is named
// twice.
template <class T>
std::u16string JoinNames(const TVqAlarmObjectList<T>& list, const TGUIDArray& ids) {
  std::u16string text;
  bool first = true;
  for (const TGUID& id : ids) {
    auto object = list.Find(id);
    if (!object) continue;
    // Tests the flag and not text.empty(), because an object with an empty display name still
    // takes its place: an empty name followed by Yard gives ", Yard".
    if (!first) text += u", ";
    first = false;
    text += object->GetDisplayName();
  }
  return text;
}

// The result is empty both for an unknown ID and for an object whose name is empty; where that
// matters, the bool of NameAndDescriptionOf tells them apart.
template <class T>
std::u16string NameOf(const TVqAlarmObjectList<T>& list, const TGUID& id) {
  auto object = list.Find(id);
  return object ? object->GetDisplayName() : std::u16string();
}

// Both texts are emptied first, so a caller that ignores the result never reads stale names.
template <class T>
bool NameAndDescriptionOf(const TVqAlarmObjectList<T>& list, const TGUID& id, std::u16string& name,
                          std::u16string& description) {
  name.clear();
  description.clear();
  auto object = list.Find(id);
  if (!object) return false;
  name = object->GetDisplayName();
  description = object->GetDescription();
  return true;
}

}  // namespace

void TVqAlarmObjects::SetVirtualDetectorFeatures(std::vector<std::string> features) {
  std::lock_guard<std::mutex> g(lists_lock_);
  // The old features leave in the parameter, which outlives the guard, so they are freed after the
  // lock is let go.
  virtual_detector_features_.swap(features);
}

// Replaced independently of the actions themselves, so a number may belong to an action the list
// does not hold; GetActionByIndex then gives null.
void TVqAlarmObjects::SetActionIndexList(TVqAlarmIndexList list) {
  std::lock_guard<std::mutex> g(lists_lock_);
  action_index_list_.swap(list);
}

void TVqAlarmObjects::SetPartitionIndexList(TVqAlarmIndexList list) {
  std::lock_guard<std::mutex> g(lists_lock_);
  partition_index_list_.swap(list);
}

// Passes no releaser, so each object gets only its own Release(false). The lists are emptied one
// after another, each under its own lock, so another thread may see some empty and others still
// full. The features and index lists stay as they were.
void TVqAlarmObjects::ReleaseAll() {
  detectors_.ReleaseAll(nullptr);
  virtual_detectors_.ReleaseAll(nullptr);
  partitions_.ReleaseAll(nullptr);
  actions_.ReleaseAll(nullptr);
}

// Looks up once and returns that same pointer, here and in the other Verified lookups. Checking
// first and fetching again would let a refresh drop the object in between and hand out null.
IVqVirtualDetectorPtr TVqAlarmObjects::GetVerifiedVirtualDetector(const TGUID& id) const {
  auto object = GetVirtualDetector(id);
  if (!object) throw EVqClientAlarmManager("Invalid VirtualDetectorID.");
  return object;
}

IVqAlarmDetectorPtr TVqAlarmObjects::GetVerifiedDetector(const TGUID& id) const {
  auto object = GetDetector(id);
  if (!object) throw EVqClientAlarmManager("Invalid DetectorID.");
  return object;
}

std::shared_ptr<TVqAlarmPartition> TVqAlarmObjects::GetVerifiedPartition(const TGUID& id) const {
  auto object = GetPartition(id);
  if (!object) throw EVqClientAlarmManager("Invalid PartitionID.");
  return object;
}

std::shared_ptr<TVqAlarmAction> TVqAlarmObjects::GetVerifiedAction(const TGUID& id) const {
  auto object = GetAction(id);
  if (!object) throw EVqClientAlarmManager("Invalid ActionID.");
  return object;
}

std::u16string TVqAlarmObjects::GetVirtualDetectorName(const TGUID& id) const {
  return NameOf(virtual_detectors_, id);
}
std::u16string TVqAlarmObjects::GetDetectorName(const TGUID& id) const { return NameOf(detectors_, id); }
std::u16string TVqAlarmObjects::GetPartitionName(const TGUID& id) const { return NameOf(partitions_, id); }
std::u16string TVqAlarmObjects::GetActionName(const TGUID& id) const { return NameOf(actions_, id); }

bool TVqAlarmObjects::GetVirtualDetectorNameAndDescription(const TGUID& id, std::u16string& name,
                                                                 std::u16string& description) const {
  return NameAndDescriptionOf(virtual_detectors_, id, name, description);
}
bool TVqAlarmObjects::GetDetectorNameAndDescription(const TGUID& id, std::u16string& name,
                                                          std::u16string& description) const {
  return NameAndDescriptionOf(detectors_, id, name, description);
}
bool TVqAlarmObjects::GetPartitionNameAndDescription(const TGUID& id, std::u16string& name,
                                                           std::u16string& description) const {
  return NameAndDescriptionOf(partitions_, id, name, description);
}
bool TVqAlarmObjects::GetActionNameAndDescription(const TGUID& id, std::u16string& name,
                                                        std::u16string& description) const {
  return NameAndDescriptionOf(actions_, id, name, description);
}

std::u16string TVqAlarmObjects::GetPartitionsListTextByIDs(const TGUIDArray& ids) const {
  return JoinNames(partitions_, ids);
}

std::u16string TVqAlarmObjects::GetActionsListTextByIDs(const TGUIDArray& ids) const {
  return JoinNames(actions_, ids);
}

// Matches the whole string, case included. Until SetVirtualDetectorFeatures has been called the
// list is empty and the answer is false.
bool TVqAlarmObjects::IsVirtualDetectorFeatureSupported(const std::string& feature) const {
  std::lock_guard<std::mutex> g(lists_lock_);
  return std::find(virtual_detector_features_.begin(), virtual_detector_features_.end(), feature) !=
         virtual_detector_features_.end();
}

std::vector<IVqVirtualDetectorPtr> TVqAlarmObjects::GetVirtualDetectors() const {
  return InKeyOrder(virtual_detectors_.Objects());
}
std::vector<IVqAlarmDetectorPtr> TVqAlarmObjects::GetDetectors() const { return InKeyOrder(detectors_.Objects()); }
std::vector<std::shared_ptr<TVqAlarmPartition>> TVqAlarmObjects::GetPartitions() const {
  return InKeyOrder(partitions_.Objects());
}
std::vector<std::shared_ptr<TVqAlarmAction>> TVqAlarmObjects::GetActions() const {
  return InKeyOrder(actions_.Objects());
}

// Shared by the detector queries below. The range is a temporary sorted snapshot that lives until
// the loop ends, so a refresh meanwhile cannot disturb the iteration, and the result keeps the
// snapshot's order.
template <class F>
std::vector<IVqAlarmDetectorPtr> TVqAlarmDetectorQueries::FilterDetectors(F&& pass) const {
  std::vector<IVqAlarmDetectorPtr> result;
  for (IVqAlarmDetectorPtr& detector : objects_.GetDetectors()) {
    // The pointer is moved out of the snapshot only once the predicate has used it; the moved-from
    // element is not touched again.
    if (pass(*detector)) result.push_back(std::move(detector));
  }
  return result;
}

std::vector<IVqAlarmDetectorPtr> TVqAlarmDetectorQueries::GetDetectorsByClassName(const std::string& class_name) const {
  return FilterDetectors([&](const TVqAlarmDetector& d) { return d.GetDetectorClass() == class_name; });
}
std::vector<IVqAlarmDetectorPtr> TVqAlarmDetectorQueries::GetDetectorsByType(int class_type) const {
  return FilterDetectors([&](const TVqAlarmDetector& d) { return d.GetDetectorClassType() == class_type; });
}
std::vector<IVqAlarmDetectorPtr> TVqAlarmDetectorQueries::GetDetectorsByDeviceID(const TGUID& device_id) const {
  return FilterDetectors([&](const TVqAlarmDetector& d) { return d.GetDeviceID() == device_id; });
}
std::vector<IVqAlarmDetectorPtr> TVqAlarmDetectorQueries::GetDetectorsByCameraID(const TGUID& camera_id) const {
  return FilterDetectors([&](const TVqAlarmDetector& d) { return d.GetCameraID() == camera_id; });
}
std::vector<IVqAlarmDetectorPtr> TVqAlarmDetectorQueries::GetDetectorsByLocationCameraID(int location,
                                                                                       const TGUID& camera_id) const {
  return FilterDetectors(
      [&](const TVqAlarmDetector& d) { return d.GetLocation() == location && d.GetCameraID() == camera_id; });
}
// Chosen by location, whereas GetSystemCameraDetectorsByCameraID chooses by class type; the two
// need not agree on a detector.
std::vector<IVqAlarmDetectorPtr> TVqAlarmDetectorQueries::GetSystemDetectors() const {
  return FilterDetectors([](const TVqAlarmDetector& d) { return d.GetLocation() == ltSystem; });
}

std::vector<IVqAlarmDetectorPtr> TVqAlarmDetectorQueries::GetDetectorsByClassNames(
    const std::vector<std::string>& class_names) const {
  // Walks the detectors and not the names, so a class named twice does not return its detectors
  // twice, and the order is that of the detectors.
  return FilterDetectors([&](const TVqAlarmDetector& d) {
    return std::find(class_names.begin(), class_names.end(), d.GetDetectorClass()) != class_names.end();
  });
}
std::vector<IVqAlarmDetectorPtr> TVqAlarmDetectorQueries::GetDetectorsByLocationDeviceID(int location,
                                                                                       const TGUID& device_id) const {
  return FilterDetectors(
      [&](const TVqAlarmDetector& d) { return d.GetLocation() == location && d.GetDeviceID() == device_id; });
}
std::vector<IVqAlarmDetectorPtr> TVqAlarmDetectorQueries::GetDetectorsByTypeDeviceID(int class_type,
                                                                                   const TGUID& device_id) const {
  return FilterDetectors(
      [&](const TVqAlarmDetector& d) { return d.GetDetectorClassType() == class_type && d.GetDeviceID() == device_id; });
}
std::vector<IVqAlarmDetectorPtr> TVqAlarmDetectorQueries::GetDetectorsByTypeCameraID(int class_type,
                                                                                   const TGUID& camera_id) const {
  return FilterDetectors(
      [&](const TVqAlarmDetector& d) { return d.GetDetectorClassType() == class_type && d.GetCameraID() == camera_id; });
}
// Tests the location together with the device, so the detector's class type plays no part.
std::vector<IVqAlarmDetectorPtr> TVqAlarmDetectorQueries::GetOnBoardDetectorsByDeviceID(const TGUID& device_id) const {
  return GetDetectorsByLocationDeviceID(ltOnBoard, device_id);
}
// Tests the class type together with the camera; unlike the device query above, it does not look
// at the location.
std::vector<IVqAlarmDetectorPtr> TVqAlarmDetectorQueries::GetOnBoardCameraDetectorsByCameraID(
    const TGUID& camera_id) const {
  return GetDetectorsByTypeCameraID(ctOnBoardCamera, camera_id);
}
std::vector<IVqAlarmDetectorPtr> TVqAlarmDetectorQueries::GetSystemCameraDetectorsByCameraID(
    const TGUID& camera_id) const {
  return GetDetectorsByTypeCameraID(ctSystemCamera, camera_id);
}
// Has its own loop because FilterDetectors reads only the detector list; the snapshot and move
// work the same way.
std::vector<IVqVirtualDetectorPtr> TVqAlarmDetectorQueries::GetVirtualDetectorsByCameraID(const TGUID& camera_id) const {
  std::vector<IVqVirtualDetectorPtr> result;
  for (IVqVirtualDetectorPtr& detector : objects_.GetVirtualDetectors()) {
    if (detector->GetCameraID() == camera_id) result.push_back(std::move(detector));
  }
  return result;
}

TGUIDArray TVqAlarmDetectorQueries::GetSystemDetectorIDs() const {
  return GetDetectorIDsByDetectorArray(GetSystemDetectors());
}
TGUIDArray TVqAlarmDetectorQueries::GetOnBoardDetectorIDsByDeviceID(const TGUID& device_id) const {
  return GetDetectorIDsByDetectorArray(GetOnBoardDetectorsByDeviceID(device_id));
}
TGUIDArray TVqAlarmDetectorQueries::GetOnBoardCameraDetectorIDsByCameraID(const TGUID& camera_id) const {
  return GetDetectorIDsByDetectorArray(GetOnBoardCameraDetectorsByCameraID(camera_id));
}
TGUIDArray TVqAlarmDetectorQueries::GetSystemCameraDetectorIDsByCameraID(const TGUID& camera_id) const {
  return GetDetectorIDsByDetectorArray(GetSystemCameraDetectorsByCameraID(camera_id));
}

// Keeps order and duplicates, one ID for each pointer. The pointers must not be null; those from
// the queries above never are, since each was dereferenced by its filter.
TGUIDArray TVqAlarmDetectorQueries::GetDetectorIDsByDetectorArray(const std::vector<IVqAlarmDetectorPtr>& detectors) {
  TGUIDArray ids;
  ids.reserve(detectors.size());
  for (const auto& detector : detectors) ids.push_back(detector->GetItemID());
  return ids;
}

// Walks a copy of the index list, so lists_lock_ is already free when GetAction locks the actions.
// The first entry with the number decides: with (A, 3) and (B, 3), index 3 gives A's action, or
// null if A is not held, and B is not tried.
std::shared_ptr<TVqAlarmAction> TVqAlarmObjects::GetActionByIndex(int32_t index) const {
  for (const auto& [id, number] : GetActionIndexList()) {
    if (number == index) return GetAction(id);
  }
  return nullptr;
}

std::shared_ptr<TVqAlarmPartition> TVqAlarmObjects::GetPartitionByIndex(int32_t index) const {
  for (const auto& [id, number] : GetPartitionIndexList()) {
    if (number == index) return GetPartition(id);
  }
  return nullptr;
}

TVqAlarmIndexList TVqAlarmObjects::GetActionIndexList() const {
  std::lock_guard<std::mutex> g(lists_lock_);
  // The copy is made before the guard is released, so a concurrent swap cannot change it half-way.
  return action_index_list_;
}

TVqAlarmIndexList TVqAlarmObjects::GetPartitionIndexList() const {
  std::lock_guard<std::mutex> g(lists_lock_);
  return partition_index_list_;
}

}  // namespace vq
