/*
 * Wraps the raw value hooks of derived classes in lock calls that are fetched once from a
 * synchronizer and cached. Reads run between the read pair; a write compares and stores between
 * the write pair and raises the change event afterwards. The persisted classes build on this by
 * finding their item by name and passing it to hooks that know the value's type.
 */
#include "diag/values/synchronized_object.h"

#include "data/vq_data.h"

namespace vq {

IVqUniversalSynchronizerPtr TVqSynchronizedObject::MakeLock(TVqSynchronType ASynchronType, bool AWordSized) {
  switch (ASynchronType) {
    case stNoSynch:
      return TVqUniversalSynchronizer::CreateUnlocked();
    case stNRCS:
      return TVqUniversalSynchronizer::Create(
          IVqNonRecursiveCriticalSectionPtr(std::make_shared<TVqNonRecursiveCriticalSection>()));
    case stUREW:
      // A reader that takes no lock may only load what is replaced in one atomic word; texts,
      // arrays and documents would be read half-replaced, so they get a shared read lock.
      if (AWordSized) {
        // So an integer with stUREW gets lock-free reads, while a text with stUREW gets the same
        // lock as with stMREW.
        return TVqUniversalSynchronizer::Create(IVqUnlimitedReadExclusiveWriteSynchronizerPtr(
            std::make_shared<TVqUnlimitedReadExclusiveWriteSynchronizer>()));
      }
      return TVqUniversalSynchronizer::Create(IVqMREWSynchronizerPtr(std::make_shared<TVqMREWSynchronizer>()));
    case stCS:
      return TVqUniversalSynchronizer::Create(IVqCriticalSectionPtr(std::make_shared<TVqCriticalSection>()));
    case stMREW:
      return TVqUniversalSynchronizer::Create(IVqMREWSynchronizerPtr(std::make_shared<TVqMREWSynchronizer>()));
  }
  // Reached only by a number outside the enum, since each case returns.
  throw ESynchronizedObject("Invalid SynchronType");
}

TVqSynchronizedObject::TVqSynchronizedObject(TVqSynchronType ASynchronType, bool AWordSized) {
  InstallLock(MakeLock(ASynchronType, AWordSized));
}

TVqSynchronizedObject::TVqSynchronizedObject(IVqUniversalSynchronizerPtr ALock) { InstallLock(std::move(ALock)); }

void TVqSynchronizedObject::InstallLock(IVqUniversalSynchronizerPtr ALock) {
  // The cached calls work on this lock, so the object keeps a share of it for as long as it may
  // use them.
  FLock = std::move(ALock);
  FLock->GetSynchMethods(BeginRead, EndRead, BeginWrite, EndWrite);
}

void TVqSynchronizedObject::GetSynchMethods(TThreadMethod& ABeginRead, TThreadMethod& AEndRead,
                                            TThreadMethod& ABeginWrite, TThreadMethod& AEndWrite) {
  ABeginRead = BeginRead;
  AEndRead = EndRead;
  ABeginWrite = BeginWrite;
  AEndWrite = EndWrite;
}

bool TVqSynchronizedObject::IsEmpty() {
  SyncReadGuard guard(BeginRead, EndRead);
  return DoIsEmpty();
}

bool TVqSynchronizedObject::SynchIsEqual(const void* AValue) {
  SyncReadGuard guard(BeginRead, EndRead);
  return DoIsEqual(AValue);
}

void TVqSynchronizedObject::SynchGetValue(void* AValue) {
  SyncReadGuard guard(BeginRead, EndRead);
  DoGetValue(AValue);
}

void TVqSynchronizedObject::SynchSetValue(const void* AValue) {
  {
    // The guard just runs the two calls it is given; here they are the write pair, despite its
    // name.
    SyncReadGuard guard(BeginWrite, EndWrite);
    // Comparing under the same write lock as the store keeps other writers from slipping in
    // between. An equal value returns here, which releases the lock and fires nothing.
    if (DoIsEqual(AValue)) return;
    DoSetValue(AValue);
  }
  // Outside the block above, so a handler can read this object again even when its lock is not
  // reentrant.
  FireChange();
}

void TVqSynchronizedObject::FireChange() {
  if (FOnSyncObjectChange) FOnSyncObjectChange(*this);
}

IVqDataPtr TVqSynchronizedCustomVqDataObject::SaveToVqData() {
  IVqDataPtr data = CreateVqData();
  // Resolves to the derived class's overload, which writes into the new document.
  SaveToVqData(data);
  return data;
}

IVqDataPtr TVqSynchronizedCustomVqDataObject::GetDebugData() {
  IVqDataPtr data = TVqInterfacedObject::GetDebugData();
  data->WriteVqData("SaveToVqData", SaveToVqData());
  return data;
}

bool TVqSynchronizedVqDataObject::LoadFromVqDataIfGiven(const IVqDataPtr& AData) {
  const int index = AData->IndexOf(FVqDataName);
  if (index < 0) return false;
  LoadValueFromItem(AData, index);
  return true;
}

void TVqSynchronizedVqDataObject::LoadFromVqData(const IVqDataPtr& AData) {
  // The fallback is a normal write, so it can fire the change event when the default differs from
  // the held value.
  if (!LoadFromVqDataIfGiven(AData)) SetToDefault();
}

void TVqSynchronizedVqDataObject::SaveToVqData(const IVqDataPtr& AData) { SaveValueToItem(AData, FVqDataName); }

bool TVqSynchronizedVqDataObject::IsEqualWithVqData(const IVqDataPtr& AData) {
  return IsEqualWithItem(AData, FVqDataName);
}

}  // namespace vq
