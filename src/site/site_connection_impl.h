// The site connection's own class, shared by the files that hold its jobs: site_connection.cpp
// (making it: the login, the join and the site's information; the connects to servers and the
// failover; the teardown) and site_connection_calls.cpp (the call paths: calls, sessions,
// rights). Its parts: the server connection slots (server_slots.h) and the client components
// (connection_components.h).
//
// Ownership: it holds its slots, its components and its address table; its server connections
// hold it weakly, its components as their factories' parameters give it until the teardown
// releases them. Its destructor disconnects and waits for the asynchronous calls it started.
// Threading: any thread. FLock guards the few fields it names and is never held across a call
// out; FPrimaryChangeLock lets one failover run at a time and is taken before the others.
// Failures: calls raise the communication errors (not connected, time-outs, the server's own)
// to their callers; a lost server is reported to the site connection's events, a failover that
// finds no server leaves the site unconnected until the next call tries again.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comm/manager/communication.h"
#include "core/interlocked.h"
#include "core/network_address.h"
#include "core/threads/async_call.h"
#include "data/features/site_common.h"
#include "data/messages/comm_errors.h"
#include "data/rights/security_types.h"
#include "site/connection_components.h"
#include "site/server_address.h"
#include "site/server_slots.h"
#include "site/site_connection_intf.h"
#include "site/site_info.h"

namespace vq {

struct TVqSiteConnectionParams;

// The result of applying a site information document.
enum class TVqSiteInfoResult { Applied, Incomplete, NoPrimary, Rejected };

class TVqSiteConnection final : public IVqSiteConnection,
                                public IVqClientNotifyEvents,
                                public IVqSiteInfoUpdater,
                                public IVqServerConnectionEvents,
                                public std::enable_shared_from_this<TVqSiteConnection> {
 public:
  explicit TVqSiteConnection(TVqSiteConnectionParams params);
  ~TVqSiteConnection() override {
    Disconnect();
    FThreadCounter->WaitFor(0);
  }

  void Open();

  // ---- IVqSiteConnection -----------------------------------------------------------------
  std::string GetClassName() const override { return "TVqSiteConnection"; }
  IVqDataPtr GetDebugData() override;
  TGUID GetSiteID() const override { return Info().SiteID; }
  std::string GetDisplayName() const override { return Info().DisplayName; }
  std::string GetDescription() const override { return Info().Description; }
  TGUID GetMasterServerID() const override { return Info().MasterID; }
  std::string GetLoginName() const override { return FLoginName; }
  TGUID GetUserID() const override {
    std::lock_guard<std::mutex> g(FLock);
    return FUserID;
  }
  TGUID GetPrimaryServerID() const override {
    IVqServerConnectionPtr primary = Primary();
    if (!primary) RaiseVqCommNotConnected();
    return primary->GetServerID();
  }
  TVqServerFeatures GetPrimaryServerFeatures() const override;
  bool GetUseExternalAddresses() const override { return FUseExternalAddresses.load(); }
  bool GetConnected() const override { return FState.IsConnected() && !FState.IsDisconnected(); }
  bool IsPrimaryServerConnected() const override {
    IVqServerConnectionPtr primary = Primary();
    return primary && primary->GetConnected();
  }
  bool IsServerConnected(const TGUID& server_id) const override {
    IVqServerConnectionPtr connection = GetServerConnection(server_id);
    return connection && connection->GetConnected();
  }
  int GetServerCount() const override { return FAddresses.GetCount(); }
  std::string GetServerName(const TGUID& server_id) override;
  std::string GetServerNames(const TGUIDArray& server_ids) override;
  TVqNetworkAddress GetServerAddress(const TGUID& server_id) override {
    return GetServerAddress(server_id, FUseExternalAddresses.load());
  }
  TGUIDArray GetServerIDs() const override { return FAddresses.GetServerIDs(); }
  TGUIDArray GetConnectedServerIDs() const override;
  TGUID GetLocalHostID() const override {
    const IVqCommunicationPtr communication = ServerConnectionCommunication(FCommunication);
    return communication ? communication->GetLocalHostID() : TGUID{};
  }
  TVqNetworkAddress GetPrimaryServerConnectionAddress() const override {
    IVqServerConnectionPtr primary = Primary();
    return primary ? primary->GetPeerAddress() : TVqNetworkAddress();
  }
  bool TryGetServerIsSecure(const TGUID& server_id, bool& is_secure) const override {
    IVqServerConnectionPtr connection = GetServerConnection(server_id);
    if (!connection) return false;
    is_secure = connection->GetIsSecure();
    return true;
  }
  void CallComponentsOnSiteConnect() override;
  void AsyncCallComponentsOnSiteConnect() override;
  IVqSiteComponentRegistry& GetSiteComponentRegistry() override { return FComponents; }
  IVqClientSiteComponentPtr GetComponent(const std::string& component_id) const override {
    return FComponents.Find(component_id);
  }
  IVqClientSiteComponentPtr GetVerifiedComponent(const std::string& component_id) const override {
    IVqClientSiteComponentPtr component = GetComponent(component_id);
    if (!component) RaiseVqCommNotConnected();
    return component;
  }
  IVqClientSiteComponentPtr GetManager(TVqClientComponentOrder order) const override {
    return FComponents.GetManager(order);
  }
  IVqDataPtr CallRegisteredProc(const std::string& component_id, const std::string& proc_name,
                                const IVqDataPtr& data, int32_t timeout_s) override;
  void CallRegisteredProcAsync(const std::string& component_id, const std::string& proc_name, const IVqDataPtr& data,
                               int32_t timeout_s, TVqRequestCompletion done) override;
  bool TrySendRegisteredProcAsync(const std::string& component_id, const std::string& proc_name,
                                  const IVqDataPtr& data, int32_t timeout_s, TVqRequestCompletion done) override;
  IVqDataPtr CallRegisteredProc(const TGUID& server_id, const std::string& component_id,
                                const std::string& proc_name, const IVqDataPtr& data, int32_t timeout_s) override;
  IVqDataPtr CallCompressedRegisteredProc(const std::string& component_id, const std::string& proc_name,
                                          const IVqDataPtr& data, int32_t timeout_s) override;
  IVqDataPtr CallCompressedRegisteredProc(const TGUID& server_id, const std::string& component_id,
                                          const std::string& proc_name, const IVqDataPtr& data,
                                          int32_t timeout_s) override;
  IVqClientSessionPtr CreateSession(const TGUID& server_id, const std::string& session_key,
                                    const std::string& thread_name) override {
    IVqDataPtr ignored;
    return CreateSession(server_id, session_key, nullptr, ignored, thread_name, nullptr, {});
  }
  IVqClientSessionPtr CreateSession(const TGUID& server_id, const std::string& session_key,
                                    const IVqDataPtr& user_request, IVqDataPtr& user_response,
                                    const std::string& thread_name) override {
    return CreateSession(server_id, session_key, user_request, user_response, thread_name, nullptr, {});
  }
  IVqClientSessionPtr CreateSession(const TGUID& server_id, const std::string& session_key,
                                    const IVqDataPtr& user_request, IVqDataPtr& user_response,
                                    const std::string& thread_name, const IVqDataPoolFromPoolPtr& pool,
                                    const TVqDataLoadFromStreamPackedFilter& filter) override;
  void ChangePrimaryServerIfNecessary() override;
  bool CheckRight(const std::string& right_id) override;
  bool CheckRights(const std::vector<std::string>& right_ids) override;
  void ConnectToServer(const TGUID& server_id) override;
  void Disconnect() override;

  // ---- IVqClientNotifyEvents, IVqServerConnectionEvents, IVqSiteInfoUpdater ---------------
  void OnNotify(const std::string& component_id, const std::string& command, const IVqDataPtr& data) override {
    if (IVqClientSiteComponentPtr component = GetComponent(component_id)) component->OnNotify(command, data);
  }
  void OnServerConnectionLost(const IVqServerConnectionPtr& server_connection) override;
  // The site manager's "GetSiteInfo" answer: checked and applied like a join's.
  void UpdateSiteInfo(const IVqDataPtr& site_info) override { ApplySiteInfo(site_info); }

 private:
  TVqSiteInfo Info() const {
    std::lock_guard<std::mutex> g(FLock);
    return FSiteInfo;
  }
  IVqServerConnectionPtr Primary() const {
    std::lock_guard<std::mutex> g(FLock);
    return FPrimary;
  }
  void SetPrimary(const IVqServerConnectionPtr& primary) {
    IVqServerConnectionPtr old;  // released outside the lock
    std::lock_guard<std::mutex> g(FLock);
    old = std::exchange(FPrimary, primary);
  }
  TPasswordWithText Password() const {
    std::lock_guard<std::mutex> g(FLock);
    return FPassword;
  }
  std::vector<IVqClientSiteComponentPtr> Components() const { return FComponents.All(); }
  IVqServerConnectionPtr GetServerConnection(const TGUID& server_id) const { return FSlots.Connection(server_id); }
  TVqNetworkAddress GetServerAddress(const TGUID& server_id, bool use_external);
  // The connected server connection a call goes to (connecting it when needed).
  IVqServerConnectionPtr CallTarget(const TGUID& server_id, const std::string& component_id,
                                    const std::string& proc_name, const IVqDataPtr& data, bool fail_over);
  IVqDataPtr DoCallRegisteredProc(const TGUID& server_id, const std::string& command,
                                  const std::string& component_id, const std::string& proc_name,
                                  const IVqDataPtr& data, int32_t timeout_s, bool fail_over);
  static IVqDataPtr CompressedRequest(const IVqDataPtr& data);
  static IVqDataPtr Decompressed(IVqDataPtr answer);
  void SendJoinRequest(bool rejoin);
  TVqSiteInfoResult ApplySiteInfo(const IVqDataPtr& site_info);
  void PostWorkingMessage(int stage) {
    if (FOnPostWorkingMessage) FOnPostWorkingMessage(stage);
  }

  const TVqClientType FClientType;
  const TVqNetworkAddress FLoginAddress;
  const IVqCommunicationPtr FCommunication;  // null: the process-wide manager
  const std::string FLoginName;
  mutable std::mutex FLock;  // the fields below up to FSiteInfo; never held across a call out
  TPasswordWithText FPassword;
  TGUID FUserID;
  IVqServerConnectionPtr FPrimary;  // stays set when lost; the next call replaces it
  TVqSiteInfo FSiteInfo;
  TVqSiteConnectionComponents FComponents;
  TVqServerSlots FSlots;

  TVqServerAddressTable FAddresses;
  std::atomic<bool> FUseExternalAddresses{false};
  std::recursive_mutex FPrimaryChangeLock;  // taken before the slots' and the others' locks, never after
  TVqCommunicationState FState;
  std::weak_ptr<IVqSiteConnectionEvents> FEvents;
  std::function<void(int)> FOnPostWorkingMessage;
  IVqAsyncMethodCounterPtr FThreadCounter = CreateAsyncMethodCounter();
};

}  // namespace vq
