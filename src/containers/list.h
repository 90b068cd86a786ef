// The unsorted item lists: TVqList<T> (linear equality search, appending Add, positional
// insert, move, replace and sort) and TVqObjectList<T>, a list of T* that frees its
// objects when made with otOwner.
//
// Object ownership: an owning TVqObjectList<T> owns every non-null T* stored in it and
// deletes it when it leaves through the removal hook (Delete, Remove, Clear, shrinking
// SetCount, SetItem / SetItems replacement, destruction). The extracting operations
// (Extract..., ExtractItems, TryExtract..., and Move, which keeps it) hand the object to the
// caller, who then owns it: prefer ExtractOwned, which says so in its type. Each object may
// stand in one slot only. Replacing an object by itself (SetItem, SetItems) keeps it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "containers/base_list.h"
#include "containers/list_sort.h"

namespace vq {

template <class... Ts> class TVqList;
template <class... Ts> class TVqObjectList;

template <class T>
class TVqList<T> : public TVqBaseList<T>,
                   public virtual IVqList<T>,
                   public virtual IVqReadOnlyList<T> {
 public:
  // comparison: the equality of items (empty: the default equality of T); lock: shared
  // when given, else the list's own.
  explicit TVqList(TVqEqualityComparison<T> comparison = {}, ICriticalSectionPtr lock = nullptr)
      : TVqBaseList<T>(std::move(lock)), FEqualityComparison(std::move(comparison)) {}

  static std::shared_ptr<TVqList> Create(TVqEqualityComparison<T> comparison = {},
                                         ICriticalSectionPtr lock = nullptr) {
    return std::make_shared<TVqList>(std::move(comparison), std::move(lock));
  }
  // A list of count empty items; count error outside 0..kMaxListSize.
  static std::shared_ptr<TVqList> CreateAndSetCount(int32_t count) {
    auto list = Create();
    list->SetCount(count);
    return list;
  }

  // Linear search from index 0; absent: index = Count.
  bool Find(const T& item, int32_t& index) override {
    const T* d = this->Data();
    const int32_t n = this->Count();
    if (FEqualityComparison) {
      for (int32_t i = 0; i < n; ++i) {
        if (FEqualityComparison(d[i], item)) { index = i; return true; }
      }
    } else {
      for (int32_t i = 0; i < n; ++i) {
        if (DefaultEquals(d[i], item)) { index = i; return true; }
      }
    }
    index = n;
    return false;
  }
  int32_t Add(const T& item) override {
    typename TVqBaseList<T>::Guard g(this->Mutex());
    return this->Storage().Append(item);
  }
  void AddIfNotExists(const T& item) override {
    typename TVqBaseList<T>::Guard g(this->Mutex());
    if (!this->Contains(item)) this->Add(item);
  }
  void Insert(int32_t index, const T& item) override { this->InsertItem(index, item); }
  void Move(int32_t curIndex, int32_t newIndex) override {
    if (curIndex == newIndex) return;
    if (newIndex < 0 || newIndex >= this->Count()) RaiseListIndexError(newIndex);
    this->Storage().CheckIndex(curIndex);
    T item = std::move(this->Data()[curIndex]);
    this->DeleteRange(curIndex, 1, false);
    this->InsertItem(newIndex, item);
  }
  void SetItem(int32_t index, const T& item) override {
    this->Storage().CheckIndex(index);
    T old = std::move(this->Data()[index]);
    this->Data()[index] = item;
    this->ItemRemoved(old);
  }
  void SetItems(std::span<const T> items) override {
    typename TVqBaseList<T>::Guard g(this->Mutex());
    if (items.size() > static_cast<size_t>(kMaxListSize)) RaiseListCountError(static_cast<int64_t>(items.size()));
    const std::vector<T> copy(items.begin(), items.end());  // items may view this list
    this->SetCount(static_cast<int32_t>(copy.size()));
    for (size_t i = 0; i < copy.size(); ++i) this->SetItem(static_cast<int32_t>(i), copy[i]);
  }
  void Sort(const IVqComparerPtr<T>& comparer) override {
    typename TVqBaseList<T>::Guard g(this->Mutex());
    if (this->Count() < 2) return;
    if (comparer) {
      list_detail::SortRange(this->Data(), this->Count(),
                             [&](const T& a, const T& b) { return comparer->Compare(a, b); });
    } else {
      list_detail::SortRange(this->Data(), this->Count(), DefaultOrder<T>());
    }
  }
  void Sort(const TVqComparison<T>& comparison = {}) override {
    typename TVqBaseList<T>::Guard g(this->Mutex());
    if (this->Count() < 2) return;
    if (comparison) {
      list_detail::SortRange(this->Data(), this->Count(), comparison);
    } else {
      list_detail::SortRange(this->Data(), this->Count(), DefaultOrder<T>());
    }
  }
  IVqReadOnlyListPtr<T> GetAsReadOnly() override {
    this->Pack();
    return std::static_pointer_cast<TVqList>(this->shared_from_this());
  }

 protected:
  TVqEqualityComparison<T> FEqualityComparison;
};

template <class T>
class TVqObjectList<T> : public TVqList<T*>, public virtual IVqObjectList<T> {
 public:
  explicit TVqObjectList(TVqListOwnsObjectsType ownsObjects, ICriticalSectionPtr lock = nullptr)
      : TVqList<T*>({}, std::move(lock)), FOwnsObjects(ownsObjects == otOwner) {}
  ~TVqObjectList() override { this->Clear(); }

  static std::shared_ptr<TVqObjectList> Create(TVqListOwnsObjectsType ownsObjects,
                                               ICriticalSectionPtr lock = nullptr) {
    return std::make_shared<TVqObjectList>(ownsObjects, std::move(lock));
  }

  bool OwnsObjects() const noexcept { return FOwnsObjects; }

  // Storing an object in the slot that already holds it changes nothing.
  void SetItem(int32_t index, T* const& item) override {
    this->Storage().CheckIndex(index);
    if (this->Data()[index] == item) return;
    TVqList<T*>::SetItem(index, item);
  }
  // Replaces the content; an old object that stays in the new content is kept, every other
  // old object goes through the removal hook once, in its old index order.
  void SetItems(std::span<T* const> items) override {
    typename TVqBaseList<T*>::Guard g(this->Mutex());
    if (items.size() > static_cast<size_t>(kMaxListSize)) RaiseListCountError(static_cast<int64_t>(items.size()));
    std::vector<T*> incoming(items.begin(), items.end());
    std::vector<T*> old(this->Data(), this->Data() + this->Count());
    const int32_t n = static_cast<int32_t>(incoming.size());
    if (n < this->Count()) {
      this->DeleteRange(n, this->Count() - n, false);
    } else {
      this->Storage().SetCount(n, this->Hook());
    }
    std::copy(incoming.begin(), incoming.end(), this->Data());
    std::sort(incoming.begin(), incoming.end());
    std::vector<T*> released;
    for (T* o : old) {
      if (o == nullptr || std::binary_search(incoming.begin(), incoming.end(), o)) continue;
      if (std::find(released.begin(), released.end(), o) != released.end()) continue;
      released.push_back(o);
      this->ItemRemoved(o);
    }
  }

  // Owning lists only (EListError otherwise, nothing changes): appends an object whose
  // ownership passes to the list.
  int32_t AddOwned(std::unique_ptr<T> object) {
    RequireOwner();
    const int32_t index = this->Add(object.get());
    object.release();
    return index;
  }
  // Owning lists only: takes the object at index out, ownership passing to the caller.
  std::unique_ptr<T> ExtractOwned(int32_t index) {
    RequireOwner();
    return std::unique_ptr<T>(this->Extract(index));
  }

 protected:
  void ItemRemoved(T* const& item) override {
    TVqList<T*>::ItemRemoved(item);
    if (FOwnsObjects && item != nullptr) delete item;
  }

  void RequireOwner() const {
    if (!FOwnsObjects) throw EListError("The list does not own its objects");
  }

  const bool FOwnsObjects;
};

}  // namespace vq
