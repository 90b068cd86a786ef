// Instrumented locks: statistics, wait queues, collisions, state documents and the registry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <unistd.h>

#include <filesystem>

#include "core/runtime.h"
#include "data/crypto/vq_keys.h"
#include "data/vq_data.h"
#include "diag/sync/deadlock.h"
#include "diag/sync/lock_stats.h"
#include "diag/sync/mrew_synchronizer.h"
#include "diag/sync/vq_critical_section.h"
#include "support/eventually.h"

namespace vq {
namespace {

using testing::Eventually;

std::vector<std::string> Names(const IVqDataPtr& d) { return d->GetNames(); }

// Logging flags alone do not make a section instrumented. Its counters stay at 0 even while it is
// held, and its lock time is -1.0, meaning not measured, whereas a free statistics section reports
// 0.0.
TEST(LockStats, PlainSectionCountsNothingAndIsNotRegistered) {
  const int before = RegisteredCriticalSectionCount();
  TVqCriticalSection cs(CsFlags({csLogCreate}));
  EXPECT_FALSE(cs.IsInstrumented());
  EXPECT_EQ(RegisteredCriticalSectionCount(), before);
  // GetEnter returns a callable, and the second pair of parentheses runs it. The same holds for
  // the other lock getters used in these tests.
  cs.GetEnter()();
  EXPECT_EQ(cs.LockCount(), 0);
  EXPECT_DOUBLE_EQ(cs.LockTimeInSec(), -1.0);
  bool locked_seen_by_other = false;
  // Another thread has to ask, since IsLocked answers false to the owner. Joining before the check
  // makes the plain bool safe to read here.
  std::thread([&] { locked_seen_by_other = cs.IsLocked(); }).join();
  EXPECT_TRUE(locked_seen_by_other);
  EXPECT_FALSE(cs.IsLocked());  // the owner itself gets false
  cs.GetLeave()();
  std::thread([&] { locked_seen_by_other = cs.IsLocked(); }).join();
  EXPECT_FALSE(locked_seen_by_other);
  EXPECT_EQ(cs.LockingThreadID(), 0u);

  // Without statistics the document has no thread, free-time or wait-queue items. The order of
  // names is part of the expectation.
  IVqDataPtr doc = cs.SaveToVqData();
  EXPECT_EQ(Names(doc), (std::vector<std::string>{"CreateLine", "LockCounter", "Enters", "Leaves", "Collisions",
                                                  "LogFlags", "CriticalSection", "LockTimeInSec", "MaxQueueLength"}));
  EXPECT_EQ(doc->ReadVqData("LogFlags")->ReadStrings(), (std::vector<std::string>{"csLogCreate"}));
  EXPECT_DOUBLE_EQ(doc->ReadDouble("LockTimeInSec"), -1.0);
  // LogFlags is written only when a flag is set; IndexOf gives a negative number for an absent
  // item.
  EXPECT_LT(TVqCriticalSection().SaveToVqData()->IndexOf("LogFlags"), 0);
}

// The main thread enters twice and a second thread then runs into the held section, so each
// counter has a known value at every step.
TEST(LockStats, StatisticsSectionCountsEntersCollisionsAndWaiters) {
  // The registry counts sections of the whole process, so the test compares with a starting value
  // instead of a fixed number.
  const int before = RegisteredCriticalSectionCount();
  auto cs = std::make_unique<TVqCriticalSection>(CsFlags({csGenerateStats}));
  EXPECT_EQ(RegisteredCriticalSectionCount(), before + 1);
  EXPECT_DOUBLE_EQ(cs->LockTimeInSec(), 0.0);
  TThreadMethod enter = cs->GetEnter(), leave = cs->GetLeave();
  enter();
  // Re-entry by the owner raises the lock count to 2 but adds neither a second thread statistic
  // nor a collision.
  enter();
  EXPECT_EQ(cs->LockCount(), 2);
  EXPECT_EQ(cs->ThreadStatsCount(), 1);
  EXPECT_EQ(cs->Collisions(), 0u);
  EXPECT_GE(cs->LockTimeInSec(), 0.0);

  std::thread waiter([&] {
    enter();
    leave();
  });
  // The waiter queues itself at a moment the main thread cannot know, so the test polls. Once
  // queued it cannot leave the queue before both leaves below, which keeps the following checks
  // stable.
  ASSERT_TRUE(Eventually([&] { return cs->WaitQueueLength() == 1; }));
  EXPECT_EQ(cs->Collisions(), 1u);
  EXPECT_EQ(cs->MaxQueueLength(), 1);
  IVqDataPtr doc = cs->SaveToVqData();
  // The collision is booked on the thread that holds the lock, not on the one that waits: the
  // owner shows 2 enters and 1 collision.
  EXPECT_EQ(doc->ReadVqData("LockingThreadStat")->ReadInteger("Collisions"), 1);
  EXPECT_EQ(doc->ReadVqData("LockingThreadStat")->ReadInteger("Enters"), 2);
  EXPECT_EQ(doc->ReadInteger("WaitQueueLength"), 1);
  // Two enters need two leaves; the waiter gets in only after the second one.
  leave();
  leave();
  waiter.join();
  EXPECT_EQ(cs->WaitQueueLength(), 0);
  EXPECT_EQ(cs->ThreadStatsCount(), 2);
  // Two enters from the main thread and one from the waiter.
  EXPECT_EQ(cs->Enters(), 3u);

  // LockingThreadStat stays in the document after the section is free, so its presence does not
  // prove that someone holds the lock now.
  doc = cs->SaveToVqData();
  EXPECT_EQ(Names(doc), (std::vector<std::string>{"CreateLine", "LockCounter", "Enters", "Leaves", "Collisions",
                                                  "LogFlags",
                                                  "LockingThreadStat", "CriticalSection", "FreeTime", "LockTimeInSec",
                                                  "ThreadStatsCount", "ThreadStats", "WaitQueueLength",
                                                  "MaxQueueLength"}));
  EXPECT_NE(doc->ReadText("CreateLine").find("(ln="), std::string::npos);
  // The routine that entered is named, resolved once per call site.
  EXPECT_FALSE(doc->ReadVqData("LockingThreadStat")->ReadVqData("CallStack")->ReadText("1").empty());
  // The section lives in a unique_ptr so that its destruction, which takes it off the registry,
  // can be placed before the last check. The enter and leave callables must not be used after
  // this.
  cs.reset();
  EXPECT_EQ(RegisteredCriticalSectionCount(), before);
}

TEST(LockStats, ReadWriteLockCountsSimultaneousReadsAndWriteWithReadCollision) {
  TVqMREWSynchronizer lock(RwFlags({rwGenerateStats}));
  TThreadMethod begin_read = lock.GetBeginRead(), end_read = lock.GetEndRead(), end_write = lock.GetEndWrite();
  TVqMREWBeginWriteMethod begin_write = lock.GetBeginWrite();
  // Steps of the handshake: 1 means the main thread is reading, 2 that the second reader is in as
  // well, 3 that the second reader may finish. This forces the two reads to overlap.
  std::atomic<int> stage{0};
  std::thread second_reader([&] {
    while (stage.load() < 1) std::this_thread::yield();
    begin_read();
    stage = 2;
    while (stage.load() < 3) std::this_thread::yield();
    end_read();
  });
  begin_read();
  stage = 1;
  ASSERT_TRUE(Eventually([&] { return stage.load() == 2; }));
  EXPECT_EQ(lock.ReadCount(), 2);
  // Only the read that began while another was active counts, so two overlapping reads give 1.
  EXPECT_EQ(lock.SimultaneousReads(), 1u);

  std::atomic<bool> wrote{false};
  // Both readers still hold the lock, so the writer must queue, and its single attempt counts as
  // one collision with readers.
  std::thread writer([&] {
    begin_write();
    wrote = true;
    end_write();
  });
  ASSERT_TRUE(Eventually([&] { return lock.WriteWaitQueueLength() == 1; }));
  EXPECT_EQ(lock.WriteCollisionsWithRead(), 1u);
  EXPECT_GE(lock.LockTimeInSec(), 0.0);
  IVqDataPtr doc = lock.SaveToVqData();
  EXPECT_EQ(Names(doc),
            (std::vector<std::string>{"CreateLine", "ReadCounter", "WriteCounter", "BeginReads", "EndReads",
                                      "BeginWrites", "EndWrites", "SimultaneousReads", "WriteCollisionsWithRead",
                                      "WriteCollisionsWithWrite", "ReadFreeTime", "WriteFreeTime", "LockTimeInSec",
                                      "MREW", "LogFlags", "ThreadStatsCount", "ThreadStats", "ReadWaitQueueLength",
                                      "MaxReadQueueLength", "WriteWaitQueueLength", "WriteWaitQueue",
                                      "MaxWriteQueueLength"}));
  EXPECT_EQ(doc->ReadInteger("ReadCounter"), 2);
  // The writer gets in only after both reads have ended. The second reader is released first, then
  // the main thread ends its own read, and only then are the threads joined; joining the writer
  // earlier would wait forever.
  stage = 3;
  end_read();
  second_reader.join();
  writer.join();
  EXPECT_TRUE(wrote.load());
  EXPECT_EQ(lock.ReadCount(), 0);
  // One completed write moves the revision level to 1; the reads leave it alone.
  EXPECT_EQ(lock.RevisionLevel(), 1u);
  EXPECT_DOUBLE_EQ(lock.LockTimeInSec(), 0.0);
}

// The statistics path under contention, with documents written meanwhile (a TSan target).
TEST(LockStats, StatisticsLocksUnderContention) {
  TVqMREWSynchronizer rw(RwFlags({rwGenerateStats}));
  TVqCriticalSection cs(CsFlags({csGenerateStats}));
  // A plain int on purpose: only the read-write lock guards it, so a writer that is not exclusive
  // shows up as a lost increment or a reported race.
  int shared = 0;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Each thread writes in 125 of its 500 rounds, whatever t is; t only shifts which rounds.
        // Four threads give 500 increments and, with the re-entry, 1000 BeginWrites.
        if ((i + t) % 4 == 0) {
          rw.GetBeginWrite()();
          rw.GetBeginWrite()();  // re-entry
          ++shared;
          rw.GetEndWrite()();
          rw.GetEndWrite()();
        } else {
          rw.GetBeginRead()();
          // The volatile variable keeps the otherwise unused read from being optimized away, so
          // there is a real access under the read lock.
          volatile int seen = shared;
          (void)seen;
          rw.GetEndRead()();
        }
        cs.GetEnter()();
        cs.GetLeave()();
      }
    });
  }
  // The observer runs until the workers are joined, so documents are built during the contention.
  // It never enters either lock through the getters, which is why the count of thread statistics
  // below stays at 4.
  std::thread observer([&] {
    while (!stop) {
      rw.SaveToVqData();
      cs.SaveToVqData();
      (void)rw.GetWriterDebugText();
      (void)cs.GetLockerDebugText();
    }
  });
  for (auto& t : threads) t.join();
  stop = true;
  observer.join();
  EXPECT_EQ(shared, 500);
  EXPECT_EQ(rw.ReadCount(), 0);
  EXPECT_EQ(rw.WriteCount(), 0);
  EXPECT_EQ(cs.Enters(), 2000u);
  IVqDataPtr doc = rw.SaveToVqData();
  EXPECT_EQ(doc->ReadInteger("BeginWrites"), 1000);  // re-entries count
  EXPECT_EQ(doc->ReadInteger("ThreadStatsCount"), 4);
}

TEST(LockStats, ThreadItemsAndFreeTimeManager) {
  // With an empty call stack every name lookup gives an empty string instead of failing, and the
  // debug text ends right after its arrow.
  TVqThreadItem empty(EmptyCallStack());
  EXPECT_EQ(empty.LongProcName(0), "");
  EXPECT_EQ(empty.ShortProcName(1), "");
  const std::string text = empty.GetDebugText();
  EXPECT_EQ(text.substr(text.size() - 5), "} -> ");

  // Three frames, so index 5 lies past the end and yields an empty name. The short name is the
  // part after the last separator, either "::" or ".".
  auto stack = std::make_shared<TVqCallStackLocationInfoArray>(3);
  (*stack)[0].ProcedureName = "TVqFoo::Bar";
  (*stack)[1].ProcedureName = "Unit.Caller";
  TVqThreadItem item(stack);
  EXPECT_EQ(item.LongProcName(5), "");
  EXPECT_EQ(item.ShortProcName(1), "Caller");
  EXPECT_EQ(item.ShortProcName(0), "Bar");

  TVqCSThreadStat stat(stack);
  IVqDataPtr stat_doc = stat.SaveToVqData();
  EXPECT_DOUBLE_EQ(stat_doc->ReadDouble("TotalOwnedSec"), 0.0);
  // Nothing has been owned yet, so the average is left out of the document, while the total is
  // written as 0.0.
  EXPECT_LT(stat_doc->IndexOf("AvgOwnedSec"), 0);

  // A lock that was never blocked has been free for its whole life: collected free time equals
  // elapsed time exactly, which needs both to come from one clock reading. The ratio is
  // nevertheless 0.0, so it must not be read as "always held".
  TVqFreeTimeMgr never;
  IVqDataPtr doc = never.SaveToVqData();
  EXPECT_EQ(doc->ReadInteger("BlockCount"), 0);
  EXPECT_EQ(doc->ReadInt64("LockedSince"), 0);
  EXPECT_EQ(doc->ReadInt64("CollectedFreeTime"), doc->ReadInt64("ElapsedTime"));
  EXPECT_DOUBLE_EQ(doc->ReadDouble("FreeTimeRatio"), 0.0);

  // Blocks nest. Two begins and one end leave a depth of 1, and FreeSince does not move while the
  // lock is still blocked.
  TVqFreeTimeMgr twice;
  twice.BeginBlocked();
  twice.BeginBlocked();
  const int64_t free_since = twice.SaveToVqData()->ReadInt64("FreeSince");
  twice.EndBlocked();
  EXPECT_EQ(twice.BlockCount(), 1);
  EXPECT_EQ(twice.SaveToVqData()->ReadInt64("FreeSince"), free_since);
}

TEST(LockStats, PollingDumpsALockHeldPastTheThresholdOnce) {
  const std::string dir = ::testing::TempDir() + "deadlock_poll_" + std::to_string(::getpid()) + "/";
  std::filesystem::create_directories(dir);
  // Dumps and keys both go below a folder named after the process, so parallel runs do not count
  // each other's files and one remove_all clears everything.
  SetProgramDataDirForTest(dir);
  SetKeysFolder(dir + "keys");
  SetDeadLockDetection(0, -0.5);  // every held statistics lock is "past" a negative threshold
  TVqCriticalSection cs(CsFlags({csGenerateStats}));
  cs.GetEnter()();
  DeadLockPollCSList();
  DeadLockPollCSList();  // still held: not dumped again
  cs.GetLeave()();
  // The threshold is a process-wide setting, so the negative value is taken back before other
  // tests create statistics locks.
  SetDeadLockDetection(0, 0.0);
  int dumps = 0;
  // The iterator does not descend, so the keys folder adds nothing. rfind with position 0 is a
  // "starts with" test.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind("CS-DL_", 0) == 0) ++dumps;
  }
  EXPECT_EQ(dumps, 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vq
