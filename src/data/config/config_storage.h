// The configuration storage: a program's persistent settings as named storages, each one
// document, kept together in one encrypted file ("GatewayLocalConfig.vqe" for the gateway).
//
// A user locks a storage by name, reads or changes its document in place and unlocks it on the
// same thread; a write unlock schedules a save 15 s later (one save per 15-second window,
// however many unlocks). A save writes the whole configuration to "<file>.temp", flushes and
// reads it back to verify it, keeps the previous version as ".bak" (the first save a copy of
// its own file) and atomically replaces the main file, so the main file is always a complete
// version. Loading falls back through the
// file, ".bak", ".bak2" and the plain copy ".vqd".
//
// Threads: any thread may lock and unlock storages; the delayed save and the backup run on
// the configuration's own timer threads; an explicit Save or the destructor on the caller's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "data/config/config_files.h"
#include "data/crypto/vq_keys.h"
#include "data/messages/vq_exception.h"
#include "data/vq_data_fwd.h"

struct zip;

namespace vq {

class TConfigTimer;
class TStorageLock;

// Called after each successful save with the configuration's file name.
using TVqConfigSaveEvent = std::function<void(const std::string& AFileName)>;

// One named storage; owned by its configuration.
class TVqStorage {
 public:
  TVqStorage(std::string AName, IVqDataPtr AData);
  // Waits for current users.
  ~TVqStorage();
  TVqStorage(const TVqStorage&) = delete;
  TVqStorage& operator=(const TVqStorage&) = delete;

  const std::string& Name() const { return FName; }
  IVqDataPtr LockRead();
  IVqDataPtr LockWrite();
  void UnlockRead();
  void UnlockWrite();
  // Under the read lock: a clone of the document into AData under the storage's name.
  void Save(const IVqDataPtr& AData);

 private:
  std::string FName;
  std::unique_ptr<TStorageLock> FLock;
  IVqDataPtr FData;
};

class TVqConfig {
 public:
  static constexpr uint64_t kSaveDelayMs = 15000;

  // An empty configuration (no file).
  TVqConfig();
  // A new configuration for AFileName; nothing is written until the first change. AKeys
  // defaults to the built-in 2048-bit pair of the keys folder.
  TVqConfig(const std::string& AConfigName, const std::string& AConfigDescription, const std::string& AFileName);
  TVqConfig(const std::string& AConfigName, const std::string& AConfigDescription, const std::string& AFileName,
            const TVqCrypKey& AKeys);
  // Loads AFileName with its fallbacks; raises EVqConfigStorage "Error reading file (%s): %s"
  // when nothing can be read.
  explicit TVqConfig(const std::string& AFileName);
  TVqConfig(const std::string& AFileName, const TVqCrypKey& AKeys);
  // Whether AFileName or one of the fallbacks a load tries (".bak", ".bak2", ".vqd") exists: a
  // new installation has none, and a load would only report each one missing.
  static bool AnyFileExists(const std::string& AFileName);
  // Saves a pending change at once (a failure is logged), then frees the storages.
  ~TVqConfig();
  TVqConfig(const TVqConfig&) = delete;
  TVqConfig& operator=(const TVqConfig&) = delete;

  // The named storage's own document with its read / write lock held; a missing storage is
  // created empty. Every lock is matched by its unlock on the same thread.
  IVqDataPtr LockRead(const std::string& AID);
  IVqDataPtr LockWrite(const std::string& AID);
  // Nothing when the storage does not exist.
  void UnlockRead(const std::string& AID);
  // Releases the lock, stamps the modify time and schedules the delayed save.
  void UnlockWrite(const std::string& AID);

  // Writes the configuration now. Raises EVqConfigStorage (the previous version stays
  // readable, and a pending change stays pending with its timer armed again).
  void Save();
  // Save when a change is pending: for a change that must be on disk before its caller answers
  // rather than after the delayed save. Callers that come together share one save. Raises as
  // Save; the delayed save stays armed either way.
  void SaveChanges();
  // The configuration as one document {Name, Description, CreateDateTime, ModifyDateTime,
  // Storages}.
  IVqDataPtr SaveToVqData();
  // Adds the configuration file to the archive, stored uncompressed, under FSaveLock.
  void BackupConfigFile(zip* AZipFile);

  void SetOnSave(TVqConfigSaveEvent AHandler);
  void StartSaveTimer();
  void StopSaveTimer();
  void StartBackupTimer();
  void StopBackupTimer();

  // Makes "<folder of the local file>BackupConfig/", remembers both configurations and arms the
  // local one's nightly backup (30 s after local midnight). The gateway never calls it.
  static void StartBackupScheduler(TVqConfig* ALocalConfig, TVqConfig* ASystemConfig);
  static void StopBackupScheduler();

  const std::string& FileName() const { return FFileName; }
  const std::string& Name() const { return FName; }
  const std::string& Description() const { return FDescription; }
  TUTCTime CreateDateTime() const { return FCreateDateTime; }
  TUTCTime ModifyDateTime() const { return FModifyDateTime.load(); }
  bool Changed() const { return FChanged.load(); }
  bool SaveTimerArmed() const;
  std::vector<std::string> StorageNames();

 private:
  void Init();
  void LoadFromFile();
  IVqDataPtr TryToLoadFile(const std::string& AName);
  void CreateAndTestFile(const IVqDataPtr& AData, const std::string& ATempName);
  bool IsReadableVersion(const std::string& AName);
  // After the first save: ".bak" as a copy of the new main file; a failure is only logged.
  void KeepFirstBackup(const std::string& ABak, const std::string& AStaging);
  TVqStorage* Find(const std::string& AID);  // FLock held by the caller
  TVqStorage* FindShared(const std::string& AID);
  IVqDataPtr FindOrCreate(const std::string& AID, bool AWrite);
  void OnSaveTimer();
  void OnBackupTimer();
  // Drops the configuration from the backup scheduler if it is remembered there.
  static void ForgetInBackupScheduler(TVqConfig* AConfig);

  std::string FName;
  std::string FDescription;
  TUTCTime FCreateDateTime = 0;
  std::atomic<TUTCTime> FModifyDateTime{0};
  std::string FFileName;
  TVqCrypKey FKeys;
  bool FKeysSet = false;
  std::vector<std::unique_ptr<TVqStorage>> FStorages;
  std::shared_mutex FLock;          // the set of storages, not their contents
  std::recursive_mutex FSaveLock;   // Save, BackupConfigFile, OnSave
  std::atomic<bool> FChanged{false};
  TVqConfigSaveEvent FSaveEvent;
  std::unique_ptr<TConfigTimer> FSaveTimer;
  std::unique_ptr<TConfigTimer> FBackupTimer;
  const TVqCrypKey& Keys();
};

// ---- Backups (the nightly scheduler's steps, callable on their own) -------------------------

// "yyyy-mm-dd_hh-nn" of the local time of AUTCTime.
std::string FormatBackupFileDate(TUTCTime AUTCTime);
// Stem + ".zip", or stem + "(n).zip" with the first n that does not exist.
std::string GetUnusedBackupFileName(const std::string& AFolder, TUTCTime ANow);
// Zips the remembered configurations into a new archive in the backup folder; never raises.
void BackupConfigFiles();
// Keeps the last seven days and today, and of older backups the first of each month for the
// twelve months before the current one; deletes the rest. ANow is the current UTC time.
void DeleteOldBackupConfigFiles(const std::string& ABackupFolder, TUTCTime ANow);
// Milliseconds from ANow until 30 s after the next local midnight.
uint64_t BackupTimerDelay(TUTCTime ANow);

// ---- Test seams -------------------------------------------------------------------------------

// Called at each step of a save's rotation (1: half of ".temp" written, 2: ".temp" written and
// flushed, 3: verified, 4: ".bak" moved to ".bak2", 5: main file linked as ".bak", 6: ".temp"
// renamed over the main file, 7: ".bak2" deleted). Tests stop a process there.
using TConfigSaveStepHook = void (*)(int AStep);
void SetConfigSaveStepHook(TConfigSaveStepHook AHook);

}  // namespace vq
