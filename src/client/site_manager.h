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

#include "client/client_component.h"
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

// Called with the site ID after a load changed the site's name or its description.
using TVqOnSiteNameChange = std::function<void(const TGUID& site_id)>;

// Where a fetched "GetSiteInfo" reply goes: the site connection, which checks that it names
// the joined site and the primary server, takes it into its own view of the site (names,
// server table) and then calls back RefreshSiteFromVqData. Runs on the refreshing thread.
using TVqSiteInfoUpdater = std::function<void(const IVqDataPtr& site_info)>;

class TVqClientSiteManager : public TVqClientSiteComponent {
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

  // "GetSiteInfo" (300 s), handed to the site information updater. Without one (a site
  // connection that installs none) the manager applies it through RefreshSiteFromVqData
  // itself, when it names the site this connection joined. Call failures pass to the caller.
  void RefreshSiteData();
  void SetSiteInfoUpdater(TVqSiteInfoUpdater updater);
  // Loads the site values: an absent item empties its value, except "EnableSSL" and
  // "SSLRequired" (kept) and "Servers" (an absent or empty list keeps the previous one).
  void RefreshSiteFromVqData(const IVqData& data);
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
  void SetOnSiteNameChange(TVqOnSiteNameChange handler);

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
  TVqSiteInfoUpdater FSiteInfoUpdater;
};
using TVqClientSiteManagerPtr = std::shared_ptr<TVqClientSiteManager>;

// Orders texts as the site lists do: by bytes with ASCII letters folded to lower case.
bool LessIgnoringAsciiCase(const std::string& a, const std::string& b);

}  // namespace vq
