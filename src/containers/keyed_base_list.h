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
#include "containers/list_compare.h"
#include "containers/list_storage.h"
#include "core/critical_section.h"

namespace vq {

template <class... Ts> class TVqBaseList;

template <class K, class V>
class TVqBaseList<K, V> : public virtual IVqBaseKeyedList<K, V>,
                          public virtual IVqReadOnlyBaseKeyedList<K, V>,
                          public std::enable_shared_from_this<TVqBaseList<K, V>> {
 public:
  using KeyType = K;
  using ValueType = V;
  using Entry = TVqListItem<K, V>;

  explicit TVqBaseList(ICriticalSectionPtr lock = nullptr)
      : FLock(lock ? std::move(lock) : CreateCriticalSection()), mutex_(&FLock->Mutex()) {}
  ~TVqBaseList() override { Clear(); }
  TVqBaseList(const TVqBaseList&) = delete;
  TVqBaseList& operator=(const TVqBaseList&) = delete;

  // Read and written without the lock; only later AddObject calls look at it.
  bool AllowDuplicates() const noexcept { return FAllowDuplicates.load(std::memory_order_relaxed); }
  void SetAllowDuplicates(bool allow) noexcept { FAllowDuplicates.store(allow, std::memory_order_relaxed); }

  // --- keys (IVqCommonBaseList<K>, IVqBaseList<K>)
  int32_t IndexOf(const K& item) override {
    int32_t index;
    return this->Find(item, index) ? index : -1;
  }
  bool Contains(const K& item) override {
    Guard g(*mutex_);
    return IndexOf(item) >= 0;
  }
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
  int32_t GetCount() override {
    Guard g(*mutex_);
    return Count();
  }
  int32_t GetCapacity() override {
    Guard g(*mutex_);
    return Capacity();
  }
  bool GetIsEmpty() override { return GetCount() == 0; }
  ICriticalSectionPtr GetLocker() override { return FLock; }
  void Lock() override { FLock->Enter(); }
  void Unlock() override { FLock->Leave(); }

  void SetCount(int32_t count) override { store_.SetCount(count, Hook()); }
  void SetCapacity(int32_t capacity) override { store_.SetCapacity(capacity); }
  int32_t Add(const K& item) override { return this->AddObject(item, V{}); }
  int32_t Remove(const K& item) override {
    Guard g(*mutex_);
    const int32_t index = IndexOf(item);
    if (index >= 0) store_.DeleteRange(index, 1, true, Hook());
    return index;
  }
  void Clear() override {
    Guard g(*mutex_);
    store_.SetCount(0, Hook());
    store_.SetCapacity(0);
  }
  void Delete(int32_t index) override { Delete(index, 1); }
  void Delete(int32_t index, int32_t count) override {
    Guard g(*mutex_);
    store_.DeleteRange(index, count, true, Hook());
  }
  void AddRange(std::span<const K> items) override {
    Guard g(*mutex_);
    for (const K& item : items) this->Add(item);
  }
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
    TVqArray<Entry> entries = store_.TakeAll();
    DropValues(entries);
    return keys;
  }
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
  void AddRanges(std::span<const K> items, std::span<const V> objects) override {
    Guard g(*mutex_);
    const size_t n = std::min(items.size(), objects.size());
    for (size_t i = 0; i < n; ++i) this->AddObject(items[i], objects[i]);
  }
  void AddRanges(IVqBaseList<K, V>& source) override {
    Guard g(*mutex_);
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
  V ExtractObject(int32_t index) override {
    store_.CheckIndex(index);
    V value = std::move(Data()[index].FObject);
    store_.DeleteRange(index, 1, false, Hook());
    return value;
  }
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
    V old = std::move(Data()[index].FObject);
    Data()[index].FObject = object;
    this->ObjectRemoved(old);
  }
  void SetObjectByItem(const K& item, const V& object) override {
    Guard g(*mutex_);
    const int32_t index = IndexOf(item);
    if (index >= 0) {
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
    Pack();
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
  // Capacity := Count when they differ. The comparison is made under the lock too, so a
  // Pack racing an addition on another thread is no data race.
  void Pack() {
    Guard g(*mutex_);
    if (store_.Capacity() != store_.Count()) store_.SetCapacity(store_.Count());
  }
  void DeleteRange(int32_t index, int32_t count, bool notify) {
    store_.DeleteRange(index, count, notify, Hook());
  }
  int32_t Count() const noexcept { return store_.Count(); }
  int32_t Capacity() const noexcept { return store_.Capacity(); }

 protected:
  using Guard = std::lock_guard<std::recursive_mutex>;

  virtual void ItemRemoved(const K& item) { (void)item; }
  virtual void ObjectRemoved(const V& object) { (void)object; }
  // A value that leaves without hook and without reaching the caller.
  virtual void ValueDropped(const V& object) { (void)object; }

  Entry* Data() const noexcept { return store_.Data(); }
  ListStorage<Entry>& Storage() noexcept { return store_; }
  std::recursive_mutex& Mutex() const noexcept { return *mutex_; }
  IVqReadOnlyBaseList<K, V>* ReadSide() { return static_cast<IVqReadOnlyBaseKeyedList<K, V>*>(this); }

  template <class X>
  static void EmptyOut(X& out) {
    if constexpr (kListElementIsCounted<X>) out = X{};
  }
  auto Hook() {
    return [this](const Entry& e) {
      this->ItemRemoved(e.FItem);
      this->ObjectRemoved(e.FObject);
    };
  }
  void DropValues(TVqArray<Entry>& entries) {
    for (Entry& e : entries) {
      V value = std::move(e.FObject);
      e.FObject = V{};
      this->ValueDropped(value);
    }
  }

  ICriticalSectionPtr FLock;

 private:
  std::recursive_mutex* mutex_;
  ListStorage<Entry> store_;
  std::atomic<bool> FAllowDuplicates{true};
};

}  // namespace vq
