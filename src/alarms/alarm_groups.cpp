/*
 * Keeps a tree of groups, each with item IDs and subgroups, below a root that has items and groups
 * of its own. The whole tree shares one recursive mutex, and comparing lock_ pointers also tells
 * whether a group was made for the same tree. Public methods take the lock and leave the work to
 * the Locked helpers, some of which call methods that lock again, hence the recursive mutex. Lists
 * own the groups below them, while links to the parent and root are weak. A null group stands for
 * the root in the root's calls that accept one.
 */
#include "alarms/alarm_groups.h"

#include <algorithm>

namespace vq {

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Matches the object, not its ID: loading does not check that IDs are unique, so a search by ID
// could take out another group.
bool RemoveByIdentity(TVqAlarmGroupArray& groups, const TVqAlarmGroup* group) {
  auto it = std::find_if(groups.begin(), groups.end(), [group](const IVqAlarmGroupPtr& g) { return g.get() == group; });
  if (it == groups.end()) return false;
  groups.erase(it);
  return true;
}

}  // namespace

// Builds groups from a document aside from the tree; nothing of it is visible until the caller
// swaps the lists in.
struct TVqAlarmGroupLoader {
  // What a new group needs to belong to the tree: the common lock, and a weak root link so that
  // the tree does not keep itself alive.
  struct TreeContext {
    std::shared_ptr<std::recursive_mutex> lock;
    std::weak_ptr<TVqAlarmGroups> root;
  };

  // The lists of one level; depth is the level of the object that will hold them (0: root).
  static void LoadLevel(const IVqData& data, int depth, const TreeContext& tree, const IVqAlarmGroupPtr& holder,
                        TGUIDArray& items, TVqAlarmGroupArray& groups) {
    const IVqDataPtr item_list = data.ReadVqData("Items");
    const int item_count = item_list->GetCount();
    items.clear();
    items.reserve(static_cast<size_t>(item_count));
    for (int i = 0; i < item_count; ++i) items.push_back(item_list->ReadGUID(i));
    const IVqDataPtr group_list = data.ReadVqData("Groups");
    const int group_count = group_list->GetCount();
    groups.clear();
    groups.reserve(static_cast<size_t>(group_count));
    for (int i = 0; i < group_count; ++i) {
      // Recurses through LoadGroup one level further down: a load into the root passes 0, so its
      // groups are checked as level 1.
      groups.push_back(LoadGroup(*group_list->ReadVqData(i), depth + 1, tree, holder));
    }
  }

  static IVqAlarmGroupPtr LoadGroup(const IVqData& data, int depth, const TreeContext& tree,
                                    const IVqAlarmGroupPtr& parent) {
    // Thrown while everything is still held in locals, so a document that is too deep leaves the
    // existing tree as it was.
    if (depth > kAlarmGroupMaxDepth) {
      throw EVqAlarmGroups("Alarm group tree deeper than " + std::to_string(kAlarmGroupMaxDepth) + " levels.");
    }
    // Made before its subgroups because they need it as their parent. The empty ID and name are
    // placeholders until LoadOwn.
    auto group =
        std::make_shared<TVqAlarmGroup>(TVqAlarmGroup::Key{}, tree.lock, tree.root, parent, TGUID{}, std::u16string());
    TGUIDArray items;
    TVqAlarmGroupArray groups;
    LoadLevel(data, depth, tree, group, items, groups);
    group->items_ = std::move(items);
    group->groups_ = std::move(groups);
    group->LoadOwn(data);
    return group;
  }
};

// ---- Common part -------------------------------------------------------------------------------

TGUIDArray TVqAlarmGroupBase::GetItems() const {
  Guard guard(*lock_);
  return items_;
}

TVqAlarmGroupArray TVqAlarmGroupBase::GetGroups() const {
  Guard guard(*lock_);
  // The list is a copy but the groups in it are the live objects, so later renames and moves show
  // through it.
  return groups_;
}

bool TVqAlarmGroupBase::HasItemsLocked(bool recursive) const {
  if (!items_.empty()) return true;
  if (!recursive) return false;
  return std::any_of(groups_.begin(), groups_.end(), [](const IVqAlarmGroupPtr& g) { return g->HasItemsLocked(true); });
}

// The set merges repeats: an item listed in two groups is counted once.
void TVqAlarmGroupBase::CollectLocked(std::unordered_set<TGUID, GUIDHash>& items) const {
  items.insert(items_.begin(), items_.end());
  for (const IVqAlarmGroupPtr& sub : groups_) sub->CollectLocked(items);
}

std::unordered_set<TGUID, GUIDHash> TVqAlarmGroupBase::AllItems() const {
  std::unordered_set<TGUID, GUIDHash> items;
  Guard guard(*lock_);
  CollectLocked(items);
  return items;
}

bool TVqAlarmGroupBase::HasItems(bool recursive) const {
  Guard guard(*lock_);
  return HasItemsLocked(recursive);
}

// Depth first, own items before subgroups, so an item listed more than once is reported at its
// first place in that order. The result can be true with a null group: the item then sits directly
// in the root.
bool TVqAlarmGroupBase::FindLocked(const TGUID& item, IVqAlarmGroupPtr& group) const {
  if (std::find(items_.begin(), items_.end(), item) != items_.end()) {
    group = AsGroup();
    return true;
  }
  for (const IVqAlarmGroupPtr& sub : groups_) {
    if (sub->FindLocked(item, group)) return true;
  }
  group = nullptr;
  return false;
}

bool TVqAlarmGroupBase::FindItemGroup(const TGUID& item, IVqAlarmGroupPtr& group) const {
  Guard guard(*lock_);
  return FindLocked(item, group);
}

bool TVqAlarmGroupBase::Contains(const TGUID& item, bool recursive) const {
  Guard guard(*lock_);
  if (recursive) {
    IVqAlarmGroupPtr found;
    return FindLocked(item, found);
  }
  return std::find(items_.begin(), items_.end(), item) != items_.end();
}

// Climbs from the group instead of searching downwards. For A/B/C, A contains C only with
// recursive set, since the direct holder of C is B.
bool TVqAlarmGroupBase::ContainsGroup(const IVqAlarmGroupPtr& group, bool recursive) const {
  if (!group || group->lock_ != lock_) return false;
  Guard guard(*lock_);
  // Up the parents (at most the depth limit, and a parent chain has no loops).
  IVqAlarmGroupPtr current = group;
  for (int level = 0; current && level <= kAlarmGroupMaxDepth; ++level) {
    const std::shared_ptr<TVqAlarmGroupBase> holder = current->ParentBase();
    if (holder.get() == this) return true;
    // Without has_parent_ the holder is the root and the climb ends. This also protects the cast
    // below, which is valid only for a holder that is a group.
    if (!recursive || !current->has_parent_) return false;
    current = std::static_pointer_cast<TVqAlarmGroup>(holder);
  }
  return false;
}

// Takes out one occurrence, the first in the order FindLocked uses; a second listing elsewhere
// stays.
bool TVqAlarmGroupBase::RemoveLocked(const TGUID& item) {
  auto it = std::find(items_.begin(), items_.end(), item);
  if (it != items_.end()) {
    items_.erase(it);
    return true;
  }
  return std::any_of(groups_.begin(), groups_.end(),
                     [&item](const IVqAlarmGroupPtr& g) { return g->RemoveLocked(item); });
}

bool TVqAlarmGroupBase::RemoveItem(const TGUID& item) {
  Guard guard(*lock_);
  return RemoveLocked(item);
}

void TVqAlarmGroupBase::Clear() {
  // Declared before the guard and so destroyed after it: the old subtree is released once the lock
  // is free.
  TGUIDArray items;
  TVqAlarmGroupArray groups;
  Guard guard(*lock_);
  items_.swap(items);
  groups_.swap(groups);
}

// Number of levels below this one: 0 without subgroups, 2 for A in A/B/C. Takes no lock, so the
// caller must hold it.
int TVqAlarmGroupBase::Height() const {
  int height = 0;
  for (const IVqAlarmGroupPtr& sub : groups_) height = std::max(height, 1 + sub->Height());
  return height;
}

void TVqAlarmGroupBase::LoadFromVqData(const IVqDataPtr& data) {
  const IVqDataPtr source = data ? data : CreateVqData();
  const IVqAlarmGroupPtr self = AsGroup();
  // The limit counts from the root of the whole tree: for a group at level 3, the loaded subgroups
  // start at level 4.
  const int depth = self ? self->Depth() : 0;
  IVqAlarmGroupsPtr root = GetRoot();
  const TVqAlarmGroupLoader::TreeContext tree{lock_, root};
  TGUIDArray items;
  TVqAlarmGroupArray groups;
  // The new lists are built before the lock is taken for the swap, so other threads are not held
  // up while the document is read.
  TVqAlarmGroupLoader::LoadLevel(*source, depth, tree, self, items, groups);
  Guard guard(*lock_);
  items_.swap(items);
  groups_.swap(groups);
  // Done under the same lock as the swap, so no reader sees the new lists with the old ID and
  // name.
  LoadOwn(*source);
}

// Writes the layout that LoadLevel and LoadOwn read back. The caller holds the lock for the whole
// recursion, so the document shows one state of the tree.
void TVqAlarmGroupBase::SaveLocked(IVqData& data) const {
  data.WriteVqData("Items")->AddGUIDs(items_);
  IVqDataPtr groups = data.WriteVqData("Groups");
  for (const IVqAlarmGroupPtr& sub : groups_) sub->SaveLocked(*groups->AddVqData());
  SaveOwn(data);
}

IVqDataPtr TVqAlarmGroupBase::SaveToVqData() const {
  IVqDataPtr data = CreateVqData();
  Guard guard(*lock_);
  SaveLocked(*data);
  return data;
}

// ---- Groups ------------------------------------------------------------------------------------

IVqAlarmGroupPtr TVqAlarmGroup::AsGroup() const { return std::const_pointer_cast<TVqAlarmGroup>(shared_from_this()); }

IVqAlarmGroupPtr TVqAlarmGroup::GetParent() const {
  Guard guard(*lock_);
  return parent_.lock();
}

TGUID TVqAlarmGroup::GetGroupID() const {
  Guard guard(*lock_);
  return id_;
}

std::u16string TVqAlarmGroup::GetGroupName() const {
  Guard guard(*lock_);
  return name_;
}

void TVqAlarmGroup::SetGroupName(const std::u16string& name) {
  Guard guard(*lock_);
  name_ = name;
}

// Collected from this group upwards and then reversed: C in B in A is gathered as C, B, A and
// returned as A, B, C, the order GetGroup walks. The root has no entry.
TGUIDArray TVqAlarmGroup::GetGroupPath() const {
  Guard guard(*lock_);
  TGUIDArray path;
  for (const TVqAlarmGroup* g = this; g && path.size() <= kAlarmGroupMaxDepth;) {
    path.push_back(g->id_);
    g = g->has_parent_ ? g->parent_.lock().get() : nullptr;
  }
  std::reverse(path.begin(), path.end());
  return path;
}

// A group directly below the root has depth 1 and C in A/B/C has 3. If a parent no longer exists,
// the count stops at the levels still reachable.
int TVqAlarmGroup::Depth() const {
  Guard guard(*lock_);
  int depth = 1;
  for (const TVqAlarmGroup* g = this; g->has_parent_ && depth <= kAlarmGroupMaxDepth; ++depth) {
    IVqAlarmGroupPtr parent = g->parent_.lock();
    if (!parent) break;
    g = parent.get();
  }
  return depth;
}

// has_parent_ separates a top-level group from one whose parent has been destroyed: the second
// gives null instead of passing for a child of the root.
std::shared_ptr<TVqAlarmGroupBase> TVqAlarmGroup::ParentBase() const {
  if (has_parent_) return parent_.lock();
  return root_.lock();
}

void TVqAlarmGroup::LoadOwn(const IVqData& data) {
  id_ = data.ReadGUID("GroupID");
  name_ = data.ReadTextW("GroupName");
}

void TVqAlarmGroup::SaveOwn(IVqData& data) const {
  data.WriteGUID("GroupID", id_);
  data.WriteTextW("GroupName", name_);
}

// Refuses a parent from another tree, the group itself and, below, the place it already has; a
// null parent means the top level.
bool TVqAlarmGroup::CanMoveToLocked(const IVqAlarmGroupPtr& parent) const {
  if (parent && parent->lock_ != lock_) return false;
  if (parent.get() == this) return false;
  if (parent == nullptr ? !has_parent_ : (has_parent_ && parent_.lock() == parent)) return false;
  // Moving a group below its own descendant would cut both off from the root in a loop of lists
  // owning each other.
  if (parent && ContainsGroup(parent, true)) return false;
  const int parent_depth = parent ? parent->Depth() : 0;
  // Deepest level after the move: a parent at depth 2 and a group with one level below it reach 2
  // + 1 + 1 = 4, which must not exceed the limit.
  return parent_depth + 1 + Height() <= kAlarmGroupMaxDepth;
}

bool TVqAlarmGroup::CanMoveTo(const IVqAlarmGroupPtr& parent) const {
  Guard guard(*lock_);
  return CanMoveToLocked(parent);
}

bool TVqAlarmGroup::MoveToLocked(const IVqAlarmGroupPtr& parent) {
  if (!CanMoveToLocked(parent)) return false;
  // Held to the end of the move, because target may be a plain pointer to the root.
  IVqAlarmGroupsPtr root = root_.lock();
  TVqAlarmGroupBase* target = parent ? static_cast<TVqAlarmGroupBase*>(parent.get()) : root.get();
  if (!target) return false;
  IVqAlarmGroupPtr self = AsGroup();  // held while it changes lists
  // Added to the new list first: if this throws, the group is still in its old place and nothing
  // has changed.
  target->groups_.push_back(self);
  // Must run before SetParent, since ParentBase finds the old holder through the present parent
  // link.
  if (const std::shared_ptr<TVqAlarmGroupBase> old = ParentBase()) RemoveByIdentity(old->groups_, this);
  SetParent(parent);
  return true;
}

bool TVqAlarmGroup::MoveTo(const IVqAlarmGroupPtr& parent) {
  Guard guard(*lock_);
  return MoveToLocked(parent);
}

// ---- Root --------------------------------------------------------------------------------------

IVqAlarmGroupsPtr TVqAlarmGroups::Create() { return std::make_shared<TVqAlarmGroups>(Key{}); }

IVqAlarmGroupsPtr TVqAlarmGroups::GetRoot() const {
  return std::const_pointer_cast<TVqAlarmGroups>(shared_from_this());
}

bool TVqAlarmGroups::OwnsLocked(const IVqAlarmGroupPtr& group) const {
  if (!group) return true;
  if (group->lock_ != lock_) return false;
  // Each level must still be in its holder's list: a group deleted or replaced by a load is no
  // longer part of the tree, even while someone holds it.
  const TVqAlarmGroup* current = group.get();
  IVqAlarmGroupPtr keep;
  for (int level = 0; level <= kAlarmGroupMaxDepth; ++level) {
    // keep holds the parent while current points to it. With A deleted but A/B still held by a
    // caller, B is found in A's list, then A is missing from the root's list and the answer is
    // false.
    IVqAlarmGroupPtr parent = current->has_parent_ ? current->parent_.lock() : nullptr;
    const TVqAlarmGroupBase* holder =
        current->has_parent_ ? static_cast<const TVqAlarmGroupBase*>(parent.get()) : current->root_.lock().get();
    if (!holder) return false;
    const auto& list = holder->groups_;
    if (std::none_of(list.begin(), list.end(), [current](const IVqAlarmGroupPtr& g) { return g.get() == current; })) {
      return false;
    }
    // The top level is reached, and the chain counts only if it ends at this very root.
    if (!current->has_parent_) return holder == this;
    keep = std::move(parent);
    current = keep.get();
  }
  return false;
}

bool TVqAlarmGroups::Owns(const IVqAlarmGroupPtr& group) const {
  Guard guard(*lock_);
  return OwnsLocked(group);
}

// An empty path succeeds with a null group, the root. Among siblings with equal IDs the first is
// taken, and a failure halfway resets the group found so far.
bool TVqAlarmGroups::GetGroup(const TGUIDArray& path, IVqAlarmGroupPtr& group) const {
  Guard guard(*lock_);
  group = nullptr;
  const TVqAlarmGroupBase* current = this;
  for (const TGUID& id : path) {
    const auto& list = current->groups_;
    auto it = std::find_if(list.begin(), list.end(), [&id](const IVqAlarmGroupPtr& g) { return g->id_ == id; });
    if (it == list.end()) {
      group = nullptr;
      return false;
    }
    group = *it;
    current = it->get();
  }
  return true;
}

bool TVqAlarmGroups::CreateGroup(const IVqAlarmGroupPtr& parent, const std::u16string& name, IVqAlarmGroupPtr& group) {
  return CreateGroup(parent, CreateGUID(), name, group);
}

bool TVqAlarmGroups::CreateGroup(const IVqAlarmGroupPtr& parent, const TGUID& id, const std::u16string& name,
                                 IVqAlarmGroupPtr& group) {
  group = nullptr;
  Guard guard(*lock_);
  if (!OwnsLocked(parent)) return false;
  // The new group would sit one level below its parent, so a parent already at the limit is
  // refused.
  if (parent && parent->Depth() >= kAlarmGroupMaxDepth) return false;
  group = std::make_shared<TVqAlarmGroup>(TVqAlarmGroup::Key{}, lock_, weak_from_this(), parent, id, name);
  Resolve(parent).groups_.push_back(group);
  return true;
}

// Null would mean the root, which cannot be deleted. One item anywhere below blocks the deletion,
// while empty subgroups do not.
bool TVqAlarmGroups::CanDeleteGroup(const IVqAlarmGroupPtr& group) const {
  if (!group) return false;
  Guard guard(*lock_);
  return OwnsLocked(group) && !group->HasItemsLocked(true);
}

bool TVqAlarmGroups::DeleteGroup(const IVqAlarmGroupPtr& group) {
  if (!group) return false;
  Guard guard(*lock_);
  if (!OwnsLocked(group) || group->HasItemsLocked(true)) return false;
  const std::shared_ptr<TVqAlarmGroupBase> holder = group->ParentBase();
  // Only the list entry goes. The object lives on while a caller holds it, but OwnsLocked then
  // rejects it.
  return holder && RemoveByIdentity(holder->groups_, group.get());
}

bool TVqAlarmGroups::CanMoveGroup(const IVqAlarmGroupPtr& group, const IVqAlarmGroupPtr& parent) const {
  if (!group) return false;
  Guard guard(*lock_);
  return OwnsLocked(group) && OwnsLocked(parent) && group->CanMoveToLocked(parent);
}

// The ownership tests are needed because MoveToLocked compares only the locks, which a deleted
// group still shares. Tests and move run under one lock, so the tree cannot change between them.
bool TVqAlarmGroups::MoveGroup(const IVqAlarmGroupPtr& group, const IVqAlarmGroupPtr& parent) {
  if (!group) return false;
  Guard guard(*lock_);
  return OwnsLocked(group) && OwnsLocked(parent) && group->MoveToLocked(parent);
}

void TVqAlarmGroups::RenameGroup(const IVqAlarmGroupPtr& group, const std::u16string& name) {
  if (!group) return;
  Guard guard(*lock_);
  // A group of another tree is ignored, as its name is guarded by a different mutex. Only the lock
  // is compared, so a group already removed from this tree is renamed too.
  if (group->lock_ == lock_) group->name_ = name;
}

// A null group adds to the root's own items. Adding the same item again makes a second entry.
bool TVqAlarmGroups::AddItem(const IVqAlarmGroupPtr& group, const TGUID& item) {
  Guard guard(*lock_);
  if (!OwnsLocked(group)) return false;
  Resolve(group).items_.push_back(item);
  return true;
}

// Each item is searched for from the root and moved from the first place found. Unknown items are
// skipped and the result is still true; only a target outside the tree gives false.
bool TVqAlarmGroups::MoveItems(const TGUIDArray& items, const IVqAlarmGroupPtr& target) {
  Guard guard(*lock_);
  if (!OwnsLocked(target)) return false;
  TVqAlarmGroupBase& to = Resolve(target);
  for (const TGUID& item : items) {
    IVqAlarmGroupPtr holder;
    if (!FindLocked(item, holder)) continue;
    auto& from = Resolve(holder).items_;
    auto it = std::find(from.begin(), from.end(), item);
    if (it == from.end()) continue;
    // Source and target can be the same list, and the item then goes to its end: moving a within
    // a, b, c gives b, c, a.
    from.erase(it);
    to.items_.push_back(item);
  }
  return true;
}

// A null group gives an empty path, which GetGroup resolves to the root again.
IVqDataPtr AlarmGroupPathToVqData(const IVqAlarmGroupPtr& group) {
  IVqDataPtr path = CreateVqData();
  if (group) path->AddGUIDs(group->GetGroupPath());
  return path;
}

}  // namespace vq
