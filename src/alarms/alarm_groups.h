// Alarm group trees: the site files its detectors, partitions and actions in folders, one tree of
// named groups per kind; each item (an object's GUID) sits in one group or at the top.
//
// The root (TVqAlarmGroups) holds the tree's lock, one reentrant mutex that every group of the tree
// shares; every operation, on the root or on a group, runs under it, so a reader never sees a group
// half moved. A tree is at most kAlarmGroupMaxDepth groups deep: a load of a deeper document is
// refused (the tree stays as it was), and creating or moving a group that would go deeper is
// refused, so every walk over the tree has a bounded depth.
//
// Groups are found and removed by identity, never by ID: the site's trees may hold two groups of
// one ID, and removing "the first entry with that ID" could take the wrong one.
//
// Document form: "Items" (unnamed GUIDs, in order), "Groups" (one unnamed document per subgroup, in
// order), and for a group then "GroupID" and "GroupName" (Text).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/exception.h"
#include "core/guid.h"
#include "core/guid_array.h"
#include "data/vq_data.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqAlarmGroups, Exception);

inline constexpr int kAlarmGroupMaxDepth = 32;

class TVqAlarmGroup;
class TVqAlarmGroups;
struct TVqAlarmGroupLoader;
using IVqAlarmGroupPtr = std::shared_ptr<TVqAlarmGroup>;
using IVqAlarmGroupsPtr = std::shared_ptr<TVqAlarmGroups>;
using TVqAlarmGroupArray = std::vector<IVqAlarmGroupPtr>;

// What the root and every group have: items and subgroups.
class TVqAlarmGroupBase {
 public:
  virtual ~TVqAlarmGroupBase() = default;
  TVqAlarmGroupBase(const TVqAlarmGroupBase&) = delete;
  TVqAlarmGroupBase& operator=(const TVqAlarmGroupBase&) = delete;

  // The tree's root; null once the root is gone.
  virtual IVqAlarmGroupsPtr GetRoot() const = 0;
  // Copies, taken under the tree's lock.
  TGUIDArray GetItems() const;
  TVqAlarmGroupArray GetGroups() const;

  // Own items, or with recursive any item below.
  bool HasItems(bool recursive) const;
  // Every item at any depth, once each.
  std::unordered_set<TGUID, GUIDHash> AllItems() const;
  bool Contains(const TGUID& item, bool recursive) const;
  // Whether group is a subgroup of this object (at any depth with recursive).
  bool ContainsGroup(const IVqAlarmGroupPtr& group, bool recursive) const;
  // Depth first, own items before subgroups; group null for an item directly under the root.
  bool FindItemGroup(const TGUID& item, IVqAlarmGroupPtr& group) const;
  // Removes the first occurrence (own items first, then subgroups in order).
  bool RemoveItem(const TGUID& item);
  void Clear();

  // Replaces every item and group with the document's (all group objects are new). Raises
  // EVqAlarmGroups for a tree deeper than the limit, which leaves this object as it was.
  void LoadFromVqData(const IVqDataPtr& data);
  IVqDataPtr SaveToVqData() const;

 protected:
  explicit TVqAlarmGroupBase(std::shared_ptr<std::recursive_mutex> lock) : lock_(std::move(lock)) {}
  // This object as a group; null for the root.
  virtual IVqAlarmGroupPtr AsGroup() const = 0;
  // Own data of a group after the lists ("GroupID", "GroupName").
  virtual void LoadOwn(const IVqData&) {}
  virtual void SaveOwn(IVqData&) const {}
  // The groups' levels below this object (0 without subgroups). Under the lock.
  int Height() const;

  bool FindLocked(const TGUID& item, IVqAlarmGroupPtr& group) const;
  bool RemoveLocked(const TGUID& item);
  bool HasItemsLocked(bool recursive) const;
  void CollectLocked(std::unordered_set<TGUID, GUIDHash>& items) const;
  void SaveLocked(IVqData& data) const;

  friend class TVqAlarmGroup;
  friend class TVqAlarmGroups;
  friend struct TVqAlarmGroupLoader;

  const std::shared_ptr<std::recursive_mutex> lock_;
  TGUIDArray items_;
  TVqAlarmGroupArray groups_;
};

class TVqAlarmGroup final : public TVqAlarmGroupBase, public std::enable_shared_from_this<TVqAlarmGroup> {
 public:
  IVqAlarmGroupsPtr GetRoot() const override { return root_.lock(); }
  // Null directly under the root.
  IVqAlarmGroupPtr GetParent() const;
  TGUID GetGroupID() const;
  // The IDs from the group under the root down to this one.
  TGUIDArray GetGroupPath() const;
  std::u16string GetGroupName() const;
  void SetGroupName(const std::u16string& name);
  // False for another tree's group, the group itself, its current parent (null: the root), one of
  // its own subgroups, or a place where the group would go deeper than the limit.
  bool CanMoveTo(const IVqAlarmGroupPtr& parent) const;
  bool MoveTo(const IVqAlarmGroupPtr& parent);

  // Levels from the root: 1 directly under it.
  int Depth() const;

  // For the tree's own use (std::make_shared needs it public).
  struct Key {};
  TVqAlarmGroup(Key, const std::shared_ptr<std::recursive_mutex>& lock, std::weak_ptr<TVqAlarmGroups> root,
                const IVqAlarmGroupPtr& parent, const TGUID& id, std::u16string name)
      : TVqAlarmGroupBase(lock),
        root_(std::move(root)),
        parent_(parent),
        has_parent_(parent != nullptr),
        id_(id),
        name_(std::move(name)) {}

 protected:
  IVqAlarmGroupPtr AsGroup() const override;
  void LoadOwn(const IVqData& data) override;
  void SaveOwn(IVqData& data) const override;

 private:
  friend class TVqAlarmGroupBase;
  friend class TVqAlarmGroups;
  friend struct TVqAlarmGroupLoader;

  // The object whose list holds this group: the parent, or the root; null when that is gone.
  std::shared_ptr<TVqAlarmGroupBase> ParentBase() const;
  void SetParent(const IVqAlarmGroupPtr& parent) {
    parent_ = parent;
    has_parent_ = parent != nullptr;
  }
  bool CanMoveToLocked(const IVqAlarmGroupPtr& parent) const;
  bool MoveToLocked(const IVqAlarmGroupPtr& parent);

  std::weak_ptr<TVqAlarmGroups> root_;
  std::weak_ptr<TVqAlarmGroup> parent_;
  bool has_parent_;
  TGUID id_;
  std::u16string name_;
};

class TVqAlarmGroups final : public TVqAlarmGroupBase, public std::enable_shared_from_this<TVqAlarmGroups> {
 public:
  static IVqAlarmGroupsPtr Create();

  IVqAlarmGroupsPtr GetRoot() const override;
  // The group at the end of the path (null and true for the empty path, the root); false when an ID
  // is not found along the way.
  bool GetGroup(const TGUIDArray& path, IVqAlarmGroupPtr& group) const;
  // Under parent (null: the root). False for another tree's parent or one at the depth limit. The
  // ID is not checked for being new (the site's trees may repeat one).
  bool CreateGroup(const IVqAlarmGroupPtr& parent, const std::u16string& name, IVqAlarmGroupPtr& group);
  bool CreateGroup(const IVqAlarmGroupPtr& parent, const TGUID& id, const std::u16string& name,
                   IVqAlarmGroupPtr& group);
  // Whether DeleteGroup would remove the group now: a group of this tree, still in it, with no item
  // at any depth.
  bool CanDeleteGroup(const IVqAlarmGroupPtr& group) const;
  // Removes that very group, with its subgroups (which hold no items).
  bool DeleteGroup(const IVqAlarmGroupPtr& group);
  bool CanMoveGroup(const IVqAlarmGroupPtr& group, const IVqAlarmGroupPtr& parent) const;
  bool MoveGroup(const IVqAlarmGroupPtr& group, const IVqAlarmGroupPtr& parent);
  void RenameGroup(const IVqAlarmGroupPtr& group, const std::u16string& name);
  // Appends the item to group (null: the root), also when it stands there already.
  bool AddItem(const IVqAlarmGroupPtr& group, const TGUID& item);
  // Moves each item the tree holds (its first occurrence) to the end of the target's items; items
  // the tree does not hold are skipped.
  bool MoveItems(const TGUIDArray& items, const IVqAlarmGroupPtr& target);
  // Whether group is null (the root) or one of this tree's groups, still in the tree.
  bool Owns(const IVqAlarmGroupPtr& group) const;

  // Holds the tree's lock across several calls.
  void Lock() const { lock_->lock(); }
  void Unlock() const { lock_->unlock(); }

  struct Key {};
  explicit TVqAlarmGroups(Key) : TVqAlarmGroupBase(std::make_shared<std::recursive_mutex>()) {}

 protected:
  IVqAlarmGroupPtr AsGroup() const override { return nullptr; }

 private:
  TVqAlarmGroupBase& Resolve(const IVqAlarmGroupPtr& group) {
    return group ? static_cast<TVqAlarmGroupBase&>(*group) : *this;
  }
  bool OwnsLocked(const IVqAlarmGroupPtr& group) const;
};

// A group path as the site takes it: a document of unnamed GUIDs (empty for the root).
IVqDataPtr AlarmGroupPathToVqData(const IVqAlarmGroupPtr& group);

}  // namespace vq
