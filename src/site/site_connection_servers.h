// TVqSiteConnectionServers: the site connection's first layer, the site and its servers
// (IVqSiteServers). It owns what the joins said about the site, the server address table,
// the server connection slots with the primary, the connection's state and the user's
// credentials every server connection logs in with. The layers above use them:
// TVqSiteConnectionCalls (site_connection_calls.h) sends over the slots, TVqSiteConnection
// (site_connection_impl.h) logs in, joins, fails over and tears down.
//
// Threads: any. FLock guards the fields it names and is never held across a call out; the
// slots and the address table have their own locks.
// Failure: GetPrimaryServerID raises EVqCommNotConnected without a primary; GetServerAddress
// raises EVqSiteConnection for a server the table lacks even after asking the primary for it.
// Every other read answers from what is held and does not raise.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "comm/manager/communication.h"
#include "core/interlocked.h"
#include "core/network_address.h"
#include "data/messages/comm_errors.h"
#include "data/rights/security_types.h"
#include "site/server_address.h"
#include "site/server_slots.h"
#include "site/site_connection_intf.h"
#include "site/site_info.h"

namespace vq {

class TVqSiteConnectionServers : public IVqSiteConnection {
 public:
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
  TGUIDArray GetConnectedServerIDs() const override { return FSlots.ConnectedIDs(); }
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

 protected:
  TVqSiteConnectionServers(std::string login_name, TPasswordWithText password, IVqCommunicationPtr communication)
      : FCommunication(std::move(communication)), FLoginName(std::move(login_name)), FPassword(std::move(password)) {}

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
  IVqServerConnectionPtr GetServerConnection(const TGUID& server_id) const { return FSlots.Connection(server_id); }
  // The address of the server as internal or external; a server the table lacks refreshes the
  // table once from the primary ("SiteManager"."GetServersNetworkAddress").
  TVqNetworkAddress GetServerAddress(const TGUID& server_id, bool use_external);

  const IVqCommunicationPtr FCommunication;  // null: the process-wide manager
  const std::string FLoginName;
  mutable std::mutex FLock;  // the fields below up to FSiteInfo; never held across a call out
  TPasswordWithText FPassword;
  TGUID FUserID;
  IVqServerConnectionPtr FPrimary;  // stays set when lost; the next call replaces it
  TVqSiteInfo FSiteInfo;
  TVqServerSlots FSlots;
  TVqServerAddressTable FAddresses;
  std::atomic<bool> FUseExternalAddresses{false};
  TVqCommunicationState FState;
};

}  // namespace vq
