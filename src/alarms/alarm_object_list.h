// A list of one kind of the site's alarm objects, kept in step with the site: a reply is merged,
// not rebuilt. An object the site still lists is reloaded in place and keeps its identity (callers
// and group trees hold it across refreshes); one it no longer lists is released and marked deleted
// from the site; a new one is made by the kind's factory. An object the site still lists is loaded
// again unless its item is, value for value and however deep, the document it was last loaded from
// (TVqAlarmObject::IsLoadedFrom).
//
// The reply is read the same way whatever the server's age: the item document is the reply's nested
// list (for instance "Detectors") whenever the reply has it, with or without the group tree beside
// it; only a reply with neither is taken as a flat list of items. An item counts by the ID inside
// it (named by the kind's ID item); an item that is no document or has no ID is skipped, never made
// into an object of the all-zero ID, and never removes anything.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "alarms/alarm_groups.h"
#include "alarms/alarm_object.h"

namespace vq {

template <class T>
class TVqAlarmObjectList {
 public:
  using Ptr = std::shared_ptr<T>;
  // Makes the object of an item (null: the item is skipped).
  using Factory = std::function<Ptr(const TGUID& item_id, const IVqDataPtr& item)>;
  // Lets go of an object the site no longer lists (the kind may have more to undo).
  using Releaser = std::function<void(const Ptr& object)>;

  Ptr Find(const TGUID& id) const {
    std::lock_guard<std::recursive_mutex> guard(*lock_);
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : it->second;
  }
  // In list order: the order the site first listed them.
  std::vector<Ptr> Objects() const {
    std::lock_guard<std::recursive_mutex> guard(*lock_);
    return objects_;
  }
  size_t Count() const {
    std::lock_guard<std::recursive_mutex> guard(*lock_);
    return objects_.size();
  }
  std::recursive_mutex& Lock() const { return *lock_; }
  // The same lock for a holder that may outlive the list (the external alarm manager's lists).
  std::shared_ptr<std::recursive_mutex> SharedLock() const { return lock_; }

  // Merges a list reply (see above). groups: the kind's tree (null for a kind without one), loaded
  // from groups_name when the reply has it, emptied otherwise; every listed ID the tree does not
  // hold is added at its top. items_name empty: the reply is the item document.
  void Sync(const IVqDataPtr& reply, std::string_view items_name, std::string_view groups_name, TVqAlarmGroups* groups,
            const Factory& factory, const Releaser& release) {
    const IVqDataPtr source = reply ? reply : CreateVqData();
    IVqDataPtr items = source;
    if (!items_name.empty()) {
      if (source->Exists(items_name)) {
        items = source->ReadVqData(items_name);
      } else if (!groups_name.empty() && source->Exists(groups_name)) {
        items = CreateVqData();  // a tree without items: the site lists none
      }
    }
    // The tree first: a refused tree leaves the list as it was too.
    if (groups) {
      if (!groups_name.empty() && source->Exists(groups_name)) {
        groups->LoadFromVqData(source->ReadVqData(groups_name));
      } else {
        groups->Clear();
      }
    }
    // The listed items with their IDs, in document order.
    std::vector<std::pair<TGUID, IVqDataPtr>> listed;
    const int count = items->GetCount();
    listed.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      if (items->GetDataType(i) != dtVqData) continue;
      IVqDataPtr item = items->ReadVqData(i);
      const TGUID id = item->ReadGUID(T::kItemIDName);
      if (id.IsNull()) continue;
      listed.emplace_back(id, std::move(item));
    }
    // What the tree holds, looked up once per listed item rather than walking the tree.
    std::unordered_set<TGUID, GUIDHash> filed;
    if (groups) filed = groups->AllItems();
    std::lock_guard<std::recursive_mutex> guard(*lock_);
    // The new list is built aside: a merge that fails half-way (an object that cannot load)
    // leaves the list and every object the site dropped as they were. Its index starts with the
    // objects the site still lists.
    std::unordered_map<TGUID, Ptr, GUIDHash> index;
    index.reserve(listed.size());
    for (const auto& [id, item] : listed) {
      auto found = index_.find(id);
      if (found != index_.end()) index.emplace(id, found->second);
    }
    std::vector<Ptr> objects;
    std::vector<Ptr> dropped;
    objects.reserve(listed.size());
    for (const Ptr& object : objects_) {
      (index.count(object->GetItemID()) ? objects : dropped).push_back(object);
    }
    for (const auto& [id, item] : listed) {
      auto found = index.find(id);
      if (found != index.end()) {
        // The whole item is compared, not the object's main values: a change anywhere else
        // (event messages, a schedule, an action's servers or filter, the order of a list) must
        // reach the object too. A load that changes no main value fires no change.
        if (!found->second->IsLoadedFrom(*item)) found->second->LoadFromVqData(item);
      } else if (Ptr made = factory(id, item)) {
        index.emplace(id, made);
        objects.push_back(std::move(made));
      } else {
        continue;
      }
      if (groups && filed.insert(id).second) groups->AddItem(nullptr, id);
    }
    objects_.swap(objects);
    index_.swap(index);
    // Released from the last to the first, as the site dropped them.
    for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) {
      if (release) release(*it);
      (*it)->Release(true);
    }
  }

  // Releases every object (not marked deleted from the site) and empties the list.
  void ReleaseAll(const Releaser& release) {
    std::lock_guard<std::recursive_mutex> guard(*lock_);
    for (const Ptr& object : objects_) {
      if (release) release(object);
      object->Release(false);
    }
    objects_.clear();
    index_.clear();
  }

 private:
  const std::shared_ptr<std::recursive_mutex> lock_ = std::make_shared<std::recursive_mutex>();
  std::vector<Ptr> objects_;
  std::unordered_map<TGUID, Ptr, GUIDHash> index_;
};

}  // namespace vq
