// The gateway's call dispatch: one table that says, for each (component, procedure) a phone
// may call, how the call is routed: forwarded to the site's primary as it is, answered by the
// component registered under the component ID (made per client by its factory), or refused.
// The route is looked up once per call; nothing else in the gateway decides it. The table
// knows no component: each registers itself into the table it is given (the gateway's own
// list is components/gateway_components.cpp). What else the client and the service need of a
// component comes through the table too, so neither names one: the client's camera list
// (SetCameras) and the parts a component needs once per run of the service (AddServicePart:
// the push manager).
//
// Component IDs and procedure names compare exactly (letter case counts). A procedure that a
// known component does not list gives no document; a component ID the table does not know is
// logged and gives no document.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "data/features/site_common.h"
#include "gateway/gateway_component.h"

namespace vq {

enum class TVqGatewayRouteKind : uint8_t {
  Forward,    // to the site's primary server as it is
  Component,  // to the component registered for the component ID
  Refuse,     // a coded refusal (not available here, or not for this client type)
  Empty,      // a procedure of a known component that the gateway does not serve
  Unknown,    // a component ID the table does not know
};

enum class TVqGatewayRefusal : uint8_t { NotAvailable, NotAllowed };

// Makes one client's component; both contexts outlive it.
using TVqGatewayComponentFactory =
    std::function<IVqGatewayComponentPtr(IVqGatewayServiceContext& service, IVqGatewayComponentContext& client)>;

// Makes one client's camera list (gateway_cameras.h): own_server_id is the gateway's own server
// of this run, site gives the client's site connection (null while not connected).
using TVqGatewayCamerasFactory = std::function<std::unique_ptr<IVqGatewayCameras>(
    const TGUID& own_server_id, std::function<IVqSiteConnectionPtr()> site)>;

struct TVqGatewayConfig;
class TVqGatewayServiceContext;

// What the service hands a part of its own that a component needs once per run.
struct TVqGatewayServicePartArgs {
  const TVqGatewayConfig* Config = nullptr;  // the service's, for the start's length
  TGUID OwnSiteID;
  TGUID OwnServerID;
  TVqConfig* Storage = nullptr;  // the local storage; null: none
  std::shared_ptr<IVqCommunication> Communication;
  uint32_t ProbeTimeoutMs = 3000;  // TCP probe of each configured server
  // Where the part puts what the components reach of it (and takes it out at its stop).
  std::shared_ptr<TVqGatewayServiceContext> Context;
};
// Stops a part (at the service's stop, before the gateway server's); raises only what it
// cannot undo, which the service logs.
using TVqGatewayServicePartStop = std::function<void()>;
// Starts a part at the service's start, after the gateway server and before the listener;
// empty: nothing of it runs (it said why in the log). Raises as the service's start does.
using TVqGatewayServicePartStart = std::function<TVqGatewayServicePartStop(const TVqGatewayServicePartArgs& args)>;

// One call as a procedure's handler gets it.
struct TVqGatewayCallArgs {
  const std::string& ProcName;
  const IVqDataPtr& Data;  // as the phone sent it; may be null
  int32_t TimeoutS;
};
// A procedure of a component: the client's component of the registration answers it. Raises
// as IVqGatewayComponent::ProcessCall does.
using TVqGatewayProcHandler = std::function<IVqDataPtr(IVqGatewayComponent& component, const TVqGatewayCallArgs& call)>;

struct TVqGatewayRoute {
  TVqGatewayRouteKind Kind = TVqGatewayRouteKind::Unknown;
  // Forward and Component: what the call runs with (the phone's own, clamped, when it gave one).
  int32_t TimeoutS = 0;
  size_t ComponentIndex = 0;  // Component: the registration's index
  // Component: the procedure's handler (owned by the table, which outlives the route).
  const TVqGatewayProcHandler* Handler = nullptr;
  TVqGatewayRefusal Refusal = TVqGatewayRefusal::NotAvailable;
};

// Longest time-out a phone may ask for one call.
inline constexpr int32_t kGatewayMaxCallTimeoutS = 3600;
// The site-call time-out of the gateway's own handlers when the phone gives none.
inline constexpr int32_t kGatewaySiteCallTimeoutS = 300;

class TVqGatewayDispatchTable {
 public:
  // A procedure forwarded as it is (proc_name empty: every procedure of the component).
  // `only_for`: the one client type it is forwarded for; the others are refused as not
  // allowed (ctUnknown: every client type).
  void Forward(const std::string& component_id, const std::string& proc_name, int32_t default_timeout_s,
               TVqClientType only_for = ctUnknown);
  // Refused as not available on this gateway until a component is registered for it.
  void Refuse(const std::string& component_id, const std::string& proc_name);
  // Registers the component: its factory makes one per client, on the first call routed to it
  // while the client is logged in to the site. `proc_names` empty: every procedure. Replaces
  // whatever the table said of these procedures before. Registering an ID twice raises.
  // The component answers each of these procedures in its ProcessCall.
  void Register(const std::string& component_id, const std::vector<std::string>& proc_names,
                TVqGatewayComponentFactory factory, int32_t default_timeout_s = 0);
  // The same with a handler of its own for each procedure: a row with an empty name answers
  // every procedure the others do not list. `Component` is what the factory makes.
  template <class Component, class Factory>
  void RegisterProcs(const std::string& component_id,
                     std::initializer_list<std::pair<const char*, IVqDataPtr (Component::*)(const TVqGatewayCallArgs&)>> procs,
                     Factory factory, int32_t default_timeout_s = 0) {
    std::vector<std::pair<std::string, TVqGatewayProcHandler>> rows;
    for (const auto& [name, method] : procs) {
      rows.emplace_back(name, [method](IVqGatewayComponent& component, const TVqGatewayCallArgs& call) {
        return (static_cast<Component&>(component).*method)(call);
      });
    }
    AddRegistration(component_id, std::move(rows),
                    [factory = std::move(factory)](IVqGatewayServiceContext& service,
                                                   IVqGatewayComponentContext& client) -> IVqGatewayComponentPtr {
                      std::shared_ptr<Component> made = factory(service, client);
                      return made;
                    },
                    default_timeout_s);
  }

  // The same for a component made from the client's context alone.
  template <class Component>
  void RegisterProcs(const std::string& component_id,
                     std::initializer_list<std::pair<const char*, IVqDataPtr (Component::*)(const TVqGatewayCallArgs&)>> procs,
                     int32_t default_timeout_s = 0) {
    RegisterProcs<Component>(
        component_id, procs,
        [](IVqGatewayServiceContext&, IVqGatewayComponentContext& client) { return std::make_shared<Component>(client); },
        default_timeout_s);
  }

  // The route of one call. `phone_timeout_s` is the call's own time-out (0: none given).
  TVqGatewayRoute Route(const std::string& component_id, const std::string& proc_name, TVqClientType client_type,
                        int32_t phone_timeout_s) const;

  // Registered components, in registration order (clients stop them in the reverse order).
  size_t GetComponentCount() const { return components_.size(); }
  const std::string& GetComponentID(size_t index) const { return components_.at(index).ID; }
  const TVqGatewayComponentFactory& GetFactory(size_t index) const { return components_.at(index).Factory; }

  // The clients' camera list, which one component registers (a second raises).
  void SetCameras(TVqGatewayCamerasFactory factory);
  // One client's camera list; raises when no component registered one.
  std::unique_ptr<IVqGatewayCameras> MakeCameras(const TGUID& own_server_id,
                                                 std::function<IVqSiteConnectionPtr()> site) const;

  // A part of the service a component needs once per run, named in the stop's log lines;
  // started in the order added, stopped in the reverse.
  struct TServicePart {
    std::string Name;
    TVqGatewayServicePartStart Start;
  };
  void AddServicePart(const std::string& name, TVqGatewayServicePartStart start);
  const std::vector<TServicePart>& GetServiceParts() const { return service_parts_; }

 private:
  struct Row {
    TVqGatewayRouteKind Kind = TVqGatewayRouteKind::Empty;
    int32_t DefaultTimeoutS = 0;
    TVqClientType OnlyFor = ctUnknown;
    size_t ComponentIndex = 0;
    std::shared_ptr<const TVqGatewayProcHandler> Handler;  // Component rows
  };
  struct ComponentRows {
    std::map<std::string, Row, std::less<>> Procs;
    bool HasAny = false;
    Row Any;
  };
  struct Registration {
    std::string ID;
    TVqGatewayComponentFactory Factory;
  };
  void SetRow(const std::string& component_id, const std::string& proc_name, const Row& row);
  // Rows by procedure name (empty: every other procedure).
  void AddRegistration(const std::string& component_id, std::vector<std::pair<std::string, TVqGatewayProcHandler>> rows,
                       TVqGatewayComponentFactory factory, int32_t default_timeout_s);

  std::map<std::string, ComponentRows, std::less<>> rows_;
  std::vector<Registration> components_;
  TVqGatewayCamerasFactory cameras_;
  std::vector<TServicePart> service_parts_;
};
using TVqGatewayDispatchTablePtr = std::shared_ptr<const TVqGatewayDispatchTable>;

// The gateway's own table, made once from its one list of components
// (components/gateway_components.cpp) and shared by every client and service.
TVqGatewayDispatchTablePtr DefaultGatewayDispatchTable();

}  // namespace vq
