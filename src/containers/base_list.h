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

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>

#include "containers/list_base_common.h"
#include "containers/list_compare.h"
#include "containers/list_interfaces.h"
#include "containers/list_storage.h"
#include "core/critical_section.h"

namespace vq {

template <class... Ts> class TVqBaseList;

template <class T>
class TVqBaseList<T> : public virtual IVqBaseSimpleList<T>,
                       public virtual IVqReadOnlyBaseSimpleList<T>,
                       public TVqListBaseCommon<T, T, TVqBaseList<T>>,
                       public std::enable_shared_from_this<TVqBaseList<T>> {
  using Common = TVqListBaseCommon<T, T, TVqBaseList<T>>;
  friend Common;

 public:
  using ItemType = T;

  // Shares lock when given, else makes a critical section of its own.
  explicit TVqBaseList(ICriticalSectionPtr lock = nullptr) : Common(std::move(lock)) {}
  ~TVqBaseList() override { this->Clear(); }

  using Common::Count;
  using Common::Delete;

  // --- IVqCommonBaseList<T>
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

  // --- IVqBaseList<T>
  T Extract(int32_t index) override {
    store_.CheckIndex(index);
    T item = std::move(store_.Data()[index]);
    store_.DeleteRange(index, 1, false, this->Hook());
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
    this->Pack();
    return store_.Slots();
  }

  // --- operations of the class
  // Inserts before index (0..Count), no lock, index error otherwise.
  void InsertItem(int32_t index, const T& item) { store_.Insert(index, item); }

 protected:
  using typename Common::Guard;
  using Common::mutex_;
  using Common::store_;

  // The removal hook; empty here.
  virtual void ItemRemoved(const T& item) { (void)item; }

  static void EmptyOut(T& item) {
    if constexpr (kListElementIsCounted<T>) item = T{};
  }

 private:
  void SlotRemoved(const T& item) { this->ItemRemoved(item); }
};

}  // namespace vq
