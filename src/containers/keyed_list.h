// The unsorted keyed lists: TVqList<K,V> (entries in the order added or inserted, linear
// key search with an equality comparison or the default equality of K) and
// TVqObjectList<K,V>, a keyed list of V* values that frees them when made with otOwner.
//
// Value ownership in an owning TVqObjectList<K,V>: it owns every non-null V* stored in it
// and deletes it when the entry leaves with notification (Delete, Remove, RemoveObject,
// Clear, shrinking SetCount or SetItems, destruction), when SetObject / SetObjectByItem
// replace it, and when an extraction returns only the key (Extract..., ExtractItems,
// TryExtractFirst/Last). The value extractions (ExtractObject..., ExtractObjects,
// ExtractList, TryExtract...Object) hand the value to the caller, who then owns it: prefer
// the ...Owned forms, which say so in their type. Each object may stand in one entry only;
// storing the value an entry already holds keeps it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "containers/keyed_base_list.h"
#include "containers/list_sort.h"

namespace vq {

template <class... Ts> class TVqList;
template <class... Ts> class TVqObjectList;

template <class K, class V>
class TVqList<K, V> : public TVqBaseList<K, V>,
                      public virtual IVqList<K, V>,
                      public virtual IVqReadOnlyList<K, V> {
  using Base = TVqBaseList<K, V>;

 public:
  using Entry = TVqListItem<K, V>;

  // keyComparison: the equality of keys (empty: the default equality of K); lock: shared
  // when given, else the list's own.
  explicit TVqList(TVqEqualityComparison<K> keyComparison = {}, ICriticalSectionPtr lock = nullptr)
      : Base(std::move(lock)), FKeyEqualityComparison(std::move(keyComparison)) {}

  static std::shared_ptr<TVqList> Create(TVqEqualityComparison<K> keyComparison = {},
                                         ICriticalSectionPtr lock = nullptr) {
    return std::make_shared<TVqList>(std::move(keyComparison), std::move(lock));
  }
  static std::shared_ptr<TVqList> CreateAndSetCount(int32_t count) {
    auto list = Create();
    list->SetCount(count);
    return list;
  }

  // Linear search of the keys from 0; absent: index = Count.
  bool Find(const K& item, int32_t& index) override {
    const Entry* d = this->Data();
    const int32_t n = this->Count();
    if (FKeyEqualityComparison) {
      for (int32_t i = 0; i < n; ++i) {
        if (FKeyEqualityComparison(d[i].FItem, item)) { index = i; return true; }
      }
    } else {
      for (int32_t i = 0; i < n; ++i) {
        if (DefaultEquals(d[i].FItem, item)) { index = i; return true; }
      }
    }
    index = n;
    return false;
  }
  void InsertObject(int32_t index, const K& item, const V& object) override {
    Base::InsertObject(index, item, object);
  }
  void Insert(int32_t index, const K& item) override { this->InsertObject(index, item, V{}); }
  void Move(int32_t curIndex, int32_t newIndex) override {
    if (curIndex == newIndex) return;
    if (curIndex < 0 || curIndex >= this->Count()) RaiseListIndexError(curIndex);
    if (newIndex < 0 || newIndex >= this->Count()) RaiseListIndexError(newIndex);
    Entry entry = std::move(this->Data()[curIndex]);
    this->DeleteRange(curIndex, 1, false);
    this->InsertObject(newIndex, entry.FItem, entry.FObject);
  }
  void SetItem(int32_t index, const K& item) override {
    this->Storage().CheckIndex(index);
    this->Data()[index].FItem = item;
  }
  void SetItems(std::span<const K> items) override {
    typename Base::Guard g(this->Mutex());
    if (items.size() > static_cast<size_t>(kMaxListSize)) RaiseListCountError(static_cast<int64_t>(items.size()));
    const std::vector<K> keys(items.begin(), items.end());  // items may view this list
    this->SetCount(static_cast<int32_t>(keys.size()));
    for (size_t i = 0; i < keys.size(); ++i) SetItem(static_cast<int32_t>(i), keys[i]);
  }

  void Sort(const IVqComparerPtr<K>& comparer) override {
    const IVqComparerPtr<K> c = comparer ? comparer : DefaultComparer<K>();
    SortEntries([&](const Entry& a, const Entry& b) { return c->Compare(a.FItem, b.FItem); });
  }
  void Sort(const IVqComparerPtr<Entry>& comparer) override {
    if (comparer) {
      SortEntries([&](const Entry& a, const Entry& b) { return comparer->Compare(a, b); });
    } else {
      SortEntries([](const Entry& a, const Entry& b) {
        const int c = DefaultCompare(a.FItem, b.FItem);
        return c != 0 ? c : DefaultCompare(a.FObject, b.FObject);
      });
    }
  }
  void SortObjects(const IVqComparerPtr<V>& comparer) override {
    const IVqComparerPtr<V> c = comparer ? comparer : DefaultComparer<V>();
    SortEntries([&](const Entry& a, const Entry& b) { return c->Compare(a.FObject, b.FObject); });
  }
  void Sort(const TVqComparison<K>& comparison) override { Sort(MakeComparer<K>(comparison)); }
  void Sort(const TVqComparison<Entry>& comparison) override { Sort(MakeComparer<Entry>(comparison)); }
  void SortObjects(const TVqComparison<V>& comparison) override { SortObjects(MakeComparer<V>(comparison)); }

  IVqReadOnlyListPtr<K, V> GetAsReadOnly() override {
    this->Pack();
    return std::static_pointer_cast<TVqList>(this->shared_from_this());
  }

 protected:
  template <class Cmp>
  void SortEntries(Cmp&& cmp) {
    typename Base::Guard g(this->Mutex());
    list_detail::SortRange(this->Data(), this->Count(), cmp);
  }

  TVqEqualityComparison<K> FKeyEqualityComparison;
};

template <class K, class V>
class TVqObjectList<K, V> : public TVqList<K, V*>, public virtual IVqObjectList<K, V> {
  using Base = TVqList<K, V*>;

 public:
  explicit TVqObjectList(TVqListOwnsObjectsType ownsObjects, TVqEqualityComparison<K> keyComparison = {},
                         ICriticalSectionPtr lock = nullptr)
      : Base(std::move(keyComparison), std::move(lock)), FOwnsObjects(ownsObjects == otOwner) {}
  ~TVqObjectList() override { this->Clear(); }

  static std::shared_ptr<TVqObjectList> Create(TVqListOwnsObjectsType ownsObjects,
                                               TVqEqualityComparison<K> keyComparison = {},
                                               ICriticalSectionPtr lock = nullptr) {
    return std::make_shared<TVqObjectList>(ownsObjects, std::move(keyComparison), std::move(lock));
  }

  bool OwnsObjects() const noexcept { return FOwnsObjects; }

  // Storing the value the entry already holds changes nothing.
  void SetObject(int32_t index, V* const& object) override {
    this->Storage().CheckIndex(index);
    if (this->Data()[index].FObject == object) return;
    Base::SetObject(index, object);
  }

  // Owning lists only (EListError otherwise, nothing changes): the typed hand-over forms.
  int32_t AddObjectOwned(const K& item, std::unique_ptr<V> object) {
    RequireOwner();
    const int32_t index = this->AddObject(item, object.get());
    object.release();
    return index;
  }
  std::unique_ptr<V> ExtractObjectOwned(int32_t index) {
    RequireOwner();
    return std::unique_ptr<V>(this->ExtractObject(index));
  }
  std::unique_ptr<V> ExtractObjectByItemOwned(const K& item) {
    RequireOwner();
    return std::unique_ptr<V>(this->ExtractObjectByItem(item));
  }

 protected:
  void ObjectRemoved(V* const& object) override {
    Base::ObjectRemoved(object);
    if (FOwnsObjects && object != nullptr) delete object;
  }
  void ValueDropped(V* const& object) override {
    if (FOwnsObjects && object != nullptr) delete object;
  }
  void RequireOwner() const {
    if (!FOwnsObjects) throw EListError("The list does not own its objects");
  }

  const bool FOwnsObjects;
};

}  // namespace vq
