// What an action of a site carries besides its class: which servers run it, which events
// trigger it (by detector class, with or without version, or by single detector), the cameras'
// on-screen action lists, and the age groups of face analytics.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/guid.h"
#include "data/vq_data.h"
#include "events/age_group.h"
#include "events/alarm_types.h"
#include "events/event.h"

namespace vq {

struct TVqActionExecuteServers {
  uint8_t FServersMode = smAllServers;
  std::vector<TGUID> FServersList;

  // smSpecifiedServers needs a server; any other mode must be a member.
  bool IsValid() const;
  void LoadFromVqData(const IVqDataPtr& data);
  IVqDataPtr SaveToVqData() const;
};

struct TVqActionEventFilter {
  bool FDetectorClassesEnabled = false;
  bool FDetectorsEnabled = false;
  bool FAlarmsOnly = false;
  IVqDataPtr FDetectorClasses;    // plain class name -> Integer event codes
  IVqDataPtr FDetectorClassesEx;  // versioned class name -> typed codes ("12", "12R")
  IVqDataPtr FDetectors;          // detector GUID -> code -> {SimpleEventOrSignal, SignalRestore}

  void Init(bool alarms_only);
  bool IsValid() const { return true; }
  static std::string GetTypedEventCode(int32_t event_code, uint8_t detector_event_type);
  bool IsEventAllowed(const TVqEvent& event) const;
  // A sender that only knows the older class form and sends it back unchanged keeps the
  // newer form.
  void LoadFromVqData(const IVqDataPtr& data);
  IVqDataPtr SaveToVqData() const;
};

// Per camera, the actions offered as on-screen controls. Every operation takes the lock.
class TVqCameraOnScreenActionControlListBase {
 public:
  virtual ~TVqCameraOnScreenActionControlListBase() = default;
  std::vector<TGUID> GetActionIDs(const TGUID& camera_id) const;
  // An empty list removes the camera.
  void SetActionIDs(const TGUID& camera_id, std::vector<TGUID> action_ids);
  std::vector<TGUID> GetCameraIDsForAction(const TGUID& action_id) const;
  bool DeleteAction(const TGUID& action_id);
  bool DeleteCamera(const TGUID& camera_id);
  // A document without items changes nothing. Raises on a camera name that is no GUID, with the
  // lists as they were.
  void LoadFromVqData(const IVqDataPtr& data);
  IVqDataPtr SaveToVqData() const;

 private:
  mutable std::recursive_mutex lock_;
  std::unordered_map<TGUID, std::vector<TGUID>, GUIDHash> cameras_;
};

}  // namespace vq
