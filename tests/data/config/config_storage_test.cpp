#include "data/config/config_storage.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "../crypto/crypto_test_util.h"
#include "core/clock.h"
#include "data/config/config_files.h"
#include "data/container/encrypted_container.h"
#include "data/crypto/vq_keys.h"
#include "data/vq_data.h"
#include "support/test_clock.h"

extern char** environ;

namespace vq {
namespace {

using namespace testing_crypto;
namespace fs = std::filesystem;

// Counts successful saves and lets a test wait for the next one (real time, generous).
class SaveCounter {
 public:
  void Attach(TVqConfig& config) {
    config.SetOnSave([this](const std::string&) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++saves_;
      cv_.notify_all();
    });
  }
  bool WaitFor(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return saves_ >= count; });
  }
  int Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return saves_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int saves_ = 0;
};

using testing::WaitForSleepers;

std::string ReadVersion(TVqConfig& config) {
  std::string v = config.LockRead("S")->ReadString("Version");
  config.UnlockRead("S");
  return v;
}

void WriteVersion(TVqConfig& config, const std::string& version) {
  config.LockWrite("S")->WriteString("Version", version);
  config.UnlockWrite("S");
}

std::string VersionInFile(const std::string& file) {
  IVqDataPtr doc = CreateVqData();
  LoadFromEncryptedFile(*doc, file, BuiltInKeys2048());
  return doc->ReadVqData("Storages")->ReadVqData("S")->ReadString("Version");
}

// Blocks the ".temp" name with a non-empty folder, so every save fails until it is removed.
void BlockTemp(const std::string& file) {
  const std::string temp = ChangeFileExt(file, ".temp");
  fs::create_directories(temp);
  WriteFile(temp + "/x", {1});
}
void UnblockTemp(const std::string& file) { fs::remove_all(ChangeFileExt(file, ".temp")); }

class ConfigStorageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new TempDir();
    SetKeysFolder(keys_->path());
    BuiltInKeys2048();  // made once for the whole suite
  }
  static void TearDownTestSuite() { delete keys_; }
  std::string File() const { return dir_.file("GatewayLocalConfig.vqe"); }
  std::string Companion(const char* ext) const { return ChangeFileExt(File(), ext); }

  static TempDir* keys_;
  TempDir dir_;
};
TempDir* ConfigStorageTest::keys_ = nullptr;

TEST_F(ConfigStorageTest, SavesAndLoadsStoragesWithNameAndDescription) {
  {
    TVqConfig config("Local configuration", "Configuration file for local settings", File());
    EXPECT_FALSE(ConfigFileExists(File()));  // nothing until the first change
    IVqDataPtr pm = config.LockWrite("PushMessageManager");
    pm->WriteString("Account", "a@example.com");
    config.UnlockWrite("PushMessageManager");
    config.LockRead("Empty");  // a storage made by reading is saved too
    config.UnlockRead("Empty");
    config.Save();
    EXPECT_FALSE(config.Changed());
  }
  TVqConfig loaded(File());
  EXPECT_EQ(loaded.Name(), "Local configuration");
  EXPECT_EQ(loaded.Description(), "Configuration file for local settings");
  EXPECT_EQ(loaded.StorageNames(), (std::vector<std::string>{"PushMessageManager", "Empty"}));
  EXPECT_EQ(loaded.LockRead("PushMessageManager")->ReadString("Account"), "a@example.com");
  loaded.UnlockRead("PushMessageManager");
  // Nothing but the file and its backup is left behind.
  EXPECT_TRUE(ConfigFileExists(Companion(".bak")));
  EXPECT_FALSE(ConfigFileExists(Companion(".bak2")));
  EXPECT_FALSE(ConfigFileExists(Companion(".temp")));
}

// The first save has no previous version, yet a damaged first file loses nothing: the save
// kept a copy of its own as ".bak", a file apart (damage to the main file does not reach it),
// which the load restores. The next save rotates as before.
TEST_F(ConfigStorageTest, TheFirstSaveKeepsABackupThatADamagedFileIsRestoredFrom) {
  {
    TVqConfig config("n", "d", File());
    WriteVersion(config, "first");
    config.Save();
    EXPECT_EQ(VersionInFile(Companion(".bak")), "first");
    WriteFile(File(), {1, 2, 3});  // damaged in place, under the open configuration
    EXPECT_EQ(VersionInFile(Companion(".bak")), "first");
  }
  TVqConfig loaded(File());
  EXPECT_EQ(ReadVersion(loaded), "first");
  EXPECT_EQ(VersionInFile(File()), "first");
  WriteVersion(loaded, "second");
  loaded.Save();
  EXPECT_EQ(VersionInFile(File()), "second");
  EXPECT_EQ(VersionInFile(Companion(".bak")), "first");
  EXPECT_FALSE(ConfigFileExists(Companion(".bak2")));
}

// SaveChanges writes a pending change at once and nothing without one; the delayed save stays
// armed for the change.
TEST_F(ConfigStorageTest, SaveChangesWritesAPendingChangeAtOnce) {
  ScopedManualClock clock;
  SaveCounter saves;
  TVqConfig config("n", "d", File());
  saves.Attach(config);
  config.SaveChanges();
  EXPECT_EQ(saves.Count(), 0);
  EXPECT_FALSE(ConfigFileExists(File()));
  WriteVersion(config, "now");
  config.SaveChanges();
  EXPECT_EQ(saves.Count(), 1);
  EXPECT_EQ(VersionInFile(File()), "now");
  EXPECT_FALSE(config.Changed());
  EXPECT_TRUE(config.SaveTimerArmed());
}

TEST_F(ConfigStorageTest, DefaultsForAMinimalFile) {
  IVqDataPtr doc = CreateVqData();
  SaveToEncryptedFile(*doc, File(), BuiltInKeys2048());
  TVqConfig loaded(File());
  EXPECT_EQ(loaded.Name(), "Active configuration");
  EXPECT_EQ(loaded.Description(), "Automatically created on install");
  EXPECT_TRUE(loaded.StorageNames().empty());
  EXPECT_GT(loaded.CreateDateTime(), 0);
}

TEST_F(ConfigStorageTest, DelayedSaveComes15SecondsAfterTheFirstUnlock) {
  ScopedManualClock clock;
  // Outlives the configuration, whose destructor saves what is pending and so calls it.
  SaveCounter saves;
  TVqConfig config("n", "d", File());
  saves.Attach(config);  // setting the handler arms the timer, as any change would
  WaitForSleepers(clock.clock(), 1);
  clock->Advance(TVqConfig::kSaveDelayMs);
  ASSERT_TRUE(saves.WaitFor(1));

  WriteVersion(config, "1");
  WaitForSleepers(clock.clock(), 1);
  clock->Advance(10000);
  WriteVersion(config, "2");  // does not restart the timer
  config.LockRead("S");
  config.UnlockRead("S");
  WaitForSleepers(clock.clock(), 1);
  clock->Advance(4999);
  WaitForSleepers(clock.clock(), 1);
  EXPECT_EQ(saves.Count(), 1);
  clock->Advance(1);
  ASSERT_TRUE(saves.WaitFor(2));
  EXPECT_EQ(VersionInFile(File()), "2");
  EXPECT_FALSE(config.Changed());

  // A read unlock schedules nothing; an unchanged write unlock does; an unknown name does not.
  config.LockRead("S");
  config.UnlockRead("S");
  config.UnlockWrite("NoSuchStorage");
  EXPECT_FALSE(config.SaveTimerArmed());
  config.LockWrite("S");
  config.UnlockWrite("S");
  EXPECT_TRUE(config.SaveTimerArmed());
  EXPECT_EQ(config.StorageNames().size(), 1u);
}

TEST_F(ConfigStorageTest, RotationKeepsThePreviousVersionAsBak) {
  TVqConfig config("n", "d", File());
  for (const char* v : {"1", "2", "3"}) {
    WriteVersion(config, v);
    config.Save();
  }
  EXPECT_EQ(VersionInFile(File()), "3");
  EXPECT_EQ(VersionInFile(Companion(".bak")), "2");
  EXPECT_FALSE(ConfigFileExists(Companion(".bak2")));
  EXPECT_FALSE(ConfigFileExists(Companion(".temp")));
}

TEST_F(ConfigStorageTest, FailedSaveKeepsTheChangePendingAndRetries) {
  ScopedManualClock clock;
  SaveCounter saves;
  TVqConfig config("n", "d", File());
  WriteVersion(config, "1");
  config.Save();
  WriteVersion(config, "2");
  BlockTemp(File());
  try {
    config.Save();
    ADD_FAILURE() << "saved";
  } catch (const EVqConfigStorage& e) {
    EXPECT_EQ(e.Message(), "Cannot delete previous file: " + Companion(".temp"));
  }
  EXPECT_TRUE(config.Changed());
  EXPECT_TRUE(config.SaveTimerArmed());
  EXPECT_EQ(VersionInFile(File()), "1");  // the previous version is untouched

  UnblockTemp(File());
  saves.Attach(config);
  WaitForSleepers(clock.clock(), 1);
  clock->Advance(TVqConfig::kSaveDelayMs);
  ASSERT_TRUE(saves.WaitFor(1));
  EXPECT_EQ(VersionInFile(File()), "2");
  EXPECT_FALSE(config.Changed());
}

TEST_F(ConfigStorageTest, PendingChangeIsSavedOnDestruction) {
  {
    TVqConfig config("n", "d", File());
    WriteVersion(config, "last words");
  }
  EXPECT_EQ(VersionInFile(File()), "last words");
}

TEST_F(ConfigStorageTest, RestoresFromBakAndRewritesTheMainFile) {
  {
    TVqConfig config("n", "d", File());
    WriteVersion(config, "old");
    config.Save();
    WriteVersion(config, "new");
    config.Save();
  }
  WriteFile(File(), {1, 2, 3});  // the main file is damaged
  TVqConfig loaded(File());
  EXPECT_EQ(ReadVersion(loaded), "old");
  EXPECT_EQ(VersionInFile(File()), "old");
}

TEST_F(ConfigStorageTest, RestoredDocumentSurvivesAFailedRewriteAndTheGoodBakIsKept) {
  {
    TVqConfig config("n", "d", File());
    WriteVersion(config, "good");
    config.Save();
    WriteVersion(config, "good");
    config.Save();
  }
  WriteFile(File(), std::vector<uint8_t>(5000, 0xAB));
  BlockTemp(File());
  std::unique_ptr<TVqConfig> loaded;
  ASSERT_NO_THROW(loaded = std::make_unique<TVqConfig>(File()));
  EXPECT_EQ(ReadVersion(*loaded), "good");
  EXPECT_TRUE(loaded->Changed());  // the rewrite is still owed

  // Saves may fail for a while; the damaged main file never pushes ".bak" out.
  UnblockTemp(File());
  WriteVersion(*loaded, "next");
  loaded->Save();
  EXPECT_EQ(VersionInFile(File()), "next");
  EXPECT_EQ(VersionInFile(Companion(".bak")), "good");
  loaded->Save();
  EXPECT_EQ(VersionInFile(Companion(".bak")), "next");
}

TEST_F(ConfigStorageTest, PlainCopiesAreReadAndRewrittenEncrypted) {
  IVqDataPtr doc = CreateVqData();
  doc->WriteText("Name", "plain");
  doc->WriteVqData("Storages")->WriteVqData("S")->WriteString("Version", "p");
  // Only the plain ".vqd" copy exists.
  doc->SaveToFile(Companion(".vqd"));
  {
    TVqConfig loaded(File());
    EXPECT_EQ(loaded.Name(), "plain");
    EXPECT_EQ(ReadVersion(loaded), "p");
  }
  EXPECT_EQ(VersionInFile(File()), "p");
  // A plain main file is read and rewritten encrypted.
  fs::remove(File());
  doc->SaveToFile(File());
  {
    TVqConfig loaded(File());
    EXPECT_EQ(ReadVersion(loaded), "p");
  }
  EXPECT_EQ(VersionInFile(File()), "p");
}

TEST_F(ConfigStorageTest, NothingReadableIsAnError) {
  WriteFile(File(), {1});
  WriteFile(Companion(".bak"), {2});
  try {
    TVqConfig loaded(File());
    ADD_FAILURE() << "loaded";
  } catch (const EVqConfigStorage& e) {
    EXPECT_EQ(e.Message(), "Error reading file (GatewayLocalConfig.vqe): Config file load failed");
  }
}

TEST_F(ConfigStorageTest, BackupsAreStoredZipEntriesWithUnusedNames) {
  ScopedManualClock clock;
  TVqConfig config("n", "d", File());
  WriteVersion(config, "1");
  config.Save();
  TVqConfig::StartBackupScheduler(&config, nullptr);
  const std::string folder = dir_.path() + "/BackupConfig/";
  BackupConfigFiles();
  BackupConfigFiles();
  TVqConfig::StopBackupScheduler();
  const std::string stem = folder + FormatBackupFileDate(Clock().UTCNow());
  ASSERT_TRUE(ConfigFileExists(stem + ".zip"));
  ASSERT_TRUE(ConfigFileExists(stem + "(1).zip"));
  int rc = -1;
  std::string listing = RunCommand("zipinfo " + stem + ".zip", &rc);
  ASSERT_EQ(rc, 0) << listing;
  EXPECT_NE(listing.find("stor"), std::string::npos) << listing;
  EXPECT_NE(listing.find("GatewayLocalConfig.vqe"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("defl"), std::string::npos) << listing;
  // The archived file is the configuration itself.
  std::string extracted = RunCommand("unzip -p " + stem + ".zip GatewayLocalConfig.vqe | cmp - " + File() + " && echo same");
  EXPECT_EQ(extracted, "same\n");
}

TEST_F(ConfigStorageTest, BackupTimerAims30SecondsAfterLocalMidnight) {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 15;
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 0;
  t.tm_isdst = -1;
  const TUTCTime now = (static_cast<int64_t>(std::mktime(&t)) + 11644473600LL) * 1000 + 250;
  EXPECT_EQ(BackupTimerDelay(now), 60000u - 250u + 30000u);
  EXPECT_EQ(FormatBackupFileDate(now), "2024-03-15_23-59");
}

TEST_F(ConfigStorageTest, RetentionKeepsLastWeekAndFirstOfEachMonth) {
  const std::string folder = dir_.path() + "/";
  std::tm t{};
  t.tm_year = 2023 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 1;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  std::vector<std::string> all;
  for (;;) {
    std::tm day = t;
    std::mktime(&day);
    char name[64];
    std::strftime(name, sizeof name, "%Y-%m-%d_00-00.zip", &day);
    all.push_back(name);
    WriteFile(folder + name, {0});
    if (std::string(name) == "2024-03-15_00-00.zip") break;
    ++t.tm_mday;
  }
  WriteFile(folder + "2023-01-05_00-00(1).zip", {0});  // a second backup of an old day
  WriteFile(folder + "notes.txt", {0});
  std::tm now_tm{};
  now_tm.tm_year = 2024 - 1900;
  now_tm.tm_mon = 2;
  now_tm.tm_mday = 15;
  now_tm.tm_hour = 12;
  now_tm.tm_isdst = -1;
  const TUTCTime now = (static_cast<int64_t>(std::mktime(&now_tm)) + 11644473600LL) * 1000;
  DeleteOldBackupConfigFiles(folder, now);

  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".zip") kept.push_back(e.path().filename().string());
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> expected;
  for (int i = 0; i < 12; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "%04d-%02d-01_00-00.zip", i < 9 ? 2023 : 2024, i < 9 ? i + 4 : i - 8);
    expected.push_back(name);
  }
  for (int d = 8; d <= 15; ++d) expected.push_back("2024-03-" + std::string(d < 10 ? "0" : "") + std::to_string(d) + "_00-00.zip");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(kept, expected);
  EXPECT_EQ(kept.size(), 20u);
  EXPECT_TRUE(ConfigFileExists(folder + "notes.txt"));
}

TEST_F(ConfigStorageTest, WritersOnManyThreadsWhileSaving) {
  TVqConfig config("n", "d", File());
  constexpr int kThreads = 4, kRounds = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&config, t] {
      const std::string own = "T" + std::to_string(t);
      for (int i = 1; i <= kRounds; ++i) {
        config.LockWrite(own)->WriteInteger("N", i);
        config.UnlockWrite(own);
        IVqDataPtr shared = config.LockWrite("Shared");
        shared->WriteInteger("Total", shared->ReadInteger("Total") + 1);
        config.UnlockWrite("Shared");
        config.LockRead(own);
        config.UnlockRead(own);
      }
    });
  }
  for (int i = 0; i < 5; ++i) config.Save();
  for (auto& th : threads) th.join();
  config.Save();
  TVqConfig loaded(File());
  EXPECT_EQ(loaded.LockRead("Shared")->ReadInteger("Total"), kThreads * kRounds);
  loaded.UnlockRead("Shared");
  for (int t = 0; t < kThreads; ++t) {
    const std::string own = std::string("T").append(std::to_string(t));
    EXPECT_EQ(loaded.LockRead(own)->ReadInteger("N"), kRounds);
    loaded.UnlockRead(own);
  }
}

// ---- Crash safety ---------------------------------------------------------------------------
// The child half runs only when re-executed by the parent test below: it loads the storage,
// changes it, lets the delayed save run and is killed by SIGKILL at the chosen step.

int gCrashStep = 0;
void KillAtStep(int step) {
  if (step == gCrashStep) ::kill(::getpid(), SIGKILL);
}

TEST(ConfigCrashChild, WriteAndDie) {
  const char* dir = std::getenv("VQ_CRASH_DIR");
  const char* step = std::getenv("VQ_CRASH_STEP");
  if (!dir || !step) GTEST_SKIP() << "runs only inside the crash test";
  gCrashStep = std::atoi(step);
  SetConfigSaveStepHook(&KillAtStep);
  ScopedManualClock clock;
  TVqConfig config(std::string(dir) + "/GatewayLocalConfig.vqe");
  WriteVersion(config, "new");
  WaitForSleepers(clock.clock(), 1);
  clock->Advance(TVqConfig::kSaveDelayMs);
  // The save runs on the timer thread and kills the process at the chosen step: this child only
  // waits to die, and living on to the failure below is what the parent sees as the fault.
  std::this_thread::sleep_for(std::chrono::seconds(120));
  ADD_FAILURE() << "not killed";
}

TEST_F(ConfigStorageTest, KilledAtAnyStepOfTheSaveAFreshLoadFindsTheNewestCompleteVersion) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  for (int step = 1; step <= 7; ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    {
      TVqConfig config("n", "d", File());
      WriteVersion(config, "older");
      config.Save();
      WriteVersion(config, "old");
      config.Save();  // now both the main file and ".bak" exist
    }
    const std::string env_dir = "VQ_CRASH_DIR=" + dir_.path();
    const std::string env_step = "VQ_CRASH_STEP=" + std::to_string(step);
    const std::string env_keys = "VQ_KEYS_DIR=" + keys_->path();
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "VQ_", 3) != 0) env_store.emplace_back(*e);
    env_store.push_back(env_dir);
    env_store.push_back(env_step);
    env_store.push_back(env_keys);
    std::vector<char*> envp;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=ConfigCrashChild.WriteAndDie";
    char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    // Until ".temp" has replaced the main file the previous version is the newest complete
    // one; from then on the new one is.
    TVqConfig fresh(File());
    EXPECT_EQ(ReadVersion(fresh), step >= 6 ? "new" : "old");
    // And the storage carries on: the next save cleans up what the crash left.
    WriteVersion(fresh, "after");
    fresh.Save();
    EXPECT_EQ(VersionInFile(File()), "after");
    EXPECT_FALSE(ConfigFileExists(Companion(".temp")));
    EXPECT_FALSE(ConfigFileExists(Companion(".bak2")));
  }
}

}  // namespace
}  // namespace vq
