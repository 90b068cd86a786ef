/*
 * Carries out a group change in three steps: ask the local tree whether it would take the change,
 * send the request through Call, then make the same change on the tree. Paths are written before
 * the local change, so they name the place the site still knows. A null group pointer stands for
 * the root.
 */
#include "alarms/client_alarm_groups.h"

#include "data/messages/comm_errors.h"

namespace vq {

TVqClientAlarmGroups::TVqClientAlarmGroups(std::weak_ptr<IVqAlarmGroupsSite> site, std::string item_name)
    : site_(std::move(site)), item_name_(std::move(item_name)), tree_(TVqAlarmGroups::Create()) {}

IVqDataPtr TVqClientAlarmGroups::Call(const char* proc_template, const IVqDataPtr& request) const {
  std::string proc_name = proc_template;
  // Puts the item name in place of the star: with "Detector", "Move*sToGroup" becomes
  // "MoveDetectorsToGroup". A template needs its star, as replace throws std::out_of_range when
  // find returns npos.
  proc_name.replace(proc_name.find('*'), 1, item_name_);
  const std::shared_ptr<IVqAlarmGroupsSite> site = site_.lock();
  if (!site) throw CreateVqCommNotConnectedException();
  return site->CallAlarmGroupsProc(proc_name, request, kAlarmGroupsCallTimeoutS);
}

bool TVqClientAlarmGroups::CreateGroup(const IVqAlarmGroupPtr& parent, const std::u16string& name,
                                       IVqAlarmGroupPtr& group) {
  group = nullptr;
  // A parent already at the greatest depth is refused, since the new group would lie one level
  // below it. The root skips that test.
  if (!tree_->Owns(parent) || (parent && parent->Depth() >= kAlarmGroupMaxDepth)) return false;
  IVqDataPtr request = CreateVqData();
  request->WriteVqData("Parent", AlarmGroupPathToVqData(parent));
  request->WriteTextW("GroupName", name);
  const IVqDataPtr reply = Call("Create*Group", request);
  const TGUID id = reply ? reply->ReadGUID("GroupID") : TGUID{};
  // A group of the all-zero ID would stand for a group the site does not know by it.
  if (id.IsNull()) throw EVqAlarmGroups("The site answered Create" + item_name_ + "Group without a GroupID.");
  return tree_->CreateGroup(parent, id, name, group);
}

bool TVqClientAlarmGroups::DeleteGroup(const IVqAlarmGroupPtr& group) {
  if (!tree_->CanDeleteGroup(group)) return false;
  IVqDataPtr request = CreateVqData();
  request->WriteVqData("Group", AlarmGroupPathToVqData(group));
  Call("Delete*Group", request);
  // The tree may have changed while the call was waiting, so its own answer is returned and not a
  // plain true.
  return tree_->DeleteGroup(group);
}

bool TVqClientAlarmGroups::MoveGroup(const IVqAlarmGroupPtr& group, const IVqAlarmGroupPtr& parent) {
  if (!tree_->CanMoveGroup(group, parent)) return false;
  IVqDataPtr request = CreateVqData();
  request->WriteVqData("Group", AlarmGroupPathToVqData(group));
  request->WriteVqData("Parent", AlarmGroupPathToVqData(parent));
  Call("Move*Group", request);
  return tree_->MoveGroup(group, parent);
}

bool TVqClientAlarmGroups::RenameGroup(const IVqAlarmGroupPtr& group, const std::u16string& name) {
  if (!group || !tree_->Owns(group)) return false;
  IVqDataPtr request = CreateVqData();
  request->WriteVqData("Group", AlarmGroupPathToVqData(group));
  request->WriteTextW("GroupName", name);
  Call("Rename*Group", request);
  tree_->RenameGroup(group, name);
  return true;
}

bool TVqClientAlarmGroups::MoveItems(const TGUIDArray& items, const IVqAlarmGroupPtr& target) {
  if (items.empty()) return true;
  if (!tree_->Owns(target)) return false;
  IVqDataPtr request = CreateVqData();
  request->WriteVqData("TargetGroup", AlarmGroupPathToVqData(target));
  request->WriteVqData("Items")->AddGUIDs(items);
  // The one template with text right after the star, giving the plural of the item.
  Call("Move*sToGroup", request);
  return tree_->MoveItems(items, target);
}

}  // namespace vq
