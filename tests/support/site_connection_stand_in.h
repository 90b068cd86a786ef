// A site connection that lives in memory and sends nothing, for the client managers' tests and
// benchmarks: the site's description comes from public fields, the site has one server (the
// primary) and it is always connected, the components register with it as with the real one,
// and every registered-procedure call (primary or named server, compressed or not) goes to the
// one Answer of the stand-in that derives from it. Header-only and without GoogleTest, so the
// benchmarks use it too.
#pragma once

#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/vq_data.h"
#include "site/site_connection_intf.h"

namespace vq::testing {

class SiteConnectionStandIn : public IVqSiteConnection, public IVqSiteComponentRegistry {
 public:
  std::string GetClassName() const override { return "SiteConnectionStandIn"; }
  IVqDataPtr GetDebugData() override { return CreateVqData(); }
  TGUID GetSiteID() const override { return site_id; }
  std::string GetDisplayName() const override { return display_name; }
  std::string GetDescription() const override { return description; }
  TGUID GetMasterServerID() const override { return primary_id; }
  std::string GetLoginName() const override { return login_name; }
  TGUID GetUserID() const override { return {}; }
  TGUID GetPrimaryServerID() const override { return primary_id; }
  TVqServerFeatures GetPrimaryServerFeatures() const override { return features; }
  bool GetUseExternalAddresses() const override { return false; }
  bool GetConnected() const override { return true; }
  bool IsPrimaryServerConnected() const override { return true; }
  bool IsServerConnected(const TGUID&) const override { return true; }
  int GetServerCount() const override { return 1; }
  std::string GetServerName(const TGUID&) override { return {}; }
  std::string GetServerNames(const TGUIDArray&) override { return {}; }
  TVqNetworkAddress GetServerAddress(const TGUID&) override { return address; }
  TGUIDArray GetServerIDs() const override { return {primary_id}; }
  TGUIDArray GetConnectedServerIDs() const override { return {primary_id}; }
  TVqNetworkAddress GetPrimaryServerConnectionAddress() const override { return address; }
  bool TryGetServerIsSecure(const TGUID&, bool&) const override { return false; }

  // Every component's site-connect step on this thread; a component that raises is counted in
  // connect_failures and the others still run.
  void CallComponentsOnSiteConnect() override {
    for (const auto& component : Components()) {
      try {
        component->OnSiteConnect();
      } catch (const std::exception&) {
        ++connect_failures;
      }
    }
  }
  void AsyncCallComponentsOnSiteConnect() override { CallComponentsOnSiteConnect(); }
  IVqSiteComponentRegistry& GetSiteComponentRegistry() override { return *this; }
  // Looked up under the lock, as the site connection does, with no copy of the list: a copy
  // would hold every component on the caller's thread, and when the test had meanwhile let go
  // of the others, one of them could end there, on its own worker (a thread joining itself).
  IVqClientSiteComponentPtr GetComponent(const std::string& id) const override {
    std::lock_guard<std::mutex> g(components_lock_);
    for (const auto& component : components_) {
      if (component->GetComponentID() == id) return component;
    }
    return nullptr;
  }
  // The manager at that place is the component registered under its ID.
  IVqClientSiteComponentPtr GetManager(TVqClientComponentOrder order) const override {
    return GetComponent(ClientComponentID(order));
  }
  IVqClientSiteComponentPtr GetVerifiedComponent(const std::string& id) const override {
    auto component = GetComponent(id);
    if (!component) throw std::runtime_error("no component " + id);
    return component;
  }
  void RegisterComponent(const IVqClientSiteComponentPtr& component) override {
    std::lock_guard<std::mutex> g(components_lock_);
    components_.push_back(component);
  }
  std::vector<IVqClientSiteComponentPtr> Components() const {
    std::lock_guard<std::mutex> g(components_lock_);
    return components_;
  }

  IVqDataPtr CallRegisteredProc(const std::string& component_id, const std::string& proc_name, const IVqDataPtr& data,
                                int32_t) final {
    return Answer(component_id, proc_name, data);
  }
  IVqDataPtr CallRegisteredProc(const TGUID&, const std::string& component_id, const std::string& proc_name,
                                const IVqDataPtr& data, int32_t) final {
    return Answer(component_id, proc_name, data);
  }
  IVqDataPtr CallCompressedRegisteredProc(const std::string& component_id, const std::string& proc_name,
                                          const IVqDataPtr& data, int32_t) final {
    return Answer(component_id, proc_name, data);
  }
  IVqDataPtr CallCompressedRegisteredProc(const TGUID&, const std::string& component_id, const std::string& proc_name,
                                          const IVqDataPtr& data, int32_t) final {
    return Answer(component_id, proc_name, data);
  }
  // Waits on the caller's thread and hands every outcome to `done`.
  void CallRegisteredProcAsync(const std::string& component_id, const std::string& proc_name, const IVqDataPtr& data,
                               int32_t timeout_s, TVqRequestCompletion done) override {
    CompleteOnThisThread(done, [&] { return CallRegisteredProc(component_id, proc_name, data, timeout_s); });
  }
  // Never sends without waiting: callers take the road that waits.
  bool TrySendRegisteredProcAsync(const std::string&, const std::string&, const IVqDataPtr&, int32_t,
                                  TVqRequestCompletion) override {
    return false;
  }
  IVqClientSessionPtr CreateSession(const TGUID&, const std::string&, const std::string&) override { return nullptr; }
  IVqClientSessionPtr CreateSession(const TGUID& server_id, const std::string& key, const IVqDataPtr&, IVqDataPtr&,
                                    const std::string& thread_name) override {
    return CreateSession(server_id, key, thread_name);
  }
  // No real sessions here: pool and filter are not passed on.
  IVqClientSessionPtr CreateSession(const TGUID& server_id, const std::string& key, const IVqDataPtr& request,
                                    IVqDataPtr& response, const std::string& thread_name, const IVqDataPoolFromPoolPtr&,
                                    const TVqDataLoadFromStreamPackedFilter&) override {
    return CreateSession(server_id, key, request, response, thread_name);
  }
  void ChangePrimaryServerIfNecessary() override {}
  // Held when any of them is held; none asked for is held.
  bool CheckRights(const std::vector<std::string>& rights) override {
    if (rights.empty()) return true;
    for (const auto& right : rights) {
      if (CheckRight(right)) return true;
    }
    return false;
  }
  void ConnectToServer(const TGUID&) override {}
  // The components' site-disconnect step, then their release, as the real teardown does.
  void Disconnect() override {
    for (const auto& component : Components()) component->OnSiteDisconnect();
    for (const auto& component : Components()) component->ReleaseComponent();
    // The last references go outside the lock, as in the real site connection: a component's
    // destructor may wait for a call of its own that looks components up.
    std::vector<IVqClientSiteComponentPtr> released;
    std::lock_guard<std::mutex> g(components_lock_);
    released.swap(components_);
  }

  TGUID site_id;
  TGUID primary_id;
  std::string display_name;
  std::string description;
  std::string login_name = "admin";
  TVqNetworkAddress address;
  TVqServerFeatures features;
  int connect_failures = 0;

 protected:
  // The reply to a registered procedure of a component; what it raises reaches the caller.
  virtual IVqDataPtr Answer(const std::string& component_id, const std::string& proc_name, const IVqDataPtr& data) = 0;

 private:
  mutable std::mutex components_lock_;
  std::vector<IVqClientSiteComponentPtr> components_;
};

}  // namespace vq::testing
