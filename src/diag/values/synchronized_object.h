// Synchronized objects: one value behind a lock whose kind is chosen when the object is made.
// Reads run under the lock's read side, writes under its write side; a write that really
// changes the value fires the change event after the lock is released, on the writing thread.
// The persisted descendants load, save and compare the value as named VqData items; reading a
// document never changes it (a missing item reads as the empty value).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "data/base_object.h"
#include "data/vq_data_fwd.h"
#include "diag/sync/universal_synchronizer.h"

namespace vq {

// The lock a synchronized object makes for itself.
enum TVqSynchronType : int { stNoSynch, stNRCS, stUREW, stCS, stMREW };

class IVqSynchronizedObject;
// The change event: called after the write lock is released with the changed object. Not
// reference counted: its owner clears it (or outlives the object).
using TVqOnSyncObjectChange = std::function<void(IVqSynchronizedObject& ASender)>;

class IVqSynchronizedObject : public virtual IVqInterface {
 public:
  // The value as text (see each value class).
  virtual std::string ToString() = 0;
  // Under the read lock.
  virtual bool IsEmpty() = 0;
  // Stores the class's default like any write (compares, fires the event on a change).
  virtual void SetToDefault() = 0;
  // The object's lock, so a caller can bracket several operations (stNRCS is not reentrant).
  virtual IVqUniversalSynchronizerPtr GetSynchronizer() = 0;
  virtual void GetSynchMethods(TThreadMethod& ABeginRead, TThreadMethod& AEndRead, TThreadMethod& ABeginWrite,
                               TThreadMethod& AEndWrite) = 0;
  // No lock: meant for the set-up phase.
  virtual TVqOnSyncObjectChange GetOnSyncObjectChange() = 0;
  virtual void SetOnSyncObjectChange(TVqOnSyncObjectChange AOnChange) = 0;
};
using IVqSynchronizedObjectPtr = std::shared_ptr<IVqSynchronizedObject>;

VQ_DECLARE_EXCEPTION(ESynchronizedObject, Exception);

class TVqSynchronizedObject : public TVqInterfacedObject, public virtual IVqSynchronizedObject {
 public:
  std::string ToString() override { return GetClassName(); }
  bool IsEmpty() override;
  IVqUniversalSynchronizerPtr GetSynchronizer() override { return FLock; }
  void GetSynchMethods(TThreadMethod& ABeginRead, TThreadMethod& AEndRead, TThreadMethod& ABeginWrite,
                       TThreadMethod& AEndWrite) override;
  TVqOnSyncObjectChange GetOnSyncObjectChange() override { return FOnSyncObjectChange; }
  void SetOnSyncObjectChange(TVqOnSyncObjectChange AOnChange) override { FOnSyncObjectChange = std::move(AOnChange); }

  // A lock of the given kind for this object alone. AWordSized: whether a reader can load the
  // value in one atomic machine word; stUREW (lock-free reads) is honoured only then, other
  // values get a shared read lock instead. Another kind raises "Invalid SynchronType".
  static IVqUniversalSynchronizerPtr MakeLock(TVqSynchronType ASynchronType, bool AWordSized);

 protected:
  explicit TVqSynchronizedObject(TVqSynchronType ASynchronType, bool AWordSized = true);
  // Shares a lock with other objects.
  explicit TVqSynchronizedObject(IVqUniversalSynchronizerPtr ALock);

  // Raw hooks: no lock, no comparison, no event.
  virtual bool DoIsEmpty() = 0;
  virtual bool DoIsEqual(const void* AValue) = 0;
  virtual void DoGetValue(void* AValue) = 0;
  virtual void DoSetValue(const void* AValue) = 0;

  bool SynchIsEqual(const void* AValue);
  void SynchGetValue(void* AValue);
  // Compares under the write lock, stores only a different value, then fires the event.
  void SynchSetValue(const void* AValue);
  void FireChange();

  TThreadMethod BeginRead, EndRead, BeginWrite, EndWrite;

 private:
  void InstallLock(IVqUniversalSynchronizerPtr ALock);

  IVqUniversalSynchronizerPtr FLock;
  TVqOnSyncObjectChange FOnSyncObjectChange;
};

// RAII brackets over the cached lock operations.
class SyncReadGuard {
 public:
  SyncReadGuard(const TThreadMethod& begin, const TThreadMethod& end) : end_(end) { begin(); }
  ~SyncReadGuard() { end_(); }
  SyncReadGuard(const SyncReadGuard&) = delete;
  SyncReadGuard& operator=(const SyncReadGuard&) = delete;

 private:
  const TThreadMethod& end_;
};

class IVqSynchronizedCustomVqDataObject : public virtual IVqSynchronizedObject {
 public:
  // Loads the value when the document holds its item; false (value untouched) otherwise.
  virtual bool LoadFromVqDataIfGiven(const IVqDataPtr& AData) = 0;
  // Loads the value, or stores the default when the item is missing.
  virtual void LoadFromVqData(const IVqDataPtr& AData) = 0;
  // A new document holding the value's item(s).
  virtual IVqDataPtr SaveToVqData() = 0;
  // Writes (replaces or appends) the value's item(s) into AData.
  virtual void SaveToVqData(const IVqDataPtr& AData) = 0;
  // Whether the value equals what AData holds (a missing item counts as the empty value).
  // Never changes AData.
  virtual bool IsEqualWithVqData(const IVqDataPtr& AData) = 0;
};
using IVqSynchronizedCustomVqDataObjectPtr = std::shared_ptr<IVqSynchronizedCustomVqDataObject>;

class TVqSynchronizedCustomVqDataObject : public TVqSynchronizedObject,
                                          public virtual IVqSynchronizedCustomVqDataObject {
 public:
  using IVqSynchronizedCustomVqDataObject::SaveToVqData;
  IVqDataPtr SaveToVqData() override;
  // "ClassName" plus "SaveToVqData" (the saved document).
  IVqDataPtr GetDebugData() override;

 protected:
  using TVqSynchronizedObject::TVqSynchronizedObject;
};

class IVqSynchronizedVqDataObject : public virtual IVqSynchronizedCustomVqDataObject {
 public:
  // The item name; no lock (set-up phase).
  virtual std::string GetVqDataName() = 0;
  virtual void SetVqDataName(const std::string& AName) = 0;
};
using IVqSynchronizedVqDataObjectPtr = std::shared_ptr<IVqSynchronizedVqDataObject>;

class TVqSynchronizedVqDataObject : public TVqSynchronizedCustomVqDataObject,
                                    public virtual IVqSynchronizedVqDataObject {
 public:
  using TVqSynchronizedCustomVqDataObject::SaveToVqData;
  bool LoadFromVqDataIfGiven(const IVqDataPtr& AData) override;
  void LoadFromVqData(const IVqDataPtr& AData) override;
  void SaveToVqData(const IVqDataPtr& AData) override;
  bool IsEqualWithVqData(const IVqDataPtr& AData) override;
  std::string GetVqDataName() override { return FVqDataName; }
  void SetVqDataName(const std::string& AName) override { FVqDataName = AName; }

 protected:
  TVqSynchronizedVqDataObject(TVqSynchronType ASynchronType, std::string AVqDataName, bool AWordSized = true)
      : TVqSynchronizedCustomVqDataObject(ASynchronType, AWordSized), FVqDataName(std::move(AVqDataName)) {}

  virtual void LoadValueFromItem(const IVqDataPtr& AData, int AIndex) = 0;
  virtual void SaveValueToItem(const IVqDataPtr& AData, const std::string& AName) = 0;
  virtual bool IsEqualWithItem(const IVqDataPtr& AData, const std::string& AName) = 0;

  std::string FVqDataName;
};

}  // namespace vq
