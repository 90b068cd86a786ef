// The push manager tests' stand-in for the clients that log in to a site: the site lives in
// memory (who may log in, what happened) and each client's device registry is the real one.
// One FakePushSite per test, shared by the clients the manager makes; its counters are read
// under its lock (Count), as the manager's threads log in and out in the background.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "data/messages/comm_errors.h"
#include "data/vq_data.h"
#include "push/push_manager.h"

namespace vq::testing {

// The site as the fake clients see it: who may log in, and what happened.
struct FakePushSite {
  std::mutex lock;
  std::set<std::string> refused;  // login names whose login fails
  std::map<std::string, std::string> passwords;  // login names whose login needs this password
  std::map<std::string, int> attempts, logins, logouts, stream_starts;
  std::map<std::string, TVqGatewayPushMessageEventMonitoring*> registries;
  std::function<void()> on_password_read;
  int Count(std::map<std::string, int>& m, const std::string& name) {
    std::lock_guard<std::mutex> g(lock);
    return m[name];
  }
};

// A push client whose site login is the fake site's; the registry is the real one.
class FakePushClient final : public IVqGatewayPushMessageClient {
 public:
  FakePushClient(TVqPushClientParams params, std::shared_ptr<FakePushSite> site)
      : params_(std::move(params)), site_(std::move(site)), registry_(params_.LoginName, nullptr, params_.OnDeviceRemoved) {
    std::lock_guard<std::mutex> g(site_->lock);
    site_->registries[params_.LoginName] = &registry_;
  }
  ~FakePushClient() override {
    std::lock_guard<std::mutex> g(site_->lock);
    if (site_->registries[params_.LoginName] == &registry_) site_->registries.erase(params_.LoginName);
  }
  bool Connected() const override { return connected_.load(); }
  void Connect() override {
    std::lock_guard<std::mutex> g(site_->lock);
    ++site_->attempts[params_.LoginName];
    auto password = site_->passwords.find(params_.LoginName);
    if (site_->refused.count(params_.LoginName) ||
        (password != site_->passwords.end() && password->second != params_.Password.PlainText)) {
      throw EVqCommunication("Invalid user name or password.");
    }
    ++site_->logins[params_.LoginName];
    connected_ = true;
  }
  void Disconnect() override {
    std::lock_guard<std::mutex> g(site_->lock);
    ++site_->logouts[params_.LoginName];
    connected_ = false;
  }
  bool Subscribe(const IVqDataPtr& data) override {
    auto r = ReadPushDeviceRequest(data);
    if (!r) return false;
    registry_.SubscribeEvents(r->DeviceToken, r->ConnectionKey, r->Settings);
    return true;
  }
  std::optional<TVqPushUnsubscribeResult> Unsubscribe(const IVqDataPtr& data, bool& has_more) override {
    auto r = ReadPushDeviceRequest(data);
    if (!r) return std::nullopt;
    return registry_.UnsubscribeEvents(r->DeviceToken, r->ConnectionKey, has_more);
  }
  bool UpdateConfig(const IVqDataPtr& data) override {
    auto r = ReadPushDeviceRequest(data);
    return r && registry_.UpdateSettings(r->DeviceToken, r->ConnectionKey, r->Settings);
  }
  IVqDataPtr SaveDevicesToVqData() override {
    IVqDataPtr list = CreateVqData();
    for (const TDeviceData& d : registry_.GetDevices()) {
      IVqDataPtr item = list->AddVqData();
      item->WriteText("DeviceToken", d.DeviceToken);
      item->WriteText("ConnectionID", d.ConnectionID);
      if (d.Settings) item->WriteVqData("Settings", d.Settings);
    }
    return list;
  }
  size_t GetDeviceCount() const override { return registry_.GetDeviceCount(); }
  std::string GetLoginName() const override { return params_.LoginName; }
  TPasswordWithText GetPassword() const override {
    // The test's hook into a subscription's look-up of a listed account, once.
    if (auto hook = std::exchange(site_->on_password_read, nullptr)) hook();
    return params_.Password;
  }
  void StartEventMonitoring() override {
    std::lock_guard<std::mutex> g(site_->lock);
    ++site_->stream_starts[params_.LoginName];
  }

 private:
  const TVqPushClientParams params_;
  std::shared_ptr<FakePushSite> site_;
  std::atomic<bool> connected_{false};
  TVqGatewayPushMessageEventMonitoring registry_;
};

}  // namespace vq::testing
