// TVqBaseList<T>: the locked, growable array at the root of the item lists. It carries out
// every operation of the item interfaces except the placement (Add), the search (Find) and
// AddIfNotExists, which the concrete lists supply (list.h, sorted_list.h).
//
// Removal hook: ItemRemoved sees every item that leaves by deletion, shrinking, Clear,
// destruction and replacement (SetItem), after the list is consistent again and while the
// removing operation holds the lock; extraction never calls it. A class that overrides the
// hook calls Clear() in its own destructor, so that the hook sees the items still held
// (C++ does not dispatch to an override from a base destructor).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "containers/list_compare.h"
#include "containers/list_interfaces.h"
#include "containers/list_storage.h"
#include "core/critical_section.h"

namespace vq {

template <class... Ts> class TVqBaseList;

template <class T>
class TVqBaseList<T> : public virtual IVqBaseSimpleList<T>,
                       public virtual IVqReadOnlyBaseSimpleList<T>,
                       public std::enable_shared_from_this<TVqBaseList<T>> {
 public:
  using ItemType = T;

  // Shares lock when given, else makes a critical section of its own.
  explicit TVqBaseList(ICriticalSectionPtr lock = nullptr)
      : FLock(lock ? std::move(lock) : CreateCriticalSection()), mutex_(&FLock->Mutex()) {}
  ~TVqBaseList() override { Clear(); }
  TVqBaseList(const TVqBaseList&) = delete;
  TVqBaseList& operator=(const TVqBaseList&) = delete;

  // --- IVqCommonBaseList<T>
  int32_t IndexOf(const T& item) override {
    int32_t index;
    return this->Find(item, index) ? index : -1;
  }
  bool Contains(const T& item) override {
    Guard g(*mutex_);
    return IndexOf(item) >= 0;
  }
  bool TryGetFirst(T& item) override {
    Guard g(*mutex_);
    if (store_.Count() > 0) {
      item = store_.Data()[0];
      return true;
    }
    EmptyOut(item);
    return false;
  }
  bool TryGetLast(T& item) override {
    Guard g(*mutex_);
    if (store_.Count() > 0) {
      item = store_.Data()[store_.Count() - 1];
      return true;
    }
    EmptyOut(item);
    return false;
  }
  T First() override { return GetItem(0); }
  T Last() override { return GetItem(store_.Count() - 1); }
  T GetItem(int32_t index) override {
    store_.CheckIndex(index);
    return store_.Data()[index];
  }
  TVqArray<T> GetItems() override {
    Guard g(*mutex_);
    TVqArray<T> items(store_.Count());
    std::copy(store_.Data(), store_.Data() + store_.Count(), items.data());
    return items;
  }
  int32_t GetCount() override {
    Guard g(*mutex_);
    return store_.Count();
  }
  int32_t GetCapacity() override {
    Guard g(*mutex_);
    return store_.Capacity();
  }
  bool GetIsEmpty() override { return GetCount() == 0; }
  ICriticalSectionPtr GetLocker() override { return FLock; }
  void Lock() override { FLock->Enter(); }
  void Unlock() override { FLock->Leave(); }

  // --- IVqBaseList<T>
  void SetCount(int32_t count) override { store_.SetCount(count, Hook()); }
  void SetCapacity(int32_t capacity) override { store_.SetCapacity(capacity); }
  int32_t Remove(const T& item) override {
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
  void AddRange(std::span<const T> items) override {
    Guard g(*mutex_);
    for (const T& item : items) this->Add(item);
  }
  T Extract(int32_t index) override {
    store_.CheckIndex(index);
    T item = std::move(store_.Data()[index]);
    store_.DeleteRange(index, 1, false, Hook());
    return item;
  }
  T ExtractFirst() override { return Extract(0); }
  T ExtractLast() override { return Extract(store_.Count() - 1); }
  TVqArray<T> ExtractItems() override {
    Guard g(*mutex_);
    return store_.TakeAll();
  }
  bool TryExtractFirst(T& item) override {
    Guard g(*mutex_);
    if (store_.Count() > 0) {
      item = ExtractFirst();
      return true;
    }
    EmptyOut(item);
    return false;
  }
  bool TryExtractLast(T& item) override {
    Guard g(*mutex_);
    if (store_.Count() > 0) {
      item = ExtractLast();
      return true;
    }
    EmptyOut(item);
    return false;
  }

  // --- IVqBaseSimpleList<T> / IVqReadOnlyBaseSimpleList<T>
  TVqListEnumerator<T> GetEnumerator() override {
    return TVqListEnumerator<T>(static_cast<IVqBaseSimpleList<T>*>(this));
  }
  TVqArray<T> GetList() override { return store_.Slots(); }
  TVqArray<T> GetAsArray() override {
    Pack();
    return store_.Slots();
  }

  // --- operations of the class
  // Capacity := Count when they differ. The comparison is made under the lock too, so a
  // Pack racing an addition on another thread is no data race.
  void Pack() {
    Guard g(*mutex_);
    if (store_.Capacity() != store_.Count()) store_.SetCapacity(store_.Count());
  }
  // Inserts before index (0..Count), no lock, index error otherwise.
  void InsertItem(int32_t index, const T& item) { store_.Insert(index, item); }
  // Deletes a range, with or without the removal hook. No lock.
  void DeleteRange(int32_t index, int32_t count, bool notify) {
    store_.DeleteRange(index, count, notify, Hook());
  }
  int32_t Count() const noexcept { return store_.Count(); }
  int32_t Capacity() const noexcept { return store_.Capacity(); }

 protected:
  using Guard = std::lock_guard<std::recursive_mutex>;

  // The removal hook; empty here.
  virtual void ItemRemoved(const T& item) { (void)item; }

  // Slot access for the concrete lists (no checks).
  T* Data() const noexcept { return store_.Data(); }
  ListStorage<T>& Storage() noexcept { return store_; }
  std::recursive_mutex& Mutex() const noexcept { return *mutex_; }

  static void EmptyOut(T& item) {
    if constexpr (kListElementIsCounted<T>) item = T{};
  }
  auto Hook() {
    return [this](const T& item) { this->ItemRemoved(item); };
  }

  ICriticalSectionPtr FLock;

 private:
  std::recursive_mutex* mutex_;
  ListStorage<T> store_;
};

}  // namespace vq
