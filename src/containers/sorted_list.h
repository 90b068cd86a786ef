// The sorted lists: TVqSortedList<T> (items) and TVqSortedList<K,V> (entries by key), kept
// in ascending order of a three-way comparison (empty: the default order of the type).
// Find is a binary search for the lower bound (the first position whose key is not less
// than the searched one), and every addition inserts there under the lock, so a new entry
// stands before the entries with an equal key (the most recent first). No duplicate test.
//
// The order holds while entries enter through the adding operations; SetCount growth and
// the core's positional key writes break it, and nothing restores it.
#pragma once

#include <cstdint>
#include <memory>

#include "containers/base_list.h"
#include "containers/keyed_base_list.h"

namespace vq {

template <class... Ts> class TVqSortedList;

namespace list_detail {

// First position in [0, n) whose key is not less than key; found when that key is equal.
template <class KeyAt, class Key, class Cmp>
inline bool LowerBound(int32_t n, const KeyAt& keyAt, const Key& key, const Cmp& cmp, int32_t& index) {
  int32_t lo = 0;
  int32_t hi = n - 1;
  bool found = false;
  while (lo <= hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    const int c = cmp(keyAt(mid), key);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
      if (c == 0) found = true;
    }
  }
  index = lo;
  return found;
}

// First position in [0, n) whose key is greater than key (n when none).
template <class KeyAt, class Key, class Cmp>
inline int32_t UpperBound(int32_t n, const KeyAt& keyAt, const Key& key, const Cmp& cmp) {
  int32_t lo = 0;
  int32_t hi = n - 1;
  while (lo <= hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (cmp(keyAt(mid), key) <= 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

}  // namespace list_detail

template <class T>
class TVqSortedList<T> : public TVqBaseList<T>,
                         public virtual IVqSortedList<T>,
                         public virtual IVqReadOnlySortedList<T> {
  using Base = TVqBaseList<T>;

 public:
  explicit TVqSortedList(TVqComparison<T> comparison = {}, ICriticalSectionPtr lock = nullptr)
      : Base(std::move(lock)), FComparison(std::move(comparison)) {}

  static std::shared_ptr<TVqSortedList> Create(TVqComparison<T> comparison = {},
                                               ICriticalSectionPtr lock = nullptr) {
    return std::make_shared<TVqSortedList>(std::move(comparison), std::move(lock));
  }

  // Binary search, no lock: found flag and the lower-bound index.
  bool Find(const T& item, int32_t& index) override {
    const T* d = this->Data();
    auto at = [d](int32_t i) -> const T& { return d[i]; };
    if (FComparison) return list_detail::LowerBound(this->Count(), at, item, FComparison, index);
    return list_detail::LowerBound(this->Count(), at, item, DefaultOrder<T>(), index);
  }
  // Locks. Inserts at the lower bound; returns that index.
  int32_t Add(const T& item) override {
    typename Base::Guard g(this->Mutex());
    int32_t index;
    this->Find(item, index);
    this->InsertItem(index, item);
    return index;
  }
  // Locks. Inserts at the lower bound only when no equal item is present.
  void AddIfNotExists(const T& item) override {
    typename Base::Guard g(this->Mutex());
    int32_t index;
    if (!this->Find(item, index)) this->InsertItem(index, item);
  }
  IVqReadOnlySortedListPtr<T> GetAsReadOnly() override {
    this->Pack();
    return std::static_pointer_cast<TVqSortedList>(this->shared_from_this());
  }

 protected:
  TVqComparison<T> FComparison;
};

template <class K, class V>
class TVqSortedList<K, V> : public TVqBaseList<K, V>,
                            public virtual IVqSortedList<K, V>,
                            public virtual IVqReadOnlySortedList<K, V> {
  using Base = TVqBaseList<K, V>;

 public:
  using Entry = TVqListItem<K, V>;

  // keyComparison: the order of keys (empty: the default order of K).
  explicit TVqSortedList(TVqComparison<K> keyComparison = {}, ICriticalSectionPtr lock = nullptr)
      : Base(std::move(lock)), FKeyComparison(std::move(keyComparison)) {}

  static std::shared_ptr<TVqSortedList> Create(TVqComparison<K> keyComparison = {},
                                               ICriticalSectionPtr lock = nullptr) {
    return std::make_shared<TVqSortedList>(std::move(keyComparison), std::move(lock));
  }

  bool Find(const K& item, int32_t& index) override {
    if (FKeyComparison) return list_detail::LowerBound(this->Count(), KeyAt(), item, FKeyComparison, index);
    return list_detail::LowerBound(this->Count(), KeyAt(), item, DefaultOrder<K>(), index);
  }
  // Locks. Inserts the entry at the lower bound of its key (before equal keys); no
  // duplicate test, AllowDuplicates is not consulted.
  int32_t AddObject(const K& item, const V& object) override {
    typename Base::Guard g(this->Mutex());
    int32_t index;
    this->Find(item, index);
    this->InsertObject(index, item, object);
    return index;
  }
  // The last entry whose key is less than item (-1 when none), whatever repeats.
  int32_t IndexOfPrev(const K& item) override {
    int32_t index;
    Find(item, index);
    return index - 1;
  }
  // The first entry whose key is greater than item (-1 when none), whatever repeats.
  int32_t IndexOfNext(const K& item) override {
    const int32_t n = this->Count();
    const int32_t index = FKeyComparison ? list_detail::UpperBound(n, KeyAt(), item, FKeyComparison)
                                         : list_detail::UpperBound(n, KeyAt(), item, DefaultOrder<K>());
    return index < n ? index : -1;
  }
  IVqReadOnlySortedListPtr<K, V> GetAsReadOnly() override {
    this->Pack();
    return std::static_pointer_cast<TVqSortedList>(this->shared_from_this());
  }

 protected:
  auto KeyAt() const {
    const Entry* d = this->Data();
    return [d](int32_t i) -> const K& { return d[i].FItem; };
  }

  TVqComparison<K> FKeyComparison;
};

}  // namespace vq
