/*
 * Puts locks of different kinds behind one set of four read/write operations. Each factory stores
 * the lock's operations as object-and-function pairs and, where there is a lock, a shared pointer
 * that keeps it alive as long as the wrapper.
 */
#include "diag/sync/universal_synchronizer.h"

namespace vq {

IVqUniversalSynchronizerPtr TVqUniversalSynchronizer::CreateUnlocked() {
  // The members default to no-op methods, so nothing needs setting.
  return std::make_shared<TVqUniversalSynchronizer>();
}

IVqUniversalSynchronizerPtr TVqUniversalSynchronizer::CreateExclusive(std::shared_ptr<void> ALock,
                                                                      TThreadMethod AEnter, TThreadMethod ALeave) {
  auto s = std::make_shared<TVqUniversalSynchronizer>();
  s->FLock = std::move(ALock);
  // Both begins share one enter, so a read nested in a read enters the lock twice and depends on
  // its recursion rules.
  s->FBeginRead = s->FBeginWrite = AEnter;
  s->FEndRead = s->FEndWrite = ALeave;
  return s;
}

IVqUniversalSynchronizerPtr TVqUniversalSynchronizer::Create(const IVqNonRecursiveCriticalSectionPtr& ALock) {
  TThreadMethod enter, leave;
  ALock->GetSynchMethods(enter, leave);
  return CreateExclusive(ALock, enter, leave);
}

IVqUniversalSynchronizerPtr TVqUniversalSynchronizer::Create(const ICriticalSectionPtr& ALock) {
  return CreateExclusive(ALock, {&ALock->Mutex(), [](void* m) { static_cast<std::recursive_mutex*>(m)->lock(); }},
                         {&ALock->Mutex(), [](void* m) { static_cast<std::recursive_mutex*>(m)->unlock(); }});
}

IVqUniversalSynchronizerPtr TVqUniversalSynchronizer::Create(const IVqCriticalSectionPtr& ALock) {
  TThreadMethod enter, leave;
  ALock->GetSynchMethods(enter, leave);
  return CreateExclusive(ALock, enter, leave);
}

IVqUniversalSynchronizerPtr TVqUniversalSynchronizer::Create(const IVqReadWriteSynchronizerPtr& ALock) {
  auto s = std::make_shared<TVqUniversalSynchronizer>();
  s->FLock = ALock;
  // The pairs are fetched once, so later calls skip the lock's virtual interface.
  ALock->GetSynchMethods(s->FBeginRead, s->FEndRead, s->FBeginWrite, s->FEndWrite);
  return s;
}

}  // namespace vq
