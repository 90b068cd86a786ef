/*
 * Tests the atomic number, boolean and enum wrappers, the lockable value holder, the
 * connect/disconnect state and the critical section. Single-threaded tests pin down whether a call
 * answers the old or the new value. Threaded tests then check that no update is lost, that a lock
 * taken twice by its owner keeps others out until the second release, and that two simultaneous
 * disconnects agree on which came first. Where timing matters, threads are lined up by a counter,
 * a join or a wait for a visible state, not by sleeping.
 */
#include "core/interlocked.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

#include "core/critical_section.h"
#include "core/guid.h"
#include "core/network_address.h"

namespace vq {
namespace {

TEST(InterlockedTest, IntegerAndCardinalAnswerOldOrNewAsDocumented) {
  struct Case {
    const char* op;
    int32_t start;
    std::function<int32_t(TVqInterlockedInteger&)> run;
    int32_t result;
    int32_t after;
  };
  // In each row the fourth value is the call's answer and the last is what stays stored. Add, Sub
  // and the exchanges answer the old value, Increment and Decrement the new one. Overflow wraps: 0
  // - INT32_MIN does not fit in 32 bits and comes out as INT32_MIN again.
  const Case cases[] = {
      {"Add(5)", 10, [](auto& v) { return v.Add(5); }, 10, 15},
      {"Sub(5)", 15, [](auto& v) { return v.Sub(5); }, 15, 10},
      {"Increment", 10, [](auto& v) { return v.Increment(); }, 11, 11},
      {"Decrement", 0, [](auto& v) { return v.Decrement(); }, -1, -1},
      {"Increment at max", INT32_MAX, [](auto& v) { return v.Increment(); }, INT32_MIN, INT32_MIN},
      {"Sub(min)", 0, [](auto& v) { return v.Sub(INT32_MIN); }, 0, INT32_MIN},
      {"Exchange", 3, [](auto& v) { return v.Exchange(9); }, 3, 9},
      {"CompareExchange hit", 3, [](auto& v) { return v.CompareExchange(9, 3); }, 3, 9},
      {"CompareExchange miss", 4, [](auto& v) { return v.CompareExchange(9, 3); }, 4, 4},
  };
  for (const Case& c : cases) {
    TVqInterlockedInteger v(c.start);
    EXPECT_EQ(c.run(v), c.result) << c.op;
    EXPECT_EQ(v.GetValue(), c.after) << c.op;
  }

  // Starts at 0. The steps leave 4294967295, then 1 (adding 2 wraps), then 1 - 3 = 4294967294; Add
  // and Sub answer the value before the step.
  TVqInterlockedCardinal u;
  EXPECT_EQ(u.Decrement(), 4294967295u);  // wraps around
  EXPECT_EQ(u.Add(2), 4294967295u);
  EXPECT_EQ(u.GetValue(), 1u);
  EXPECT_EQ(u.Sub(3), 1u);
  EXPECT_EQ(static_cast<uint32_t>(u), 4294967294u);
}

TEST(InterlockedTest, BooleanAndEnum) {
  TVqInterlockedBoolean b;
  EXPECT_FALSE(b.CompareExchange(true, false));  // stores, answers the old False
  EXPECT_TRUE(b);
  EXPECT_TRUE(b.CompareExchange(false, false));  // no store
  EXPECT_TRUE(b.GetValue());
  // Reset and SetTrue both answer the previous value, so the first gives true and the second
  // false.
  EXPECT_TRUE(b.Reset());
  EXPECT_TRUE(!b);
  EXPECT_FALSE(b.SetTrue());
  EXPECT_TRUE(b.Exchange(false));

  enum class State { kIdle, kPending, kDone };
  TVqInterlockedEnum<State> e;
  EXPECT_EQ(e.Exchange(State::kPending), State::kIdle);
  // The comperand kIdle does not match the stored kPending, so nothing is stored and the answer
  // shows what was found.
  EXPECT_EQ(e.CompareExchange(State::kDone, State::kIdle), State::kPending);
  EXPECT_EQ(e.GetValue(), State::kPending);
  EXPECT_EQ(e.CompareExchange(State::kDone, State::kPending), State::kPending);
  EXPECT_EQ(static_cast<State>(e), State::kDone);
}

TEST(InterlockedTest, CountersStayExactUnderContention) {
  TVqInterlockedInteger counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Each pass adds 1 net, so four threads of 20000 passes must end at 80000. Add and Sub
      // cancel out only if neither loses an update to another thread.
      for (int i = 0; i < 20000; ++i) {
        counter.Increment();
        counter.Add(2);
        counter.Sub(2);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.GetValue(), 80000);
}

TEST(InterlockedValueTest, HolderOperations) {
  auto s = TVqInterlockedValue<std::string>::Create();
  EXPECT_TRUE(s->GetIsEmpty());
  EXPECT_EQ(s->Clear(), "");
  s->SetValue("a");
  EXPECT_EQ(s->Exchange("b"), "a");
  EXPECT_EQ(s->CompareExchange("c", "x"), "b");  // comperand differs: unchanged
  EXPECT_EQ(s->GetValue(), "b");
  EXPECT_EQ(s->CompareExchange("c", "b"), "b");
  EXPECT_EQ(s->Clear(), "c");
  EXPECT_TRUE(s->GetIsEmpty());

  auto g = TVqInterlockedValue<TGUID>::Create(TGUID{});
  EXPECT_TRUE(g->GetIsEmpty());
  g->SetValue(CreateGUID());
  EXPECT_FALSE(g->GetIsEmpty());

  auto a = TVqInterlockedValue<TVqNetworkAddress>::Create();
  EXPECT_TRUE(a->GetIsEmpty());
  a->SetValue(TVqNetworkAddress("Host", 1));
  // The comperand "host" matches the stored "Host", so address comparison ignores case here; the
  // answer keeps the stored spelling.
  EXPECT_EQ(a->CompareExchange(TVqNetworkAddress("x", 2), TVqNetworkAddress("host", 1)).IP, "Host");
  EXPECT_EQ(a->GetValue().IP, "x");

  auto p = TVqInterlockedValue<std::shared_ptr<int>>::Create();
  EXPECT_TRUE(p->GetIsEmpty());
  auto one = std::make_shared<int>(1);
  p->SetValue(one);
  EXPECT_EQ(p->CompareExchange(nullptr, std::make_shared<int>(1)), one);  // identity, not value
  EXPECT_EQ(p->GetValue(), one);

  auto f = TVqInterlockedValue<std::function<void()>>::Create();
  EXPECT_TRUE(f->GetIsEmpty());
  f->SetValue([] {});
  EXPECT_FALSE(f->GetIsEmpty());
}

TEST(InterlockedValueTest, LockIsReentrantForItsOwnerAndExcludesOthers) {
  // The concrete type is kept beside the interface pointer because the test later asks it for
  // WaitingLockers.
  auto held = std::make_shared<TVqInterlockedValue<std::string>>("start");
  IVqInterlockedValuePtr<std::string> v = held;
  // Two Locks need two Unlocks; SetValue and Exchange take the lock again themselves and must not
  // block its owner.
  v->Lock();
  v->Lock();
  v->SetValue("inner");  // the holder does not block itself
  EXPECT_EQ(v->Exchange("held"), "inner");
  std::atomic<bool> other_done{false};
  std::thread other([&] {
    v->SetValue("other");
    other_done = true;
  });
  v->Unlock();
  // Still held once: the other thread waits in Lock and cannot have got in.
  EXPECT_TRUE(testing::Eventually([&] { return held->WaitingLockers() == 1; }));
  // Checked only after the other thread is known to be waiting; earlier, false could merely mean
  // it had not started.
  EXPECT_FALSE(other_done.load());
  EXPECT_EQ(v->GetValue(), "held");
  v->Unlock();
  // The join comes before the read, so the other thread's store has surely happened.
  other.join();
  EXPECT_EQ(v->GetValue(), "other");
  // Every Lock has been matched by now, so one more Unlock is an error.
  EXPECT_THROW(v->Unlock(), ELockException);
}

TEST(InterlockedValueTest, CommunicationStateSettlesConnectDisconnectRace) {
  TVqCommunicationState state;
  // Starts as true so that the first call must really write false into it.
  bool established = true;
  EXPECT_FALSE(state.SetDisconnected(established));  // first disconnect
  EXPECT_FALSE(established);
  // The late connect is refused but still recorded, which is why the next disconnect reports an
  // established link although it is not the first.
  EXPECT_FALSE(state.SetConnected());  // connect completing after the disconnect gives up
  EXPECT_TRUE(state.SetDisconnected(established));  // the cancel path: close the channel ...
  EXPECT_TRUE(established);
  EXPECT_TRUE(state.SetDisconnected());  // ... but the teardown ran only once

  TVqCommunicationState normal;
  EXPECT_TRUE(normal.SetConnected());
  EXPECT_FALSE(normal.SetDisconnected(established));
  EXPECT_TRUE(established);
}

// Two disconnects at once (a logout and the reader that saw the peer's close): the call told it
// came first must also be the one told the connection was up, or neither closes and tells
// alike and the owner never hears of the end. Threads meet at each round so the calls overlap
// as often as the machine lets them.
TEST(InterlockedValueTest, CommunicationStateGivesOneDisconnectBothTheFirstCallAndTheLink) {
  constexpr int kRounds = 20000;
  constexpr int kThreads = 2;
  // A state has only one first disconnect, so every round needs a fresh one, connected before the
  // threads start.
  std::vector<TVqCommunicationState> states(kRounds);
  for (auto& state : states) ASSERT_TRUE(state.SetConnected());
  struct Seen {
    bool first = false;
    bool established = false;
  };
  // One slot per round and thread: round 3, thread 1 writes index 3 * 2 + 1 = 7. No two threads
  // share a slot, and the slots are read after the joins, so no lock is needed.
  std::vector<Seen> seen(static_cast<size_t>(kRounds) * kThreads);
  std::atomic<int> arrived{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The arrival counter is never reset: round 0 waits for 2 arrivals, round 1 for 4. A thread
      // arrives for the next round only after finishing its call, so a round cannot open early.
      for (int round = 0; round < kRounds; ++round) {
        // Each thread waits for the others at every round before its call.
        arrived.fetch_add(1);
        while (arrived.load() < (round + 1) * kThreads) std::this_thread::yield();
        Seen& mine = seen[static_cast<size_t>(round) * kThreads + t];
        // SetDisconnected answers true when a disconnect came before, so the negation marks the
        // first caller.
        mine.first = !states[round].SetDisconnected(mine.established);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  int split = 0;
  for (int round = 0; round < kRounds; ++round) {
    int firsts = 0;
    int tellers = 0;
    int established = 0;
    for (int t = 0; t < kThreads; ++t) {
      const Seen& s = seen[static_cast<size_t>(round) * kThreads + t];
      firsts += s.first ? 1 : 0;
      established += s.established ? 1 : 0;
      tellers += s.first && s.established ? 1 : 0;
    }
    ASSERT_EQ(firsts, 1) << "round " << round;
    ASSERT_EQ(established, 1) << "round " << round;
    // With exactly one first caller and one told of the link, tellers is 1 if they are the same
    // call and 0 if they differ. Such rounds are counted, not asserted at once, so a failure shows
    // how often it happens.
    if (tellers != 1) ++split;
  }
  EXPECT_EQ(split, 0) << "rounds whose first disconnect was told the link was already down";
}

TEST(CriticalSectionTest, ReentrantTryEnterNeedsItsOwnLeave) {
  ICriticalSectionPtr cs = CreateCriticalSection();
  cs->Enter();
  EXPECT_TRUE(cs->TryEnter());
  // Neither outcome stores -1, so a 0 proves that the other thread really tried.
  std::atomic<int> other{-1};
  // The attempt needs another thread, since the owner's own TryEnter would succeed.
  std::thread([&] { other = cs->TryEnter() ? 1 : 0; }).join();
  EXPECT_EQ(other.load(), 0);
  cs->Leave();
  std::thread([&] { other = cs->TryEnter() ? 1 : 0; }).join();
  EXPECT_EQ(other.load(), 0);  // still held once
  cs->Leave();
  std::thread([&] {
    other = cs->TryEnter() ? 1 : 0;
    // The thread that got in must leave before it ends, or the guard below would wait forever.
    if (other) cs->Leave();
  }).join();
  EXPECT_EQ(other.load(), 1);
  { std::lock_guard<ICriticalSection> guard(*cs); }
}

}  // namespace
}  // namespace vq
