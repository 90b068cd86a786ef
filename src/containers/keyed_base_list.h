// TVqBaseList<K,V>: the locked array of (key, value) entries at the root of the keyed
// lists. It carries out every keyed operation except the key search (Find), which the
// concrete lists supply (keyed_list.h, sorted_list.h); AddObject appends (the sorted list
// replaces it) and refuses a present key only while AllowDuplicates is off.
//
// Hooks: ItemRemoved(key) then ObjectRemoved(value) for each entry that leaves with
// notification, after the list is consistent again, under the removing operation's lock.
// ValueDropped(value) sees each value that leaves without being handed to the caller
// (Extract and ExtractItems return only keys), so an owning list frees it instead of
// losing it. A class that overrides a hook calls Clear() in its own destructor.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "containers/keyed_list_interfaces.h"
#include "containers/list_base_common.h"
#include "containers/list_compare.h"
#include "containers/list_storage.h"
#include "core/critical_section.h"

namespace vq {

template <class... Ts> class TVqBaseList;

// Operations that take an index, or reach an end through one, leave locking to the caller, because
// an index is only meaningful while the caller keeps others out. Those that search by key or value
// and then act, or that touch the whole list, hold the guard so both steps see the same entries.
// IndexOfObject is the exception: it searches without locking, and its callers here take the guard
// first.
template <class K, class V>
class TVqBaseList<K, V> : public virtual IVqBaseKeyedList<K, V>,
                          public virtual IVqReadOnlyBaseKeyedList<K, V>,
                          public TVqListBaseCommon<K, TVqListItem<K, V>, TVqBaseList<K, V>>,
                          public std::enable_shared_from_this<TVqBaseList<K, V>> {
  using Common = TVqListBaseCommon<K, TVqListItem<K, V>, TVqBaseList<K, V>>;
  // Common is handed this class as a template argument, and friendship lets it reach the private
  // SlotRemoved.
  friend Common;

 public:
  using KeyType = K;
  using ValueType = V;
  using Entry = TVqListItem<K, V>;

  // A lock passed in must let the same thread enter it again: AddRanges holds it while each
  // AddObject call takes it once more.
  explicit TVqBaseList(ICriticalSectionPtr lock = nullptr) : Common(std::move(lock)) {}
  // Virtual calls made here no longer reach a derived class, whose part is already destroyed, so
  // entries still present would meet only the empty hooks below. That is why TVqObjectList clears
  // in its own destructor first.
  ~TVqBaseList() override { this->Clear(); }

  using Common::Count;
  using Common::IndexOf;

  // Read and written without the lock; only later AddObject calls look at it.
  bool AllowDuplicates() const noexcept { return FAllowDuplicates.load(std::memory_order_relaxed); }
  // Turning duplicates off does not examine the entries already stored, so repeated keys can
  // remain.
  void SetAllowDuplicates(bool allow) noexcept { FAllowDuplicates.store(allow, std::memory_order_relaxed); }

  // --- keys (IVqCommonBaseList<K>, IVqBaseList<K>)
  bool TryGetFirst(K& item) override {
    Guard g(*mutex_);
    if (Count() > 0) { item = Data()[0].FItem; return true; }
    EmptyOut(item);
    return false;
  }
  bool TryGetLast(K& item) override {
    Guard g(*mutex_);
    if (Count() > 0) { item = Data()[Count() - 1].FItem; return true; }
    EmptyOut(item);
    return false;
  }
  K First() override { return GetItem(0); }
  // On an empty list this asks for index -1, which the index check rejects; TryGetLast is the form
  // that reports emptiness by its result.
  K Last() override { return GetItem(Count() - 1); }
  K GetItem(int32_t index) override {
    store_.CheckIndex(index);
    return Data()[index].FItem;
  }
  TVqArray<K> GetItems() override {
    Guard g(*mutex_);
    TVqArray<K> keys(Count());
    for (int32_t i = 0; i < Count(); ++i) keys[i] = Data()[i].FItem;
    return keys;
  }
  int32_t Add(const K& item) override { return this->AddObject(item, V{}); }
  // Key and value are moved to locals before DeleteRange closes the gap. The false argument
  // suppresses the removal hooks, so the value reaches ValueDropped once, after its entry has
  // gone.
  K Extract(int32_t index) override {
    store_.CheckIndex(index);
    K key = std::move(Data()[index].FItem);
    V value = std::move(Data()[index].FObject);
    store_.DeleteRange(index, 1, false, Hook());
    this->ValueDropped(value);
    return key;
  }
  K ExtractFirst() override { return Extract(0); }
  K ExtractLast() override { return Extract(Count() - 1); }
  TVqArray<K> ExtractItems() override {
    Guard g(*mutex_);
    TVqArray<K> keys(Count());
    for (int32_t i = 0; i < Count(); ++i) keys[i] = std::move(Data()[i].FItem);
    // The storage is detached first, so ValueDropped runs when the list is already empty.
    TVqArray<Entry> entries = store_.TakeAll();
    DropValues(entries);
    return keys;
  }
  // The count test and the extraction share one guard; otherwise another thread could take the
  // last entry between them and ExtractFirst would raise an index error.
  bool TryExtractFirst(K& item) override {
    Guard g(*mutex_);
    if (Count() > 0) { item = ExtractFirst(); return true; }
    EmptyOut(item);
    return false;
  }
  bool TryExtractLast(K& item) override {
    Guard g(*mutex_);
    if (Count() > 0) { item = ExtractLast(); return true; }
    EmptyOut(item);
    return false;
  }

  // --- values (IVqBaseList<K,V>)
  // Appends; refuses a present key while AllowDuplicates is off. Locks.
  int32_t AddObject(const K& item, const V& object) override {
    Guard g(*mutex_);
    // The key search runs only while duplicates are refused. In TVqList it is linear, so adding
    // many entries with the flag off takes quadratic time.
    if (!AllowDuplicates()) {
      int32_t index;
      if (this->Find(item, index)) RaiseListDuplicateError();
    }
    return store_.Append(Entry{item, object});
  }
  int32_t RemoveObject(const V& object) override {
    Guard g(*mutex_);
    const int32_t index = IndexOfObject(object);
    if (index >= 0) store_.DeleteRange(index, 1, true, Hook());
    return index;
  }
  // Surplus elements of the longer span are ignored: 5 keys with 3 values add 3 entries. If
  // AddObject raises on a duplicate key, the entries added before it stay.
  void AddRanges(std::span<const K> items, std::span<const V> objects) override {
    Guard g(*mutex_);
    const size_t n = std::min(items.size(), objects.size());
    for (size_t i = 0; i < n; ++i) this->AddObject(items[i], objects[i]);
  }
  void AddRanges(IVqBaseList<K, V>& source) override {
    Guard g(*mutex_);
    // Source stays locked across both snapshots, so keys[i] and values[i] come from the same
    // entry. Both copies exist before the first addition, so adding a list of 3 entries to itself
    // ends at 6 when duplicates are allowed.
    source.Lock();
    try {
      const TVqArray<K> keys = source.GetItems();
      const TVqArray<V> values = source.GetObjects();
      AddRanges(std::span<const K>(keys.data(), keys.size()), std::span<const V>(values.data(), values.size()));
    } catch (...) {
      source.Unlock();
      throw;
    }
    source.Unlock();
  }
  int32_t IndexOfObject(const V& object) override {
    const Entry* d = Data();
    for (int32_t i = 0; i < Count(); ++i) {
      if (DefaultEquals(d[i].FObject, object)) return i;
    }
    return -1;
  }
  bool ContainsObject(const V& object) override {
    Guard g(*mutex_);
    return IndexOfObject(object) >= 0;
  }
  // The caller receives the value, so neither ObjectRemoved nor ValueDropped sees it; in an owning
  // list either one would delete the object being returned.
  V ExtractObject(int32_t index) override {
    store_.CheckIndex(index);
    V value = std::move(Data()[index].FObject);
    store_.DeleteRange(index, 1, false, Hook());
    return value;
  }
  // An absent key and a stored empty value give the same result; TryExtractObject tells them
  // apart.
  V ExtractObjectByItem(const K& item) override {
    Guard g(*mutex_);
    const int32_t index = IndexOf(item);
    return index >= 0 ? ExtractObject(index) : V{};
  }
  TVqArray<V> ExtractObjects() override {
    Guard g(*mutex_);
    TVqArray<V> values(Count());
    for (int32_t i = 0; i < Count(); ++i) values[i] = std::move(Data()[i].FObject);
    store_.TakeAll();
    return values;
  }
  TVqArray<V> ExtractObjects(int32_t index, int32_t count) override {
    if (count < 0) RaiseRangeError();
    if (count == 0) return TVqArray<V>();
    // The sum is widened to 64 bits because index 2147483647 with count 1 would overflow int32_t
    // and could slip past the test.
    if (index < 0 || static_cast<int64_t>(index) + count > Count()) RaiseListIndexError(index);
    TVqArray<V> values(count);
    for (int32_t i = 0; i < count; ++i) values[i] = std::move(Data()[index + i].FObject);
    store_.DeleteRange(index, count, false, Hook());
    return values;
  }
  TVqArray<Entry> ExtractList() override {
    Guard g(*mutex_);
    return store_.TakeAll();
  }
  bool TryGetFirstObject(V& object) override {
    Guard g(*mutex_);
    if (Count() > 0) { object = Data()[0].FObject; return true; }
    EmptyOut(object);
    return false;
  }
  bool TryGetLastObject(V& object) override {
    Guard g(*mutex_);
    if (Count() > 0) { object = Data()[Count() - 1].FObject; return true; }
    EmptyOut(object);
    return false;
  }
  bool TryExtractFirstObject(V& object) override {
    Guard g(*mutex_);
    if (Count() > 0) { object = ExtractObject(0); return true; }
    EmptyOut(object);
    return false;
  }
  bool TryExtractLastObject(V& object) override {
    Guard g(*mutex_);
    if (Count() > 0) { object = ExtractObject(Count() - 1); return true; }
    EmptyOut(object);
    return false;
  }
  V FirstObject() override { return GetObject(0); }
  V LastObject() override { return GetObject(Count() - 1); }
  V ExtractFirstObject() { return ExtractObject(0); }
  V ExtractLastObject() { return ExtractObject(Count() - 1); }
  V GetObject(int32_t index) override {
    store_.CheckIndex(index);
    return Data()[index].FObject;
  }
  TVqArray<V> GetObjects() override {
    Guard g(*mutex_);
    TVqArray<V> values(Count());
    for (int32_t i = 0; i < Count(); ++i) values[i] = Data()[i].FObject;
    return values;
  }
  V GetObjectByItem(const K& item) override {
    Guard g(*mutex_);
    const int32_t index = IndexOf(item);
    return index >= 0 ? Data()[index].FObject : V{};
  }
  void SetObject(int32_t index, const V& object) override {
    store_.CheckIndex(index);
    // The new value is in place before the hook receives the old one, so a hook that reads the
    // list finds the replacement and not an emptied slot.
    V old = std::move(Data()[index].FObject);
    Data()[index].FObject = object;
    this->ObjectRemoved(old);
  }
  void SetObjectByItem(const K& item, const V& object) override {
    Guard g(*mutex_);
    const int32_t index = IndexOf(item);
    if (index >= 0) {
      // The virtual call matters: TVqObjectList overrides SetObject to ignore a value the entry
      // already holds, which would otherwise be deleted while still stored.
      this->SetObject(index, object);
    } else {
      this->AddObject(item, object);
    }
  }
  bool TryGetObject(const K& item, V& object) override {
    Guard g(*mutex_);
    int32_t index;
    if (this->Find(item, index)) { object = Data()[index].FObject; return true; }
    EmptyOut(object);
    return false;
  }
  bool TryExtractObject(const K& item, V& object) override {
    Guard g(*mutex_);
    int32_t index;
    if (this->Find(item, index)) { object = ExtractObject(index); return true; }
    EmptyOut(object);
    return false;
  }

  // --- IVqBaseKeyedList<K,V> / IVqReadOnlyBaseKeyedList<K,V>
  TVqArray<Entry> GetList() override { return store_.Slots(); }
  TVqArray<Entry> GetAsArray() override {
    this->Pack();
    return store_.Slots();
  }
  TVqListKeys<K, V> GetKeys() override { return TVqListKeys<K, V>(ReadSide()); }
  TVqListValues<K, V> GetValues() override { return TVqListValues<K, V>(ReadSide()); }
  TVqListEnumerator<K, V> GetEnumerator() override { return TVqListEnumerator<K, V>(ReadSide()); }

  // --- operations of the class
  // Inserts an entry before index (0..Count); no lock, no duplicate test.
  virtual void InsertObject(int32_t index, const K& item, const V& object) {
    store_.Insert(index, Entry{item, object});
  }

 protected:
  using typename Common::Guard;
  using Common::Data;
  using Common::Hook;
  using Common::store_;
  using Common::mutex_;

  virtual void ItemRemoved(const K& item) { (void)item; }
  virtual void ObjectRemoved(const V& object) { (void)object; }
  // A value that leaves without hook and without reaching the caller.
  virtual void ValueDropped(const V& object) { (void)object; }

  // The keys, values and enumerator views keep this plain pointer, which does not extend the life
  // of the list.
  IVqReadOnlyBaseList<K, V>* ReadSide() { return static_cast<IVqReadOnlyBaseKeyedList<K, V>*>(this); }

  template <class X>
  static void EmptyOut(X& out) {
    // Other types keep what the caller had: an int holding 7 is still 7 after a failed
    // TryGetObject, so the result must be tested before the value is used.
    if constexpr (kListElementIsCounted<X>) out = X{};
  }
  void DropValues(TVqArray<Entry>& entries) {
    for (Entry& e : entries) {
      V value = std::move(e.FObject);
      // The slot is emptied before the hook runs, so the detached array no longer refers to a
      // value that an owning list deletes.
      e.FObject = V{};
      this->ValueDropped(value);
    }
  }


 private:
  // The value goes last because an owning list deletes it in ObjectRemoved; while ItemRemoved
  // runs, the object still exists.
  void SlotRemoved(const Entry& e) {
    this->ItemRemoved(e.FItem);
    this->ObjectRemoved(e.FObject);
  }

  std::atomic<bool> FAllowDuplicates{true};
};

}  // namespace vq
