#include "data/config/config_storage.h"

#include <filesystem>

#include "core/debug_log.h"
#include "data/config/config_files.h"
#include "data/config/config_timer.h"
#include "data/config/storage_lock.h"
#include "data/container/encrypted_container.h"
#include "data/vq_data.h"

namespace vq {

namespace {

// What a load falls back on, in order, when the file itself cannot be read.
constexpr const char* kFallbackExtensions[] = {".bak", ".bak2", ".vqd"};

std::atomic<TConfigSaveStepHook> gStepHook{nullptr};

void Step(int step) {
  if (TConfigSaveStepHook hook = gStepHook.load()) hook(step);
}

}  // namespace

void SetConfigSaveStepHook(TConfigSaveStepHook AHook) { gStepHook.store(AHook); }

// ---- TVqStorage -----------------------------------------------------------------------------

TVqStorage::TVqStorage(std::string AName, IVqDataPtr AData)
    : FName(std::move(AName)), FLock(std::make_unique<TStorageLock>()), FData(AData ? std::move(AData) : CreateVqData()) {}

TVqStorage::~TVqStorage() {
  FLock->BeginWrite();
  FLock->EndWrite();
}

IVqDataPtr TVqStorage::LockRead() {
  FLock->BeginRead();
  return FData;
}

IVqDataPtr TVqStorage::LockWrite() {
  FLock->BeginWrite();
  return FData;
}

void TVqStorage::UnlockRead() { FLock->EndRead(); }
void TVqStorage::UnlockWrite() { FLock->EndWrite(); }

void TVqStorage::Save(const IVqDataPtr& AData) {
  FLock->BeginRead();
  try {
    AData->WriteVqData(FName, FData->Clone());
  } catch (...) {
    FLock->EndRead();
    throw;
  }
  FLock->EndRead();
}

// ---- TVqConfig: life cycle --------------------------------------------------------------------

TVqConfig::TVqConfig() { Init(); }

TVqConfig::TVqConfig(const std::string& AConfigName, const std::string& AConfigDescription,
                     const std::string& AFileName)
    : FName(AConfigName), FDescription(AConfigDescription), FFileName(AFileName) {
  Init();
  FCreateDateTime = Clock().UTCNow();
  FModifyDateTime = FCreateDateTime;
}

TVqConfig::TVqConfig(const std::string& AConfigName, const std::string& AConfigDescription,
                     const std::string& AFileName, const TVqCrypKey& AKeys)
    : TVqConfig(AConfigName, AConfigDescription, AFileName) {
  FKeys = AKeys;
  FKeysSet = true;
}

TVqConfig::TVqConfig(const std::string& AFileName) : FFileName(AFileName) {
  Init();
  LoadFromFile();
}

TVqConfig::TVqConfig(const std::string& AFileName, const TVqCrypKey& AKeys) : FFileName(AFileName) {
  Init();
  FKeys = AKeys;
  FKeysSet = true;
  LoadFromFile();
}

void TVqConfig::Init() {
  FSaveTimer = std::make_unique<TConfigTimer>("ConfigSave", [this] { OnSaveTimer(); });
  FBackupTimer = std::make_unique<TConfigTimer>("ConfigBackup", [this] { OnBackupTimer(); });
}

TVqConfig::~TVqConfig() {
  ForgetInBackupScheduler(this);
  // Timer callbacks finish first, so nothing runs on a half-destroyed object.
  FSaveTimer->Shutdown();
  FBackupTimer->Shutdown();
  if (FChanged.load()) {
    try {
      Save();
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }
  std::unique_lock<std::shared_mutex> lock(FLock);
  FStorages.clear();
}

const TVqCrypKey& TVqConfig::Keys() {
  std::lock_guard<std::recursive_mutex> guard(FSaveLock);
  if (!FKeysSet) {
    FKeys = BuiltInKeys2048();
    FKeysSet = true;
  }
  return FKeys;
}

// ---- Loading ------------------------------------------------------------------------------------

bool TVqConfig::AnyFileExists(const std::string& AFileName) {
  std::error_code ignored;
  if (std::filesystem::exists(AFileName, ignored)) return true;
  for (const char* ext : kFallbackExtensions) {
    if (std::filesystem::exists(ChangeFileExt(AFileName, ext), ignored)) return true;
  }
  return false;
}

void TVqConfig::LoadFromFile() {
  try {
    IVqDataPtr doc = TryToLoadFile(FFileName);
    if (!doc) {
      for (const char* ext : kFallbackExtensions) {
        const std::string name = ChangeFileExt(FFileName, ext);
        DebugPrintProcMsg("Trying to restore from backup (" + name + ")...");
        doc = TryToLoadFile(name);
        if (doc) {
          DebugPrintProcMsg("Config restored from backup (" + name + ")");
          break;
        }
      }
    }
    if (!doc) throw EVqConfigStorage("Config file load failed");

    FName = doc->ReadText("Name", "Active configuration");
    FDescription = doc->ReadText("Description", "Automatically created on install");
    const TUTCTime now = Clock().UTCNow();
    FCreateDateTime = doc->Exists("CreateDateTime") ? doc->ReadUTCTime("CreateDateTime") : now;
    FModifyDateTime = doc->Exists("ModifyDateTime") ? doc->ReadUTCTime("ModifyDateTime") : now;
    IVqDataPtr storages = doc->ReadVqData("Storages");
    std::unique_lock<std::shared_mutex> lock(FLock);
    for (int i = 0; i < storages->GetCount(); ++i) {
      FStorages.push_back(std::make_unique<TVqStorage>(storages->GetName(i), storages->ReadVqData(i)));
    }
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
    const std::string msg = dynamic_cast<const Exception*>(&e) ? static_cast<const Exception&>(e).Message() : e.what();
    throw EVqConfigStorage("Error reading file (" + ExtractFileName(FFileName) + "): " + msg);
  }
}

IVqDataPtr TVqConfig::TryToLoadFile(const std::string& AName) {
  IVqDataPtr doc = CreateVqData();
  bool plain = false;
  try {
    LoadFromEncryptedFile(*doc, AName, Keys());
  } catch (const std::exception& e) {
    DebugPrint("Cannot read config file as encrypted (" + AName + "): " + ExceptionMsg(e));
    try {
      doc = CreateVqData();
      doc->LoadFromFile(AName);
      plain = true;
    } catch (const std::exception& e2) {
      DebugPrint("Cannot read config file as unencrypted (" + AName + "): " + ExceptionMsg(e2));
      return nullptr;
    }
  }
  if (plain || AName != FFileName) {
    // Write the main file from what was read, through ".temp" and an atomic rename, so the
    // file being replaced is never half written. When that fails the document read is kept
    // all the same and saved again later: dropping it would start the service empty, and its
    // saves would then push the good backup out of the rotation.
    std::lock_guard<std::recursive_mutex> guard(FSaveLock);
    const std::string temp = ChangeFileExt(FFileName, ".temp");
    try {
      CreateAndTestFile(doc, temp);
      if (!DoRenameFile(temp, FFileName))
        throw EVqConfigStorage("Cannot rename \".temp\" config file to \"" + ExtractFileExt(FFileName) + "\".\r\n(" +
                               temp + ")");
    } catch (const std::exception& e) {
      DebugPrint("Cannot save config file from restored data (" + FFileName + "). " + ExceptionMsg(e));
      FChanged = true;
      StartSaveTimer();
    }
  }
  return doc;
}

bool TVqConfig::IsReadableVersion(const std::string& AName) {
  try {
    IVqDataPtr probe = CreateVqData();
    LoadFromEncryptedFile(*probe, AName, Keys());
    return true;
  } catch (const std::exception&) {
  }
  try {
    IVqDataPtr probe = CreateVqData();
    probe->LoadFromFile(AName);
    return true;
  } catch (const std::exception&) {
  }
  return false;
}

// ---- Storages -------------------------------------------------------------------------------

TVqStorage* TVqConfig::Find(const std::string& AID) {
  for (const auto& s : FStorages)
    if (s->Name() == AID) return s.get();
  return nullptr;
}

IVqDataPtr TVqConfig::FindOrCreate(const std::string& AID, bool AWrite) {
  // The storage's own lock is taken after FLock is released: a writer that unlocks needs FLock
  // again, so waiting for its storage while holding FLock would dead-lock. Storages are never
  // removed while the configuration lives, so the pointer stays valid.
  TVqStorage* s = nullptr;
  {
    std::shared_lock<std::shared_mutex> lock(FLock);
    s = Find(AID);
  }
  if (!s) {
    std::unique_lock<std::shared_mutex> lock(FLock);
    s = Find(AID);
    if (!s) {
      FStorages.push_back(std::make_unique<TVqStorage>(AID, CreateVqData()));
      s = FStorages.back().get();
    }
  }
  return AWrite ? s->LockWrite() : s->LockRead();
}

IVqDataPtr TVqConfig::LockRead(const std::string& AID) { return FindOrCreate(AID, false); }

IVqDataPtr TVqConfig::LockWrite(const std::string& AID) { return FindOrCreate(AID, true); }

TVqStorage* TVqConfig::FindShared(const std::string& AID) {
  std::shared_lock<std::shared_mutex> lock(FLock);
  return Find(AID);
}

void TVqConfig::UnlockRead(const std::string& AID) {
  if (TVqStorage* s = FindShared(AID)) s->UnlockRead();
}

void TVqConfig::UnlockWrite(const std::string& AID) {
  TVqStorage* s = FindShared(AID);
  if (!s) return;
  s->UnlockWrite();
  FModifyDateTime = Clock().UTCNow();
  FChanged = true;
  StartSaveTimer();
}

std::vector<std::string> TVqConfig::StorageNames() {
  std::shared_lock<std::shared_mutex> lock(FLock);
  std::vector<std::string> names;
  for (const auto& s : FStorages) names.push_back(s->Name());
  return names;
}

// ---- Saving ---------------------------------------------------------------------------------

IVqDataPtr TVqConfig::SaveToVqData() {
  IVqDataPtr doc = CreateVqData();
  doc->WriteText("Name", FName);
  doc->WriteText("Description", FDescription);
  doc->WriteUTCTime("CreateDateTime", FCreateDateTime);
  doc->WriteUTCTime("ModifyDateTime", FModifyDateTime.load());
  IVqDataPtr storages = doc->WriteVqData("Storages");
  // Each storage is copied under its own read lock, with FLock no longer held (see
  // FindOrCreate).
  std::vector<TVqStorage*> list;
  {
    std::shared_lock<std::shared_mutex> lock(FLock);
    for (const auto& s : FStorages) list.push_back(s.get());
  }
  for (TVqStorage* s : list) s->Save(storages);
  return doc;
}

void TVqConfig::CreateAndTestFile(const IVqDataPtr& AData, const std::string& ATempName) {
  if (!DoDeleteFile(ATempName)) throw EVqConfigStorage("Cannot delete previous file: " + ATempName);
  try {
    const std::vector<uint8_t> bytes = SaveToEncryptedBytes(*AData, Keys());
    if (gStepHook.load()) {
      // Lets a test stop the process with half of the file on disk.
      WriteFileDurably(ATempName, std::vector<uint8_t>(bytes.begin(), bytes.begin() + bytes.size() / 2));
      Step(1);
    }
    WriteFileDurably(ATempName, bytes);
    Step(2);
  } catch (const std::exception& e) {
    DebugPrint("Cannot save config data to file (" + ATempName + "): " + ExceptionMsg(e));
    DoDeleteFile(ATempName);
    throw EVqConfigStorage("Error creating config file: " + ATempName);
  }
  try {
    IVqDataPtr check = CreateVqData();
    LoadFromEncryptedFile(*check, ATempName, Keys());
    Step(3);
  } catch (const std::exception& e) {
    DebugPrint("Verification failed for file (" + ATempName + "): \r\n" + ExceptionMsg(e));
    DoDeleteFile(ATempName);
    throw EVqConfigStorage("Verification failed for file: " + ATempName);
  }
}

void TVqConfig::Save() {
  const bool was_changed = FChanged.exchange(false);
  std::lock_guard<std::recursive_mutex> guard(FSaveLock);
  try {
    const std::string temp = ChangeFileExt(FFileName, ".temp");
    const std::string bak = ChangeFileExt(FFileName, ".bak");
    const std::string bak2 = ChangeFileExt(FFileName, ".bak2");
    const std::string ext = ExtractFileExt(FFileName);

    CreateAndTestFile(SaveToVqData(), temp);

    // The main file stays in place until the verified ".temp" atomically replaces it; ".bak"
    // receives a second name of the outgoing version. A main file that cannot be read is no
    // version worth keeping: it never pushes a readable ".bak" out.
    if (ConfigFileExists(FFileName) && IsReadableVersion(FFileName)) {
      if (ConfigFileExists(bak) && !DoRenameFile(bak, bak2))
        throw EVqConfigStorage("Cannot rename \".bak\" config file to \".bak2\".\r\n(" + bak + ")");
      Step(4);
      if (!DoLinkFile(FFileName, bak))
        throw EVqConfigStorage("Cannot rename \"" + ext + "\" config file to \".bak\".\r\n(" + FFileName + ")");
      Step(5);
    } else if (ConfigFileExists(FFileName)) {
      DebugPrintProcMsg("Config file is not readable, its backup is kept (" + FFileName + ")");
    }
    if (!DoRenameFile(temp, FFileName))
      throw EVqConfigStorage("Cannot rename \".temp\" config file to \"" + ext + "\".\r\n(" + temp + ")");
    Step(6);
    // The first save has no previous version to keep: a copy of its own (not a second name of
    // the same file, which damage to the main file would reach too) is the fallback until the
    // rotation keeps one.
    if (!ConfigFileExists(bak)) KeepFirstBackup(bak, bak2);
    if (!DoDeleteFile(bak2)) throw EVqConfigStorage("Cannot delete 2nd backup file (" + bak2 + ")");
    Step(7);
    if (FSaveEvent) FSaveEvent(FFileName);
  } catch (...) {
    // The change is still not on disk: keep it pending and try again after the delay.
    if (was_changed) {
      FChanged = true;
      StartSaveTimer();
    }
    throw;
  }
}

void TVqConfig::KeepFirstBackup(const std::string& ABak, const std::string& AStaging) {
  // Copied under a staging name and renamed, so ".bak" is never a half-written file.
  if (DoDeleteFile(AStaging) && DoCopyFile(FFileName, AStaging) && DoRenameFile(AStaging, ABak)) return;
  DoDeleteFile(AStaging);
  DebugPrintProcMsg("Cannot keep a backup of the config file (" + ABak + ")");
}

void TVqConfig::SaveChanges() {
  std::lock_guard<std::recursive_mutex> guard(FSaveLock);
  // A change that came before another caller's save began is in that save already.
  if (FChanged.load()) Save();
}

void TVqConfig::SetOnSave(TVqConfigSaveEvent AHandler) {
  std::lock_guard<std::recursive_mutex> guard(FSaveLock);
  FSaveEvent = std::move(AHandler);
  StartSaveTimer();
}

void TVqConfig::StartSaveTimer() { FSaveTimer->Start(kSaveDelayMs); }
void TVqConfig::StopSaveTimer() { FSaveTimer->Stop(); }
bool TVqConfig::SaveTimerArmed() const { return FSaveTimer->Armed(); }

void TVqConfig::OnSaveTimer() {
  StopSaveTimer();
  Save();
}

}  // namespace vq
