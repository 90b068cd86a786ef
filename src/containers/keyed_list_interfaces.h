// The interfaces of the keyed item-and-object lists: entries of a key (the "item", K) and
// a value (the "object", V). IVqBaseList<K,V> extends the item-list interface of its keys,
// so a keyed list serves wherever a list of its keys is expected; the operations inherited
// from IVqBaseList<K> act on whole entries (deleting an entry removes its key and value).
//
// Hooks: ItemRemoved (key) and then ObjectRemoved (value) run for each entry that leaves by
// deletion, shrinking, Clear or destruction; ObjectRemoved also for the value SetObject
// replaces. Extraction runs no hook. The locking contract and the list errors are those of
// list_interfaces.h.
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <span>

#include "containers/list_interfaces.h"

namespace vq {

// One entry of a keyed list.
template <class K, class V>
struct TVqListItem {
  K FItem{};
  V FObject{};
};

template <class... Ts> class IVqBaseKeyedList;
template <class... Ts> class IVqReadOnlyBaseKeyedList;
template <class... Ts> class TVqListKeys;
template <class... Ts> class TVqListValues;
template <class... Ts> using IVqBaseKeyedListPtr = std::shared_ptr<IVqBaseKeyedList<Ts...>>;
template <class... Ts> using IVqReadOnlyBaseKeyedListPtr = std::shared_ptr<IVqReadOnlyBaseKeyedList<Ts...>>;

// The value side of the read-only keyed interfaces.
template <class K, class V>
class IVqReadOnlyBaseList<K, V> : public virtual IVqReadOnlyBaseList<K> {
 public:
  // No lock. First entry, from 0 up, whose value equals object (default equality of V).
  virtual int32_t IndexOfObject(const V& object) = 0;
  virtual bool ContainsObject(const V& object) = 0;  // locks
  // Locks. False on an empty list (a counted out value is emptied, a plain one kept).
  virtual bool TryGetFirstObject(V& object) = 0;
  virtual bool TryGetLastObject(V& object) = 0;
  // No lock. Value of entry 0 / Count-1; index error 0 / -1 on an empty list.
  virtual V FirstObject() = 0;
  virtual V LastObject() = 0;
  // No lock. Value of entry index; index error outside 0..Count-1.
  virtual V GetObject(int32_t index) = 0;
  // Locks. A new array of the Count values.
  virtual TVqArray<V> GetObjects() = 0;
  // Locks. Value of the entry IndexOf finds, else the empty value.
  virtual V GetObjectByItem(const K& item) = 0;
  // Locks. The value of the entry Find reports; false when absent (out value as above).
  virtual bool TryGetObject(const K& item, V& object) = 0;
};

// Enumerates the entries of a keyed list; as TVqListEnumerator<T> (the list must outlive
// it, the count is read under the lock at each step, hold Lock() around the walk).
template <class K, class V>
class TVqListEnumerator<K, V> {
 public:
  explicit TVqListEnumerator(IVqReadOnlyBaseList<K, V>* list) : list_(list) {}
  bool MoveNext() {
    if (index_ < list_->GetCount() - 1) {
      ++index_;
      return true;
    }
    return false;
  }
  TVqListItem<K, V> GetCurrent() const { return {list_->GetItem(index_), list_->GetObject(index_)}; }
  K CurrentKey() const { return list_->GetItem(index_); }
  V CurrentValue() const { return list_->GetObject(index_); }

  template <class R, R (TVqListEnumerator::*Get)() const>
  class Iterator {
   public:
    using value_type = R;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    explicit Iterator(TVqListEnumerator* e) : e_(e) { Advance(); }
    R operator*() const { return (e_->*Get)(); }
    Iterator& operator++() { Advance(); return *this; }
    void operator++(int) { Advance(); }
    bool operator==(std::default_sentinel_t) const { return e_ == nullptr; }

   private:
    void Advance() { if (!e_->MoveNext()) e_ = nullptr; }
    TVqListEnumerator* e_ = nullptr;
  };
  using iterator = Iterator<TVqListItem<K, V>, &TVqListEnumerator::GetCurrent>;
  using key_iterator = Iterator<K, &TVqListEnumerator::CurrentKey>;
  using value_iterator = Iterator<V, &TVqListEnumerator::CurrentValue>;
  iterator begin() { return iterator(this); }
  std::default_sentinel_t end() const { return {}; }

 private:
  IVqReadOnlyBaseList<K, V>* list_;
  int32_t index_ = -1;
};

// A view of the keys: for (K k : list->GetKeys()).
template <class K, class V>
class TVqListKeys<K, V> {
 public:
  explicit TVqListKeys(IVqReadOnlyBaseList<K, V>* list) : e_(list) {}
  TVqListEnumerator<K, V> GetEnumerator() const { return e_; }
  typename TVqListEnumerator<K, V>::key_iterator begin() {
    return typename TVqListEnumerator<K, V>::key_iterator(&e_);
  }
  std::default_sentinel_t end() const { return {}; }

 private:
  TVqListEnumerator<K, V> e_;
};

// A view of the values: for (V v : list->GetValues()).
template <class K, class V>
class TVqListValues<K, V> {
 public:
  explicit TVqListValues(IVqReadOnlyBaseList<K, V>* list) : e_(list) {}
  TVqListEnumerator<K, V> GetEnumerator() const { return e_; }
  typename TVqListEnumerator<K, V>::value_iterator begin() {
    return typename TVqListEnumerator<K, V>::value_iterator(&e_);
  }
  std::default_sentinel_t end() const { return {}; }

 private:
  TVqListEnumerator<K, V> e_;
};

template <class K, class V>
class IVqReadOnlyBaseKeyedList<K, V> : public virtual IVqReadOnlyBaseList<K, V> {
 public:
  // No lock. The storage of entries itself (Capacity long), shared with the list.
  virtual TVqArray<TVqListItem<K, V>> GetList() = 0;
  virtual TVqListKeys<K, V> GetKeys() = 0;
  virtual TVqListValues<K, V> GetValues() = 0;
  virtual TVqListEnumerator<K, V> GetEnumerator() = 0;
};

template <class K, class V>
class IVqReadOnlyList<K, V> : public virtual IVqReadOnlyBaseKeyedList<K, V> {};

template <class K, class V>
class IVqReadOnlySortedList<K, V> : public virtual IVqReadOnlyList<K, V> {
 public:
  // No lock. Index of the last entry whose key is less than item, -1 when none.
  virtual int32_t IndexOfPrev(const K& item) = 0;
  // No lock. Index of the first entry whose key is greater than item, -1 when none.
  virtual int32_t IndexOfNext(const K& item) = 0;
};

// The write side of every keyed list.
template <class K, class V>
class IVqBaseList<K, V> : public virtual IVqBaseList<K> {
 public:
  // The class's addition (append, or insertion in key order). Returns the index.
  virtual int32_t AddObject(const K& item, const V& object) = 0;
  // Locks. Deletes the first entry with that value (both hooks); its index or -1.
  virtual int32_t RemoveObject(const V& object) = 0;
  // Locks. AddObject(items[i], objects[i]) while both have an element.
  virtual void AddRanges(std::span<const K> items, std::span<const V> objects) = 0;
  // Locks this list, then source; appends a snapshot of source's entries (source may be
  // this list). Never run two lists into each other from two threads at once.
  virtual void AddRanges(IVqBaseList<K, V>& source) = 0;
  virtual int32_t IndexOfObject(const V& object) = 0;
  virtual bool ContainsObject(const V& object) = 0;
  // No lock. Removes entry index without hooks and returns its value.
  virtual V ExtractObject(int32_t index) = 0;
  // Locks. ExtractObject of the entry IndexOf finds, else the empty value.
  virtual V ExtractObjectByItem(const K& item) = 0;
  // Locks. All values out; the list is left with Count 0 and Capacity 0; no hook.
  virtual TVqArray<V> ExtractObjects() = 0;
  // No lock. The values of entries index..index+count-1 out (no hooks). A negative count is
  // ERangeError; count 0 gives an empty array without any check; a bad range is an index
  // error naming index.
  virtual TVqArray<V> ExtractObjects(int32_t index, int32_t count) = 0;
  // Locks. Hands the storage of entries over (no copy, no hook); Count 0, Capacity 0.
  virtual TVqArray<TVqListItem<K, V>> ExtractList() = 0;
  virtual bool TryGetFirstObject(V& object) = 0;
  virtual bool TryGetLastObject(V& object) = 0;
  // Locks. As TryGetFirstObject / TryGetLastObject, taking the entry out.
  virtual bool TryExtractFirstObject(V& object) = 0;
  virtual bool TryExtractLastObject(V& object) = 0;
  virtual V FirstObject() = 0;
  virtual V LastObject() = 0;
  virtual V GetObject(int32_t index) = 0;
  virtual TVqArray<V> GetObjects() = 0;
  virtual V GetObjectByItem(const K& item) = 0;
  // No lock. Stores object in entry index; the old value goes to ObjectRemoved.
  virtual void SetObject(int32_t index, const V& object) = 0;
  // Locks. Replaces the value of the entry IndexOf finds, else AddObject(item, object).
  virtual void SetObjectByItem(const K& item, const V& object) = 0;
  virtual bool TryGetObject(const K& item, V& object) = 0;
  // Locks. Takes the entry Find reports out and gives its value; false when absent.
  virtual bool TryExtractObject(const K& item, V& object) = 0;
};

template <class K, class V>
class IVqBaseKeyedList<K, V> : public virtual IVqBaseList<K, V> {
 public:
  virtual TVqArray<TVqListItem<K, V>> GetList() = 0;
  // Trims the capacity to Count (under the lock when it changes), then the storage.
  virtual TVqArray<TVqListItem<K, V>> GetAsArray() = 0;
  virtual TVqListKeys<K, V> GetKeys() = 0;
  virtual TVqListValues<K, V> GetValues() = 0;
  virtual TVqListEnumerator<K, V> GetEnumerator() = 0;
};

// The unsorted keyed list.
template <class K, class V>
class IVqList<K, V> : public virtual IVqBaseKeyedList<K, V> {
 public:
  // No lock. Nothing when equal; index error naming curIndex, then newIndex. No hook.
  virtual void Move(int32_t curIndex, int32_t newIndex) = 0;
  // No lock. InsertObject with the empty value.
  virtual void Insert(int32_t index, const K& item) = 0;
  // No lock. 0 <= index <= Count, else index error; later entries move up.
  virtual void InsertObject(int32_t index, const K& item, const V& object) = 0;
  // No lock. Replaces the key of entry index; no hook, no duplicate test.
  virtual void SetItem(int32_t index, const K& item) = 0;
  // Locks. Sets Count to the number of keys (cut entries through both hooks) and the keys;
  // every kept entry keeps its value, added entries have the empty value.
  virtual void SetItems(std::span<const K> items) = 0;
  // Locks. Unstable in-place sorts: by key; by entry (nullptr: key, then value); by value.
  virtual void Sort(const IVqComparerPtr<K>& comparer) = 0;
  virtual void Sort(const IVqComparerPtr<TVqListItem<K, V>>& comparer) = 0;
  virtual void SortObjects(const IVqComparerPtr<V>& comparer) = 0;
  virtual void Sort(const TVqComparison<K>& comparison) = 0;
  virtual void Sort(const TVqComparison<TVqListItem<K, V>>& comparison) = 0;
  virtual void SortObjects(const TVqComparison<V>& comparison) = 0;
  // Trims the capacity to Count, then this same list as a read-only view.
  virtual IVqReadOnlyListPtr<K, V> GetAsReadOnly() = 0;
  IVqReadOnlyListPtr<K, V> GetReadOnlyList() { return GetAsReadOnly(); }
};

// The keyed object list with V* values (see keyed_list.h for ownership).
template <class K, class V>
class IVqObjectList<K, V> : public virtual IVqList<K, V*> {};

// The keyed list kept in ascending key order.
template <class K, class V>
class IVqSortedList<K, V> : public virtual IVqBaseKeyedList<K, V> {
 public:
  virtual int32_t IndexOfPrev(const K& item) = 0;
  virtual int32_t IndexOfNext(const K& item) = 0;
  virtual IVqReadOnlySortedListPtr<K, V> GetAsReadOnly() = 0;
  IVqReadOnlySortedListPtr<K, V> GetReadOnlyList() { return GetAsReadOnly(); }
};

}  // namespace vq
