// The "PlateRecogMgr" component: the client's copy of the site's number-plate groups (1 to 30,
// each with a name, a colour and a description) and of its plate list; it forwards list edits
// and group changes, asks a server for a camera's last plate and submits typed-in plates. Once
// the groups are known, the event message of each named group reads "<name> license plate
// found" in the message catalogue.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "client/component/client_component.h"
#include "core/clock.h"

namespace vq {

class TVqClientPlateRecogManager : public TVqClientSiteComponent {
 public:
  static constexpr const char* kComponentID = "PlateRecogMgr";
  static constexpr int kMinGroupIndex = 1;
  static constexpr int kMaxGroupIndex = 30;
  // The catalogue code of group n's event message is kGroupMessageBase + n.
  static constexpr uint32_t kGroupMessageBase = 0x102800;

  using TVqClientSiteComponent::TVqClientSiteComponent;

  std::string ClassComponentID() const override { return kComponentID; }
  std::string GetClassName() const override { return "TVqClientPlateRecogManager"; }
  // Adds "LicensePlateGroups" once there are groups.
  IVqDataPtr GetDebugData() override;
  // Refreshes the groups; a failure is logged.
  void OnSiteConnect() override;

  // "GetLicensePlateGroups" (compressed), stored and returned; null on a virtual site, where
  // nothing is called and the stored copy stays.
  IVqDataPtr RefreshLicensePlateGroups();
  IVqDataPtr GetLocalLicensePlateGroups() const;
  // Stores the groups and renames the event message of every named group 1 to 30.
  void SetLocalLicensePlateGroups(const IVqDataPtr& data);
  // Lookups on the stored groups: "" / -1 / null for a number outside 1 to 30 or not there.
  std::string GetGroupName(int group_index) const;
  int32_t GetGroupColor(int group_index) const;
  // The stored group document itself (shared, not a copy).
  IVqDataPtr GetGroup(int group_index) const;
  // "SetLicensePlateGroup" with the group; once the server answered, the stored group of that
  // number takes its colour, name and description. False without an answer or for a number
  // outside 1 to 30 (then nothing is sent).
  bool SetGroup(const IVqDataPtr& group);

  // "GetLicensePlateList" (compressed); an empty document on a virtual site. Stored either way.
  IVqDataPtr RefreshLicensePlateList();
  IVqDataPtr GetLocalLicensePlateList() const;
  void SetLocalLicensePlateList(const IVqDataPtr& data);
  void AddLicensePlate(const IVqDataPtr& license_plate);
  void DeleteLicensePlate(const IVqDataPtr& license_plate);

  // The camera's last plate and its detection time, asked of the given server.
  std::string GetLastPlate(const TGUID& server_id, const TGUID& camera_id, TUTCTime& plate_detect_time);
  // A plate typed in by an operator for the camera, sent to the given server.
  void ManualEntry(const TGUID& server_id, const TGUID& camera_id, const std::string& plate);

 private:
  IVqDataPtr FindGroup(int group_index) const;

  mutable std::mutex FLock;  // the two references; the documents are used outside it
  IVqDataPtr FLicensePlateGroups;
  IVqDataPtr FLicensePlateList;
};

}  // namespace vq
