/*
 * Keeps two documents from the site, the plate groups and the plate list, and passes edits on to
 * the servers. On connecting, the groups are fetched and handed to their setter, which swaps the
 * stored reference under the lock and then rewrites one catalogue message per named group. Lookups
 * by number share one linear search through the stored "Items". A group change goes to the server
 * first and touches the stored copy only after an answer, while adding or deleting a plate leaves
 * the stored list alone until it is fetched again. No remote call runs while the lock is held.
 */
#include "client/events/plate_recog_manager.h"

#include "core/debug_log.h"
#include "data/messages/messages_handler.h"
#include "data/messages/safe_format.h"
#include "data/vq_data.h"

namespace vq {

namespace {

// Both ends count: 1 and 30 pass, 0 and 31 do not. This keeps a number sent by the site from
// renaming a catalogue message outside the groups' own codes, 0x102801 to 0x10281E.
bool ValidGroupIndex(int group_index) {
  return group_index >= TVqClientPlateRecogManager::kMinGroupIndex &&
         group_index <= TVqClientPlateRecogManager::kMaxGroupIndex;
}

}  // namespace

IVqDataPtr TVqClientPlateRecogManager::GetDebugData() {
  IVqDataPtr data = TVqClientSiteComponent::GetDebugData();
  if (IVqDataPtr groups = GetLocalLicensePlateGroups()) data->WriteVqData("LicensePlateGroups", groups);
  return data;
}

void TVqClientPlateRecogManager::OnSiteConnect() {
  TVqClientSiteComponent::OnSiteConnect();
  // A failed fetch must not fail the site's connection; lookups then go on with whatever was
  // stored before.
  try {
    RefreshLicensePlateGroups();
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
}

IVqDataPtr TVqClientPlateRecogManager::RefreshLicensePlateGroups() {
  if (GetVirtualSite()) return nullptr;
  IVqDataPtr groups = CallCompressedRegisteredProc("GetLicensePlateGroups", nullptr, kClientCallTimeoutS);
  // A call that throws leaves before this line, so the earlier groups stay; a null reply is stored
  // and clears them.
  SetLocalLicensePlateGroups(groups);
  return groups;
}

IVqDataPtr TVqClientPlateRecogManager::GetLocalLicensePlateGroups() const {
  std::lock_guard<std::mutex> g(FLock);
  return FLicensePlateGroups;
}

void TVqClientPlateRecogManager::SetLocalLicensePlateGroups(const IVqDataPtr& data) {
  {
    // The block ends the lock before the catalogue is touched, so SetMessage is not called under
    // it.
    std::lock_guard<std::mutex> g(FLock);
    FLicensePlateGroups = data;
  }
  // With null data or no "Items" the loop does not run, and messages written for earlier groups
  // keep their text.
  IVqDataPtr items = data ? data->ReadVqData("Items") : nullptr;
  for (int i = 0; items && i < items->GetCount(); ++i) {
    if (items->GetDataType(i) != dtVqData) continue;
    IVqDataPtr group = items->ReadVqData(i);
    const int index = group->ReadInteger("GroupIndex");
    const std::string name = group->ReadText("GroupName");
    // An unnamed group keeps the message the catalogue already has. Group 5 named "Staff" passes
    // and gives code 0x102805 the text "Staff license plate found".
    if (!ValidGroupIndex(index) || name.empty()) continue;
    // The catalogue text is a format for the event texts: the site's name goes in escaped,
    // so a "%" in it stays a "%" and never reads an argument.
    SetMessage(kGroupMessageBase + static_cast<uint32_t>(index), EscapeFormatText(name) + " license plate found");
  }
}

IVqDataPtr TVqClientPlateRecogManager::FindGroup(int group_index) const {
  if (!ValidGroupIndex(group_index)) return nullptr;
  IVqDataPtr groups = GetLocalLicensePlateGroups();
  IVqDataPtr items = groups ? groups->ReadVqData("Items") : nullptr;
  for (int i = 0; items && i < items->GetCount(); ++i) {
    if (items->GetDataType(i) != dtVqData) continue;
    IVqDataPtr group = items->ReadVqData(i);
    // If two items carry the same number, the first one wins.
    if (group->ReadInteger("GroupIndex") == group_index) return group;
  }
  return nullptr;
}

std::string TVqClientPlateRecogManager::GetGroupName(int group_index) const {
  IVqDataPtr group = FindGroup(group_index);
  return group ? group->ReadText("GroupName") : std::string();
}

int32_t TVqClientPlateRecogManager::GetGroupColor(int group_index) const {
  IVqDataPtr group = FindGroup(group_index);
  return group ? group->ReadInteger("GroupColor") : -1;
}

IVqDataPtr TVqClientPlateRecogManager::GetGroup(int group_index) const { return FindGroup(group_index); }

bool TVqClientPlateRecogManager::SetGroup(const IVqDataPtr& group) {
  if (!group || !ValidGroupIndex(group->ReadInteger("GroupIndex"))) return false;
  if (!CallRegisteredProc("SetLicensePlateGroup", group, kClientCallTimeoutS)) return false;
  // The write goes into the stored document itself, so holders of an earlier reference see it as
  // well. A group that is not stored yet is not added here, and the result is still true.
  if (IVqDataPtr local = FindGroup(group->ReadInteger("GroupIndex"))) {
    local->WriteInteger("GroupColor", group->ReadInteger("GroupColor"));
    local->WriteText("GroupName", group->ReadText("GroupName"));
    local->WriteText("Description", group->ReadText("Description"));
  }
  return true;
}

IVqDataPtr TVqClientPlateRecogManager::RefreshLicensePlateList() {
  IVqDataPtr list =
      GetVirtualSite() ? CreateVqData() : CallCompressedRegisteredProc("GetLicensePlateList", nullptr, kClientCallTimeoutS);
  SetLocalLicensePlateList(list);
  return list;
}

IVqDataPtr TVqClientPlateRecogManager::GetLocalLicensePlateList() const {
  std::lock_guard<std::mutex> g(FLock);
  return FLicensePlateList;
}

void TVqClientPlateRecogManager::SetLocalLicensePlateList(const IVqDataPtr& data) {
  std::lock_guard<std::mutex> g(FLock);
  FLicensePlateList = data;
}

void TVqClientPlateRecogManager::AddLicensePlate(const IVqDataPtr& license_plate) {
  IVqDataPtr request = CreateVqData();
  // A null plate is sent as an empty item, so the request has its "LicensePlateItem" in either
  // case.
  request->WriteVqData("LicensePlateItem", license_plate ? license_plate : CreateVqData());
  CallCompressedRegisteredProc("AddLicensePlate", request, kClientCallTimeoutS);
}

void TVqClientPlateRecogManager::DeleteLicensePlate(const IVqDataPtr& license_plate) {
  // Unlike adding, the plate document is itself the request, with no item around it.
  CallCompressedRegisteredProc("DeleteLicensePlate", license_plate, kClientCallTimeoutS);
}

std::string TVqClientPlateRecogManager::GetLastPlate(const TGUID& server_id, const TGUID& camera_id,
                                                     TUTCTime& plate_detect_time) {
  IVqDataPtr request = CreateVqData();
  request->WriteGUID("CameraID", camera_id);
  IVqDataPtr reply = CallRegisteredProcLocal(server_id, "GetLastPlate", request, kClientCallTimeoutS);
  // The output time is written on both paths: without a reply the caller gets 0 and an empty
  // plate, not its old value.
  plate_detect_time = reply ? reply->ReadUTCTime("PlateDetectTime") : 0;
  return reply ? reply->ReadText("Plate") : std::string();
}

void TVqClientPlateRecogManager::ManualEntry(const TGUID& server_id, const TGUID& camera_id, const std::string& plate) {
  IVqDataPtr request = CreateVqData();
  request->WriteGUID("CameraID", camera_id);
  request->WriteText("Plate", plate);
  // The site's procedure is spelt this way.
  CallRegisteredProcLocal(server_id, "ManualEntrty", request, kClientCallTimeoutS);
}

}  // namespace vq
