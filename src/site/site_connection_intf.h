// The site connection as its users see it: one user's logged-in connection to one site. It
// holds a server connection per server it talks to (one of them the primary, which carries
// the joins and the site-wide calls), the server address table, and the site's client
// managers. Calls and session requests fail over to another server when the primary is lost.
//
// Threading: every operation may be called from any thread; calls block their thread up to
// their time-out, and several calls may be in flight at once (the sessions multiplex them).
// Disconnect is final; after it every call raises EVqCommNotConnected.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "comm/session/session_intf.h"
#include "core/guid.h"
#include "core/guid_array.h"
#include "core/network_address.h"
#include "data/features/site_common.h"
#include "site/server_connection.h"
#include "site/site_component.h"

namespace vq {

class IVqSiteConnection;
using IVqSiteConnectionPtr = std::shared_ptr<IVqSiteConnection>;

// The owner told about lost server connections (the connection manager), on the thread that
// noticed the loss.
class IVqSiteConnectionEvents {
 public:
  virtual ~IVqSiteConnectionEvents() = default;
  virtual void OnSiteServerDisconnect(const IVqSiteConnectionPtr& site_connection,
                                      const IVqServerConnectionPtr& server_connection, bool is_primary_server) = 0;
  // The site connection joined the site again at another server after it lost its primary
  // (on the thread that ran the failover). An exception is logged by the site connection.
  virtual void OnSiteRejoined(const IVqSiteConnectionPtr& site_connection) { (void)site_connection; }
};
using IVqSiteConnectionEventsPtr = std::shared_ptr<IVqSiteConnectionEvents>;

// The site as its joins described it, and its servers: the address table, the primary, which
// servers this connection has live links to. Cheap reads of what the connection holds, except
// where a method says it asks the site.
class IVqSiteServers {
 public:
  virtual ~IVqSiteServers() = default;
  // What the joins told about the site. All-zero and empty before the first join.
  virtual TGUID GetSiteID() const = 0;
  virtual std::string GetDisplayName() const = 0;
  virtual std::string GetDescription() const = 0;
  virtual TGUID GetMasterServerID() const = 0;
  virtual std::string GetLoginName() const = 0;
  virtual TGUID GetUserID() const = 0;
  // EVqCommNotConnected when there is no primary.
  virtual TGUID GetPrimaryServerID() const = 0;
  // The primary's record, else the first server's, else an empty record.
  virtual TVqServerFeatures GetPrimaryServerFeatures() const = 0;
  virtual bool GetUseExternalAddresses() const = 0;
  virtual bool GetConnected() const = 0;
  virtual bool IsPrimaryServerConnected() const = 0;
  virtual bool IsServerConnected(const TGUID& server_id) const = 0;
  virtual int GetServerCount() const = 0;
  // The site's name for the server, else "IP:port" of its address, else empty.
  virtual std::string GetServerName(const TGUID& server_id) = 0;
  // The names joined with ","; an unnamed server appears as its braced GUID text.
  virtual std::string GetServerNames(const TGUIDArray& server_ids) = 0;
  // The server's address as this connection reaches it (internal or external). A server
  // missing from the table refreshes it once from the primary; EVqSiteConnection when it is
  // still missing or the ID is all-zero.
  virtual TVqNetworkAddress GetServerAddress(const TGUID& server_id) = 0;
  virtual TGUIDArray GetServerIDs() const = 0;
  virtual TGUIDArray GetConnectedServerIDs() const = 0;
  virtual TVqNetworkAddress GetPrimaryServerConnectionAddress() const = 0;
  // The host ID of the communication manager the connection's links go through; null when it
  // has none.
  virtual TGUID GetLocalHostID() const { return TGUID{}; }
  // False (is_secure unchanged) when there is no server connection to that server.
  virtual bool TryGetServerIsSecure(const TGUID& server_id, bool& is_secure) const = 0;
};

// The site's client managers this connection made and the components registered with it,
// with their site-connect step. The accessors below are built on GetManager.
class IVqSiteManagers {
 public:
  virtual ~IVqSiteManagers() = default;
  // The components' site-connect step, once, after construction (on this thread or a
  // worker; the worker is waited for by the teardown).
  virtual void CallComponentsOnSiteConnect() = 0;
  virtual void AsyncCallComponentsOnSiteConnect() = 0;
  virtual IVqSiteComponentRegistry& GetSiteComponentRegistry() = 0;
  // The component registered under the ID (exact match), or null.
  virtual IVqClientSiteComponentPtr GetComponent(const std::string& component_id) const = 0;
  // The same; EVqCommNotConnected when there is none.
  virtual IVqClientSiteComponentPtr GetVerifiedComponent(const std::string& component_id) const = 0;
  // The manager made at that place of the creation order, or null: no factory for it, not
  // made yet, or after the teardown.
  virtual IVqClientSiteComponentPtr GetManager(TVqClientComponentOrder order) const = 0;

  // The managers. Each raises EVqCommNotConnected while it is not there (before construction
  // has made it, without a factory for it, after the teardown), except SoundManager and
  // MapMgr, which then give null. SiteMgr and SecurityMgr raise EVqSiteConnection when the
  // component there lacks the site layer's interface.
  IVqClientSiteManagerPtr SiteMgr() const;
  IVqClientRightsCheckPtr SecurityMgr() const;
  IVqClientSiteComponentPtr DomainMgr() const { return VerifiedManager(TVqClientComponentOrder::DomainManager); }
  IVqClientSiteComponentPtr DeviceMgr() const { return VerifiedManager(TVqClientComponentOrder::DeviceManager); }
  IVqClientSiteComponentPtr CameraMgr() const { return VerifiedManager(TVqClientComponentOrder::CameraManager); }
  IVqClientSiteComponentPtr AlarmMgr() const { return VerifiedManager(TVqClientComponentOrder::AlarmManager); }
  IVqClientSiteComponentPtr ExternalAlarmMgr() const {
    return VerifiedManager(TVqClientComponentOrder::ExternalAlarmManager);
  }
  IVqClientSiteComponentPtr DeviceIOMgr() const { return VerifiedManager(TVqClientComponentOrder::DeviceIOManager); }
  IVqClientSiteComponentPtr EventQueryMgr() const {
    return VerifiedManager(TVqClientComponentOrder::EventQueryManager);
  }
  IVqClientSiteComponentPtr MonitorModuleMgr() const {
    return VerifiedManager(TVqClientComponentOrder::MonitorModuleManager);
  }
  IVqClientSiteComponentPtr ViewMgr() const { return VerifiedManager(TVqClientComponentOrder::ViewManager); }
  IVqClientSiteComponentPtr PlateRecogMgr() const {
    return VerifiedManager(TVqClientComponentOrder::PlateRecogManager);
  }
  IVqClientSiteComponentPtr AudioSourceMgr() const {
    return VerifiedManager(TVqClientComponentOrder::AudioSourceManager);
  }
  IVqClientSiteComponentPtr IntelligentLiveViewMgr() const {
    return VerifiedManager(TVqClientComponentOrder::IntelligentLiveViewManager);
  }
  IVqClientSiteComponentPtr ClipStorageMgr() const {
    return VerifiedManager(TVqClientComponentOrder::ClipStorageManager);
  }
  IVqClientSiteComponentPtr FileRepository() const { return VerifiedManager(TVqClientComponentOrder::FileRepository); }
  IVqClientSiteComponentPtr SoundManager() const { return GetManager(TVqClientComponentOrder::SoundManager); }
  IVqClientSiteComponentPtr MapMgr() const { return GetManager(TVqClientComponentOrder::MapManager); }
  // The manager at that place as the caller's own class (a manager of a higher layer): raises
  // like the accessors above, and EVqSiteConnection when the manager there is of another class.
  template <class T>
  std::shared_ptr<T> ManagerAs(TVqClientComponentOrder order) const {
    std::shared_ptr<T> typed = std::dynamic_pointer_cast<T>(VerifiedManager(order));
    if (!typed) RaiseWrongManagerClass(order);
    return typed;
  }
  // GetManager; EVqCommNotConnected when there is none.
  IVqClientSiteComponentPtr VerifiedManager(TVqClientComponentOrder order) const;

 private:
  [[noreturn]] static void RaiseWrongManagerClass(TVqClientComponentOrder order);
};

// What the managers ask of the site through the connection: registered-procedure calls,
// sessions with its servers and the user's rights.
class IVqSiteCalls {
 public:
  virtual ~IVqSiteCalls() = default;
  // A registered procedure on the primary server ("CallRegisteredProc") or on the named server
  // ("CallRegisteredProcLocal"); time-out in seconds (0: 300 s, -1: none). Raises the
  // server's error, the link's failures, EVqCommNotConnected.
  virtual IVqDataPtr CallRegisteredProc(const std::string& component_id, const std::string& proc_name,
                                        const IVqDataPtr& data, int32_t timeout_s) = 0;
  virtual IVqDataPtr CallRegisteredProc(const TGUID& server_id, const std::string& component_id,
                                        const std::string& proc_name, const IVqDataPtr& data, int32_t timeout_s) = 0;
  // CallRegisteredProc on the primary without waiting: returns once the call is sent, and
  // `done` gets the reply or the error exactly once, on the thread of the outcome (the primary
  // session's reader for the reply: `done` must not block). Raises, without calling `done`,
  // what keeps the call from going out.
  virtual void CallRegisteredProcAsync(const std::string& component_id, const std::string& proc_name,
                                       const IVqDataPtr& data, int32_t timeout_s, TVqRequestCompletion done) = 0;
  // CallRegisteredProcAsync only when the primary's link is up now: false, with nothing sent
  // and `done` not called, when the call would first have to fail over or connect. Never waits,
  // so a link's reader may make it.
  virtual bool TrySendRegisteredProcAsync(const std::string& component_id, const std::string& proc_name,
                                          const IVqDataPtr& data, int32_t timeout_s, TVqRequestCompletion done) = 0;
  // The same with a compressed reply allowed. The caller's document is not changed. A reply
  // that would inflate beyond the link's frame limit is refused (EVqSysUtils).
  virtual IVqDataPtr CallCompressedRegisteredProc(const std::string& component_id, const std::string& proc_name,
                                                  const IVqDataPtr& data, int32_t timeout_s) = 0;
  virtual IVqDataPtr CallCompressedRegisteredProc(const TGUID& server_id, const std::string& component_id,
                                                  const std::string& proc_name, const IVqDataPtr& data,
                                                  int32_t timeout_s) = 0;
  // A session of the key with the server (connected, not started; the caller starts it).
  virtual IVqClientSessionPtr CreateSession(const TGUID& server_id, const std::string& session_key,
                                            const std::string& thread_name) = 0;
  virtual IVqClientSessionPtr CreateSession(const TGUID& server_id, const std::string& session_key,
                                            const IVqDataPtr& user_request, IVqDataPtr& user_response,
                                            const std::string& thread_name) = 0;
  // The same, the session reading into documents of `pool` (null: the default pool) and
  // leaving the nested documents that `filter` names packed.
  virtual IVqClientSessionPtr CreateSession(const TGUID& server_id, const std::string& session_key,
                                            const IVqDataPtr& user_request, IVqDataPtr& user_response,
                                            const std::string& thread_name, const IVqDataPoolFromPoolPtr& pool,
                                            const TVqDataLoadFromStreamPackedFilter& filter) = 0;
  // An empty right is held; EVqCommNotConnected without a security manager.
  virtual bool CheckRight(const std::string& right_id) = 0;
  virtual bool CheckRights(const std::vector<std::string>& right_ids) = 0;
};

// One user's connection to one site: the three faces above, with the failover, the connects
// to further servers and the end.
class IVqSiteConnection : public IVqSiteServers, public IVqSiteManagers, public IVqSiteCalls {
 public:
  ~IVqSiteConnection() override = default;
  virtual std::string GetClassName() const = 0;
  virtual IVqDataPtr GetDebugData() = 0;

  // Fails over when the primary is down: every call and session request runs it first.
  virtual void ChangePrimaryServerIfNecessary() = 0;
  // Makes sure a live server connection to the server exists: returns at once when there is
  // one; shares the outcome of another caller's connect to the same server that is running
  // (EVqCommNotConnected when that one failed); otherwise connects, in place of a link that has
  // just ended, and raises what that connect raises. Does nothing once disconnected.
  virtual void ConnectToServer(const TGUID& server_id) = 0;
  virtual void Disconnect() = 0;
};

}  // namespace vq
