// TLockableDictionary<K,V>: a hash map with a reentrant lock of its own. None of the map
// operations lock by themselves: callers hold Lock() ... Unlock() around every use that
// another thread may race with (including enumeration).
#pragma once

#include <cstddef>
#include <functional>
#include <unordered_map>
#include <utility>

#include "containers/list_types.h"
#include "core/critical_section.h"
#include "core/guid.h"

namespace vq {

// The hash of a dictionary key: GUIDs by their bytes, everything else by std::hash.
template <class K>
struct DictionaryHash : std::hash<K> {};
template <>
struct DictionaryHash<TGUID> : GUIDHash {};

template <class K, class V, class Hash = DictionaryHash<K>>
class TLockableDictionary {
 public:
  using Map = std::unordered_map<K, V, Hash>;

  TLockableDictionary() : FLock(CreateCriticalSection()) {}
  TLockableDictionary(const TLockableDictionary&) = delete;
  TLockableDictionary& operator=(const TLockableDictionary&) = delete;

  void Lock() { FLock->Enter(); }
  void Unlock() { FLock->Leave(); }
  ICriticalSectionPtr GetLocker() const { return FLock; }

  // Caller holds the lock for all of the following.
  bool TryGetValue(const K& key, V& value) const {
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    value = it->second;
    return true;
  }
  bool ContainsKey(const K& key) const { return map_.find(key) != map_.end(); }
  // Adds a new key; a present key raises EListError "Duplicates not allowed".
  void Add(const K& key, V value) {
    if (!map_.emplace(key, std::move(value)).second) throw EListError("Duplicates not allowed");
  }
  // Adds the key or replaces its value.
  void AddOrSetValue(const K& key, V value) { map_.insert_or_assign(key, std::move(value)); }
  // Removes the key; a missing key is ignored.
  void Remove(const K& key) { map_.erase(key); }
  // Takes the pair out; a missing key gives the key with the empty value.
  std::pair<K, V> ExtractPair(const K& key) {
    auto node = map_.extract(key);
    if (node.empty()) return {key, V{}};
    return {std::move(node.key()), std::move(node.mapped())};
  }
  void Clear() { map_.clear(); }
  // Shrinks the buckets to what the count needs.
  void TrimExcess() { map_.rehash(0); }
  int32_t Count() const { return static_cast<int32_t>(map_.size()); }

  typename Map::iterator begin() { return map_.begin(); }
  typename Map::iterator end() { return map_.end(); }
  typename Map::const_iterator begin() const { return map_.begin(); }
  typename Map::const_iterator end() const { return map_.end(); }

 private:
  ICriticalSectionPtr FLock;
  Map map_;
};

}  // namespace vq
