// The detectors of intrusion panels. The site reports each panel (an alarm centre, detector class
// "ExternalAlarmCenterDetector") and each object of a panel (area, zone, output, ...: class
// "ExternalAlarmDetector") as an alarm detector; on the client they are alarm detectors like the
// others (their saved documents are the base detector's, without "Parameters") and carry what is
// particular to the panel: an external detector knows its alarm centre, its object type and
// identifier in the panel, the objects assigned to it, and its state and commands; an alarm
// centre knows its connection state. The external alarm manager makes both and is their support,
// held weakly: the objects never keep the manager alive.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "alarms/alarm_detector.h"
#include "alarms/external_alarm_state.h"

namespace vq {

inline constexpr const char* kExternalAlarmDetectorClass = "ExternalAlarmDetector";
inline constexpr const char* kExternalAlarmCenterDetectorClass = "ExternalAlarmCenterDetector";

class TVqClientExternalDetector;
class TVqClientExternalAlarmCenter;
using IVqClientExternalDetectorPtr = std::shared_ptr<TVqClientExternalDetector>;
using IVqClientExternalAlarmCenterPtr = std::shared_ptr<TVqClientExternalAlarmCenter>;

// What an external detector asks of the manager that made it.
class IVqClientExternalDetectorSupport {
 public:
  virtual ~IVqClientExternalDetectorSupport() = default;
  virtual IVqClientExternalAlarmCenterPtr TryGetAlarmCenter(const TGUID& alarm_center_id) const = 0;
  // Sends the command to the site; raises what the site call raises.
  virtual void ExecuteCommand(const TVqClientExternalDetector& detector, TVqExternalAlarmCommand command) = 0;
  // The detector was reloaded in place: its panel identity may have changed.
  virtual void DetectorReloaded(const IVqClientExternalDetectorPtr& detector) = 0;
};

// Where an external detector stands in the object index.
struct TVqExternalObjectKey {
  TGUID AlarmCenterID;
  TVqExternalAlarmObjectType ObjectType = TVqExternalAlarmObjectType::UnsupportedType;
  std::u16string ObjectID;
  bool operator==(const TVqExternalObjectKey&) const = default;
};

class TVqClientExternalDetector final : public TVqAlarmDetector, public IVqExternalAlarmStateAndCommandsSupport {
 public:
  // Loads data (its "Parameters" included) with the support not yet set, then keeps it.
  static IVqClientExternalDetectorPtr Create(std::weak_ptr<IVqClientExternalDetectorSupport> support,
                                             const TGUID& site_id, const TGUID& detector_id, const IVqDataPtr& data);
  explicit TVqClientExternalDetector(const TGUID& site_id);

  TGUID GetAlarmCenterID() const { return Panel()->Key.AlarmCenterID; }
  TVqExternalAlarmObjectType GetObjectType() const { return Panel()->Key.ObjectType; }
  std::u16string GetObjectID() const { return Panel()->Key.ObjectID; }
  TVqExternalObjectKey GetObjectKey() const { return Panel()->Key; }
  std::vector<std::u16string> GetAssignedObjectIDs() const { return Panel()->AssignedObjectIDs; }
  // The state and commands; the pointer keeps the detector alive.
  std::shared_ptr<TVqExternalAlarmStateAndCommands> GetAlarmStateAndCommands();
  // The manager's alarm centre of this detector, or null.
  IVqClientExternalAlarmCenterPtr GetAlarmCenter() const;

  // Reloads the base detector and the panel items; the manager re-indexes the detector.
  void LoadFromVqData(const IVqDataPtr& data) override;
  // The base detector's items and the panel items: a refresh that changes only "Parameters" must
  // reload (and re-index) the detector too.
  bool IsEqualWithVqData(const IVqDataPtr& data) const override;
  // A state report (see TVqExternalAlarmStateAndCommands::LoadState); clears the deleted mark.
  void LoadState(const IVqData& data);
  void MarkSiteServerOffline() { state_.MarkSiteServerOffline(); }
  void MarkDeletedFromSite() override;

  // IVqExternalAlarmStateAndCommandsSupport
  void ExecuteCommand(TVqExternalAlarmCommand command) override;

 protected:
  void DoRelease() override;

 private:
  struct PanelFields {
    TVqExternalObjectKey Key;
    std::vector<std::u16string> AssignedObjectIDs;
    std::vector<TVqExternalAlarmCommand> SupportedCommands;
    bool operator==(const PanelFields&) const = default;
  };
  static PanelFields ReadPanelItems(const IVqDataPtr& data);
  void LoadPanelItems(const IVqDataPtr& data);
  std::shared_ptr<const PanelFields> Panel() const { return panel_.Get(); }

  std::weak_ptr<IVqClientExternalDetectorSupport> support_;
  std::weak_ptr<TVqClientExternalDetector> self_;
  TVqAlarmRecord<PanelFields> panel_;
  TVqExternalAlarmStateAndCommands state_{*this};
};

class TVqClientExternalAlarmCenter final : public TVqAlarmDetector {
 public:
  static IVqClientExternalAlarmCenterPtr Create(const TGUID& site_id, const TGUID& alarm_center_id,
                                                const IVqDataPtr& data);
  explicit TVqClientExternalAlarmCenter(const TGUID& site_id) : TVqAlarmDetector(site_id) {}

  TGUID GetAlarmCenterID() const { return GetItemID(); }
  std::u16string GetAlarmCenterName() const { return GetDisplayName(); }
  TVqExternalConnectionState GetConnectionState() const { return connection_state_.load(); }
  // "Deleted from site" while so marked, else the short connection text.
  std::string GetLocalizedConnectionState() const;
  // {"AlarmCenterError"}; clears the deleted mark.
  void LoadState(const IVqData& data);
  void MarkSiteServerOffline() { connection_state_.store(ecsSiteServerOffline); }

 private:
  std::atomic<TVqExternalConnectionState> connection_state_{ecsOnline};
};

}  // namespace vq
