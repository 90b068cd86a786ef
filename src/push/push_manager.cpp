#include "push/push_manager.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "core/clock.h"
#include "core/debug_log.h"
#include "core/log_text.h"
#include "core/threads/typed_event_thread.h"
#include "data/config/config_storage.h"
#include "data/messages/comm_errors.h"
#include "push/push_errors.h"
#include "data/vq_data.h"
#include "push/push_sender.h"
#include "push/push_store.h"
#include "push/push_token.h"

namespace vq {
namespace {

class TVqGatewayPushMessageManager final : public IVqGatewayPushMessageManager,
                                           public std::enable_shared_from_this<TVqGatewayPushMessageManager> {
 public:
  explicit TVqGatewayPushMessageManager(TVqPushManagerParams params) : params_(std::move(params)) {
    // One access token serves every account's sender.
    if (params_.Account && !params_.QueueFactory) {
      try {
        tokens_ = std::make_shared<TPMServiceTokenMgr>(params_.Account);
      } catch (const std::exception& e) {
        DebugPrintExceptionFmt(e, "[PM] The push service account cannot be used; nothing is sent: ");
      }
    }
    release_thread_ = TVqTypedEventThread<IVqGatewayPushMessageClientPtr>::Create(
        "PushClientRelease", kPushReleaseQueueLimit, [](IVqGatewayPushMessageClientPtr& client) {
          if (client) client->Disconnect();
          client.reset();
        });
  }

  ~TVqGatewayPushMessageManager() override {
    Stop();
    release_thread_.reset();
  }

  IVqDataPtr SubscribePushNotification(const std::string& login_name, const TPasswordWithText& password,
                                       const IVqDataPtr& data) override {
    IVqDataPtr reply = CreateVqData();
    const bool names_device = ReadPushDeviceRequest(data).has_value();
    // Our own site login, made when the account is new or its password has changed; site
    // logins run outside every lock of the manager, so the list is checked again under it.
    IVqGatewayPushMessageClientPtr made;
    for (;;) {
      IVqGatewayPushMessageClientPtr listed = Find(login_name);
      // The caller has just logged in with `password`: a listed account still on an older one
      // moves to it (the site refuses the old one for good).
      const bool need_login = !listed || (names_device && PasswordChanged(listed->GetPassword(), password));
      if (need_login && !made) {
        // Nothing is made, and no site login started, for a request that names no device.
        if (!names_device) throw EVqPushRequestRefused("Invalid parameter");
        made = MakeClient(login_name, password);
        made->Connect();
      }
      IVqGatewayPushMessageClientPtr surplus, replaced;
      bool subscribed;
      {
        std::lock_guard<std::mutex> g(lock_);
        if (stopped_) throw EVqPushRequestRefused("The push notifications are stopped.");
        auto it = clients_.find(login_name);
        IVqGatewayPushMessageClientPtr current = it == clients_.end() ? nullptr : it->second;
        // Another request listed, replaced or removed the account meanwhile: look again.
        if (current != listed) continue;
        if (!need_login) {
          surplus = std::move(made);
          subscribed = current->Subscribe(data);
        } else if (!current) {
          clients_.emplace(login_name, made);
          subscribed = made->Subscribe(data);
        } else {
          // The devices move to the login with the new password; the old login ends.
          IVqDataPtr devices = current->SaveDevicesToVqData();
          for (int i = 0; i < devices->GetCount(); ++i) made->Subscribe(devices->ReadVqData(i));
          it->second = made;
          replaced = std::move(current);
          subscribed = made->Subscribe(data);
        }
      }
      if (surplus) surplus->Disconnect();
      if (replaced) {
        DebugPrintFmt("[PM] Push account %s moves to its new password", LogTextPrefix(login_name).c_str());
        replaced->Disconnect();
      }
      // A registration that is not on disk is not promised to the phone: it is told no success
      // (and may ask again), while the storage's delayed save tries again meanwhile.
      const bool saved = SaveAccounts(kSaveAtOnce);
      if (subscribed && saved) reply->WriteBoolean("success", true);
      return reply;
    }
  }

  IVqDataPtr UnsubscribePushNotification(const std::string& login_name, const IVqDataPtr& data) override {
    IVqDataPtr reply = CreateVqData();
    IVqGatewayPushMessageClientPtr removed;
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = clients_.find(login_name);
      if (it == clients_.end()) {
        reply->WriteBoolean("success", true);
        return reply;
      }
      bool has_more = true;
      const auto result = it->second->Unsubscribe(data, has_more);
      if (!result) return reply;
      reply->WriteBoolean("success", *result == TVqPushUnsubscribeResult::Removed);
      if (!has_more) {
        removed = std::move(it->second);
        clients_.erase(it);
      }
    }
    SaveAccounts(kSaveAtOnce);
    if (removed) {
      DebugPrintFmt("[PM] Push account %s has no device left", LogTextPrefix(login_name).c_str());
      removed->Disconnect();
    }
    return reply;
  }

  IVqDataPtr UpdateSettings(const std::string& login_name, const IVqDataPtr& data) override {
    IVqDataPtr reply = CreateVqData();
    bool success = false;
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = clients_.find(login_name);
      success = it != clients_.end() && it->second->UpdateConfig(data);
    }
    reply->WriteBoolean("success", success);
    SaveAccounts(kSaveDelayed);
    return reply;
  }

  void Start() override {
    std::vector<TVqStoredPushAccount> accounts = ReadStore();
    size_t count = 0;
    {
      std::lock_guard<std::mutex> g(lock_);
      stopped_ = false;
      for (TVqStoredPushAccount& account : accounts) {
        try {
          auto it = clients_.find(account.LoginName);
          IVqGatewayPushMessageClientPtr client =
              it != clients_.end() ? it->second : MakeClient(account.LoginName, account.Password);
          for (const IVqDataPtr& device : account.Devices) {
            if (!client->Subscribe(device)) DebugPrint("[PM] A stored device without token or connection ID is skipped");
          }
          // An account without devices is not kept; the next save drops it.
          if (client->GetDeviceCount() > 0 && it == clients_.end()) clients_.emplace(account.LoginName, client);
        } catch (const std::exception& e) {
          DebugPrintExceptionFmt(e, "[PM] The stored push account %s is skipped: ",
                                 LogTextPrefix(account.LoginName).c_str());
        }
      }
      count = clients_.size();
    }
    DebugPrintFmt("[PM] %zu push accounts loaded", count);
    if (count > 0) StartConnectThread();
  }

  void Stop() override {
    StopConnectThread();
    std::map<std::string, IVqGatewayPushMessageClientPtr> clients;
    {
      std::lock_guard<std::mutex> g(lock_);
      stopped_ = true;
      clients.swap(clients_);
    }
    for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
      try {
        it->second->Disconnect();
      } catch (const std::exception& e) {
        DebugPrintProcException(e);
      }
    }
  }

  size_t GetAccountCount() const override {
    std::lock_guard<std::mutex> g(lock_);
    return clients_.size();
  }

 private:
  IVqGatewayPushMessageClientPtr Find(const std::string& login_name) const {
    std::lock_guard<std::mutex> g(lock_);
    auto it = clients_.find(login_name);
    return it == clients_.end() ? nullptr : it->second;
  }

  // Whether a subscription's password differs from the account's. A login without plain text
  // (hash only) that matches the hash is the same password.
  static bool PasswordChanged(const TPasswordWithText& stored, const TPasswordWithText& given) {
    if (stored.Hash != given.Hash) return true;
    return !given.PlainText.empty() && given.PlainText != stored.PlainText;
  }

  IVqGatewayPushMessageClientPtr MakeClient(const std::string& login_name, const TPasswordWithText& password) {
    TVqPushClientParams p;
    p.NetworkAddresses = params_.ServerAddresses;
    p.OwnSiteID = params_.OwnSiteID;
    p.OwnServerID = params_.OwnServerID;
    // Each account logs in under a login ID of its own, never the phone's.
    p.LoginID = CreateGUID();
    p.LoginName = login_name;
    p.Password = password;
    p.ProbeTimeoutMs = params_.ProbeTimeoutMs;
    p.Communication = params_.Communication;
    p.LocalHostID = params_.LocalHostID;
    if (params_.QueueFactory) {
      p.QueueFactory = params_.QueueFactory;
    } else if (tokens_) {
      TPMServiceTokenMgrPtr tokens = tokens_;
      p.QueueFactory = [tokens](TPMOnDeliverFailed on_failed) {
        return CreatePushSenderThread(tokens, std::move(on_failed));
      };
    }
    std::weak_ptr<TVqGatewayPushMessageManager> self = weak_from_this();
    p.OnDeviceRemoved = [self](const std::string& name, bool has_more) {
      if (auto manager = self.lock()) manager->DeviceRemoved(name, has_more);
    };
    return params_.ClientFactory ? params_.ClientFactory(std::move(p)) : CreatePushMessageClient(std::move(p));
  }

  // On the account's sender thread: the client is never disconnected here (that waits for this
  // very thread), but handed to the release thread.
  void DeviceRemoved(const std::string& login_name, bool has_more) {
    IVqGatewayPushMessageClientPtr removed;
    if (!has_more) {
      std::lock_guard<std::mutex> g(lock_);
      auto it = clients_.find(login_name);
      // A subscription may have come in since the report: such a client stays.
      if (it != clients_.end() && it->second->GetDeviceCount() == 0) {
        removed = std::move(it->second);
        clients_.erase(it);
      }
    }
    SaveAccounts(kSaveAtOnce);
    if (removed) {
      DebugPrintFmt("[PM] Push account %s has no registered device left; its site login ends",
                    LogTextPrefix(login_name).c_str());
      release_thread_->AddItem(std::move(removed));
    }
  }

  // A device's registration or removal is written before its caller goes on: lost to a crash
  // within the storage's delayed save, a phone would believe itself registered and get nothing
  // (or an unregistered one would come back). A settings change waits for the delayed save.
  enum TSaveWhen : bool { kSaveDelayed = false, kSaveAtOnce = true };
  // False when the accounts could not be written (at once, for kSaveAtOnce): logged here.
  bool SaveAccounts(TSaveWhen when) {
    if (!params_.Storage) return true;
    try {
      IVqDataPtr store = params_.Storage->LockWrite(kPushStorageName);
      try {
        store->Clear();
        std::lock_guard<std::mutex> g(lock_);
        for (const auto& [login_name, client] : clients_) {
          IVqDataPtr item = store->AddVqData();
          IVqDataPtr account = item->WriteVqData("Account");
          account->WriteText("LoginName", login_name);
          const TPasswordWithText password = client->GetPassword();
          IVqDataPtr stored_password = account->WriteVqData("Password");
          stored_password->WriteText("PasswordText", password.PlainText);
          stored_password->WriteStringRaw("Password", password.Hash);
          item->WriteVqData("Devices", client->SaveDevicesToVqData());
        }
      } catch (...) {
        params_.Storage->UnlockWrite(kPushStorageName);
        throw;
      }
      params_.Storage->UnlockWrite(kPushStorageName);
    } catch (const std::exception& e) {
      DebugPrintExceptionFmt(e, "[PM] The push accounts are not saved: ");
      return false;
    }
    if (when == kSaveDelayed) return true;
    try {
      params_.Storage->SaveChanges();
    } catch (const std::exception& e) {
      DebugPrintExceptionFmt(e, "[PM] The push accounts are not on disk yet; the storage tries again later: ");
      return false;
    }
    return true;
  }

  std::vector<TVqStoredPushAccount> ReadStore() {
    if (!params_.Storage) return {};
    IVqDataPtr store = params_.Storage->LockRead(kPushStorageName);
    std::vector<TVqStoredPushAccount> accounts;
    try {
      accounts = ReadPushAccounts(*store);
    } catch (...) {
      params_.Storage->UnlockRead(kPushStorageName);
      throw;
    }
    params_.Storage->UnlockRead(kPushStorageName);
    return accounts;
  }

  void StartConnectThread() {
    StopConnectThread();
    std::lock_guard<std::mutex> g(connect_lock_);
    connect_stop_ = false;
    connect_thread_ = std::thread([this] { ConnectStoredAccounts(); });
  }

  void StopConnectThread() {
    std::thread thread;
    {
      std::lock_guard<std::mutex> g(connect_lock_);
      connect_stop_ = true;
      connect_wake_.notify_all();
      thread = std::move(connect_thread_);
    }
    if (thread.joinable()) thread.join();
  }

  // Logs every listed client in that is not yet, until all are or the manager stops.
  void ConnectStoredAccounts() {
    SetCurrentThreadName("PushConnect");
    int64_t retry_ms = kPushConnectFirstRetryMs;
    while (true) {
      std::vector<IVqGatewayPushMessageClientPtr> clients;
      {
        std::lock_guard<std::mutex> g(lock_);
        for (const auto& entry : clients_) clients.push_back(entry.second);
      }
      size_t remaining = 0;
      for (const auto& client : clients) {
        if (ConnectStopping()) return;
        if (client->Connected()) continue;
        try {
          client->Connect();
          client->StartEventMonitoring();
        } catch (const std::exception& e) {
          ++remaining;
          DebugPrintExceptionFmt(e, "[PM] Push account %s cannot log in to the site: ",
                                 LogTextPrefix(client->GetLoginName()).c_str());
        }
      }
      if (remaining == 0) return;
      DebugPrintFmt("[PM] %zu push accounts not logged in; next try in %lld s", remaining,
                    static_cast<long long>(retry_ms / 1000));
      std::unique_lock<std::mutex> lock(connect_lock_);
      if (Clock().WaitFor(connect_wake_, lock, static_cast<uint64_t>(retry_ms), [this] { return connect_stop_; })) {
        return;
      }
      retry_ms = std::min(retry_ms * 2, kPushConnectMaxRetryMs);
    }
  }

  bool ConnectStopping() {
    std::lock_guard<std::mutex> g(connect_lock_);
    return connect_stop_;
  }

  const TVqPushManagerParams params_;
  TPMServiceTokenMgrPtr tokens_;  // the service account's access token; null: nothing is sent
  mutable std::mutex lock_;  // clients_, stopped_
  std::map<std::string, IVqGatewayPushMessageClientPtr> clients_;  // by login name, exact
  bool stopped_ = false;
  std::mutex connect_lock_;  // the connect thread's fields
  std::condition_variable connect_wake_;
  bool connect_stop_ = false;
  std::thread connect_thread_;
  std::unique_ptr<TVqTypedEventThread<IVqGatewayPushMessageClientPtr>> release_thread_;
};

}  // namespace

IVqGatewayPushMessageManagerPtr CreatePushMessageManager(TVqPushManagerParams params) {
  return std::make_shared<TVqGatewayPushMessageManager>(std::move(params));
}

}  // namespace vq
