// The site connection's own class, the top of its three layers: the site and its servers
// (site_connection_servers.h), the calls (site_connection_calls.h), and this one, which makes
// the connection and keeps it up: the login, the join and the site's information, the client
// managers, the connects to further servers and the failover, the teardown (site_connection.cpp).
// Its other parts: the server connection slots (server_slots.h) and the client components
// (connection_components.h).
//
// Ownership: it holds its components and, through the layers below, its slots and its address
// table; its server connections hold it weakly, its components as their factories' parameters
// give it until the teardown releases them. Its destructor disconnects and waits for the
// asynchronous calls it started.
// Threading: any thread. FPrimaryChangeLock lets one failover run at a time and is taken
// before every other lock; the servers layer's FLock is never held across a call out.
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
#include "site/site_connection_calls.h"
#include "site/site_connection_intf.h"
#include "site/site_info.h"

namespace vq {

struct TVqSiteConnectionParams;

// The result of applying a site information document.
enum class TVqSiteInfoResult { Applied, Incomplete, NoPrimary, Rejected };

class TVqSiteConnection final : public TVqSiteConnectionCalls,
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

  // ---- IVqSiteConnection, IVqSiteManagers --------------------------------------------------
  std::string GetClassName() const override { return "TVqSiteConnection"; }
  IVqDataPtr GetDebugData() override;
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
  void ChangePrimaryServerIfNecessary() override;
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
  std::vector<IVqClientSiteComponentPtr> Components() const { return FComponents.All(); }
  void SendJoinRequest(bool rejoin);
  TVqSiteInfoResult ApplySiteInfo(const IVqDataPtr& site_info);
  void PostWorkingMessage(int stage) {
    if (FOnPostWorkingMessage) FOnPostWorkingMessage(stage);
  }

  const TVqClientType FClientType;
  const TVqNetworkAddress FLoginAddress;
  TVqSiteConnectionComponents FComponents;
  std::recursive_mutex FPrimaryChangeLock;  // taken before the slots' and the others' locks, never after
  std::weak_ptr<IVqSiteConnectionEvents> FEvents;
  std::function<void(int)> FOnPostWorkingMessage;
  IVqAsyncMethodCounterPtr FThreadCounter = CreateAsyncMethodCounter();
};

}  // namespace vq
