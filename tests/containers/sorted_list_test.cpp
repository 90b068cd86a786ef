// The sorted lists: lower-bound search, placement of equal keys (newest first), the true
// neighbour bounds, and a property test against std::multimap over random operations.
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <random>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "containers/list_instances.h"
#include "core/guid.h"

namespace vq {
namespace {

// Keys go in one at a time in the order given, so the list itself has to sort them: {30, 10, 20}
// ends up as 10, 20, 30. Each value is the decimal text of its key.
std::shared_ptr<TVqSortedList<int32_t, std::string>> Keys(std::initializer_list<int32_t> keys) {
  auto list = TVqSortedList<int32_t, std::string>::Create();
  for (int32_t k : keys) list->AddObject(k, std::to_string(k));
  return list;
}

// The expected answers for one key. The index is the lower bound, the first position whose key
// does not sort before the probe, so it equals the count when every key is smaller. For prev and
// next, -1 means there is no such neighbour.
struct Probe {
  int32_t key;
  bool found;
  int32_t index;
  int32_t prev;
  int32_t next;
};

void ExpectProbes(IVqReadOnlySortedList<int32_t, std::string>& list, const std::vector<Probe>& probes) {
  for (const Probe& p : probes) {
    // Starts at a value no search can give, so a Find that misses without setting the index fails
    // the check.
    int32_t index = -9;
    EXPECT_EQ(list.Find(p.key, index), p.found) << "key " << p.key;
    EXPECT_EQ(index, p.index) << "key " << p.key;
    EXPECT_EQ(list.IndexOfPrev(p.key), p.prev) << "key " << p.key;
    EXPECT_EQ(list.IndexOfNext(p.key), p.next) << "key " << p.key;
  }
}

TEST(SortedKeyedList, SearchAndNeighboursOnDistinctKeys) {
  auto list = Keys({30, 10, 20});
  // For an absent key, next is the insertion point itself: 25 would go in at 2, between 20 at 1
  // and 30 at 2. For a present key, next lies beyond it, as with 20 at 1 and next 2.
  ExpectProbes(*list, {{5, false, 0, -1, 0},
                       {10, true, 0, -1, 1},
                       {15, false, 1, 0, 1},
                       {20, true, 1, 0, 2},
                       {25, false, 2, 1, 2},
                       {30, true, 2, 1, -1},
                       {35, false, 3, 2, -1}});
  auto empty = Keys({});
  ExpectProbes(*empty, {{1, false, 0, -1, -1}});
  // The read-only view answers the same.
  ExpectProbes(*list->GetAsReadOnly(), {{25, false, 2, 1, 2}});
}

TEST(SortedKeyedList, NeighboursSkipEveryEqualKey) {
  // The three 20s fill positions 1 to 3, so Find gives the first of them, prev is 0 and next jumps
  // to 4.
  ExpectProbes(*Keys({10, 20, 20, 20, 30}), {{20, true, 1, 0, 4}});
  ExpectProbes(*Keys({5, 5, 5}), {{5, true, 0, -1, -1}});
  ExpectProbes(*Keys({5, 5, 5, 7}), {{5, true, 0, -1, 3}, {6, false, 3, 2, 3}, {7, true, 3, 2, -1}});
}

TEST(SortedKeyedList, ANewEntryGoesBeforeEqualKeys) {
  auto list = TVqSortedList<int32_t, std::string>::Create();
  list->AddObject(10, "w");
  list->AddObject(20, "y");
  list->AddObject(30, "z");
  list->SetAllowDuplicates(false);  // not consulted by the sorted list
  EXPECT_EQ(list->AddObject(20, "x"), 1);
  EXPECT_EQ(list->GetObjectByItem(20), "x");
  // Removal by key takes the first equal entry, here "x" at 1, which brings the older "y" back to
  // the front of its key.
  EXPECT_EQ(list->Remove(20), 1);
  EXPECT_EQ(list->GetObjectByItem(20), "y");
  // An absent key is added in order (10, 20, 25, 30), while the present key 20 below has its value
  // replaced in place, so the count stops at 4.
  list->SetObjectByItem(25, "q");
  EXPECT_EQ(list->IndexOf(25), 2);
  list->SetObjectByItem(20, "yy");
  EXPECT_EQ(list->GetObject(1), "yy");
  EXPECT_EQ(list->GetCount(), 4);
}

TEST(SortedKeyedList, ReversedComparisonKeepsKeysDescending) {
  auto list = TVqSortedList<int32_t, std::string>::Create([](const int32_t& a, const int32_t& b) { return b - a; });
  for (int32_t k : {10, 30, 20}) list->AddObject(k, "");
  EXPECT_EQ(list->GetItems().ToVector(), (std::vector<int32_t>{30, 20, 10}));
  EXPECT_EQ(list->IndexOfPrev(20), 0);  // the entry before it in the list
  EXPECT_EQ(list->IndexOfNext(20), 2);
}

TEST(SortedKeyedList, DelayedProceduresWithOneDueTickRunNewestFirst) {
  auto queue = TVqSortedList<int64_t, int32_t>::Create();
  queue->AddObject(500, 1);
  queue->AddObject(500, 2);
  queue->AddObject(100, 3);
  // Holding the lock over both extractions keeps another thread from taking an entry in between.
  // The list reads 3, 2, 1 by value, as the second entry for 500 went in before the first.
  queue->Lock();
  EXPECT_EQ(queue->ExtractObject(0), 3);
  EXPECT_EQ(queue->ExtractObject(0), 2);
  queue->Unlock();
}

TEST(SortedKeyedList, GuidKeysSortByStoredBytes) {
  auto list = TVqSortedList<TGUID, int32_t>::Create();
  const TGUID one = StringToGUID("{00000001-0000-0000-0000-000000000000}");
  const TGUID hundred = StringToGUID("{00000100-0000-0000-0000-000000000000}");
  const TGUID last1 = StringToGUID("{00000000-0000-0000-0000-000000000001}");
  const TGUID last100 = StringToGUID("{00000000-0000-0000-0000-000000000100}");
  list->AddObject(one, 1);
  list->AddObject(hundred, 2);
  list->AddObject(last100, 3);
  list->AddObject(last1, 4);
  // D1 is stored low byte first, so 00000100 begins with bytes 00 01 and sorts before 00000001,
  // which begins with 01. The trailing bytes are stored as written, so there 1 stays before 100.
  EXPECT_EQ(list->GetObjects().ToVector(), (std::vector<int32_t>{4, 3, 2, 1}));
}

TEST(SortedItemList, AddAndAddIfNotExists) {
  auto list = TVqSortedList<std::u16string>::Create();
  for (auto s : {u"b", u"a", u"c"}) list->Add(s);
  EXPECT_EQ(list->Add(u"b"), 1);
  list->AddIfNotExists(u"b");
  EXPECT_EQ(list->GetCount(), 4);
  list->AddIfNotExists(u"d");
  EXPECT_EQ(list->IndexOf(u"d"), 4);
  EXPECT_EQ(list->GetItems().ToVector(), (std::vector<std::u16string>{u"a", u"b", u"b", u"c", u"d"}));
  list->SetCapacity(16);
  auto view = list->GetAsReadOnly();
  // Taking the read-only view trims the capacity from 16 to the count.
  EXPECT_EQ(list->GetCapacity(), 5);
  EXPECT_EQ(view->GetItem(0), u"a");
}

// Random additions, removals and extractions against a multimap in which a new entry is
// placed just before the first equal key, as the sorted list places it.
TEST(SortedKeyedListProperty, MatchesAMultimapOverRandomOperations) {
  std::mt19937 rng(20261213);
  // Only 41 keys over 3000 steps, so equal keys and hits on present keys are frequent.
  std::uniform_int_distribution<int32_t> keyDist(0, 40);
  std::uniform_int_distribution<int> opDist(0, 9);
  auto list = TVqSortedList<int32_t, int32_t>::Create();
  std::multimap<int32_t, int32_t> model;
  // Values start at 1, so the 0 expected when extracting an absent key cannot be mistaken for a
  // stored value.
  int32_t nextValue = 1;
  for (int step = 0; step < 3000; ++step) {
    const int32_t key = keyDist(rng);
    const int op = opDist(rng);
    // Of ten draws, five add, two remove, one extracts and two change nothing and only run the
    // lookups.
    if (op < 5) {
      const auto hint = model.lower_bound(key);
      const auto expected = std::distance(model.begin(), hint);
      // The hint puts the entry just before the first equal key; a plain emplace would put it
      // after the last one. The expected position is measured beforehand, while the hint still
      // marks it.
      model.emplace_hint(hint, key, nextValue);
      ASSERT_EQ(list->AddObject(key, nextValue), expected);
      ++nextValue;
    } else if (op < 7) {
      const auto it = model.lower_bound(key);
      const bool present = it != model.end() && it->first == key;
      const int32_t expected = present ? static_cast<int32_t>(std::distance(model.begin(), it)) : -1;
      if (present) model.erase(it);
      ASSERT_EQ(list->Remove(key), expected);
    } else if (op < 8) {
      const auto it = model.lower_bound(key);
      int32_t expected = 0;
      if (it != model.end() && it->first == key) {
        expected = it->second;
        model.erase(it);
      }
      ASSERT_EQ(list->ExtractObjectByItem(key), expected);
    }
    // Lookups for a key on each side of the one just used.
    for (int32_t probe : {key - 1, key, key + 1}) {
      const auto lower = model.lower_bound(probe);
      const auto upper = model.upper_bound(probe);
      int32_t index = -9;
      ASSERT_EQ(list->Find(probe, index), lower != model.end() && lower->first == probe);
      ASSERT_EQ(index, std::distance(model.begin(), lower));
      // When the lower bound is the beginning, the distance 0 less 1 gives the -1 that means no
      // previous entry.
      ASSERT_EQ(list->IndexOfPrev(probe), std::distance(model.begin(), lower) - 1);
      ASSERT_EQ(list->IndexOfNext(probe), upper == model.end() ? -1 : std::distance(model.begin(), upper));
    }
    if (step % 50 == 0 || step == 2999) {
      ASSERT_EQ(list->GetCount(), static_cast<int32_t>(model.size()));
      int32_t i = 0;
      // The multimap keeps equal keys in placement order, so comparing values as well proves the
      // order within each key.
      for (const auto& [k, v] : model) {
        ASSERT_EQ(list->GetItem(i), k);
        ASSERT_EQ(list->GetObject(i), v);
        ++i;
      }
    }
  }
}

// Producers add under the list's own lock while consumers take the first entry; every
// entry is taken exactly once and the order holds throughout (run under TSan too).
TEST(SortedKeyedListConcurrency, AddersAndTakersShareOneList) {
  auto queue = TVqSortedList<int64_t, int32_t>::Create();
  constexpr int kPerProducer = 2000;
  std::atomic<int> taken{0};
  std::atomic<int64_t> takenSum{0};
  std::atomic<bool> producing{true};
  std::vector<std::thread> threads;
  for (int p = 0; p < 2; ++p) {
    threads.emplace_back([&, p] {
      // Values run from 1 to 4000 without repeats across the two producers. Since 7919 shares no
      // factor with 1000, each producer uses every key from 0 to 999 twice, which mixes insert
      // positions and creates duplicates.
      for (int i = 0; i < kPerProducer; ++i) queue->AddObject((i * 7919) % 1000, p * kPerProducer + i + 1);
    });
  }
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([&] {
      int32_t value = 0;
      // The flag must be read before the emptiness check: once it is false all additions are done,
      // so an empty list is final. In the other order, a last entry could arrive between the two
      // reads and be left behind.
      while (producing.load() || !queue->GetIsEmpty()) {
        // The other consumer may take the last entry after the check above, so an empty list here
        // is a normal outcome and the loop just tries again.
        if (queue->TryExtractFirstObject(value)) {
          taken.fetch_add(1);
          takenSum.fetch_add(value);
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  threads[0].join();
  threads[1].join();
  // Cleared only after both producers are joined, since consumers take it to mean that nothing
  // more will be added.
  producing = false;
  threads[2].join();
  threads[3].join();
  const int64_t n = 2 * kPerProducer;
  EXPECT_EQ(taken.load(), n);
  // The sum must be 4000 * 4001 / 2 = 8002000. The count alone would miss one entry taken twice
  // while another was lost.
  EXPECT_EQ(takenSum.load(), n * (n + 1) / 2);
  // Readers that hold the lock see one ordered state.
  for (int i = 0; i < 100; ++i) queue->AddObject(i % 10, i);
  queue->Lock();
  // Equal neighbours are allowed, as the 100 additions put ten entries on each of ten keys.
  for (int32_t i = 1; i < queue->GetCount(); ++i) EXPECT_LE(queue->GetItem(i - 1), queue->GetItem(i));
  queue->Unlock();
  EXPECT_EQ(queue->GetAsArray().Length(), 100);
}

}  // namespace
}  // namespace vq
