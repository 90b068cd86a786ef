/*
 * Builds the call table at registration and answers lookups from it with Route. Forward, Refuse
 * and the registrations all write rows through SetRow, where the later row for a procedure
 * replaces the earlier, so the order of these calls decides the outcome. A component row carries
 * an index into components_ and a handler, which Route copies into its result for the caller.
 * Camera list and service parts are kept beside the rows and play no part in routing.
 */
#include "gateway/gateway_dispatch.h"

#include <algorithm>

#include "gateway/gateway_errors.h"

namespace vq {

void TVqGatewayDispatchTable::SetRow(const std::string& component_id, const std::string& proc_name, const Row& row) {
  // Creates the entry if the ID is new. From then on the ID is known, and a procedure it does not
  // list routes as Empty instead of Unknown.
  ComponentRows& rows = rows_[component_id];
  if (proc_name.empty()) {
    // Every procedure: rows listed one by one before this give way to it.
    rows.Procs.clear();
    // Rows set after this one stay as exceptions to it: refusing "" and then forwarding "Get"
    // forwards "Get" alone, while the reverse order refuses both.
    rows.HasAny = true;
    rows.Any = row;
  } else {
    rows.Procs[proc_name] = row;
  }
}

void TVqGatewayDispatchTable::Forward(const std::string& component_id, const std::string& proc_name,
                                      int32_t default_timeout_s, TVqClientType only_for) {
  SetRow(component_id, proc_name, Row{TVqGatewayRouteKind::Forward, default_timeout_s, only_for, 0, nullptr});
}

void TVqGatewayDispatchTable::Refuse(const std::string& component_id, const std::string& proc_name) {
  SetRow(component_id, proc_name, Row{TVqGatewayRouteKind::Refuse, 0, ctUnknown, 0, nullptr});
}

void TVqGatewayDispatchTable::Register(const std::string& component_id, const std::vector<std::string>& proc_names,
                                       TVqGatewayComponentFactory factory, int32_t default_timeout_s) {
  const TVqGatewayProcHandler process_call = [](IVqGatewayComponent& component, const TVqGatewayCallArgs& call) {
    return component.ProcessCall(call.ProcName, call.Data, call.TimeoutS);
  };
  std::vector<std::pair<std::string, TVqGatewayProcHandler>> rows;
  // The empty name is SetRow's mark for every procedure; without this row an empty list would
  // register a component that no call reaches.
  if (proc_names.empty()) rows.emplace_back("", process_call);
  for (const std::string& proc : proc_names) rows.emplace_back(proc, process_call);
  AddRegistration(component_id, std::move(rows), std::move(factory), default_timeout_s);
}

void TVqGatewayDispatchTable::AddRegistration(const std::string& component_id,
                                              std::vector<std::pair<std::string, TVqGatewayProcHandler>> rows,
                                              TVqGatewayComponentFactory factory, int32_t default_timeout_s) {
  if (!factory) throw EVqGateway("Component " + component_id + " has no factory.");
  for (const Registration& r : components_) {
    // Looks at registrations, not rows, so an ID that has just Forward or Refuse rows can still be
    // registered. The checks come before any change, so a raise here leaves the table as it was.
    if (r.ID == component_id) {
      throw EVqGateway("Component " + component_id + " is registered twice.");
    }
  }
  // The position the registration is about to take: the third one gets 2. Nothing is removed from
  // components_, so the index stays valid in the rows.
  const size_t index = components_.size();
  components_.push_back(Registration{component_id, std::move(factory)});
  // The row for every other procedure first: it clears the rows listed before it.
  std::stable_partition(rows.begin(), rows.end(), [](const auto& r) { return r.first.empty(); });
  for (auto& [proc, handler] : rows) {
    // Shared ownership lets copies of the row use one handler, and its address stays good for the
    // plain pointer Route gives out.
    const Row row{TVqGatewayRouteKind::Component, default_timeout_s, ctUnknown, index,
                  std::make_shared<const TVqGatewayProcHandler>(std::move(handler))};
    SetRow(component_id, proc, row);
  }
}

void TVqGatewayDispatchTable::SetCameras(TVqGatewayCamerasFactory factory) {
  if (!factory) throw EVqGateway("The camera list has no factory.");
  if (cameras_) throw EVqGateway("The camera list is registered twice.");
  cameras_ = std::move(factory);
}

std::unique_ptr<IVqGatewayCameras> TVqGatewayDispatchTable::MakeCameras(
    const TGUID& own_server_id, std::function<IVqSiteConnectionPtr()> site) const {
  if (!cameras_) throw EVqGateway("No component registered the camera list.");
  return cameras_(own_server_id, std::move(site));
}

void TVqGatewayDispatchTable::AddServicePart(const std::string& name, TVqGatewayServicePartStart start) {
  if (!start) throw EVqGateway("Service part " + name + " has no start.");
  service_parts_.push_back({name, std::move(start)});
}

// A row for the exact procedure wins over the component's row for every procedure. The time-out is
// the phone's up to 3600 s: 5000 gives 3600, 20 gives 20, and 0 or less gives the row's default.
// Unknown and Empty return early with 0.
TVqGatewayRoute TVqGatewayDispatchTable::Route(const std::string& component_id, const std::string& proc_name,
                                               TVqClientType client_type, int32_t phone_timeout_s) const {
  TVqGatewayRoute route;
  auto component = rows_.find(component_id);
  if (component == rows_.end()) return route;  // Unknown
  const ComponentRows& rows = component->second;
  const Row* row = nullptr;
  auto proc = rows.Procs.find(proc_name);
  if (proc != rows.Procs.end()) {
    row = &proc->second;
  } else if (rows.HasAny) {
    row = &rows.Any;
  }
  if (!row) {
    route.Kind = TVqGatewayRouteKind::Empty;
    return route;
  }
  route.Kind = row->Kind;
  route.ComponentIndex = row->ComponentIndex;
  route.Handler = row->Handler.get();
  // A refused row answers NotAvailable to every client type. A row kept for one type, such as
  // ctRTSPGateway, turns into a NotAllowed refusal for the others.
  if (row->Kind == TVqGatewayRouteKind::Refuse) {
    route.Refusal = TVqGatewayRefusal::NotAvailable;
  } else if (row->OnlyFor != ctUnknown && row->OnlyFor != client_type) {
    route.Kind = TVqGatewayRouteKind::Refuse;
    route.Refusal = TVqGatewayRefusal::NotAllowed;
  }
  // The phone's own time-out where it gave one: a call it has given up on must not keep
  // holding one of its slots for the route's longer default.
  route.TimeoutS = phone_timeout_s > 0 ? std::min(phone_timeout_s, kGatewayMaxCallTimeoutS) : row->DefaultTimeoutS;
  return route;
}

}  // namespace vq
