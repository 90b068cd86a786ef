// The connection manager: the site connections of one user, keyed by site ID, with one marked
// primary, and the root of the site's domain tree. Other parts reach a site through it: it
// returns the listed site connection or connects one (at an external address of one of the
// site's servers), forwards calls and session requests, tells subscribers about site changes
// and relays the loss of server connections.
//
// Site-change notifications are delivered on one dispatcher thread of the process (in place
// of a host's main thread), in the order they were queued, never on the caller's thread. The
// queue is bounded; a full queue drops the notification with a log line.
//
// Lock order: a connect to a site runs outside every lock of the manager; the list lock and
// the manager lock are taken one at a time, the manager lock first where both are needed.
//
// The manager is made of layers, one job each: its descriptors (connection_manager_descs.h),
// its subscribers and notifications (connection_manager_notifier.h), and on top the listed
// connections, the domain tree and the connects (connection_manager.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "comm/manager/communication.h"
#include "core/guid.h"
#include "core/guid_array.h"
#include "core/network_address.h"
#include "data/features/site_common.h"
#include "data/rights/security_types.h"
#include "site/domain_site.h"
#include "site/site_connection_intf.h"

namespace vq {

enum class TVqSiteChangeEventAction : uint8_t {
  scBeforeConnect = 0,
  scConnected = 1,
  scFailedToConnect = 2,
  scBeforeDisconnect = 3,
  scDisconnected = 4,
  scSiteNameChange = 5,
  scReconnected = 6,
};

// A site-change subscriber: Owner identifies it (subscribing the same owner twice raises;
// unsubscribing removes it). Handler runs on the dispatcher thread; a handler unsubscribed
// before its notification is delivered is skipped.
struct TVqSiteChangeEvent {
  const void* Owner = nullptr;
  std::function<void(const TGUID& site_id, TVqSiteChangeEventAction action)> Handler;
};

// A stored description of how to reach a site (its addresses, and whether a connect refreshes
// them). The manager lists descriptors by their ID; nothing in the gateway makes one.
class IVqSiteConnectionDesc {
 public:
  virtual ~IVqSiteConnectionDesc() = default;
  virtual IVqDataPtr GetDebugData() = 0;
  virtual TGUID GetDescID() const = 0;
  // Whether the manager writes the connected site's current server addresses back here.
  virtual bool GetUpdateServerAddresses() const = 0;
  virtual void SetServerAddresses(const std::vector<TVqNetworkAddress>& addresses) = 0;
};
using IVqSiteConnectionDescPtr = std::shared_ptr<IVqSiteConnectionDesc>;
using TVqSiteConnectionDescArray = std::vector<IVqSiteConnectionDescPtr>;

// The manager's stored descriptions of how to reach sites, with the default one. The gateway
// stores and makes none, so these only list what a caller added.
class IVqSiteConnectionDescs {
 public:
  virtual ~IVqSiteConnectionDescs() = default;
  virtual TGUID GetDefaultConnectionDescID() const = 0;
  virtual void SetDefaultConnectionDescID(const TGUID& desc_id) = 0;
  // The descriptor of the connected site (the all-zero ID: none).
  virtual TGUID GetConnectedSiteConnectionDescID() const = 0;
  // Stores the descriptors (nothing to store in the gateway).
  virtual void Save() = 0;
  // The descriptors, in the order they were added; an ID may be listed twice, lookups find the
  // first. GetVerifiedSiteConnectionDesc raises EVqConnectionManager "Invalid
  // SiteConnectionDescID" for an ID that none has.
  virtual IVqSiteConnectionDescPtr GetSiteConnectionDesc(const TGUID& desc_id) const = 0;
  virtual IVqSiteConnectionDescPtr GetVerifiedSiteConnectionDesc(const TGUID& desc_id) const = 0;
  virtual TVqSiteConnectionDescArray GetSiteConnectionDescs() const = 0;
  virtual void AddNewSiteConnectionDesc(const IVqSiteConnectionDescPtr& desc) = 0;
  // Removes the first descriptor with the ID; none: nothing.
  virtual void DeleteSiteConnectionDesc(const TGUID& desc_id) = 0;
};

// Who hears of the manager's sites: the site-change subscribers (told on the dispatcher
// thread) and the subscribers to its site connections' lost servers.
class IVqSiteChangeNotifier {
 public:
  virtual ~IVqSiteChangeNotifier() = default;
  // Queues the notification to every subscriber (scConnected is followed by scReconnected).
  virtual void NotifySiteChangeEvent(const TGUID& site_id, TVqSiteChangeEventAction action) = 0;
  // The site manager of a connection this manager made reports the site's new name:
  // scSiteNameChange for the site.
  virtual void SiteNameChanged(const TGUID& site_id) = 0;
  virtual void SubscribeSiteChangeEvent(const TVqSiteChangeEvent& event) = 0;
  virtual void UnsubscribeSiteChangeEvent(const void* owner) = 0;
  virtual void SubscribeSiteConnectionEvents(const IVqSiteConnectionEventsPtr& events) = 0;
  virtual void UnsubscribeSiteConnectionEvents(const IVqSiteConnectionEventsPtr& events) = 0;
};

// The manager itself: its descriptors and its notifications (the faces above), and the listed
// site connections with the primary, the domain tree, the calls and sessions routed by site
// and the connects and disconnects.
class IVqConnectionManager : public IVqSiteConnectionDescs, public IVqSiteChangeNotifier {
 public:
  ~IVqConnectionManager() override = default;
  virtual IVqDataPtr GetDebugData() = 0;
  // The credentials of the connections the manager makes itself (ConnectToSite).
  virtual std::string GetLoginName() const = 0;
  virtual TPasswordWithText GetPassword() const = 0;
  virtual IVqSiteConnectionPtr GetPrimarySiteConnection() const = 0;
  // Stores it; does not list it.
  virtual void SetPrimarySiteConnection(const IVqSiteConnectionPtr& site_connection) = 0;
  virtual IVqDomainSitePtr GetRootSite() const = 0;
  virtual bool GetConnected() const = 0;

  // Lists the connection under its site ID and runs its components' site-connect step (on
  // this thread, or on a worker when call_async).
  virtual void AddNewSiteConnectionToList(const IVqSiteConnectionPtr& site_connection, bool call_async) = 0;
  // Unlists it (no disconnect); the primary is cleared when the list becomes empty.
  virtual void DeleteSiteConnectionFromList(const IVqSiteConnectionPtr& site_connection) = 0;
  // True when one connection or more is listed.
  virtual bool MultiSiteConnection() const = 0;
  virtual std::vector<IVqSiteConnectionPtr> GetSiteConnections() const = 0;
  // The listed connection of the site, or null; never connects.
  virtual IVqSiteConnectionPtr GetSiteConnection(const TGUID& site_id) const = 0;
  // The listed or a newly connected connection; EVqConnectionManager "Cannot connect to
  // site." when there is none even after connecting.
  virtual IVqSiteConnectionPtr GetAliveSiteConnection(const TGUID& site_id) = 0;
  virtual TGUIDArray GetConnectedSiteIDs() const = 0;
  virtual IVqDataPtr CallRegisteredProc(const TGUID& site_id, const TGUID& server_id, const std::string& component_id,
                                        const std::string& proc_name, const IVqDataPtr& data, int32_t timeout_s) = 0;
  virtual IVqDataPtr CallRegisteredProc(const TGUID& site_id, const std::string& component_id,
                                        const std::string& proc_name, const IVqDataPtr& data, int32_t timeout_s) = 0;
  // Rebuilds the domain tree from the primary's "DomainManager"."GetSites", or from the
  // primary alone when that fails.
  virtual void RefreshDomainTree() = 0;
  // Shows the connections to a user (nothing to show in a service).
  virtual void ShowConnections() = 0;
  // Connects to a site of the domain tree that is not listed yet (EVqConnectionManager "No
  // root site." / "Invalid SiteID." / "Cannot connect to site."; the attempt's own failure).
  virtual IVqSiteConnectionPtr ConnectToSite(const TGUID& site_id) = 0;
  // EVqConnectionManager "Cannot disconnect from primary connection." for the primary's site.
  virtual void DisconnectFromSite(const TGUID& site_id) = 0;
  virtual void Disconnect() = 0;
  // A session with a server of the site; EVqCommNotConnected when the site cannot be reached.
  // The session reads into documents of `pool` (null: the default pool) and leaves the
  // nested documents that `filter` names packed.
  virtual IVqClientSessionPtr CreateSession(const TGUID& site_id, const TGUID& server_id,
                                            const std::string& session_key, const std::string& thread_name,
                                            const IVqDataPoolFromPoolPtr& pool,
                                            const TVqDataLoadFromStreamPackedFilter& filter) = 0;
  IVqClientSessionPtr CreateSession(const TGUID& site_id, const TGUID& server_id, const std::string& session_key,
                                    const std::string& thread_name) {
    return CreateSession(site_id, server_id, session_key, thread_name, nullptr, {});
  }
  virtual void DisconnectSiteConnection(const IVqSiteConnectionPtr& site_connection) = 0;
};
using IVqConnectionManagerPtr = std::shared_ptr<IVqConnectionManager>;

// How a manager connects to the other sites of the domain itself (ConnectToSite).
struct TVqConnectionManagerParams {
  std::string LoginName;
  TPasswordWithText Password;  // kept while the manager lives; never logged
  TVqClientType ClientType = ctUnknown;  // what its connections' joins say the client is
  IVqCommunicationPtr Communication;     // null: the process-wide manager
};

// A new manager, with nothing listed. The destructor waits for its queued primary-server
// changes and disconnects every listed site connection.
IVqConnectionManagerPtr CreateConnectionManager(TVqConnectionManagerParams params = {});

// Waits until every site-change notification queued so far has been delivered (tests, and a
// host's orderly stop). Bounded by timeout_ms; false when it ran out.
bool FlushSiteChangeNotifications(uint32_t timeout_ms);

}  // namespace vq
