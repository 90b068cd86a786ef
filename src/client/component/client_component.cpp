/*
 * Gives managers their common route to the server: a call picks up the site connection, adds the
 * manager's own component ID and goes out through the connection. GetSiteConnection is the single
 * gate for this, so a manager made without a connection raises an error that names it instead of
 * dereferencing null. The plain calls let failures through, while the SafeCall variants wrap them,
 * log the failure and return null, so their callers have to check the result.
 */
#include "client/component/client_component.h"

#include <exception>

#include "core/debug_log.h"
#include "core/exception.h"
#include "data/vq_data.h"
#include "site/site_connection_intf.h"

namespace vq {

// The connection is fixed here for the component's whole life, so later reads of the pointer need
// no lock.
TVqClientSiteComponent::TVqClientSiteComponent(const TVqClientSiteComponentCreateParams& params)
    : FSiteConnection(params.FSiteConnection) {}

// Makes a new data object on each call, so an override can take the base's result and write its
// own items into it, as TVqClientNotify does.
IVqDataPtr TVqClientSiteComponent::GetDebugData() {
  IVqDataPtr data = CreateVqData();
  data->WriteString("ClassName", GetClassName());
  data->WriteString("ComponentID", GetComponentID());
  return data;
}

void TVqClientSiteComponent::RefreshComponent() {
  DebugPrintFmt("%s.RefreshComponent", GetClassName().c_str());
}

// The reference points at the member itself, so it is good only while the component lives.
const IVqSiteConnectionPtr& TVqClientSiteComponent::GetSiteConnection() const {
  if (!FSiteConnection) throw EVqClientSiteComponent(GetComponentID() + " SiteConnection not available.");
  return FSiteConnection;
}

TGUID TVqClientSiteComponent::GetSiteID() { return GetSiteConnection()->GetSiteID(); }

// The site manager answers through the component interface, so the base of every manager
// needs no header of the manager it asks.
bool TVqClientSiteComponent::GetVirtualSite() {
  const IVqClientSiteComponentPtr site_manager = GetSiteConnection()->GetVerifiedComponent("SiteManager");
  // The type check comes before the question because a component that merely inherits this method
  // would look up "SiteManager" again and recurse without end. The site manager has to override
  // GetVirtualSite for the same reason.
  if (!std::dynamic_pointer_cast<IVqClientSiteManager>(site_manager)) {
    throw EVqClientSiteComponent(GetComponentID() + ": the site has no site manager.");
  }
  return site_manager->GetVirtualSite();
}

bool TVqClientSiteComponent::CheckRight(const std::string& right_id) {
  return GetSiteConnection()->CheckRight(right_id);
}

bool TVqClientSiteComponent::CheckRights(const std::vector<std::string>& right_ids) {
  return GetSiteConnection()->CheckRights(right_ids);
}

IVqDataPtr TVqClientSiteComponent::CallRegisteredProc(const std::string& proc_name, const IVqDataPtr& data,
                                                      int32_t timeout_s) {
  return GetSiteConnection()->CallRegisteredProc(GetComponentID(), proc_name, data, timeout_s);
}

IVqDataPtr TVqClientSiteComponent::CallCompressedRegisteredProc(const std::string& proc_name, const IVqDataPtr& data,
                                                                int32_t timeout_s) {
  return GetSiteConnection()->CallCompressedRegisteredProc(GetComponentID(), proc_name, data, timeout_s);
}

IVqDataPtr TVqClientSiteComponent::CallRegisteredProcLocal(const TGUID& server_id, const std::string& proc_name,
                                                           const IVqDataPtr& data, int32_t timeout_s) {
  // The server ID goes in front of the component ID and picks the overload for a named server;
  // without it the call goes to the primary one.
  return GetSiteConnection()->CallRegisteredProc(server_id, GetComponentID(), proc_name, data, timeout_s);
}

IVqDataPtr TVqClientSiteComponent::SafeCallRegisteredProc(const std::string& proc_name, const IVqDataPtr& data,
                                                          int32_t timeout_s, SourceLocation caller) {
  try {
    return CallRegisteredProc(proc_name, data, timeout_s);
  } catch (...) {
    // Whatever is thrown ends here, including the missing-connection error, so null is the
    // caller's only sign of failure.
    LogSafeCallFailure(proc_name, caller);
  }
  return nullptr;
}

IVqDataPtr TVqClientSiteComponent::SafeCallRegisteredProcLocal(const TGUID& server_id, const std::string& proc_name,
                                                               const IVqDataPtr& data, int32_t timeout_s,
                                                               SourceLocation caller) {
  try {
    return CallRegisteredProcLocal(server_id, proc_name, data, timeout_s);
  } catch (...) {
    LogSafeCallFailure(proc_name, caller);
  }
  return nullptr;
}

// Runs inside the catch handler: the failure is the current exception. The texts go in as
// arguments, so a "%" in a server's message is printed, not interpreted.
void TVqClientSiteComponent::LogSafeCallFailure(const std::string& proc_name,
                                                const SourceLocation& caller) const noexcept {
  std::string failure;
  try {
    // Rethrows the exception being handled to learn its type. Outside a catch handler there is
    // none, and the bare throw would end the program.
    throw;
  } catch (const std::exception& e) {
    failure = ExceptionMsg(e);
  } catch (...) {
    failure.clear();
  }
  // A location without a function name would give an empty place in the log line, so a fixed text
  // stands in for it.
  std::string where = caller.function_name() && *caller.function_name() ? ProcName(caller) : std::string();
  if (where.empty()) where = "Unknown proc location";
  DebugPrintFmt("SafeCall %s.%s error in %s: %s", GetComponentID().c_str(), proc_name.c_str(), where.c_str(),
                failure.c_str());
}

}  // namespace vq
