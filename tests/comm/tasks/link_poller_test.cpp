// The link poller's threads: they serve ready descriptors themselves, keep serving while some
// of them block, give back the threads a steady load no longer needs, tell each time a set is
// stuck at its share of the threads, and re-arm descriptors that stay registered between
// watches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "comm/tasks/link_poller.h"
#include "comm/transport/linger_break.h"
#include "core/clock.h"
#include "core/threads/running_work_wait.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/test_gate.h"

namespace vq {
namespace {

// Sets a value that blocked stints wait on when the test's scope ends, a failed step's too, so
// that they are let go before the poller waits for its threads.
template <typename T>
struct SetAtEnd {
  std::atomic<T>& value;
  T at_end;
  ~SetAtEnd() {
    value = at_end;
    value.notify_all();
  }
};

// A connected pair of local stream sockets; the test watches `watched` and writes to `peer`.
struct SocketPair {
  int watched = -1;
  int peer = -1;
  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      watched = fds[0];
      peer = fds[1];
    }
  }
  ~SocketPair() {
    if (watched >= 0) close(watched);
    if (peer >= 0) close(peer);
  }
  // Gives the watched end the descriptor number `number`, which must be free.
  void MoveTo(int number) {
    ASSERT_EQ(fcntl(number, F_GETFD), -1) << "descriptor " << number << " is in use";
    ASSERT_EQ(dup2(watched, number), number);
    close(watched);
    watched = number;
  }
  void Send() const { ASSERT_EQ(write(peer, "x", 1), 1); }
  void Drain() const {
    char c;
    ASSERT_EQ(read(watched, &c, 1), 1);
  }
};

// `count` links whose stints each count themselves in `entered` and then block until `release`.
std::vector<std::unique_ptr<SocketPair>> WatchBlockingLinks(TVqLinkPoller& poller, int count,
                                                            std::atomic<int>& entered, std::atomic<bool>& release) {
  std::vector<std::unique_ptr<SocketPair>> links;
  for (int i = 0; i < count; ++i) {
    links.push_back(std::make_unique<SocketPair>());
    EXPECT_GE(links.back()->watched, 0);
    poller.Watch(links.back()->watched, [&] {
      ++entered;
      release.wait(false);
    });
  }
  return links;
}

TEST(LinkPoller, AStintThatBlocksLeavesOtherLinksServedByAnotherThread) {
  // Before the poller: its threads are waited for when it goes, and they read these.
  std::atomic<bool> release{false}, entered{false}, other_served{false};
  TVqLinkPoller poller;
  SocketPair blocked, other;
  ASSERT_GE(blocked.watched, 0);
  ASSERT_GE(other.watched, 0);
  poller.Watch(blocked.watched, [&] {
    entered = true;
    release.wait(false);
  });
  poller.Watch(other.watched, [&] { other_served = true; });
  blocked.Send();
  ASSERT_TRUE(testing::Eventually([&] { return entered.load(); }));
  other.Send();
  EXPECT_TRUE(testing::Eventually([&] { return other_served.load(); }));
  EXPECT_GE(poller.GetThreadCount(), 2);
  release = true;
  release.notify_all();
}

// A set stuck in stints that wait for a CPU gets no thread: another would only wait too, and
// under saturation the poller grew to a thread a link that way. Once the CPUs have room again
// the next look adds one, and the link behind the stint is served. One set, so that both links
// are in it; the look is the test's own.
TEST(LinkPoller, ASetWhoseStintsWaitForACpuGetsNoThreadUntilTheyNoLongerDo) {
  std::atomic<bool> release{false}, entered{false}, other_served{false}, cpu_short{true};
  std::atomic<int> looks{0};
  std::atomic<pid_t> looked_at{0};
  TVqLinkPoller poller(1, TVqLinkPoller::kMaxThreads, [&](const std::vector<pid_t>& tids, int64_t) {
    if (tids.size() == 1) looked_at = tids.front();
    ++looks;
    return cpu_short.load();
  });
  SocketPair blocked, other;
  ASSERT_GE(blocked.watched, 0);
  ASSERT_GE(other.watched, 0);
  std::atomic<pid_t> stint_tid{0};
  poller.Watch(blocked.watched, [&] {
    stint_tid = static_cast<pid_t>(gettid());
    entered = true;
    release.wait(false);
  });
  poller.Watch(other.watched, [&] { other_served = true; });
  blocked.Send();
  ASSERT_TRUE(testing::Eventually([&] { return entered.load(); }));
  // Counted from the stint's start: a thread put off the CPU between its look at the kernel and
  // its stint is looked at with no stint yet, and on a loaded machine those looks can be many.
  const int looks_at_entry = looks.load();
  other.Send();
  ASSERT_TRUE(testing::Eventually([&] { return looks.load() >= looks_at_entry + 5; }));
  EXPECT_EQ(poller.GetThreadCount(), 1);
  EXPECT_FALSE(other_served.load());
  EXPECT_EQ(looked_at.load(), stint_tid.load()) << "the look names the thread in the stint";
  cpu_short = false;
  EXPECT_TRUE(testing::Eventually([&] { return other_served.load(); }));
  EXPECT_GE(poller.GetThreadCount(), 2);
  release = true;
  release.notify_all();
}

// Stints marked as waiting for work another thread is doing already (as one queued on a set's
// lock is) get their set no thread: another would wait there too, and under saturation a
// gateway's poller added a thread every 2 ms for readers queued on its own lock. The look is
// the kernel's as a test can tell it: threads asleep in a wait are not runnable, so the CPUs
// are not short for them. One set, so that every link is in it.
TEST(LinkPoller, StintsThatWaitForWorkAnotherThreadDoesGetTheirSetNoThread) {
  constexpr int kFirst = 4;
  constexpr int kLater = 8;
  std::atomic<bool> go{false}, release{false};
  std::atomic<int> entered{0}, marked{0};
  TVqLinkPoller poller(1, TVqLinkPoller::kMaxThreads, [](const std::vector<pid_t>&, int64_t) { return false; });
  const auto waits_on_work = [&] {
    ++entered;
    go.wait(false);
    TVqRunningWorkWait mark;
    ++marked;
    release.wait(false);
  };
  std::vector<std::unique_ptr<SocketPair>> links;
  for (int i = 0; i < kFirst + kLater; ++i) {
    links.push_back(std::make_unique<SocketPair>());
    ASSERT_GE(links.back()->watched, 0);
    poller.Watch(links.back()->watched, waits_on_work);
  }
  SetAtEnd<bool> release_at_end{release, true};
  SetAtEnd<bool> go_at_end{go, true};
  // Blocked on a call first, as a handler may be: each gets its thread.
  for (int i = 0; i < kFirst; ++i) links[size_t(i)]->Send();
  ASSERT_TRUE(testing::Eventually([&] { return entered.load() == kFirst; }));
  go = true;
  go.notify_all();
  ASSERT_TRUE(testing::Eventually([&] { return marked.load() == kFirst; }));
  // A look that began before the marks may still add one thread.
  const int bound = poller.GetThreadCount() + 1;
  const uint64_t looks = poller.GetLookCount();
  for (int i = kFirst; i < kFirst + kLater; ++i) links[size_t(i)]->Send();
  // Every look of the watch takes the set's ready links from the kernel: twenty of them are
  // twenty chances to add a thread.
  EXPECT_TRUE(testing::Eventually(
      [&] { return poller.GetLookCount() >= looks + 20 || poller.GetThreadCount() > bound; }));
  EXPECT_LE(poller.GetThreadCount(), bound);
}

// A stint that truly blocks (a handler waiting on a call to a peer) still gets the set another
// thread beside stints that wait for running work. One set.
TEST(LinkPoller, AStintBlockedOnACallStillGetsItsThreadBesideOnesWaitingForRunningWork) {
  std::atomic<bool> release{false}, blocked_in{false}, marked_in{false}, last_served{false};
  TVqLinkPoller poller(1, TVqLinkPoller::kMaxThreads, [](const std::vector<pid_t>&, int64_t) { return false; });
  SocketPair blocked, waiting, last;
  ASSERT_GE(blocked.watched, 0);
  ASSERT_GE(waiting.watched, 0);
  ASSERT_GE(last.watched, 0);
  poller.Watch(blocked.watched, [&] {
    blocked_in = true;
    release.wait(false);
  });
  poller.Watch(waiting.watched, [&] {
    TVqRunningWorkWait mark;
    marked_in = true;
    release.wait(false);
  });
  poller.Watch(last.watched, [&] { last_served = true; });
  blocked.Send();
  ASSERT_TRUE(testing::Eventually([&] { return blocked_in.load(); }));
  waiting.Send();
  ASSERT_TRUE(testing::Eventually([&] { return marked_in.load(); }));
  last.Send();
  EXPECT_TRUE(testing::Eventually([&] { return last_served.load(); }));
  release = true;
  release.notify_all();
}

// The watch makes a set's thread outside the set's lock, which every stint takes on its way
// (parking its link, leaving its stint): a start held back here must hold no watch and no
// count. One set.
TEST(LinkPoller, AThreadStartHoldsNotTheSetsLock) {
  std::atomic<int> starts{0};
  std::atomic<bool> start_held{false}, release{false}, entered{false}, other_served{false};
  testing::TestGate start_gate;
  testing::TestGate::OpenAtEnd open_at_end{start_gate};
  TVqLinkPoller poller(1, TVqLinkPoller::kMaxThreads, [](const std::vector<pid_t>&, int64_t) { return false; },
                       [&] {
                         if (++starts == 1) return;  // the set's first thread
                         start_held = true;
                         start_gate.Wait();
                       });
  SocketPair blocked, other;
  ASSERT_GE(blocked.watched, 0);
  ASSERT_GE(other.watched, 0);
  poller.Watch(blocked.watched, [&] {
    entered = true;
    release.wait(false);
  });
  blocked.Send();
  ASSERT_TRUE(testing::Eventually([&] { return entered.load(); }));
  ASSERT_TRUE(testing::Eventually([&] { return start_held.load(); }));
  // On a thread of its own: under the lock, the start would hold it for ever.
  std::atomic<bool> watched{false};
  std::atomic<int> counted{0};
  std::thread caller([&] {
    poller.Watch(other.watched, [&] { other_served = true; });
    counted = poller.GetThreadCount();
    watched = true;
  });
  EXPECT_TRUE(testing::Eventually([&] { return watched.load(); }));
  start_gate.Open();
  caller.join();
  EXPECT_EQ(counted.load(), 2) << "the thread being made counts";
  other.Send();
  EXPECT_TRUE(testing::Eventually([&] { return other_served.load(); }));
  release = true;
  release.notify_all();
}

// A thread the system refuses is counted no more, so the poller still stops (it waits for the
// threads it counts), and the set serves on with those it has. The watch tries again each 2 ms
// the set stays behind; the refusals are told once a second of the process clock, not each time.
TEST(LinkPoller, AThreadTheSystemRefusesIsNotCountedAndThePollerStillStops) {
  ScopedManualClock clock;
  testing::LogCapture log;
  std::atomic<int> starts{0};
  std::atomic<bool> release{false}, entered{false}, later_served{false};
  {
    TVqLinkPoller poller(1, TVqLinkPoller::kMaxThreads, [](const std::vector<pid_t>&, int64_t) { return false; },
                         [&] {
                           if (++starts == 1) return;
                           throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                         });
    SocketPair blocked, later;
    ASSERT_GE(blocked.watched, 0);
    ASSERT_GE(later.watched, 0);
    poller.Watch(blocked.watched, [&] {
      entered = true;
      release.wait(false);
    });
    poller.Watch(later.watched, [&] { later_served = true; });
    blocked.Send();
    ASSERT_TRUE(testing::Eventually([&] { return entered.load(); }));
    // Refused again at later looks, said once while the clock stands, and again a second on.
    EXPECT_TRUE(testing::Eventually([&] { return starts.load() >= 4; }));
    EXPECT_TRUE(testing::Eventually([&] { return testing::LogCapture::Count("no thread could be added") == 1; }));
    const int told = starts.load();
    EXPECT_TRUE(testing::Eventually([&] { return starts.load() > told + 1; }));
    EXPECT_EQ(testing::LogCapture::Count("no thread could be added"), 1) << testing::LogCapture::Text();
    clock->Advance(1000);
    const int refused = starts.load();
    EXPECT_TRUE(testing::Eventually([&] { return starts.load() > refused + 1; }));
    EXPECT_TRUE(testing::Eventually([&] { return testing::LogCapture::Count("no thread could be added") == 2; }))
        << testing::LogCapture::Text();
    EXPECT_EQ(poller.GetThreadCount(), 1);
    later.Send();
    release = true;
    release.notify_all();
    EXPECT_TRUE(testing::Eventually([&] { return later_served.load(); }));
  }
  EXPECT_GE(starts.load(), 3);
}

// A set's threads serve its ready links in turn; each stint that blocks must get the set
// another thread, not only the first, or the links behind the later ones wait for ever. One
// set, so that every link is in it.
TEST(LinkPoller, StintsThatBlockOneAfterAnotherEachLeaveTheRestServed) {
  constexpr int kBlocked = 12;
  std::atomic<bool> release{false};
  std::atomic<int> entered{0};
  std::atomic<bool> last_served{false};
  TVqLinkPoller poller(1);
  const auto blocked = WatchBlockingLinks(poller, kBlocked, entered, release);
  if (HasFailure()) return;
  SocketPair last;
  ASSERT_GE(last.watched, 0);
  poller.Watch(last.watched, [&] { last_served = true; });
  // All ready at once: sets that took several in one look must hand each on.
  for (auto& link : blocked) link->Send();
  last.Send();
  EXPECT_TRUE(testing::Eventually([&] { return entered.load() == kBlocked && last_served.load(); }))
      << entered.load() << " of " << kBlocked << " blocked stints began";
  EXPECT_GE(poller.GetThreadCount(), kBlocked + 1);
  release = true;
  release.notify_all();
}

// Stints that block for a spell give their set a thread each 2 ms they stay blocked; once they
// no longer do, a steady light load, which calls a spare now and then, must not keep them all,
// or a stall (the process stopped for 2 s) leaves hundreds of threads for good. A window on the
// clock in which some spares were never called gives part of them back, window after window,
// down to what the load uses. One set, so that every link is in it.
TEST(LinkPoller, ASetGivesBackTheThreadsABlockingSpellAddedOnceALightLoadNoLongerNeedsThem) {
  constexpr int kBlocked = 12;
  constexpr uint64_t kWindowMs = 10000;  // the poller's give-back window
  constexpr int kWindows = 30;
  // The light load: one link's stint waits for the next link's input to be served, by a second
  // thread; now and then a third comes in on its way back.
  constexpr int kNeeded = 3;
  ScopedManualClock clock;
  std::atomic<bool> release{false};
  std::atomic<int> entered{0}, waited{0}, other_served{0};
  TVqLinkPoller poller(1);
  // Blocked stints are let go before the poller waits for its threads, when a step fails too.
  SetAtEnd<int> other_served_at_end{other_served, INT32_MAX};
  SetAtEnd<bool> release_at_end{release, true};
  const auto blocked = WatchBlockingLinks(poller, kBlocked, entered, release);
  if (HasFailure()) return;
  for (auto& link : blocked) link->Send();
  ASSERT_TRUE(testing::Eventually([&] { return entered.load() == kBlocked; }));
  const int added = poller.GetThreadCount();
  ASSERT_GE(added, kBlocked);
  release = true;
  release.notify_all();
  for (auto& link : blocked) link->Drain();

  SocketPair waiting, other;
  ASSERT_GE(waiting.watched, 0);
  ASSERT_GE(other.watched, 0);
  int rounds = 0;
  auto round = [&] {
    const int n = ++rounds;
    poller.Watch(waiting.watched, [&, n] {
      for (int now = other_served.load(); now < n; now = other_served.load()) other_served.wait(now);
      waited = n;
    });
    waiting.Send();
    poller.Watch(other.watched, [&] {
      ++other_served;
      other_served.notify_all();
    });
    other.Send();
    if (!testing::Eventually([&] { return waited.load() == n; })) return false;
    waiting.Drain();
    other.Drain();
    return true;
  };
  int windows = 0;
  while (poller.GetThreadCount() > kNeeded && windows < kWindows) {
    clock->Advance(kWindowMs);
    ++windows;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(round()) << "round " << rounds;
  }
  EXPECT_LE(poller.GetThreadCount(), kNeeded) << "after " << windows << " windows, from " << added << " threads";
  EXPECT_GE(poller.GetThreadCount(), 1);
  EXPECT_TRUE(round()) << "the load is served with what is left";
}

// A load that needs its threads keeps them: each round several stints block at once, so in
// every window each thread serves. Between rounds they all wait as spares; a give-back that
// counted those would end threads each window that the next round adds again, one each 2 ms
// of stints blocked. One set.
TEST(LinkPoller, ASteadyLoadThatNeedsItsThreadsKeepsThemWindowAfterWindow) {
  constexpr int kBusy = 6;
  constexpr uint64_t kWindowMs = 10000;
  constexpr int kRoundsAWindow = 3;
  ScopedManualClock clock;
  std::atomic<int> released{0}, entered{0}, left{0};
  std::mutex tids_mutex;
  std::set<pid_t> tids;  // the threads that served a stint
  TVqLinkPoller poller(1);
  SetAtEnd<int> release_at_end{released, INT32_MAX};
  std::vector<std::unique_ptr<SocketPair>> links;
  for (int i = 0; i < kBusy; ++i) {
    links.push_back(std::make_unique<SocketPair>());
    ASSERT_GE(links.back()->watched, 0);
  }
  int rounds = 0;
  auto round = [&] {
    const int n = ++rounds;
    for (auto& link : links) {
      poller.Watch(link->watched, [&, n] {
        {
          std::lock_guard<std::mutex> g(tids_mutex);
          tids.insert(static_cast<pid_t>(gettid()));
        }
        ++entered;
        for (int now = released.load(); now < n; now = released.load()) released.wait(now);
        ++left;
      });
      link->Send();
    }
    if (!testing::Eventually([&] { return entered.load() == n * kBusy; })) return false;
    released = n;
    released.notify_all();
    if (!testing::Eventually([&] { return left.load() == n * kBusy; })) return false;
    for (auto& link : links) link->Drain();
    return true;
  };
  auto window = [&] {
    clock->Advance(kWindowMs);
    for (int i = 0; i < kRoundsAWindow; ++i) {
      if (!round()) return false;
    }
    return true;
  };
  // Two windows to settle: the first stints' spell may have added a spare more than the load uses.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(window()) << "round " << rounds;
  size_t before = 0;
  {
    std::lock_guard<std::mutex> g(tids_mutex);
    before = tids.size();
  }
  // A thread that a loaded machine keeps on its way back when the next round comes may have one
  // added now and then, which the next window gives back; one ended and added again each window
  // is a give-back that ends threads the load needs.
  constexpr size_t kWindows = 10;
  for (size_t i = 0; i < kWindows; ++i) ASSERT_TRUE(window()) << "round " << rounds;
  std::lock_guard<std::mutex> g(tids_mutex);
  EXPECT_LT(tids.size() - before, kWindows) << "threads started anew over " << kWindows << " windows";
  EXPECT_GE(poller.GetThreadCount(), kBusy);
}

// A set all of whose threads block in stints has nothing left to serve its other links with:
// that is told each time it happens (once it served again, a second on the clock later at
// the soonest), not once for the life of the process. 64 sets give each a share of 64
// threads; the links are numbered into the first set (a multiple of 64, high enough to be
// free).
TEST(LinkPoller, TheCeilingIsToldEachTimeASetIsStuckAtIt) {
  constexpr int kSets = 64;
  constexpr int kShare = TVqLinkPoller::kMaxThreads / kSets;
  ScopedManualClock clock;
  testing::LogCapture log;
  const std::string line = "all " + std::to_string(kShare) + " threads of a set of links serve links";
  // The rounds let go so far: a stint of round r waits until it is r (a count, so a stint of
  // the first round that wakes late cannot take the second round's hold for its own).
  std::atomic<int> released{0};
  std::atomic<int> entered{0};
  std::atomic<int> probes{0};
  TVqLinkPoller poller(kSets);
  // Blocked stints are let go before the poller waits for its threads, a failed round too.
  SetAtEnd<int> release_at_end{released, 3};
  std::vector<std::unique_ptr<SocketPair>> links;
  for (int i = 0; i <= kShare; ++i) {
    links.push_back(std::make_unique<SocketPair>());
    ASSERT_GE(links.back()->watched, 0);
    links.back()->MoveTo(kSets * (200 + i));
  }
  SocketPair& probe = *links.back();
  int lines = 0;
  for (int round = 1; round <= 2; ++round) {
    // A link of the set served by a look for input: the set is no longer stuck.
    poller.Watch(probe.watched, [&] { ++probes; });
    probe.Send();
    ASSERT_TRUE(testing::Eventually([&] { return probes.load() == round; })) << "round " << round;
    probe.Drain();
    clock->Advance(1000);
    const int before = log.Count(line);
    entered = 0;
    for (int i = 0; i < kShare; ++i) {
      poller.Watch(links[i]->watched, [&, round] {
        ++entered;
        for (int now = released.load(); now < round; now = released.load()) released.wait(now);
      });
      links[i]->Send();
    }
    ASSERT_TRUE(testing::Eventually([&] { return entered.load() == kShare && log.Count(line) > before; }))
        << "round " << round << ": " << entered.load() << " stints blocked, " << log.Count(line) - before
        << " lines";
    lines = log.Count(line);
    released = round;
    released.notify_all();
    for (int i = 0; i < kShare; ++i) links[i]->Drain();
  }
  EXPECT_LE(lines, 2) << "at most a line a second";
}

// At the ceiling every thread serves and none looks for input: a link that becomes ready then
// waits for a thread, but its call learns when its input came (where its stall count starts),
// not when a thread was free for it. One set of one thread.
TEST(LinkPoller, ALinkReadyWhileEveryThreadServesIsStampedWhenItsInputCame) {
  std::atomic<bool> release{false}, entered{false};
  std::atomic<uint64_t> stamped{0};
  ScopedManualClock clock;
  TVqLinkPoller poller(1, 1);
  SocketPair blocked, waiting;
  ASSERT_GE(blocked.watched, 0);
  ASSERT_GE(waiting.watched, 0);
  poller.Watch(blocked.watched, [&] {
    entered = true;
    release.wait(false);
  });
  poller.Watch(waiting.watched, [&] { stamped = TVqLinkPoller::CurrentReadySinceMs(); });
  blocked.Send();
  ASSERT_TRUE(testing::Eventually([&] { return entered.load(); }));
  const uint64_t came = clock.clock().TickMs();
  waiting.Send();
  // Taken from the system meanwhile, though no thread is free to serve it.
  ASSERT_TRUE(testing::Eventually([&] { return poller.GetWatchCount() == 0; }));
  clock.clock().Advance(40000);
  release = true;
  release.notify_all();
  ASSERT_TRUE(testing::Eventually([&] { return stamped.load() != 0; }));
  EXPECT_EQ(stamped.load(), came);
  EXPECT_EQ(poller.GetThreadCount(), 1);
}

TEST(LinkPoller, ADescriptorWatchedAgainFiresForInputThatCameBeforeTheWatch) {
  std::atomic<int> fired{0};
  TVqLinkPoller poller;
  SocketPair link;
  ASSERT_GE(link.watched, 0);
  for (int round = 1; round <= 3; ++round) {
    // The bytes are there before the watch is armed: a reader that looked, found nothing and
    // parks must still be woken for what arrived in between.
    link.Send();
    poller.Watch(link.watched, [&] { ++fired; });
    ASSERT_TRUE(testing::Eventually([&] { return fired.load() == round; })) << "round " << round;
    link.Drain();
  }
  EXPECT_EQ(poller.GetWatchCount(), 0u);
}

// A reader whose last receive emptied its socket parks with no system call: the descriptor
// stays registered (edge-triggered) under its socket's key, and bytes that come after the watch
// fire it. The stints watch again themselves, on the poller's thread, as a parked reader does.
TEST(LinkPoller, AnEmptiedLinkParksAgainWithoutASystemCall) {
  constexpr uint64_t kKey = 7;
  std::atomic<int> fired{0};
  std::atomic<uint64_t> key{kKey};
  std::atomic<bool> emptied{true};
  TVqLinkPoller poller(1);
  SocketPair link;
  ASSERT_GE(link.watched, 0);
  std::function<void()> stint = [&] {
    link.Drain();
    poller.Watch(link.watched, stint, key.load(), emptied.load());
    ++fired;
  };
  poller.Watch(link.watched, stint, kKey, true);
  EXPECT_EQ(poller.GetArmCallCount(), 1u) << "a descriptor the poller never registered is asked about";
  int round = 0;
  auto fire = [&] {
    link.Send();
    ++round;
    return testing::Eventually([&] { return fired.load() == round; });
  };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(fire()) << "round " << round;
  EXPECT_EQ(poller.GetArmCallCount(), 1u) << "an emptied, registered link was re-armed";
  // Neither a reader that did not empty its socket nor another socket on the same number is
  // taken at its word; the new key is the registration from then on.
  emptied = false;
  ASSERT_TRUE(fire());
  EXPECT_EQ(poller.GetArmCallCount(), 2u);
  emptied = true;
  key = kKey + 1;
  ASSERT_TRUE(fire());
  EXPECT_EQ(poller.GetArmCallCount(), 3u);
  ASSERT_TRUE(fire());
  ASSERT_TRUE(fire());
  EXPECT_EQ(poller.GetArmCallCount(), 3u);
}

// A watch armed while a thread of its set already waits in the kernel may be fired by a report
// that look brings of input from before the park, which the link's stint may have read: its
// call is told the report proves nothing (its reader then asks the system before reading). A
// watch armed on the poller's own thread, before its next look, is told it does.
TEST(LinkPoller, OnlyAReportOfALookBegunAfterTheWatchProvesInput) {
  std::atomic<int> fired{0};
  std::atomic<int> proved{-1}, proved_again{-1};
  TVqLinkPoller poller(1);
  SocketPair link;
  ASSERT_GE(link.watched, 0);
  // The set's thread has begun its next look once it served another link.
  SocketPair first;
  std::atomic<uint64_t> looks_then{0};
  poller.Watch(first.watched, [&] { looks_then = poller.GetLookCount(); });
  first.Send();
  ASSERT_TRUE(testing::Eventually([&] { return looks_then.load() > 0 && poller.GetLookCount() > looks_then.load(); }));
  std::function<void()> again = [&] {
    proved_again = TVqLinkPoller::CurrentReportProvesInput() ? 1 : 0;
    ++fired;
  };
  poller.Watch(link.watched, [&] {
    proved = TVqLinkPoller::CurrentReportProvesInput() ? 1 : 0;
    link.Drain();
    poller.Watch(link.watched, again, 3, true);
    ++fired;
  }, 3, true);
  link.Send();
  ASSERT_TRUE(testing::Eventually([&] { return fired.load() == 1; }));
  EXPECT_EQ(proved.load(), 0) << "a report of a look that began before the watch was taken as proof";
  link.Send();
  ASSERT_TRUE(testing::Eventually([&] { return fired.load() == 2; }));
  EXPECT_EQ(proved_again.load(), 1);
  EXPECT_FALSE(TVqLinkPoller::CurrentReportProvesInput()) << "outside a call";
}

// Bytes that come while the link's stint runs (no call armed) are reported then and would not be
// again: the watch that follows asks the system, though its reader says emptied, and fires.
// The stint holds its thread until another thread of the set has taken that report (a second
// link's input, sent after it, is served by that thread).
TEST(LinkPoller, InputReportedWhileNoCallWasArmedFiresTheNextWatch) {
  constexpr uint64_t kKey = 9;
  std::atomic<int> fired{0};
  std::atomic<bool> probed{false};
  TVqLinkPoller poller(1);
  SocketPair link, probe;
  ASSERT_GE(link.watched, 0);
  ASSERT_GE(probe.watched, 0);
  poller.Watch(probe.watched, [&] { probed = true; });
  std::function<void()> again = [&] { ++fired; };
  poller.Watch(link.watched, [&] {
    link.Drain();
    link.Send();  // came while the stint runs, after its last receive
    probe.Send();
    // Another thread of the set takes both reports while this one stays in its stint.
    ASSERT_TRUE(testing::Eventually([&] { return probed.load(); }));
    poller.Watch(link.watched, again, kKey, true);
    ++fired;
  }, kKey, true);
  link.Send();
  ASSERT_TRUE(testing::Eventually([&] { return fired.load() >= 1; }));
  EXPECT_TRUE(testing::Eventually([&] { return fired.load() == 2; }))
      << "input reported while no call was armed was lost";
}

// The peer's last bytes and its end come in one report. The receive that takes the bytes stops
// short of the end, so the reader parks as one that emptied its socket, with the end unread:
// that watch still fires, for the end, as every later one does.
TEST(LinkPoller, APeersEndReportedWithItsLastBytesFiresTheWatchAfterThem) {
  constexpr uint64_t kKey = 13;
  std::atomic<int> fired{0};
  std::atomic<ssize_t> got{-2}, end{-2};
  TVqLinkPoller poller(1);
  SocketPair link;
  ASSERT_GE(link.watched, 0);
  link.Send();
  ASSERT_EQ(shutdown(link.peer, SHUT_WR), 0);
  std::function<void()> at_end = [&] {
    char c[8];
    end = read(link.watched, c, sizeof c);
    ++fired;
  };
  poller.Watch(link.watched, [&] {
    char c[8];
    got = read(link.watched, c, sizeof c);  // less than it offered: what the reader calls emptied
    poller.Watch(link.watched, at_end, kKey, true);
    ++fired;
  }, kKey, true);
  ASSERT_TRUE(testing::Eventually([&] { return fired.load() >= 1; }));
  EXPECT_EQ(got.load(), 1);
  ASSERT_TRUE(testing::Eventually([&] { return fired.load() == 2; })) << "the peer's end was lost";
  EXPECT_EQ(end.load(), 0);
  // At the end for good: a watch after it fires too, whatever its reader says.
  poller.Watch(link.watched, [&] { ++fired; }, kKey, true);
  EXPECT_TRUE(testing::Eventually([&] { return fired.load() == 3; }));
}

// A socket that took the number of a closed one, which the system forgot with it, is registered
// anew under its own key, though the poller knew the number.
TEST(LinkPoller, ANewSocketOnTheNumberOfAnEmptiedClosedOneIsRegisteredAnew) {
  std::atomic<int> fired{0};
  TVqLinkPoller poller(1);
  int number = -1;
  {
    SocketPair first;
    number = first.watched;
    poller.Watch(first.watched, [&] { ++fired; }, 11, true);
    first.Send();
    ASSERT_TRUE(testing::Eventually([&] { return fired.load() == 1; }));
  }
  SocketPair second;
  if (second.watched != number) second.MoveTo(number);
  ASSERT_EQ(second.watched, number);
  poller.Watch(second.watched, [&] { ++fired; }, 12, true);
  second.Send();
  EXPECT_TRUE(testing::Eventually([&] { return fired.load() == 2; }));
}

// Links are spread over several sets by descriptor: every one of many is served, once.
TEST(LinkPoller, ManyLinksAreEachServedOnce) {
  constexpr int kLinks = 64;
  std::atomic<int> fired[kLinks] = {};
  TVqLinkPoller poller;
  std::vector<std::unique_ptr<SocketPair>> links;
  for (int i = 0; i < kLinks; ++i) {
    links.push_back(std::make_unique<SocketPair>());
    ASSERT_GE(links.back()->watched, 0);
    poller.Watch(links.back()->watched, [&fired, i] { ++fired[i]; });
  }
  EXPECT_EQ(poller.GetWatchCount(), size_t(kLinks));
  for (auto& link : links) link->Send();
  auto all_fired = [&] {
    int total = 0;
    for (auto& f : fired) total += f.load();
    return total >= kLinks;
  };
  ASSERT_TRUE(testing::Eventually(all_fired));
  for (int i = 0; i < kLinks; ++i) EXPECT_EQ(fired[i].load(), 1) << "link " << i;
  EXPECT_EQ(poller.GetWatchCount(), 0u);
}

TEST(LinkPoller, ANewLinkOnTheNumberOfAClosedOneIsWatched) {
  std::atomic<int> fired{0};
  TVqLinkPoller poller;
  int number = -1;
  {
    SocketPair first;
    number = first.watched;
    first.Send();
    poller.Watch(first.watched, [&] { ++fired; });
    ASSERT_TRUE(testing::Eventually([&] { return fired.load() == 1; }));
  }  // closed while registered and disarmed: the system forgets it
  SocketPair second;
  // Another test's poller may still be closing its own descriptors, so the lowest free number
  // need not be the closed one: the new socket is moved onto it.
  if (second.watched != number) second.MoveTo(number);
  ASSERT_EQ(second.watched, number);
  poller.Watch(second.watched, [&] { ++fired; });
  second.Send();
  EXPECT_TRUE(testing::Eventually([&] { return fired.load() == 2; }));
}

// A stint's thread names its set's epoll set as what ends a linger: it is readable once another
// link of the set has input, which no other thread of the set looks for meanwhile.
TEST(LinkPoller, AStintsLingerBreakIsReadableOnceAnotherLinkOfItsSetHasInput) {
  std::atomic<int> break_fd{-2};
  std::atomic<bool> readable{false}, others_looked{true}, other_served{false};
  TVqLinkPoller poller(/*sets=*/1);
  SocketPair lingering, other;
  poller.Watch(other.watched, [&] { other_served = true; });
  poller.Watch(lingering.watched, [&] {
    const TVqLingerBreak linger_break = CurrentLingerBreak();
    break_fd = linger_break.fd;
    others_looked = linger_break.others_look == nullptr || linger_break.others_look->load();
    other.Send();
    pollfd p{linger_break.fd, POLLIN, 0};
    readable = linger_break.fd >= 0 && poll(&p, 1, 10000) == 1;
  });
  lingering.Send();
  ASSERT_TRUE(testing::Eventually([&] { return other_served.load(); }));
  EXPECT_GE(break_fd.load(), 0);
  EXPECT_TRUE(readable.load()) << "the other link's input did not make the break readable";
  EXPECT_FALSE(others_looked.load());
}

TEST(LinkPoller, RefusesASecondWatchOfOneDescriptorAndDropsArmedWatchesWhenItGoes) {
  auto poller = std::make_unique<TVqLinkPoller>();
  SocketPair link;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch_holds = held;
  poller->Watch(link.watched, [held] { ++*held; });
  held.reset();
  EXPECT_THROW(poller->Watch(link.watched, [] {}), EVqLinkPoller);
  EXPECT_EQ(poller->GetWatchCount(), 1u);
  poller.reset();
  EXPECT_TRUE(watch_holds.expired()) << "the armed watch was kept past the poller";
}

// A watch kept by its caller and armed again after each report (a parked reader's): every
// report runs it once, and the poller stopping with it armed drops it, with its Dropped, which
// lets go of what the watch held for its caller, and never runs it.
TEST(LinkPoller, AKeptWatchArmedAgainRunsOnceAReportAndIsDroppedWhenThePollerGoes) {
  struct KeptWatch final : TVqLinkWatch {
    std::atomic<int> ready{0}, dropped{0};
    std::shared_ptr<int> held = std::make_shared<int>(0);  // what the watch holds while armed
    void Ready() override { ++ready; }
    void Dropped() override {
      ++dropped;
      held.reset();
    }
  };
  auto poller = std::make_unique<TVqLinkPoller>(1, 4);
  SocketPair link;
  auto watch = std::make_shared<KeptWatch>();
  const std::weak_ptr<int> held = watch->held;
  for (int round = 1; round <= 5; ++round) {
    poller->Watch(link.watched, watch, 7, round > 1);
    link.Send();
    ASSERT_TRUE(testing::Eventually([&] { return watch->ready.load() == round && poller->GetWatchCount() == 0; }));
    link.Drain();
  }
  EXPECT_EQ(poller->GetArmCallCount(), 1u) << "a kept watch of an emptied link is armed without a system call";
  poller->Watch(link.watched, watch, 7, true);
  EXPECT_EQ(watch.use_count(), 2) << "the armed watch is held by reference, not copied";
  poller.reset();
  EXPECT_EQ(watch->ready.load(), 5);
  EXPECT_EQ(watch->dropped.load(), 1);
  EXPECT_TRUE(held.expired()) << "the dropped watch kept what it held";
  EXPECT_EQ(watch.use_count(), 1) << "the poller kept the dropped watch";
}

// The kernel refuses to watch a regular file: the watch raises, keeps nothing, and the same
// number may be watched again once it is a socket.
TEST(LinkPoller, AWatchTheSystemRefusesRaisesAndKeepsNothing) {
  TVqLinkPoller poller(1, 4);
  char path[] = "/tmp/link_poller_test_XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  unlink(path);
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch_holds = held;
  EXPECT_THROW(poller.Watch(file, [held] { ++*held; }), EVqLinkPoller);
  held.reset();
  EXPECT_TRUE(watch_holds.expired()) << "a refused watch kept its call";
  EXPECT_EQ(poller.GetWatchCount(), 0u);
  SocketPair link;
  const int number = file;
  close(file);
  link.MoveTo(number);
  std::atomic<int> fired{0};
  poller.Watch(link.watched, [&] { ++fired; });
  link.Send();
  EXPECT_TRUE(testing::Eventually([&] { return fired.load() == 1; }));
}

}  // namespace
}  // namespace vq
