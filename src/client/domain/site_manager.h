// The "SiteManager" component: the logged-in site's identity and settings, its servers (with
// addresses and feature records) and, on request, the clients logged in to its servers. The
// site connection has joined before the managers are made, so the manager starts from the
// connection's view of the site and refreshes from "GetSiteInfo" when the site connects.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/component/client_component.h"
#include "core/network_address.h"
#include "core/utc_time.h"
#include "data/features/site_common.h"
#include "data/vq_data_fwd.h"

namespace vq {

// One server of the site; filled once from its document and only read afterwards.
struct TVqSiteServer {
  TGUID ItemID;
  std::string Name;
  std::string Description;
  bool Master = false;
  TVqSiteServerState State = ssDisconnected;
  TVqNetworkAddress InternalAddress;
  TVqNetworkAddress ExternalAddress;
  TVqServerFeatures Features;

  static TVqSiteServer FromVqData(const IVqData& data);
};
using IVqSiteServerPtr = std::shared_ptr<const TVqSiteServer>;

// One client logged in to a server of the site.
struct TVqSiteClient {
  TGUID HostID;
  TGUID ItemID;  // the user
  std::string Name;
  std::string Description;
  TUTCTime LoginTime = 0;
  TVqNetworkAddress NetworkAddress;
  std::string ClientVersion;
  TGUID RoleID;
  std::string RoleName;
  TGUID ServerID;
  std::string ServerName;

  static TVqSiteClient FromVqData(const IVqData& data);
};
using TVqSiteClientArray = std::vector<TVqSiteClient>;

// TVqOnSiteNameChange (site/site_component.h) is called with the site ID after a load changed
// the site's name or its description.
class TVqClientSiteManager : public TVqClientSiteComponent, public IVqClientSiteManager {
 public:
  static constexpr const char* kComponentID = "SiteManager";

  explicit TVqClientSiteManager(const TVqClientSiteComponentCreateParams& params);

  std::string ClassComponentID() const override { return kComponentID; }
  std::string GetClassName() const override { return "TVqClientSiteManager"; }
  IVqDataPtr GetDebugData() override;
  TGUID GetSiteID() override;
  bool GetVirtualSite() override;
  // Refreshes from "GetSiteInfo"; a failure is logged, the previous values stay.
  void OnSiteConnect() override;

  // "GetSiteInfo" (300 s) handed to the site connection, which checks it against the site and
  // server it joined and applies it here through RefreshSiteFromVqData. Without a site
  // connection that checks (a stand-in), applied here when it names the joined site. Call
  // failures pass to the caller.
  void RefreshSiteData();
  // Loads the site values: an absent item empties its value, except "EnableSSL" and
  // "SSLRequired" (kept) and "Servers" (an absent or empty list keeps the previous one).
  void RefreshSiteFromVqData(const IVqData& data) override;
  // "GetServers" (300 s); an empty reply keeps the previous list.
  void RefreshSiteServers();
  // "GetSiteClients" (300 s): the clients grouped by server, in reply order. A failure leaves
  // the previous list.
  void RefreshSiteClients();

  std::string GetSiteName() const;
  std::string GetSiteDescription() const;
  bool GetTimeSynchronization() const;
  bool GetMeteredExternalConnection() const;
  bool GetEnableSSL() const;
  bool GetSSLRequired() const;
  TGUID GetMasterServerID() const;
  IVqSiteServerPtr GetMasterServer() const;
  IVqSiteServerPtr GetServer(const TGUID& server_id) const;
  // EVqClientSiteManager "Invalid ServerID." when the server is not in the list.
  IVqSiteServerPtr GetVerifiedServer(const TGUID& server_id) const;
  std::string GetServerName(const TGUID& server_id) const;
  // Sorted by name without regard to ASCII case.
  std::vector<IVqSiteServerPtr> GetServers() const;
  TVqSiteClientArray GetClients() const;
  TVqSiteClientArray GetClientsByServerID(const TGUID& server_id) const;

  TVqOnSiteNameChange GetOnSiteNameChange() const;
  void SetOnSiteNameChange(TVqOnSiteNameChange handler) override;

 private:
  // The server list from a document whose items are server entries; none: unchanged.
  void LoadServers(const IVqDataPtr& servers);

  struct SiteValues {
    TGUID SiteID;
    std::string Name;
    std::string Description;
    bool TimeSynchronization = false;
    bool MeteredExternalConnection = false;
    bool VirtualSite = false;
    bool EnableSSL = false;
    bool SSLRequired = false;
    TGUID MasterServerID;
  };

  mutable std::mutex FLock;  // the fields below; never held across a call out
  SiteValues FValues;
  std::vector<IVqSiteServerPtr> FServers;
  TVqSiteClientArray FClients;
  TVqOnSiteNameChange FOnSiteNameChange;
};
using TVqClientSiteManagerPtr = std::shared_ptr<TVqClientSiteManager>;

}  // namespace vq
