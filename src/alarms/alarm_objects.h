// The site's alarm objects as one client knows them: its virtual detectors, detectors,
// partitions and actions (each a list merged in place by every refresh, so objects keep their
// identity), the virtual-detector features the site offers and the site's index numbers of
// partitions and actions; and the lookups and names a client asks of them. The alarm manager
// merges the site's replies into the lists; everything else here only reads.
//
// Ownership: owned by the alarm manager of one site connection; the objects handed out are
//   shared and outlive a refresh that drops them (marked deleted from the site then).
// Threading: every call on any thread. Each list has its own lock, the features and the index
//   numbers one more; none is held while calling out, and each answer is a snapshot.
// Failures: the Verified lookups raise EVqClientAlarmManager "Invalid <Kind>ID."; nothing else
//   raises but for an allocation failure.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "alarms/alarm_action.h"
#include "alarms/alarm_detector.h"
#include "alarms/alarm_object_list.h"
#include "alarms/alarm_partition.h"
#include "client/component/client_component.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqClientAlarmManager, EVqClientSiteComponent);

// Site ID to index number, in the site's order.
using TVqAlarmIndexList = std::vector<std::pair<TGUID, int32_t>>;

class TVqAlarmObjects {
 public:
  // ---- The lists, as the manager merges the site's replies into them ----
  TVqAlarmObjectList<TVqVirtualDetector>& VirtualDetectorList() { return virtual_detectors_; }
  TVqAlarmObjectList<TVqAlarmDetector>& DetectorList() { return detectors_; }
  TVqAlarmObjectList<TVqAlarmPartition>& PartitionList() { return partitions_; }
  TVqAlarmObjectList<TVqAlarmAction>& ActionList() { return actions_; }
  // Each is swapped in whole.
  void SetVirtualDetectorFeatures(std::vector<std::string> features);
  void SetActionIndexList(TVqAlarmIndexList list);
  void SetPartitionIndexList(TVqAlarmIndexList list);
  // Releases every object of every list.
  void ReleaseAll();

  // ---- Lookups: null when absent ----
  IVqVirtualDetectorPtr GetVirtualDetector(const TGUID& id) const { return virtual_detectors_.Find(id); }
  IVqAlarmDetectorPtr GetDetector(const TGUID& id) const { return detectors_.Find(id); }
  std::shared_ptr<TVqAlarmPartition> GetPartition(const TGUID& id) const { return partitions_.Find(id); }
  std::shared_ptr<TVqAlarmAction> GetAction(const TGUID& id) const { return actions_.Find(id); }
  IVqVirtualDetectorPtr GetVerifiedVirtualDetector(const TGUID& id) const;
  IVqAlarmDetectorPtr GetVerifiedDetector(const TGUID& id) const;
  std::shared_ptr<TVqAlarmPartition> GetVerifiedPartition(const TGUID& id) const;
  std::shared_ptr<TVqAlarmAction> GetVerifiedAction(const TGUID& id) const;

  // ---- Names ----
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

  // ---- Snapshots, in ascending order of the IDs' stored bytes ----
  std::vector<IVqVirtualDetectorPtr> GetVirtualDetectors() const;
  std::vector<IVqAlarmDetectorPtr> GetDetectors() const;
  std::vector<std::shared_ptr<TVqAlarmPartition>> GetPartitions() const;
  std::vector<std::shared_ptr<TVqAlarmAction>> GetActions() const;

  // ---- Index numbers: the object of the first entry with the index (null when none, or when
  // the list does not hold it); the lists as copies ----
  std::shared_ptr<TVqAlarmAction> GetActionByIndex(int32_t index) const;
  std::shared_ptr<TVqAlarmPartition> GetPartitionByIndex(int32_t index) const;
  TVqAlarmIndexList GetActionIndexList() const;
  TVqAlarmIndexList GetPartitionIndexList() const;

 private:
  TVqAlarmObjectList<TVqVirtualDetector> virtual_detectors_;
  TVqAlarmObjectList<TVqAlarmDetector> detectors_;
  TVqAlarmObjectList<TVqAlarmPartition> partitions_;
  TVqAlarmObjectList<TVqAlarmAction> actions_;

  mutable std::mutex lists_lock_;  // the features and the two index lists, swapped whole
  std::vector<std::string> virtual_detector_features_;
  TVqAlarmIndexList action_index_list_, partition_index_list_;
};

// The detector queries of a client: each filters a snapshot of the detectors (or virtual
// detectors) in its order. Threading and failures as TVqAlarmObjects'.
class TVqAlarmDetectorQueries {
 public:
  explicit TVqAlarmDetectorQueries(const TVqAlarmObjects& objects) : objects_(objects) {}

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

 private:
  template <class F>
  std::vector<IVqAlarmDetectorPtr> FilterDetectors(F&& pass) const;

  const TVqAlarmObjects& objects_;
};

}  // namespace vq
