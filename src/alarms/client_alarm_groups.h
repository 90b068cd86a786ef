// One alarm group tree together with the site: each change is asked of the site's alarm manager
// first ("Create<Item>Group", "Delete<Item>Group", "Move<Item>Group", "Rename<Item>Group",
// "Move<Item>sToGroup", <Item> one of "Detector", "Partition", "Action") and made locally once the
// site has answered; a failed call raises at the caller and leaves the tree as it was. A group
// travels as its path, a document of unnamed GUIDs (empty for the root).
//
// The local checks run before the request: a change the tree would refuse (a group with items, a
// move under its own subgroup, a group no longer in the tree) is never sent, so the site and the
// tree do not drift apart.
//
// The tree reaches the site through its owner, the client alarm manager, which it holds weakly:
// there is no reference cycle to break when the site connection goes, and the tree keeps working
// after a reconnect. While the owner is gone, requests raise "Not connected."
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "alarms/alarm_groups.h"

namespace vq {

// What the tree needs of its owner: the owner's procedure on the site's primary server.
class IVqAlarmGroupsSite {
 public:
  virtual ~IVqAlarmGroupsSite() = default;
  virtual IVqDataPtr CallAlarmGroupsProc(const std::string& proc_name, const IVqDataPtr& data, int32_t timeout_s) = 0;
};

inline constexpr int32_t kAlarmGroupsCallTimeoutS = 300;

class TVqClientAlarmGroups final {
 public:
  // item_name: "Detector", "Partition" or "Action".
  TVqClientAlarmGroups(std::weak_ptr<IVqAlarmGroupsSite> site, std::string item_name);

  const IVqAlarmGroupsPtr& GetTree() const { return tree_; }
  const std::string& GetItemName() const { return item_name_; }

  // The site's new group ID is the local group's; an answer without one raises EVqAlarmGroups.
  bool CreateGroup(const IVqAlarmGroupPtr& parent, const std::u16string& name, IVqAlarmGroupPtr& group);
  bool DeleteGroup(const IVqAlarmGroupPtr& group);
  bool MoveGroup(const IVqAlarmGroupPtr& group, const IVqAlarmGroupPtr& parent);
  // False (nothing sent) for the root or a group no longer in the tree.
  bool RenameGroup(const IVqAlarmGroupPtr& group, const std::u16string& name);
  // An empty list is done without a request.
  bool MoveItems(const TGUIDArray& items, const IVqAlarmGroupPtr& target);

 private:
  IVqDataPtr Call(const char* proc_template, const IVqDataPtr& request) const;

  const std::weak_ptr<IVqAlarmGroupsSite> site_;
  const std::string item_name_;
  const IVqAlarmGroupsPtr tree_;
};
using IVqClientAlarmGroupsPtr = std::shared_ptr<TVqClientAlarmGroups>;

}  // namespace vq
