// The keyed lists (TVqList<K,V>, TVqObjectList<K,V>): one suite of cases over int,
// string, GUID, interface and owning-object values (int32 keys). The recording fixture
// logs key hooks as 1000 + key and value hooks (or frees) as the value's id.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "containers/list_instances.h"
#include "list_test_kinds.h"

namespace vq::test {
namespace {

// Runs each typed case against one fresh keyed list and the log that its removals are written to.
// SetUp takes the count of live values before building the list, and TearDown compares it once the
// list is gone. A case therefore has to dispose of every value it takes out of the list, or the
// count check can fail.
template <class Kind>
class KeyedListTest : public ::testing::Test {
 protected:
  using Item = typename Kind::Item;

  void SetUp() override {
    alive_before_ = Kind::Alive();
    list_ = NewKeyedList<Kind>(&log_);
  }
  void TearDown() override {
    // The list goes first so that the values it still holds are released before the count is
    // compared.
    list_.reset();
    EXPECT_EQ(Kind::Alive(), alive_before_);
  }
  Item Make(int id) { return Kind::Make(id, &log_); }
  // Entries (key k, value id k) for k in [from, to).
  void Fill(int from, int to) {
    for (int k = from; k < to; ++k) list_->AddObject(k, Make(k));
  }
  std::vector<std::pair<int, int>> Entries() {
    std::vector<std::pair<int, int>> out;
    // An entry without a value shows up as id -1, so (8, -1) means key 8 with the empty value.
    for (int32_t i = 0; i < list_->GetCount(); ++i) out.emplace_back(list_->GetItem(i), Kind::Id(list_->GetObject(i)));
    return out;
  }
  // Value ids freed or hooked (key hooks dropped; owning lists log no key hooks).
  std::vector<int> ValuesRemoved() {
    // Reading also empties the log, so each call reports only the removals since the previous one.
    // The cut at 1000 means value ids must stay below it: of 1001 and 1, only 1 is returned.
    std::vector<int> out;
    for (int x : log_.removed) {
      if (x < 1000) out.push_back(x);
    }
    log_.removed.clear();
    return out;
  }

  // The list gets this log's address. Declared before list_, the log is also destroyed after it.
  RemovalLog log_;
  std::shared_ptr<IVqList<int32_t, Item>> list_;
  int alive_before_ = 0;
};

using Kinds = ::testing::Types<IntKind, StringKind, GuidKind, InterfaceKind, OwnedObjectKind>;
TYPED_TEST_SUITE(KeyedListTest, Kinds);

// Delete(1) logs 1001 before 1, and Clear then walks the remaining entries from front to back, a
// key and its value at a time. The raw log is compared for non-owning kinds because ValuesRemoved
// would hide the key hooks.
TYPED_TEST(KeyedListTest, DeletionRunsTheKeyHookThenTheValueHook) {
  auto& l = this->list_;
  this->Fill(0, 3);
  l->Delete(1);
  if constexpr (!TypeParam::kOwning) {
    EXPECT_EQ(this->log_.removed, (std::vector<int>{1001, 1}));
    this->log_.removed.clear();
    l->Clear();
    EXPECT_EQ(this->log_.removed, (std::vector<int>{1000, 0, 1002, 2}));
  } else {
    EXPECT_EQ(this->ValuesRemoved(), std::vector<int>{1});
    l->Clear();
    EXPECT_EQ(this->ValuesRemoved(), (std::vector<int>{0, 2}));
  }
  // Clear gives up the storage as well as the entries.
  EXPECT_EQ(l->GetCapacity(), 0);
}

// The entries start as (0,0), (1,1), (2,2), (1,7), so key 1 occurs at indexes 1 and 3 with
// different values, which shows which of the two a lookup took.
TYPED_TEST(KeyedListTest, LookupsByKeyAndByValueTakeTheFirstEntry) {
  auto& l = this->list_;
  this->Fill(0, 3);
  l->AddObject(1, this->Make(7));  // a second entry for key 1
  EXPECT_EQ(l->IndexOf(1), 1);
  EXPECT_EQ(TypeParam::Id(l->GetObjectByItem(1)), 1);
  typename TypeParam::Item out = TypeParam::Make(50);
  EXPECT_FALSE(l->TryGetObject(9, out));
  // A failed lookup resets the out value to empty for counted kinds and leaves it untouched for
  // the others.
  if constexpr (TypeParam::kCounted) {
    EXPECT_EQ(TypeParam::Id(out), -1);
  } else {
    EXPECT_EQ(TypeParam::Id(out), 50);
  }
  // The 50 still belongs to the test, so it is released before the next lookup overwrites the
  // variable. What that lookup stores stays the list's and is not disposed.
  TypeParam::Dispose(out);
  EXPECT_TRUE(l->TryGetObject(1, out));
  EXPECT_EQ(TypeParam::Id(out), 1);
  EXPECT_EQ(TypeParam::Id(l->GetObjectByItem(9)), -1);
  EXPECT_EQ(l->IndexOfObject(l->GetObject(3)), 3);
  EXPECT_TRUE(l->ContainsObject(l->GetObject(2)));
  // Remove returns the index it removed from. The list is now (0,0), (2,2), (1,7), which is why
  // value 7 is found at index 2 below.
  EXPECT_EQ(l->Remove(1), 1);
  EXPECT_EQ(this->ValuesRemoved(), std::vector<int>{1});
  EXPECT_EQ(l->RemoveObject(l->GetObject(2)), 2);
  EXPECT_EQ(this->ValuesRemoved(), std::vector<int>{7});
  EXPECT_EQ(l->Remove(42), -1);
  // SetObjectByItem replaces the value of a present key and appends an absent one.
  l->SetObjectByItem(2, this->Make(20));
  EXPECT_EQ(this->ValuesRemoved(), std::vector<int>{2});
  l->SetObjectByItem(5, this->Make(5));
  EXPECT_EQ(this->Entries(), (std::vector<std::pair<int, int>>{{0, 0}, {2, 20}, {5, 5}}));
}

// An owning list has to notice that the new value is the one already stored, since freeing the old
// value would leave the entry pointing at a dead object.
TYPED_TEST(KeyedListTest, ReplacingAValueByItselfKeepsIt) {
  auto& l = this->list_;
  this->Fill(0, 2);
  l->SetObject(0, l->GetObject(0));
  l->SetObjectByItem(1, l->GetObject(1));
  // A non-owning list hands the replaced value to its hook as usual; an owning one keeps it.
  if constexpr (TypeParam::kOwning) {
    EXPECT_TRUE(this->ValuesRemoved().empty());
  } else {
    EXPECT_EQ(this->ValuesRemoved(), (std::vector<int>{0, 1}));
  }
  EXPECT_EQ(this->Entries(), (std::vector<std::pair<int, int>>{{0, 0}, {1, 1}}));
  l->SetObject(0, this->Make(9));
  EXPECT_EQ(this->ValuesRemoved(), std::vector<int>{0});
  l->SetItem(0, 4);  // a key replacement runs no hook
  // The raw log is checked here because ValuesRemoved would drop a logged key hook.
  EXPECT_TRUE(this->log_.removed.empty());
}

TYPED_TEST(KeyedListTest, KeyExtractionsNeverLoseTheValues) {
  auto& l = this->list_;
  this->Fill(0, 5);
  // Extract returns the key; an owning list frees the value rather than leak it.
  EXPECT_EQ(l->Extract(1), 1);
  // Extract(1) left keys 0, 2, 3, 4, so the first is 0 and the last 4, leaving 2 and 3 for
  // ExtractItems.
  EXPECT_EQ(l->ExtractFirst(), 0);
  int32_t key = -1;
  EXPECT_TRUE(l->TryExtractLast(key));
  EXPECT_EQ(key, 4);
  if constexpr (TypeParam::kOwning) {
    EXPECT_EQ(this->ValuesRemoved(), (std::vector<int>{1, 0, 4}));
  } else {
    EXPECT_TRUE(this->log_.removed.empty());
  }
  auto keys = l->ExtractItems();
  EXPECT_EQ(keys.ToVector(), (std::vector<int32_t>{2, 3}));
  if constexpr (TypeParam::kOwning) {
    EXPECT_EQ(this->ValuesRemoved(), (std::vector<int>{2, 3}));
  }
  EXPECT_EQ(l->GetCount(), 0);
  EXPECT_EQ(l->GetCapacity(), 0);
}

// Keys 0 to 5 shrink step by step: index 0 takes 0, key 3 takes 3, the first is then 1, and key 4
// takes 4, leaving 2 and 5. No extraction may run a hook or free a value, as ownership passes to
// the caller.
TYPED_TEST(KeyedListTest, ValueExtractionsHandTheValuesOver) {
  auto& l = this->list_;
  this->Fill(0, 6);
  auto v = l->ExtractObject(0);
  auto byKey = l->ExtractObjectByItem(3);
  EXPECT_EQ(TypeParam::Id(l->ExtractObjectByItem(42)), -1);
  typename TypeParam::Item first{};
  EXPECT_TRUE(l->TryExtractFirstObject(first));
  typename TypeParam::Item tried{};
  EXPECT_TRUE(l->TryExtractObject(4, tried));
  EXPECT_EQ((std::vector<int>{TypeParam::Id(v), TypeParam::Id(byKey), TypeParam::Id(first), TypeParam::Id(tried)}),
            (std::vector<int>{0, 3, 1, 4}));
  EXPECT_TRUE(this->log_.removed.empty());
  // ExtractObjects(index, count): negative count is a range error, 0 needs no valid index.
  EXPECT_THROW(l->ExtractObjects(0, -1), ERangeError);
  EXPECT_EQ(l->ExtractObjects(7, 0).Length(), 0);
  try {
    // Index 1 is valid, but two entries from there run past the end of a two-entry list. The error
    // names the start index, and nothing is removed before the throw.
    l->ExtractObjects(1, 2);
    ADD_FAILURE();
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message(), "List index out of bounds (1)");
  }
  EXPECT_EQ(this->Entries(), (std::vector<std::pair<int, int>>{{2, 2}, {5, 5}}));
  this->Fill(6, 8);
  // ExtractList hands over keys and values together and empties the list, so the ExtractObjects
  // call after it returns nothing.
  auto entries = l->ExtractList();
  ASSERT_EQ(entries.Length(), 4);
  EXPECT_EQ(entries[3].FItem, 7);
  auto rest = l->ExtractObjects();
  EXPECT_EQ(rest.Length(), 0);
  EXPECT_TRUE(this->log_.removed.empty());
  // These values left the list, so the test must release them before TearDown counts.
  for (auto* x : {&v, &byKey, &first, &tried}) TypeParam::Dispose(*x);
  for (auto& e : entries) TypeParam::Dispose(e.FObject);
}

TYPED_TEST(KeyedListTest, AddRangesAndDuplicates) {
  auto& l = this->list_;
  std::vector<int32_t> keys = {1, 2, 3};
  std::vector<typename TypeParam::Item> values = {this->Make(1), this->Make(2)};
  // Pairs are added up to the shorter input: with three keys and two values, key 3 is left out.
  l->AddRanges(keys, values);
  EXPECT_EQ(this->Entries(), (std::vector<std::pair<int, int>>{{1, 1}, {2, 2}}));
  // Owning lists skip this, since the same object would end up owned by two entries.
  if constexpr (!TypeParam::kOwning) {
    l->AddRanges(*l);  // a snapshot is taken first: the entries double once
    EXPECT_EQ(l->GetCount(), 4);
  }
  auto* core = dynamic_cast<TVqBaseList<int32_t, typename TypeParam::Item>*>(l.get());
  ASSERT_NE(core, nullptr);
  core->SetAllowDuplicates(false);
  try {
    l->Add(1);
    // The narrower handler stands first so that an EListError fails the test instead of being
    // accepted by the Exception handler.
    ADD_FAILURE();
  } catch (const EListError&) {
    ADD_FAILURE() << "the duplicate error is a plain Exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "List does not allow duplicates");
  }
  l->Add(9);
  EXPECT_EQ(TypeParam::Id(l->GetObject(l->GetCount() - 1)), -1);  // Add stores the empty value
}

TYPED_TEST(KeyedListTest, MoveSetItemsAndSorts) {
  auto& l = this->list_;
  this->Fill(0, 3);
  try {
    l->Move(7, 9);
    ADD_FAILURE();
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message(), "List index out of bounds (7)");  // the keyed list names curIndex
  }
  // The target is the index after the move: entry 0 ends at index 2 and the other two shift down.
  l->Move(0, 2);
  EXPECT_EQ(this->Entries(), (std::vector<std::pair<int, int>>{{1, 1}, {2, 2}, {0, 0}}));
  l->InsertObject(1, 5, this->Make(5));
  l->Insert(0, 8);
  EXPECT_EQ(this->Entries(), (std::vector<std::pair<int, int>>{{8, -1}, {1, 1}, {5, 5}, {2, 2}, {0, 0}}));
  // Drops the entry with the empty value and its log records, leaving values 1, 5, 2, 0 for
  // SetItems. Its three keys go to the first three, and value 0 is cut.
  l->Delete(0);
  this->log_.removed.clear();
  // SetItems: keys replaced in place, values kept, the tail cut through the hooks.
  std::vector<int32_t> keys = {30, 10, 20};
  l->SetItems(keys);
  EXPECT_EQ(this->Entries(), (std::vector<std::pair<int, int>>{{30, 1}, {10, 5}, {20, 2}}));
  EXPECT_EQ(this->ValuesRemoved(), std::vector<int>{0});
  // A null comparer selects the default key order, and each value moves along with its key.
  l->Sort(IVqComparerPtr<int32_t>());
  EXPECT_EQ(this->Entries(), (std::vector<std::pair<int, int>>{{10, 5}, {20, 2}, {30, 1}}));
  l->SortObjects([](const auto& a, const auto& b) { return TypeParam::Id(a) - TypeParam::Id(b); });
  EXPECT_EQ(this->Entries(), (std::vector<std::pair<int, int>>{{30, 1}, {20, 2}, {10, 5}}));
  using Entry = TVqListItem<int32_t, typename TypeParam::Item>;
  l->Sort(TVqComparison<Entry>([](const Entry& a, const Entry& b) { return b.FItem - a.FItem; }));
  EXPECT_EQ(this->Entries(), (std::vector<std::pair<int, int>>{{30, 1}, {20, 2}, {10, 5}}));
  // None of the sorts may run a hook, as entries only change places.
  EXPECT_TRUE(this->log_.removed.empty());
}

TYPED_TEST(KeyedListTest, ViewsWalkTheLiveList) {
  auto& l = this->list_;
  this->Fill(0, 3);
  std::vector<int> keys, values, entries;
  for (int32_t k : l->GetKeys()) keys.push_back(k);
  for (const auto& v : l->GetValues()) values.push_back(TypeParam::Id(v));
  // Key and value are folded into one number, so key 2 with value 2 gives 22 and a mismatched pair
  // would show.
  for (const auto& e : l->GetEnumerator()) entries.push_back(e.FItem * 10 + TypeParam::Id(e.FObject));
  EXPECT_EQ(keys, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(values, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(entries, (std::vector<int>{0, 11, 22}));
  // The view is taken before the next entry is added and must still see that entry, so it cannot
  // be a copy.
  auto view = l->GetAsReadOnly();
  EXPECT_EQ(view->GetCapacity(), 3);
  l->AddObject(3, this->Make(3));
  EXPECT_EQ(TypeParam::Id(view->LastObject()), 3);
}

// Two entries share key 1, so their values decide: "a" goes before "z" although it was added
// later.
TEST(KeyedListSort, DefaultEntryOrderIsKeyThenValue) {
  auto l = TVqList<int32_t, std::string>::Create();
  l->AddObject(2, "b");
  l->AddObject(1, "z");
  l->AddObject(1, "a");
  auto entries = [&] {
    std::string s;
    for (const auto& e : l->GetEnumerator()) s += std::to_string(e.FItem) + e.FObject + " ";
    return s;
  };
  l->Sort(IVqComparerPtr<TVqListItem<int32_t, std::string>>());
  EXPECT_EQ(entries(), "1a 1z 2b ");
  l->SortObjects(IVqComparerPtr<std::string>());
  EXPECT_EQ(entries(), "1a 2b 1z ");
}

TEST(KeyedListCreate, CreateAndSetCountAndCaseInsensitiveKeys) {
  auto l = TVqList<std::string, int32_t>::CreateAndSetCount(2);
  EXPECT_EQ(l->GetCount(), 2);
  EXPECT_EQ(l->GetItem(1), "");
  auto ci = TVqList<std::string, int32_t>::Create([](const std::string& a, const std::string& b) {
    // The lengths are compared first because std::equal reads as many characters from b as a has.
    // The unsigned char casts keep std::tolower defined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  });
  ci->AddObject("b", 1);
  ci->AddObject("A", 2);
  EXPECT_EQ(ci->GetObjectByItem("B"), 1);
  EXPECT_EQ(ci->IndexOf("a"), 1);
  ci->Sort(IVqComparerPtr<std::string>());  // the order stays the default, case-sensitive one
  EXPECT_EQ(ci->First(), "A");
}

TEST(KeyedObjectList, OwnedHandOverAndNonOwningList) {
  // Declared first so that it outlives every Tracked holding its address.
  RemovalLog log;
  auto owner = TVqObjectList<std::string, Tracked>::Create(otOwner);
  owner->AddObjectOwned("a", std::make_unique<Tracked>(1, &log));
  owner->AddObjectOwned("b", std::make_unique<Tracked>(2, &log));
  // Ownership moves to the unique_ptr, so object 2 stays out of the log while b is in scope.
  // Remove frees object 1, which is logged.
  std::unique_ptr<Tracked> b = owner->ExtractObjectByItemOwned("b");
  EXPECT_EQ(b->id, 2);
  owner->Remove("a");
  EXPECT_EQ(log.removed, std::vector<int>{1});
  // This object lives on the stack, so the non-owning list must not free it in either Extract or
  // Clear. The log still holding only 1 at the end confirms that.
  Tracked c(3, &log);
  auto plain = TVqObjectList<std::string, Tracked>::Create(otNotOwner);
  plain->AddObject("c", &c);
  plain->Extract(0);
  plain->AddObject("c", &c);
  plain->Clear();
  EXPECT_THROW(plain->ExtractObjectOwned(0), EListError);
  EXPECT_EQ(log.removed, std::vector<int>{1});
}

}  // namespace
}  // namespace vq::test
