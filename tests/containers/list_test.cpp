// The item lists (TVqList<T>, TVqObjectList<T>): one suite of cases run over int, string,
// GUID, interface and owning-object lists. The recording fixture checks what leaves the
// list through the removal hook, in which order, and that every owned object is freed
// exactly once (the owning kind records through the destructor of the freed object).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "containers/list_instances.h"
#include "list_test_kinds.h"

namespace vq::test {
namespace {

template <class Kind>
class ItemListTest : public ::testing::Test {
 protected:
  using Item = typename Kind::Item;

  void SetUp() override {
    alive_before_ = Kind::Alive();
    list_ = NewList<Kind>(&log_);
  }
  void TearDown() override {
    list_.reset();
    // Every item the list still held is released with it, and nothing twice.
    EXPECT_EQ(Kind::Alive(), alive_before_);
  }

  Item Make(int id) { return Kind::Make(id, &log_); }
  // Appends the items with ids [from, to).
  void Fill(int from, int to) {
    for (int i = from; i < to; ++i) list_->Add(Make(i));
  }
  std::vector<int> Ids() {
    std::vector<int> ids;
    for (int32_t i = 0; i < list_->GetCount(); ++i) ids.push_back(Kind::Id(list_->GetItem(i)));
    return ids;
  }
  std::vector<int> Removed() {
    auto r = log_.removed;
    log_.removed.clear();
    return r;
  }
  void ExpectListError(const std::function<void()>& f, const std::string& text) {
    try {
      f();
      ADD_FAILURE() << "expected EListError: " << text;
    } catch (const EListError& e) {
      EXPECT_EQ(e.Message(), text);
    }
  }

  RemovalLog log_;
  std::shared_ptr<IVqList<Item>> list_;
  int alive_before_ = 0;
};

using Kinds = ::testing::Types<IntKind, StringKind, GuidKind, InterfaceKind, OwnedObjectKind>;
TYPED_TEST_SUITE(ItemListTest, Kinds);

TYPED_TEST(ItemListTest, GrowsByTheStepRule) {
  // Capacity after each addition that found the list full.
  const std::vector<std::pair<int, int>> steps = {{1, 4}, {5, 8}, {9, 12}, {13, 28}, {29, 44},
                                                   {45, 60}, {61, 76}, {77, 95}, {96, 118}};
  int added = 0;
  for (auto [addition, capacity] : steps) {
    this->Fill(added, addition);
    added = addition;
    EXPECT_EQ(this->list_->GetCapacity(), capacity) << "after addition " << addition;
  }
  EXPECT_EQ(this->list_->GetCount(), 96);
  EXPECT_TRUE(this->Removed().empty());
}

TYPED_TEST(ItemListTest, BadIndexesCountsAndCapacitiesChangeNothing) {
  auto& l = this->list_;
  this->ExpectListError([&] { l->First(); }, "List index out of bounds (0)");
  this->ExpectListError([&] { l->Last(); }, "List index out of bounds (-1)");
  this->ExpectListError([&] { l->ExtractLast(); }, "List index out of bounds (-1)");
  this->ExpectListError([&] { l->Delete(0, 1); }, "List index out of bounds (0)");
  l->Delete(5, 0);
  l->Delete(-5, -1);
  typename TypeParam::Item out = TypeParam::Make(99);
  EXPECT_FALSE(l->TryGetFirst(out));
  EXPECT_FALSE(l->TryExtractLast(out));
  // A counted out value comes back empty; a plain one keeps the caller's value.
  if constexpr (TypeParam::kCounted) {
    EXPECT_EQ(TypeParam::Id(out), -1);
  } else {
    EXPECT_EQ(TypeParam::Id(out), 99);
  }
  TypeParam::Dispose(out);

  this->Fill(0, 5);
  this->ExpectListError([&] { l->Delete(3, 3); }, "List index out of bounds (3)");
  this->ExpectListError([&] { l->GetItem(5); }, "List index out of bounds (5)");
  this->ExpectListError([&] { l->Insert(6, typename TypeParam::Item{}); }, "List index out of bounds (6)");
  this->ExpectListError([&] { l->SetCount(-1); }, "List count out of bounds (-1)");
  this->ExpectListError([&] { l->SetCount(134217728); }, "List count out of bounds (134217728)");
  this->ExpectListError([&] { l->SetCapacity(3); }, "List capacity out of bounds (3)");
  this->ExpectListError([&] { l->Move(1, 5); }, "List index out of bounds (5)");
  this->ExpectListError([&] { l->Move(7, 9); }, "List index out of bounds (9)");
  EXPECT_EQ(this->Ids(), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(this->Removed().empty());
}

TYPED_TEST(ItemListTest, DeletionsReachTheHookInIndexOrderAfterTheListIsConsistent) {
  auto& l = this->list_;
  this->Fill(0, 8);
  l->Delete(1);
  EXPECT_EQ(this->Removed(), std::vector<int>{1});
  l->Delete(2, 2);  // ids 3, 4
  EXPECT_EQ(this->Removed(), (std::vector<int>{3, 4}));
  const int32_t capacity = l->GetCapacity();
  l->SetCount(2);  // ids 5, 6, 7 leave; capacity kept
  EXPECT_EQ(this->Removed(), (std::vector<int>{5, 6, 7}));
  EXPECT_EQ(l->GetCapacity(), capacity);
  EXPECT_EQ(this->Ids(), (std::vector<int>{0, 2}));
  // Slots exposed again by SetCount are empty, never a departed item.
  l->SetCount(4);
  EXPECT_EQ(this->Ids(), (std::vector<int>{0, 2, -1, -1}));
  EXPECT_EQ(l->Remove(l->GetItem(1)), 1);
  EXPECT_EQ(this->Removed(), std::vector<int>{2});
  l->Clear();  // the empty items pass the hook too (an owning list frees no nil)
  if constexpr (TypeParam::kOwning) {
    EXPECT_EQ(this->Removed(), (std::vector<int>{0}));
  } else {
    EXPECT_EQ(this->Removed(), (std::vector<int>{0, -1, -1}));
  }
  EXPECT_EQ(l->GetCapacity(), 0);
  // Destruction clears through the hook too.
  this->Fill(20, 23);
  this->list_.reset();
  EXPECT_EQ(this->Removed(), (std::vector<int>{20, 21, 22}));
}

TYPED_TEST(ItemListTest, SearchFindsTheFirstEqualItem) {
  auto& l = this->list_;
  typename TypeParam::Item absent = this->Make(50);
  int32_t index = -7;
  EXPECT_FALSE(l->Find(absent, index));
  EXPECT_EQ(index, 0);
  this->Fill(0, 4);
  EXPECT_FALSE(l->Find(absent, index));
  EXPECT_EQ(index, 4);
  EXPECT_EQ(l->IndexOf(absent), -1);
  EXPECT_EQ(l->Remove(absent), -1);
  EXPECT_FALSE(l->Contains(absent));
  const auto third = l->GetItem(2);
  EXPECT_TRUE(l->Find(third, index));
  EXPECT_EQ(index, 2);
  EXPECT_TRUE(l->Contains(third));
  l->AddIfNotExists(third);
  EXPECT_EQ(l->GetCount(), 4);
  l->AddIfNotExists(absent);
  EXPECT_EQ(l->IndexOf(absent), 4);
  if constexpr (!TypeParam::kOwning) {
    // Duplicates are allowed; Remove takes the first.
    l->Add(third);
    EXPECT_EQ(l->Remove(third), 2);
    EXPECT_EQ(l->IndexOf(third), 4);
  }
  EXPECT_TRUE(this->Removed().size() <= 1);
}

TYPED_TEST(ItemListTest, ExtractionsHandItemsOverWithoutTheHook) {
  auto& l = this->list_;
  this->Fill(0, 5);
  auto b = l->Extract(1);
  EXPECT_EQ(TypeParam::Id(b), 1);
  auto first = l->ExtractFirst();
  auto last = l->ExtractLast();
  typename TypeParam::Item tried{};
  EXPECT_TRUE(l->TryExtractFirst(tried));
  EXPECT_EQ((std::vector<int>{TypeParam::Id(first), TypeParam::Id(last), TypeParam::Id(tried)}),
            (std::vector<int>{0, 4, 2}));
  EXPECT_EQ(this->Ids(), std::vector<int>{3});
  this->Fill(5, 7);
  auto all = l->ExtractItems();
  ASSERT_EQ(all.Length(), 3);
  EXPECT_EQ(TypeParam::Id(all[0]), 3);
  EXPECT_EQ(TypeParam::Id(all[2]), 6);
  EXPECT_EQ(l->GetCount(), 0);
  EXPECT_EQ(l->GetCapacity(), 0);
  EXPECT_TRUE(this->Removed().empty());
  for (auto* x : {&b, &first, &last, &tried}) TypeParam::Dispose(*x);
  for (auto& x : all) TypeParam::Dispose(x);
}

TYPED_TEST(ItemListTest, MoveInsertAndReplace) {
  auto& l = this->list_;
  this->Fill(0, 4);  // a b c d
  l->Move(0, 3);
  EXPECT_EQ(this->Ids(), (std::vector<int>{1, 2, 3, 0}));
  l->Move(3, 0);
  EXPECT_EQ(this->Ids(), (std::vector<int>{0, 1, 2, 3}));
  l->Move(2, 2);
  l->Insert(4, this->Make(4));
  l->Insert(0, this->Make(9));
  EXPECT_EQ(this->Ids(), (std::vector<int>{9, 0, 1, 2, 3, 4}));
  EXPECT_TRUE(this->Removed().empty());
  l->SetItem(1, this->Make(10));
  EXPECT_EQ(this->Removed(), std::vector<int>{0});
  // Storing the item a slot already holds: an owning list must not free it.
  const auto same = l->GetItem(1);
  l->SetItem(1, same);
  if constexpr (TypeParam::kOwning) {
    EXPECT_TRUE(this->Removed().empty());
  }
  EXPECT_EQ(TypeParam::Id(l->GetItem(1)), 10);
}

TYPED_TEST(ItemListTest, SetItemsReplacesTheContent) {
  auto& l = this->list_;
  this->Fill(0, 5);
  const int32_t capacity = l->GetCapacity();
  // Keep the items 3 and 1 (in that order), add a new one; 0, 2 and 4 leave once each.
  std::vector<typename TypeParam::Item> next = {l->GetItem(3), l->GetItem(1), this->Make(7)};
  l->SetItems(next);
  EXPECT_EQ(this->Ids(), (std::vector<int>{3, 1, 7}));
  EXPECT_EQ(l->GetCapacity(), capacity);
  auto removed = this->Removed();
  std::sort(removed.begin(), removed.end());
  if constexpr (TypeParam::kOwning) {
    EXPECT_EQ(removed, (std::vector<int>{0, 2, 4}));
  } else {
    // Every item that stood at a position goes through the hook (the tail by deletion).
    EXPECT_EQ(removed, (std::vector<int>{0, 1, 2, 3, 4}));
  }
  // Slots a shrinking SetCount vacated are empty, so SetItems frees nothing twice.
  l->SetCount(1);
  this->Removed();
  l->SetCount(3);
  next = {this->Make(11), this->Make(12), this->Make(13)};
  l->SetItems(next);
  if constexpr (TypeParam::kOwning) {
    EXPECT_EQ(this->Removed(), std::vector<int>{3});
  } else {
    EXPECT_EQ(this->Removed(), (std::vector<int>{3, -1, -1}));
  }
  l->SetItems(std::vector<typename TypeParam::Item>{});
  EXPECT_EQ(l->GetCount(), 0);
  EXPECT_EQ(this->Removed().size(), 3u);
}

TYPED_TEST(ItemListTest, SortsInPlace) {
  auto& l = this->list_;
  for (int id : {5, 1, 4, 2, 3, 0}) l->Add(this->Make(id));
  l->Sort([](const auto& a, const auto& b) { return TypeParam::Id(b) - TypeParam::Id(a); });
  EXPECT_EQ(this->Ids(), (std::vector<int>{5, 4, 3, 2, 1, 0}));
  if constexpr (!std::is_pointer_v<typename TypeParam::Item> && !TypeParam::kCounted) {
    l->Sort();  // default order: ids ascend for ints and GUIDs
    EXPECT_EQ(this->Ids(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  }
  // A throwing comparison leaves the same items, none lost or doubled.
  int calls = 0;
  EXPECT_THROW(l->Sort([&](const auto& a, const auto& b) {
    if (++calls == 4) throw EListError("stop");
    return TypeParam::Id(a) - TypeParam::Id(b);
  }),
               EListError);
  auto ids = this->Ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(this->Removed().empty());
}

TYPED_TEST(ItemListTest, ArraysShareTheStorageUntilTheCapacityChanges) {
  auto& l = this->list_;
  this->Fill(0, 5);  // capacity 8
  auto raw = l->GetList();
  EXPECT_EQ(raw.Length(), 8);
  EXPECT_EQ(TypeParam::Id(raw[5]), -1);
  auto packed = l->GetAsArray();
  EXPECT_EQ(packed.Length(), 5);
  EXPECT_EQ(l->GetCapacity(), 5);
  // The old storage stays readable, unchanged, after the list moved on.
  EXPECT_EQ(TypeParam::Id(raw[4]), 4);
  // In-place writes show in the shared array; a copy (GetItems) does not change.
  auto copy = l->GetItems();
  l->SetItem(0, this->Make(20));
  EXPECT_EQ(TypeParam::Id(packed[0]), 20);
  if constexpr (!TypeParam::kOwning) {
    EXPECT_EQ(TypeParam::Id(copy[0]), 0);  // (an owning list freed it)
  }
  auto view = l->GetAsReadOnly();
  EXPECT_EQ(view->GetCount(), 5);
  l->Add(this->Make(21));
  EXPECT_EQ(view->GetCount(), 6);
  std::vector<int> seen;
  for (const auto& x : view->GetEnumerator()) seen.push_back(TypeParam::Id(x));
  EXPECT_EQ(seen, (std::vector<int>{20, 1, 2, 3, 4, 21}));
}

TEST(ItemListLocking, ListsOnOneLockExcludeEachOther) {
  auto first = TVqList<int32_t>::Create();
  auto second = TVqList<int32_t>::Create({}, first->GetLocker());
  // While one list is locked, no other thread gets into the other; once it is unlocked, one does.
  const auto other_gets_in = [&] {
    bool entered = false;
    std::thread([&] {
      entered = second->GetLocker()->TryEnter();
      if (entered) {
        second->Add(1);
        second->GetLocker()->Leave();
      }
    }).join();
    return entered;
  };
  first->Lock();
  EXPECT_FALSE(other_gets_in());
  first->Unlock();
  EXPECT_TRUE(other_gets_in());
  EXPECT_EQ(second->GetCount(), 1);
}

TEST(ItemListLocking, ConcurrentAddIfNotExistsAddsEachItemOnce) {
  auto list = TVqList<int32_t>::Create();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) list->AddIfNotExists(i);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(list->GetCount(), 200);
}

TEST(ObjectList, NonOwningListFreesNothingAndOwnedHandOverIsTyped) {
  RemovalLog log;
  Tracked a(1, &log), b(2, &log);
  {
    auto list = TVqObjectList<Tracked>::Create(otNotOwner);
    list->Add(&a);
    list->Add(&b);
    list->Delete(0);
    EXPECT_THROW(list->ExtractOwned(0), EListError);
    EXPECT_EQ(list->GetCount(), 1);
  }
  EXPECT_TRUE(log.removed.empty());
  auto owner = TVqObjectList<Tracked>::Create(otOwner);
  owner->AddOwned(std::make_unique<Tracked>(3, &log));
  owner->Add(nullptr);
  owner->Delete(1);  // nil passes the hook, nothing freed
  std::unique_ptr<Tracked> back = owner->ExtractOwned(0);
  EXPECT_EQ(back->id, 3);
  EXPECT_TRUE(log.removed.empty());
}

TEST(ItemListCreate, CreateAndSetCountGivesEmptyItems) {
  auto list = TVqList<IThingPtr>::CreateAndSetCount(3);
  EXPECT_EQ(list->GetCount(), 3);
  EXPECT_EQ(list->GetCapacity(), 3);
  EXPECT_EQ(list->GetItem(2), nullptr);
  EXPECT_THROW(TVqList<int32_t>::CreateAndSetCount(-1), EListError);
}

TEST(ItemListCompare, CaseInsensitiveComparisonFindsOtherCase) {
  auto ci = TVqList<std::string>::Create([](const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  });
  ci->Add("ABC");
  ci->AddIfNotExists("abc");
  EXPECT_EQ(ci->GetCount(), 1);
  auto exact = TVqList<std::string>::Create();
  exact->Add("ABC");
  EXPECT_EQ(exact->IndexOf("abc"), -1);
}

}  // namespace
}  // namespace vq::test
