// The interfaces of the one-parameter locked lists (lists of items of type T), from the read
// side IVqCommonBaseList<T> down to IVqList<T>, IVqObjectList<T> and IVqSortedList<T>, with
// the read-only branch. Every list is held as std::shared_ptr to one of these.
//
// Locking contract (every interface of the family): operations documented "locks" enter
// the list's reentrant lock for their whole run and leave it on every exit; operations
// documented "no lock" expect the caller to hold Lock() whenever another thread may change
// the list, and around every sequence that must see one state (a count then an index, a
// Find then an index operation, an enumeration). Errors are EListError with the texts
// "List index out of bounds (%d)", "List count out of bounds (%d)" and
// "List capacity out of bounds (%d)"; every check runs before anything changes.
//
// The template names take one parameter for item lists and two for keyed lists
// (IVqList<T> and IVqList<K,V>), as the rest of the system spells them.
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <span>

#include "containers/list_types.h"
#include "core/critical_section.h"

namespace vq {

template <class... Ts> class IVqCommonBaseList;
template <class... Ts> class IVqBaseList;
template <class... Ts> class IVqReadOnlyBaseList;
template <class... Ts> class IVqBaseSimpleList;
template <class... Ts> class IVqReadOnlyBaseSimpleList;
template <class... Ts> class IVqList;
template <class... Ts> class IVqObjectList;
template <class... Ts> class IVqReadOnlyList;
template <class... Ts> class IVqSortedList;
template <class... Ts> class IVqReadOnlySortedList;
template <class... Ts> class TVqListEnumerator;

template <class... Ts> using IVqCommonBaseListPtr = std::shared_ptr<IVqCommonBaseList<Ts...>>;
template <class... Ts> using IVqBaseListPtr = std::shared_ptr<IVqBaseList<Ts...>>;
template <class... Ts> using IVqReadOnlyBaseListPtr = std::shared_ptr<IVqReadOnlyBaseList<Ts...>>;
template <class... Ts> using IVqBaseSimpleListPtr = std::shared_ptr<IVqBaseSimpleList<Ts...>>;
template <class... Ts> using IVqListPtr = std::shared_ptr<IVqList<Ts...>>;
template <class... Ts> using IVqObjectListPtr = std::shared_ptr<IVqObjectList<Ts...>>;
template <class... Ts> using IVqReadOnlyListPtr = std::shared_ptr<IVqReadOnlyList<Ts...>>;
template <class... Ts> using IVqSortedListPtr = std::shared_ptr<IVqSortedList<Ts...>>;
template <class... Ts> using IVqReadOnlySortedListPtr = std::shared_ptr<IVqReadOnlySortedList<Ts...>>;

// The read side shared by every list.
template <class T>
class IVqCommonBaseList<T> {
 public:
  virtual ~IVqCommonBaseList() = default;
  // The class's search (linear equality or binary search). No lock. True with the index of
  // the match; when absent, index is Count (unsorted) or the insertion point (sorted).
  virtual bool Find(const T& item, int32_t& index) = 0;
  // Index that Find reports, or -1. No lock.
  virtual int32_t IndexOf(const T& item) = 0;
  // IndexOf >= 0. Locks.
  virtual bool Contains(const T& item) = 0;
  // Locks. False on an empty list; then a counted out value (text, interface) is emptied
  // and a plain one is left as it was.
  virtual bool TryGetFirst(T& item) = 0;
  virtual bool TryGetLast(T& item) = 0;
  // GetItem(0) / GetItem(Count-1). No lock; index error (0 / -1) on an empty list.
  virtual T First() = 0;
  virtual T Last() = 0;
  // The item at index (a new reference for counted items). No lock; index error outside
  // 0..Count-1.
  virtual T GetItem(int32_t index) = 0;
  // A new array holding a copy of the Count items. Locks.
  virtual TVqArray<T> GetItems() = 0;
  virtual int32_t GetCount() = 0;     // locks
  virtual int32_t GetCapacity() = 0;  // locks
  virtual bool GetIsEmpty() = 0;      // locks
  // The list's lock, to build other lists on it or to lock it together with other objects.
  virtual ICriticalSectionPtr GetLocker() = 0;
  // Enter / leave the list's reentrant lock.
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
};

// The write side of every list.
template <class T>
class IVqBaseList<T> : public virtual IVqCommonBaseList<T> {
 public:
  // No lock. Count error outside 0..kMaxListSize. Growing past the capacity sets the
  // capacity to exactly count; new items are empty; shrinking deletes the tail with the
  // removal hook.
  virtual void SetCount(int32_t count) = 0;
  // No lock. Capacity error below Count or above kMaxListSize.
  virtual void SetCapacity(int32_t capacity) = 0;
  // The class's addition (append, or insertion in order). Returns the new index.
  virtual int32_t Add(const T& item) = 0;
  // Locks. Deletes the first item IndexOf finds (with the hook); its index or -1.
  virtual int32_t Remove(const T& item) = 0;
  // Locks. Every item through the removal hook in index order, then the storage is freed.
  virtual void Clear() = 0;
  // Locks. Deletes with the removal hook; index error naming index for a bad range; a
  // count <= 0 does nothing.
  virtual void Delete(int32_t index) = 0;
  virtual void Delete(int32_t index, int32_t count) = 0;
  // Locks. The class's Add for each element in order.
  virtual void AddRange(std::span<const T> items) = 0;
  // No lock. Removes and returns the item without the removal hook (the caller takes the
  // list's hold on it). Index error naming index (0 / -1 for First / Last on an empty list).
  virtual T Extract(int32_t index) = 0;
  virtual T ExtractFirst() = 0;
  virtual T ExtractLast() = 0;
  // Locks. Hands the whole storage over (no copy, no hook); the list is left with Count 0
  // and Capacity 0.
  virtual TVqArray<T> ExtractItems() = 0;
  // Locks. As TryGetFirst / TryGetLast, taking the item out.
  virtual bool TryExtractFirst(T& item) = 0;
  virtual bool TryExtractLast(T& item) = 0;
};

template <class T>
class IVqReadOnlyBaseList<T> : public virtual IVqCommonBaseList<T> {};

// Record enumerator of one-parameter lists: walks the live list from index 0, asking the
// count (under the lock) before each step. It keeps no reference on the list, which must
// outlive it; hold Lock() around the walk when other threads may change the list.
// Usable with range-for: for (const T& x : list->GetEnumerator()).
template <class T>
class TVqListEnumerator<T> {
 public:
  explicit TVqListEnumerator(IVqCommonBaseList<T>* list) : list_(list) {}
  bool MoveNext() {
    if (index_ < list_->GetCount() - 1) {
      ++index_;
      return true;
    }
    return false;
  }
  T GetCurrent() const { return list_->GetItem(index_); }

  class iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(TVqListEnumerator* e) : e_(e) { Advance(); }
    T operator*() const { return e_->GetCurrent(); }
    iterator& operator++() { Advance(); return *this; }
    void operator++(int) { Advance(); }
    bool operator==(std::default_sentinel_t) const { return e_ == nullptr; }

   private:
    void Advance() { if (!e_->MoveNext()) e_ = nullptr; }
    TVqListEnumerator* e_ = nullptr;
  };
  iterator begin() { return iterator(this); }
  std::default_sentinel_t end() const { return {}; }

 private:
  IVqCommonBaseList<T>* list_;
  int32_t index_ = -1;
};

template <class T>
class IVqBaseSimpleList<T> : public virtual IVqBaseList<T> {
 public:
  // Locks. Adds the item only when no equal item is present (test and add under one lock).
  virtual void AddIfNotExists(const T& item) = 0;
  // No lock. An enumerator on this list.
  virtual TVqListEnumerator<T> GetEnumerator() = 0;
  // No lock. The storage itself (Capacity long, slots from Count on empty), shared: later
  // in-place writes of the list show in it until the list changes its capacity.
  virtual TVqArray<T> GetList() = 0;
  // Trims the capacity to Count (under the lock when it changes), then the storage itself.
  virtual TVqArray<T> GetAsArray() = 0;
};

template <class T>
class IVqReadOnlyBaseSimpleList<T> : public virtual IVqReadOnlyBaseList<T> {
 public:
  virtual TVqListEnumerator<T> GetEnumerator() = 0;
  virtual TVqArray<T> GetList() = 0;
  virtual TVqArray<T> GetAsArray() = 0;
};

// A read-only view of an unsorted list: the same object, no copy.
template <class T>
class IVqReadOnlyList<T> : public virtual IVqReadOnlyBaseSimpleList<T> {};

// The unsorted list of items.
template <class T>
class IVqList<T> : public virtual IVqBaseSimpleList<T> {
 public:
  // No lock. Nothing when equal; index error naming newIndex, then curIndex. No hook.
  virtual void Move(int32_t curIndex, int32_t newIndex) = 0;
  // No lock. 0 <= index <= Count, else index error. Later items move up.
  virtual void Insert(int32_t index, const T& item) = 0;
  // No lock. Replaces the item; the old one goes to the removal hook.
  virtual void SetItem(int32_t index, const T& item) = 0;
  // Locks. Makes the list a copy of items (tail deleted with the hook, each replaced item
  // through the hook).
  virtual void SetItems(std::span<const T> items) = 0;
  // Locks. Unstable in-place sort; nullptr / empty comparison: the default order of T.
  virtual void Sort(const IVqComparerPtr<T>& comparer) = 0;
  virtual void Sort(const TVqComparison<T>& comparison = {}) = 0;
  // Trims the capacity to Count, then this same list as a read-only view (no copy).
  virtual IVqReadOnlyListPtr<T> GetAsReadOnly() = 0;
  IVqReadOnlyListPtr<T> GetReadOnlyList() { return GetAsReadOnly(); }
};

// The object list of T* items; frees its objects when made with otOwner (see list.h).
template <class T>
class IVqObjectList<T> : public virtual IVqList<T*> {};

template <class T>
class IVqReadOnlySortedList<T> : public virtual IVqReadOnlyList<T> {};

// A list of items kept in ascending order (binary search, insertion at the lower bound).
template <class T>
class IVqSortedList<T> : public virtual IVqBaseSimpleList<T> {
 public:
  virtual IVqReadOnlySortedListPtr<T> GetAsReadOnly() = 0;
  IVqReadOnlySortedListPtr<T> GetReadOnlyList() { return GetAsReadOnly(); }
};

}  // namespace vq
