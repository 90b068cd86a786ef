/*
 * Puts several kinds of lock behind the same four method pointers, so a caller begins and ends
 * reads and writes without knowing the kind. Each Create overload keeps the lock in FLock and
 * fills the pointers from it; those hold raw addresses, so FLock must stay set as long as they are
 * used. An exclusive lock has its read pair copied to the write pair, so its readers exclude each
 * other too.
 */
#include "core/sync/universal_synchronizer.h"

namespace vq {

IVqUniversalSynchronizerPtr TVqUniversalSynchronizer::CreateUnlocked() {
  return std::make_shared<TVqUniversalSynchronizer>();
}

IVqUniversalSynchronizerPtr TVqUniversalSynchronizer::Create(const IVqNonRecursiveCriticalSectionPtr& ALock) {
  auto s = std::make_shared<TVqUniversalSynchronizer>();
  s->FLock = ALock;
  ALock->GetSynchMethods(s->FBeginRead, s->FEndRead);
  s->FBeginWrite = s->FBeginRead;
  s->FEndWrite = s->FEndRead;
  return s;
}

IVqUniversalSynchronizerPtr TVqUniversalSynchronizer::Create(const ICriticalSectionPtr& ALock) {
  auto s = std::make_shared<TVqUniversalSynchronizer>();
  s->FLock = ALock;
  s->FBeginRead = {&ALock->Mutex(), [](void* m) { static_cast<std::recursive_mutex*>(m)->lock(); }};
  s->FEndRead = {&ALock->Mutex(), [](void* m) { static_cast<std::recursive_mutex*>(m)->unlock(); }};
  s->FBeginWrite = s->FBeginRead;
  s->FEndWrite = s->FEndRead;
  return s;
}

IVqUniversalSynchronizerPtr TVqUniversalSynchronizer::Create(const IVqCriticalSectionPtr& ALock) {
  auto s = std::make_shared<TVqUniversalSynchronizer>();
  s->FLock = ALock;
  ALock->GetSynchMethods(s->FBeginRead, s->FEndRead);
  s->FBeginWrite = s->FBeginRead;
  s->FEndWrite = s->FEndRead;
  return s;
}

IVqUniversalSynchronizerPtr TVqUniversalSynchronizer::Create(const IVqUnlimitedReadExclusiveWriteSynchronizerPtr& ALock) {
  auto s = std::make_shared<TVqUniversalSynchronizer>();
  s->FLock = ALock;
  ALock->GetSynchMethods(s->FBeginRead, s->FEndRead, s->FBeginWrite, s->FEndWrite);
  return s;
}

IVqUniversalSynchronizerPtr TVqUniversalSynchronizer::Create(const IVqMREWSynchronizerPtr& ALock) {
  auto s = std::make_shared<TVqUniversalSynchronizer>();
  s->FLock = ALock;
  ALock->GetSynchMethods(s->FBeginRead, s->FEndRead, s->FBeginWriteFunc, s->FEndWrite);
  // A TThreadMethod cannot return the bool of FBeginWriteFunc, so this adapter calls it and drops
  // the answer. It holds the raw object, since a shared pointer here would make the object own
  // itself.
  s->FBeginWrite = {s.get(), [](void* self) { static_cast<TVqUniversalSynchronizer*>(self)->FBeginWriteFunc(); }};
  return s;
}

}  // namespace vq
