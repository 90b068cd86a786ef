// TVqUniversalSynchronizer: the read/write interface over any lock kind (or none): exclusive
// locks read as they write, read/write locks are used as they are. TVqDirectSynchronizer keeps
// copies of the four method pointers for hot paths that call them without any dispatch.
#pragma once

#include <memory>

#include "core/critical_section.h"
#include "core/sync/non_recursive_cs.h"
#include "core/sync/read_write_synchronizer.h"
#include "core/sync/thread_method.h"
#include "core/sync/urew_synchronizer.h"
#include "diag/sync/mrew_synchronizer.h"
#include "diag/sync/vq_critical_section.h"

namespace vq {

using IVqUniversalSynchronizer = IVqReadWriteSynchronizer;
using IVqUniversalSynchronizerPtr = IVqReadWriteSynchronizerPtr;

class TVqUniversalSynchronizer final : public IVqUniversalSynchronizer {
 public:
  // No lock: every operation returns at once.
  static IVqUniversalSynchronizerPtr CreateUnlocked();
  // Exclusive locks: reads exclude each other as writes do.
  static IVqUniversalSynchronizerPtr Create(const IVqNonRecursiveCriticalSectionPtr& ALock);
  static IVqUniversalSynchronizerPtr Create(const ICriticalSectionPtr& ALock);
  static IVqUniversalSynchronizerPtr Create(const IVqCriticalSectionPtr& ALock);
  // Read/write locks (the unlimited-read lock, the multi-reader lock) through their own
  // operations.
  static IVqUniversalSynchronizerPtr Create(const IVqReadWriteSynchronizerPtr& ALock);

  void BeginRead() override { FBeginRead(); }
  void EndRead() override { FEndRead(); }
  void BeginWrite() override { FBeginWrite(); }
  void EndWrite() override { FEndWrite(); }
  void GetSynchMethods(TThreadMethod& ABeginRead, TThreadMethod& AEndRead, TThreadMethod& ABeginWrite,
                       TThreadMethod& AEndWrite) override {
    ABeginRead = FBeginRead;
    AEndRead = FEndRead;
    ABeginWrite = FBeginWrite;
    AEndWrite = FEndWrite;
  }

 private:
  // A lock with one mode: reads and writes both take it.
  static IVqUniversalSynchronizerPtr CreateExclusive(std::shared_ptr<void> ALock, TThreadMethod AEnter,
                                                     TThreadMethod ALeave);

  std::shared_ptr<void> FLock;  // keeps the wrapped lock alive
  TThreadMethod FBeginRead = NoOpThreadMethod(), FEndRead = NoOpThreadMethod();
  TThreadMethod FBeginWrite = NoOpThreadMethod(), FEndWrite = NoOpThreadMethod();
};

struct TVqDirectSynchronizer {
  IVqUniversalSynchronizerPtr FSynchronizer;
  TThreadMethod FBeginRead, FEndRead, FBeginWrite, FEndWrite;

  static TVqDirectSynchronizer CreateUnlocked() { return Wrap(TVqUniversalSynchronizer::CreateUnlocked()); }
  template <class Lock>
  static TVqDirectSynchronizer Create(const Lock& ALock) {
    return Wrap(TVqUniversalSynchronizer::Create(ALock));
  }
  static TVqDirectSynchronizer Wrap(IVqUniversalSynchronizerPtr s) {
    TVqDirectSynchronizer d;
    d.FSynchronizer = std::move(s);
    d.FSynchronizer->GetSynchMethods(d.FBeginRead, d.FEndRead, d.FBeginWrite, d.FEndWrite);
    return d;
  }
  void BeginRead() const { FBeginRead(); }
  void EndRead() const { FEndRead(); }
  void BeginWrite() const { FBeginWrite(); }
  void EndWrite() const { FEndWrite(); }
};

}  // namespace vq
