// The lock kinds: spin lock, lock-free-read lock, the read/write lock under stress (re-entrant
// writers, read-to-write promotion, the revision result), the universal adapter.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/sync/mrew_lock.h"
#include "core/sync/non_recursive_cs.h"
#include "core/sync/urew_synchronizer.h"
#include "diag/sync/universal_synchronizer.h"
#include "support/eventually.h"

namespace vq {
namespace {

using testing::Eventually;

TEST(SyncLocks, NonRecursiveTryEnterFailsWhileAnyThreadHoldsIt) {
  TVqNonRecursiveCriticalSection cs;
  ASSERT_TRUE(cs.TryEnter());
  EXPECT_FALSE(cs.TryEnter());  // the holder itself too
  bool other = true;
  // Joined within the statement, so the result is written before it is read. It starts as true, so
  // only a real refusal turns it false.
  std::thread([&] { other = cs.TryEnter(); }).join();
  EXPECT_FALSE(other);
  cs.Leave();
  TThreadMethod enter, leave;
  // Hands out the lock's enter and leave as two callables. They act on this same object, which the
  // TryEnter calls around them confirm.
  cs.GetSynchMethods(enter, leave);
  enter();
  EXPECT_FALSE(cs.TryEnter());
  leave();
  EXPECT_TRUE(cs.TryEnter());
  cs.Leave();
}

TEST(SyncLocks, UnlimitedReadersNeverWaitAndTryBeginWriteFailsWhileAnotherWrites) {
  TVqUnlimitedReadExclusiveWriteSynchronizer lock;
  std::atomic<bool> writing{false}, done{false};
  std::thread writer([&] {
    lock.BeginWrite();
    // Set only once the write lock is held, so whoever sees it true knows a writer is inside.
    writing = true;
    while (!done) std::this_thread::yield();
    lock.EndWrite();
  });
  ASSERT_TRUE(Eventually([&] { return writing.load(); }));
  // The writer leaves only after done is set further down, so a read that waited for it would hang
  // the test here.
  lock.BeginRead();  // returns at once
  lock.EndRead();
  EXPECT_FALSE(lock.TryBeginWrite());
  done = true;
  writer.join();
  EXPECT_TRUE(lock.TryBeginWrite());
  lock.EndWrite();
}

TEST(SyncLocks, WriterMayReenterAndRead) {
  TVqMultiReadExclusiveWriteLock lock;
  EXPECT_TRUE(lock.BeginWrite());
  EXPECT_TRUE(lock.BeginWrite());
  lock.BeginRead();
  lock.EndRead();
  // Undoes just the inner BeginWrite; the thread stays the writer until the outer one is ended
  // too.
  lock.EndWrite();
  EXPECT_TRUE(lock.IsWriter());
  lock.EndWrite();
  EXPECT_FALSE(lock.IsWriter());
  // The nested pair counts as one write, so the revision goes up by one and not by two.
  EXPECT_EQ(lock.RevisionLevel(), 1u);
}

TEST(SyncLocks, ReaderPromotesWhenAlone) {
  TVqMultiReadExclusiveWriteLock lock;
  lock.BeginRead();
  EXPECT_TRUE(lock.BeginWrite());  // nobody wrote in between
  lock.EndWrite();
  EXPECT_EQ(lock.ActiveReaders(), 1);  // the read taken before promotion still counts
  lock.EndRead();
  EXPECT_EQ(lock.ActiveReaders(), 0);
}

TEST(SyncLocks, TwoPromotingReadersDoNotDeadlockAndExactlyOneLearnsOfTheOthersWrite) {
  for (int round = 0; round < 20; ++round) {
    TVqMultiReadExclusiveWriteLock lock;
    std::atomic<int> reading{0};
    std::atomic<int> results_false{0};
    auto promote = [&] {
      lock.BeginRead();
      // Both threads wait until two reads are held, so each asks for the write lock while the
      // other is still a reader. If promotion waited for the other reader to leave, neither could
      // go on.
      ++reading;
      while (reading.load() < 2) std::this_thread::yield();
      // False does not mean refused: the write lock is held either way and EndWrite is due. It
      // says another thread wrote first, so anything read earlier is stale. The first to get in
      // sees true, the second false.
      if (!lock.BeginWrite()) ++results_false;
      lock.EndWrite();
      lock.EndRead();
    };
    std::thread a(promote), b(promote);
    a.join();
    b.join();
    EXPECT_EQ(results_false.load(), 1);
    EXPECT_EQ(lock.RevisionLevel(), 2u);
  }
}

TEST(SyncLocks, WaitingWriterHoldsBackNewReadersButNotReenteringOnes) {
  TVqMultiReadExclusiveWriteLock lock;
  lock.BeginRead();
  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    lock.BeginWrite();
    wrote = true;
    lock.EndWrite();
  });
  // The writer must already be queued before the next read, otherwise that read would not show
  // that re-entry passes a waiting writer.
  ASSERT_TRUE(Eventually([&] { return lock.WaitingWriters() == 1; }));
  // Waiting here would be a deadlock, since the writer in turn waits for this thread's first read
  // to end.
  lock.BeginRead();  // re-entrant read: must not wait behind the writer
  lock.EndRead();
  std::atomic<bool> new_reader_in{false};
  std::thread reader([&] {
    lock.BeginRead();
    new_reader_in = true;
    lock.EndRead();
  });
  EXPECT_TRUE(Eventually([&] { return lock.WaitingReaders() == 1; }));
  // Nobody is writing yet; the queued writer alone is enough to hold the new reader back.
  EXPECT_FALSE(new_reader_in.load());
  EXPECT_FALSE(wrote.load());
  // Ends the last read held, which lets the writer in and afterwards frees the waiting reader.
  lock.EndRead();
  writer.join();
  reader.join();
  EXPECT_TRUE(wrote.load());
  EXPECT_TRUE(new_reader_in.load());
}

// Readers check an invariant writers keep (two fields equal); writers re-enter and read;
// some readers promote and redo their work when the revision result says they lost a race.
TEST(SyncLocks, ReadWriteStress) {
  TVqMultiReadExclusiveWriteLock lock;
  int a = 0, b = 0;  // guarded by lock
  std::atomic<int> violations{0}, lost_races{0};
  constexpr int kIterations = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIterations; ++i) {
        lock.BeginWrite();
        ++a;
        lock.BeginWrite();  // re-entry
        lock.BeginRead();
        // Between the two increments a is exactly one ahead of b. The nested read lets the writer
        // see its own half-finished change, which other threads must never see.
        if (a != b + 1) ++violations;
        lock.EndRead();
        ++b;
        lock.EndWrite();
        lock.EndWrite();
      }
    });
  }
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIterations; ++i) {
        lock.BeginRead();
        // A writer may queue up between the two reads, so this one has to pass it as a re-entry.
        lock.BeginRead();
        if (a != b) ++violations;
        lock.EndRead();
        // Only one of the three reader threads promotes, at i = 0, 8, up to 1992, which makes 250
        // writes.
        if (t == 0 && i % 8 == 0) {
          // Taken under the read lock, to be compared once the write lock is held.
          const int seen = a;
          if (!lock.BeginWrite()) {
            // Counted but not checked, because how often it happens depends on timing. The
            // increments below start from the current values, so a lost race needs no other
            // repair.
            ++lost_races;
          } else if (a != seen) {
            ++violations;  // true promised that nobody wrote in between
          }
          ++a;
          ++b;
          lock.EndWrite();
        }
        lock.EndRead();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(a, b);
  // Three writers with 2000 rounds each plus 250 promotions give 6250; a lower total would mean a
  // lost update.
  EXPECT_EQ(a, 3 * kIterations + kIterations / 8);
  EXPECT_EQ(lock.ActiveReaders(), 0);
}

TEST(SyncLocks, UniversalSynchronizerOverEveryKind) {
  auto unlocked = TVqUniversalSynchronizer::CreateUnlocked();
  unlocked->BeginRead();
  unlocked->BeginWrite();
  unlocked->EndWrite();
  unlocked->EndRead();

  auto nrcs = std::make_shared<TVqNonRecursiveCriticalSection>();
  auto over_nrcs = TVqUniversalSynchronizer::Create(IVqNonRecursiveCriticalSectionPtr(nrcs));
  over_nrcs->BeginRead();
  // The lock refuses even its own holder, so this thread can probe it directly.
  EXPECT_FALSE(nrcs->TryEnter());  // reads exclude like writes
  over_nrcs->EndRead();
  EXPECT_TRUE(nrcs->TryEnter());
  // The successful TryEnter above took the lock, so it has to be given back.
  nrcs->Leave();

  auto mrew = std::make_shared<TVqMREWSynchronizer>();
  TVqDirectSynchronizer direct = TVqDirectSynchronizer::Create(IVqMREWSynchronizerPtr(mrew));
  mrew.reset();  // the synchronizer keeps the lock alive
  direct.BeginWrite();
  direct.BeginRead();
  direct.EndRead();
  direct.EndWrite();

  auto cs = CreateCriticalSection();
  auto over_cs = TVqUniversalSynchronizer::Create(cs);
  over_cs->BeginWrite();
  bool other = true;
  // A probe from another thread shows the exclusion whether or not this lock lets its holder in
  // again.
  std::thread([&] { other = cs->TryEnter(); }).join();
  EXPECT_FALSE(other);
  over_cs->EndWrite();
}

}  // namespace
}  // namespace vq
