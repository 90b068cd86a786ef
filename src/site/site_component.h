// The site's client managers as the site connection sees them: every manager is a site
// component with a component ID ("SiteManager", "CameraManager", ...); the site connection
// creates them, keeps them by ID, tells them when the site connects and disconnects, hands
// them the server's notifications and releases them at its teardown.
//
// Managers are built by later subsystems. Each registers a factory here, once, before site
// connections are made (static start-up of its library or the host's start); the site
// connection runs with whichever factories are registered, in their creation order.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/guid.h"
#include "data/vq_data_fwd.h"

namespace vq {

class IVqSiteConnection;
using IVqSiteConnectionPtr = std::shared_ptr<IVqSiteConnection>;

// One client manager of a site. The hooks run on the site connection's threads: OnSiteConnect
// on the owner's thread or a worker, OnSiteDisconnect and ReleaseComponent on the thread that
// disconnects the site connection, OnNotify on the notification thread. An exception from
// OnSiteConnect, OnSiteDisconnect or ReleaseComponent is logged and the next component is
// called; one from OnNotify reaches the notification thread.
class IVqClientSiteComponent {
 public:
  virtual ~IVqClientSiteComponent() = default;
  virtual std::string GetComponentID() const = 0;
  virtual void OnSiteConnect() {}
  virtual void OnSiteDisconnect() {}
  virtual void OnNotify(const std::string& command, const IVqDataPtr& data) {}
  // Whether the component's site is a virtual one (the client managers ask their site
  // manager); a component that cannot tell answers false.
  virtual bool GetVirtualSite() { return false; }
  // Drops the component's references (its site connection among them).
  virtual void ReleaseComponent() {}
};
using IVqClientSiteComponentPtr = std::shared_ptr<IVqClientSiteComponent>;

// A component that answers rights checks (the security manager).
class IVqClientRightsCheck {
 public:
  virtual ~IVqClientRightsCheck() = default;
  virtual bool CheckRight(const std::string& right_id) = 0;
};

using IVqClientRightsCheckPtr = std::shared_ptr<IVqClientRightsCheck>;

// Called with the site ID when the site's name or description changed.
using TVqOnSiteNameChange = std::function<void(const TGUID& site_id)>;

// The site manager ("SiteManager") as the site layer uses it: the site connection hands it
// every site information document it has checked (join, re-join, "GetSiteInfo"), and the
// connection manager listens for the site's new name.
class IVqClientSiteManager {
 public:
  virtual ~IVqClientSiteManager() = default;
  virtual void RefreshSiteFromVqData(const IVqData& data) = 0;
  virtual void SetOnSiteNameChange(TVqOnSiteNameChange handler) = 0;
};
using IVqClientSiteManagerPtr = std::shared_ptr<IVqClientSiteManager>;

// Where the site manager hands the answer of its "GetSiteInfo" (the site connection). The
// document is applied only when it names the joined site and the primary server; one that
// names another disconnects the primary (the next call fails over), one without the four
// required items is ignored, and a server table with a malformed server ID raises before
// anything changes.
class IVqSiteInfoUpdater {
 public:
  virtual ~IVqSiteInfoUpdater() = default;
  virtual void UpdateSiteInfo(const IVqDataPtr& site_info) = 0;
};

// The registry of a site connection's components; appends in registration order.
class IVqSiteComponentRegistry {
 public:
  virtual ~IVqSiteComponentRegistry() = default;
  virtual void RegisterComponent(const IVqClientSiteComponentPtr& component) = 0;
};

// What every component constructor receives. The component keeps the site connection; the
// reference cycle is broken by ReleaseComponent at the site connection's teardown.
struct TVqClientSiteComponentCreateParams {
  IVqSiteConnectionPtr FSiteConnection;
  IVqSiteComponentRegistry* FComponentRegistry = nullptr;
};

// The creation order of the site's managers; a factory registers under its place.
enum class TVqClientComponentOrder : int {
  SiteManager = 0,
  SecurityManager,
  DomainManager,
  DeviceManager,
  CameraManager,
  FileRepository,
  SoundManager,
  AlarmManager,
  ExternalAlarmManager,
  DeviceIOManager,
  EventQueryManager,
  MonitorModuleManager,
  ViewManager,
  PlateRecogManager,
  ClientNotify,
  AudioSourceManager,
  IntelligentLiveViewManager,
  ClipStorageManager,
  MapManager,
};
inline constexpr int kClientComponentCount = static_cast<int>(TVqClientComponentOrder::MapManager) + 1;

// The component ID of the manager at that place ("SiteManager", "IOSubDeviceManager", ...); the
// sound manager is no site component and has none (empty).
const char* ClientComponentID(TVqClientComponentOrder order);

// Makes one component for a site connection; null when the manager has nothing to make for
// this site. The site connection registers what it returns. An exception ends the site
// connection's construction.
using TVqClientComponentFactory =
    std::function<IVqClientSiteComponentPtr(const TVqClientSiteComponentCreateParams& params)>;

struct TVqClientComponentFactoryEntry {
  TVqClientComponentOrder Order;
  std::string ComponentID;
  TVqClientComponentFactory Factory;
};

// Process-wide, thread-safe. Registering a component ID again replaces its factory.
void RegisterClientComponentFactory(TVqClientComponentOrder order, const std::string& component_id,
                                    TVqClientComponentFactory factory);
void UnregisterClientComponentFactory(const std::string& component_id);
// The factories in creation order (ties: registration order).
std::vector<TVqClientComponentFactoryEntry> GetClientComponentFactories();

}  // namespace vq

namespace vq {

// Receives the server's notifications for the components (from the notification component's
// thread, one at a time in arrival order). A component ID that no component has is ignored;
// an exception from the component reaches the caller.
class IVqClientNotifyEvents {
 public:
  virtual ~IVqClientNotifyEvents() = default;
  virtual void OnNotify(const std::string& component_id, const std::string& command, const IVqDataPtr& data) = 0;
};

}  // namespace vq
