// TVqListBaseCommon<X, Slot, Derived>: what the two list bases (base_list.h for items,
// keyed_base_list.h for key/value entries) share: the lock, the storage of slots, and every
// operation of IVqBaseList<X> that does not look inside a slot (counting, locking, deleting,
// clearing, packing). A slot that leaves with notification goes to Derived::SlotRemoved, which
// calls the base's own removal hooks.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>

#include "containers/list_interfaces.h"
#include "containers/list_storage.h"
#include "core/critical_section.h"

namespace vq {

template <class X, class Slot, class Derived>
class TVqListBaseCommon : public virtual IVqBaseList<X> {
 public:
  // Shares lock when given, else makes a critical section of its own.
  explicit TVqListBaseCommon(ICriticalSectionPtr lock)
      : FLock(lock ? std::move(lock) : CreateCriticalSection()), mutex_(&FLock->Mutex()) {}
  TVqListBaseCommon(const TVqListBaseCommon&) = delete;
  TVqListBaseCommon& operator=(const TVqListBaseCommon&) = delete;

  // --- IVqCommonBaseList<X>
  int32_t IndexOf(const X& item) override {
    int32_t index;
    return this->Find(item, index) ? index : -1;
  }
  bool Contains(const X& item) override {
    Guard g(*mutex_);
    return IndexOf(item) >= 0;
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

  // --- IVqBaseList<X>
  void SetCount(int32_t count) override { store_.SetCount(count, Hook()); }
  void SetCapacity(int32_t capacity) override { store_.SetCapacity(capacity); }
  int32_t Remove(const X& item) override {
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
  void AddRange(std::span<const X> items) override {
    Guard g(*mutex_);
    for (const X& item : items) this->Add(item);
  }

  // --- operations of the class
  // Capacity := Count when they differ. The comparison is made under the lock too, so a
  // Pack racing an addition on another thread is no data race.
  void Pack() {
    Guard g(*mutex_);
    if (store_.Capacity() != store_.Count()) store_.SetCapacity(store_.Count());
  }
  // Deletes a range, with or without the removal hooks. No lock.
  void DeleteRange(int32_t index, int32_t count, bool notify) { store_.DeleteRange(index, count, notify, Hook()); }
  int32_t Count() const noexcept { return store_.Count(); }
  int32_t Capacity() const noexcept { return store_.Capacity(); }

 protected:
  using Guard = std::lock_guard<std::recursive_mutex>;

  // Slot access for the concrete lists (no checks).
  Slot* Data() const noexcept { return store_.Data(); }
  ListStorage<Slot>& Storage() noexcept { return store_; }
  std::recursive_mutex& Mutex() const noexcept { return *mutex_; }
  auto Hook() {
    return [this](const Slot& slot) { static_cast<Derived*>(this)->SlotRemoved(slot); };
  }

  ICriticalSectionPtr FLock;
  std::recursive_mutex* mutex_;
  ListStorage<Slot> store_;
};

}  // namespace vq
