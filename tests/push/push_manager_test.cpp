// The push manager over clients that log in to a site in memory: one account per login name,
// subscribe, unsubscribe and settings answers, the encrypted store and its reload (a bad record
// skipped), the background logins of stored accounts with their back-off on the process clock,
// and an account whose last device the push service reported unregistered.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "data/config/config_storage.h"
#include "data/messages/comm_errors.h"
#include "data/messages/error_document.h"
#include "data/vq_data.h"
#include "push/push_fake_client.h"
#include "push/push_manager.h"
#include "support/eventually.h"
#include "support/test_clock.h"
#include "support/tool_process.h"

namespace vq {
namespace {

using testing::Eventually;
using testing::FakePushClient;
using testing::FakePushSite;

IVqDataPtr Device(const std::string& token, const std::string& connection, const char* type = "android") {
  IVqDataPtr d = CreateVqData();
  if (!token.empty()) d->WriteText("DeviceToken", token);
  if (!connection.empty()) d->WriteText("ConnectionID", connection);
  if (type) d->WriteText("DeviceType", type);
  return d;
}

TPasswordWithText Password(const char* text) { return TPasswordWithText::Create("hash-" + std::string(text), text, ""); }

bool Success(const IVqDataPtr& reply) { return reply->ReadBoolean("success", false); }

class PushManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { OpenStorage(); }
  void TearDown() override {
    manager_.reset();
    storage_.reset();
    for (const char* ext : {"", ".temp", ".bak", ".bak2", ".vqd"}) std::filesystem::remove(path_ + ext);
  }
  void OpenStorage() {
    storage_ = std::filesystem::exists(path_) ? std::make_unique<TVqConfig>(path_)
                                              : std::make_unique<TVqConfig>("Local configuration", "", path_);
  }
  IVqGatewayPushMessageManagerPtr MakeManager() {
    TVqPushManagerParams params;
    params.Storage = storage_.get();
    auto site = site_;
    params.ClientFactory = [site](TVqPushClientParams p) { return std::make_shared<FakePushClient>(std::move(p), site); };
    return CreatePushMessageManager(std::move(params));
  }
  // The store's accounts: login name -> (password text, device tokens).
  using Stored_t = std::map<std::string, std::pair<std::string, std::vector<std::string>>>;
  Stored_t Stored() { return StoredIn(*storage_); }
  // What the file holds now, read by a configuration of its own: what a process killed at this
  // point would find at its next start.
  Stored_t OnDisk() {
    TVqConfig fresh(path_);
    return StoredIn(fresh);
  }
  static Stored_t StoredIn(TVqConfig& storage) {
    Stored_t out;
    IVqDataPtr store = storage.LockRead(kPushStorageName);
    for (int i = 0; i < store->GetCount(); ++i) {
      IVqDataPtr item = store->ReadVqData(i);
      IVqDataPtr account = item->ReadVqData("Account");
      auto& entry = out[account->ReadText("LoginName")];
      entry.first = account->ReadVqData("Password")->ReadText("PasswordText");
      IVqDataPtr devices = item->ReadVqData("Devices");
      for (int d = 0; d < devices->GetCount(); ++d) entry.second.push_back(devices->ReadVqData(d)->ReadText("DeviceToken"));
    }
    storage.UnlockRead(kPushStorageName);
    return out;
  }

  const std::string path_ = testing::ScratchPath("push_store") + ".vqe";
  std::shared_ptr<FakePushSite> site_ = std::make_shared<FakePushSite>();
  std::unique_ptr<TVqConfig> storage_;
  IVqGatewayPushMessageManagerPtr manager_;
};

// Two accounts: "alice" with devices t1 and t2 on one connection, "Alice" with t3.
class PushManagerTwoAccountsTest : public PushManagerTest {
 protected:
  void SetUp() override {
    PushManagerTest::SetUp();
    manager_ = MakeManager();
    ASSERT_TRUE(Success(manager_->SubscribePushNotification("alice", Password("a1"), Device("t1", "inst-1"))));
    ASSERT_TRUE(Success(manager_->SubscribePushNotification("alice", Password("a1"), Device("t2", "inst-1"))));
    ASSERT_TRUE(Success(manager_->SubscribePushNotification("Alice", Password("b1"), Device("t3", "inst-9", "iOS"))));
  }
};

TEST_F(PushManagerTwoAccountsTest, OneAccountAndOneLoginPerLoginNameInItsLetterCase) {
  EXPECT_EQ(site_->Count(site_->logins, "alice"), 1);
  EXPECT_EQ(manager_->GetAccountCount(), 2u);
  EXPECT_EQ(Stored(), (Stored_t{{"Alice", {"b1", {"t3"}}}, {"alice", {"a1", {"t1", "t2"}}}}));
}

// A request naming no device: refused for a new account before any login (with a text the
// phone is shown), empty for a known one.
TEST_F(PushManagerTwoAccountsTest, ASubscriptionWithoutDeviceTokenIsRefusedBeforeAnyLogin) {
  try {
    manager_->SubscribePushNotification("carol", Password("c"), Device("", "inst-1"));
    ADD_FAILURE() << "a request without a device token was taken";
  } catch (const EVqCommunication& e) {
    IVqDataPtr error = CreateErrorDocument(e);
    EXPECT_EQ(error->ReadText("ExceptionClass"), "EVqCommunication");
    EXPECT_EQ(error->ReadText("ErrorMessage"), "Invalid parameter");
  }
  EXPECT_EQ(site_->Count(site_->logins, "carol"), 0);
  EXPECT_FALSE(manager_->SubscribePushNotification("alice", Password("a1"), Device("t4", ""))->Exists("success"));
}

TEST_F(PushManagerTwoAccountsTest, ALoginTheSiteRefusesReachesTheCallerAndListsNothing) {
  site_->refused.insert("dave");
  EXPECT_THROW(manager_->SubscribePushNotification("dave", Password("d"), Device("t5", "inst-1")), EVqCommunication);
  EXPECT_EQ(manager_->GetAccountCount(), 2u);
}

TEST_F(PushManagerTwoAccountsTest, SettingsAreTakenForAListedDeviceOnly) {
  IVqDataPtr settings = Device("t1", "inst-1", "ANDROID");
  settings->WriteVqData("Settings")->WriteInteger("EventFilterThresholdMs", 5000);
  EXPECT_TRUE(Success(manager_->UpdateSettings("alice", settings)));
  EXPECT_FALSE(Success(manager_->UpdateSettings("alice", Device("t9", "inst-1"))));
  EXPECT_FALSE(Success(manager_->UpdateSettings("nobody", Device("t1", "inst-1"))));
}

TEST_F(PushManagerTwoAccountsTest, UnsubscribingTheLastDeviceLogsTheAccountOutAndDropsIt) {
  EXPECT_TRUE(Success(manager_->UnsubscribePushNotification("nobody", Device("t1", "inst-1"))));
  EXPECT_FALSE(Success(manager_->UnsubscribePushNotification("alice", Device("t9", "inst-1"))));
  EXPECT_FALSE(manager_->UnsubscribePushNotification("alice", Device("", "inst-1"))->Exists("success"));
  // Another letter case of the device type is the same connection.
  EXPECT_TRUE(Success(manager_->UnsubscribePushNotification("alice", Device("t1", "inst-1", "Android"))));
  EXPECT_EQ(site_->Count(site_->logouts, "alice"), 0);
  EXPECT_TRUE(Success(manager_->UnsubscribePushNotification("alice", Device("t2", "inst-1"))));
  EXPECT_EQ(site_->Count(site_->logouts, "alice"), 1);
  EXPECT_EQ(Stored(), (Stored_t{{"Alice", {"b1", {"t3"}}}}));
}

// A registration or a removal is in the file when its call answers, not only after the
// storage's delayed save (a crash in between would lose it); a settings change waits for that.
TEST_F(PushManagerTwoAccountsTest, RegistrationsAndRemovalsAreOnDiskWhenTheyAnswer) {
  EXPECT_EQ(OnDisk(), (Stored_t{{"Alice", {"b1", {"t3"}}}, {"alice", {"a1", {"t1", "t2"}}}}));
  ASSERT_TRUE(Success(manager_->UnsubscribePushNotification("alice", Device("t1", "inst-1"))));
  EXPECT_EQ(OnDisk(), (Stored_t{{"Alice", {"b1", {"t3"}}}, {"alice", {"a1", {"t2"}}}}));
  // The push service's report that a device is gone is a removal too.
  TVqGatewayPushMessageEventMonitoring* registry;
  {
    std::lock_guard<std::mutex> g(site_->lock);
    registry = site_->registries["Alice"];
  }
  registry->DeliverFailed("t3", mdeNotRegistered);
  EXPECT_EQ(OnDisk(), (Stored_t{{"alice", {"a1", {"t2"}}}}));
  EXPECT_FALSE(storage_->Changed());
  EXPECT_TRUE(Success(manager_->UpdateSettings("alice", Device("t2", "inst-1"))));
  EXPECT_TRUE(storage_->Changed());
  EXPECT_TRUE(storage_->SaveTimerArmed());
}

// A registration the storage cannot write is not answered as a success: the phone would take
// push as on while a restart loses it. Once the storage writes again, asking again is.
TEST_F(PushManagerTest, ASubscribeThatCannotBeWrittenIsNoSuccess) {
  manager_ = MakeManager();
  // The save goes through a ".temp" file beside the storage: a folder there refuses it.
  const std::string temp = std::filesystem::path(path_).replace_extension(".temp").string();
  ASSERT_TRUE(std::filesystem::create_directory(temp));
  EXPECT_FALSE(Success(manager_->SubscribePushNotification("alice", Password("a1"), Device("t1", "inst-1"))));
  std::filesystem::remove(temp);
  EXPECT_TRUE(Success(manager_->SubscribePushNotification("alice", Password("a1"), Device("t1", "inst-1"))));
  EXPECT_EQ(OnDisk(), (Stored_t{{"alice", {"a1", {"t1"}}}}));
}

TEST_F(PushManagerTest, StoredAccountsComeBackAndLogInWithBackOff) {
  manager_ = MakeManager();
  manager_->SubscribePushNotification("alice", Password("a1"), Device("t1", "inst-1"));
  manager_->SubscribePushNotification("bob", Password("b1"), Device("t2", "inst-2", "iOS"));
  manager_->Stop();
  EXPECT_EQ(site_->Count(site_->logouts, "alice"), 1);
  manager_.reset();
  // A record that is no account, and an account without devices, are skipped on the load.
  {
    IVqDataPtr store = storage_->LockWrite(kPushStorageName);
    store->AddVqData()->WriteText("Account", "not a document");
    IVqDataPtr empty = store->AddVqData();
    empty->WriteVqData("Account")->WriteText("LoginName", "erin");
    storage_->UnlockWrite(kPushStorageName);
  }
  storage_.reset();  // saved to the encrypted file
  OpenStorage();

  ScopedManualClock clock;
  site_->refused.insert("bob");
  site_->attempts.clear();
  manager_ = MakeManager();
  manager_->Start();
  EXPECT_EQ(manager_->GetAccountCount(), 2u);
  ASSERT_TRUE(Eventually([&] { return site_->Count(site_->stream_starts, "alice") == 1; }));
  // bob's login fails: tried again no sooner than 5 s later, then no sooner than 10 s later.
  ASSERT_TRUE(Eventually([&] { return site_->Count(site_->attempts, "bob") == 1; }));
  uint64_t from = clock->TickMs();
  ASSERT_TRUE(testing::AdvanceUntil(clock.clock(), 60000, [&] { return site_->Count(site_->attempts, "bob") == 2; }));
  EXPECT_GE(clock->TickMs() - from, 5000u);
  {
    std::lock_guard<std::mutex> g(site_->lock);
    site_->refused.clear();
  }
  from = clock->TickMs();
  ASSERT_TRUE(testing::AdvanceUntil(clock.clock(), 60000, [&] { return site_->Count(site_->stream_starts, "bob") == 1; }));
  EXPECT_GE(clock->TickMs() - from, 10000u);
  EXPECT_EQ(site_->Count(site_->logins, "alice"), 2);  // once before the stop, once after
  manager_->UpdateSettings("alice", Device("t1", "inst-1"));  // a save: the skipped records go
  EXPECT_EQ(Stored(), (Stored_t{{"alice", {"a1", {"t1"}}}, {"bob", {"b1", {"t2"}}}}));
}

// The site refuses the old password for good once it changed: the user's next subscription,
// made after a login with the new one, moves the account to it with every device.
TEST_F(PushManagerTest, SubscriptionWithANewPasswordMovesTheAccountToIt) {
  manager_ = MakeManager();
  manager_->SubscribePushNotification("alice", Password("a1"), Device("t1", "inst-1"));
  {
    std::lock_guard<std::mutex> g(site_->lock);
    site_->passwords["alice"] = "a2";
  }
  EXPECT_TRUE(Success(manager_->SubscribePushNotification("alice", Password("a2"), Device("t2", "inst-2"))));
  EXPECT_EQ(site_->Count(site_->logins, "alice"), 2);
  EXPECT_EQ(site_->Count(site_->logouts, "alice"), 1);  // the login on the old password
  EXPECT_EQ(manager_->GetAccountCount(), 1u);
  EXPECT_EQ(Stored(), (Stored_t{{"alice", {"a2", {"t1", "t2"}}}}));
  // The same password again changes nothing.
  EXPECT_TRUE(Success(manager_->SubscribePushNotification("alice", Password("a2"), Device("t3", "inst-2"))));
  EXPECT_EQ(site_->Count(site_->logins, "alice"), 2);
  // A wrong one is the site's refusal, and the account stays as it was.
  EXPECT_THROW(manager_->SubscribePushNotification("alice", Password("a3"), Device("t4", "inst-2")), EVqCommunication);
  EXPECT_EQ(Stored(), (Stored_t{{"alice", {"a2", {"t1", "t2", "t3"}}}}));
}

// The last device is unsubscribed while a subscription of the same account is between its
// look-up and its entry: the new device makes the account anew and is stored.
TEST_F(PushManagerTest, SubscriptionRacingTheAccountsRemovalIsKept) {
  manager_ = MakeManager();
  manager_->SubscribePushNotification("alice", Password("a1"), Device("t1", "inst-1"));
  site_->on_password_read = [&] {
    EXPECT_TRUE(Success(manager_->UnsubscribePushNotification("alice", Device("t1", "inst-1"))));
  };
  EXPECT_TRUE(Success(manager_->SubscribePushNotification("alice", Password("a1"), Device("t2", "inst-1"))));
  EXPECT_FALSE(site_->on_password_read) << "the race was not run";
  EXPECT_EQ(manager_->GetAccountCount(), 1u);
  EXPECT_EQ(site_->Count(site_->logins, "alice"), 2);
  EXPECT_EQ(Stored(), (Stored_t{{"alice", {"a1", {"t2"}}}}));
}

TEST_F(PushManagerTest, AccountWithoutRegisteredDeviceLeavesOnTheReleaseThread) {
  manager_ = MakeManager();
  manager_->SubscribePushNotification("alice", Password("a1"), Device("t1", "inst-1"));
  manager_->SubscribePushNotification("alice", Password("a1"), Device("t2", "inst-2"));
  TVqGatewayPushMessageEventMonitoring* registry;
  {
    std::lock_guard<std::mutex> g(site_->lock);
    registry = site_->registries["alice"];
  }
  registry->DeliverFailed("t1", mdeNotRegistered);
  EXPECT_EQ(manager_->GetAccountCount(), 1u);
  registry->DeliverFailed("t2", mdeNotRegistered);
  EXPECT_EQ(manager_->GetAccountCount(), 0u);
  ASSERT_TRUE(Eventually([&] { return site_->Count(site_->logouts, "alice") == 1; }));
  EXPECT_TRUE(Stored().empty());
}

}  // namespace
}  // namespace vq
