// The base of every client manager of a site: a component with a fixed component ID, bound to
// one site connection, through which it calls its server-side counterpart, asks for rights and
// receives notifications. The site connection's registry (site/site_component.h) keeps the
// components; CreateClientSiteComponent makes one and enters it there before anyone else can
// see it, so the registry holds the managers in creation order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/component/client_errors.h"
#include "core/debug_log_location.h"
#include "core/guid.h"
#include "site/site_component.h"

namespace vq {

inline constexpr int32_t kClientCallTimeoutS = 300;

class TVqClientSiteComponent : public IVqClientSiteComponent {
 public:
  // Keeps the params' site connection (null is allowed: every call then raises).
  explicit TVqClientSiteComponent(const TVqClientSiteComponentCreateParams& params);

  virtual std::string ClassComponentID() const = 0;
  virtual std::string GetClassName() const = 0;
  std::string GetComponentID() const final { return ClassComponentID(); }

  // "ClassName" and "ComponentID"; managers add their own items.
  virtual IVqDataPtr GetDebugData();
  virtual void RefreshComponent();
  virtual TGUID GetSiteID();
  // The site manager's flag (the site manager answers from its own value).
  bool GetVirtualSite() override;
  virtual bool CheckRight(const std::string& right_id);
  // True for an empty list or when any one is held.
  bool CheckRights(const std::vector<std::string>& right_ids);
  // The site connection's teardown step. The base drops nothing: the site connection lets go
  // of its components right after, which ends the mutual references, and a component still
  // held elsewhere keeps its connection, whose calls then fail as not connected. A manager
  // that holds other components (or their data) drops them here.
  void ReleaseComponent() override {}

  // The component's procedure on the primary server, or on the named server. Every failure
  // passes to the caller unchanged.
  IVqDataPtr CallRegisteredProc(const std::string& proc_name, const IVqDataPtr& data, int32_t timeout_s);
  IVqDataPtr CallCompressedRegisteredProc(const std::string& proc_name, const IVqDataPtr& data, int32_t timeout_s);
  IVqDataPtr CallRegisteredProcLocal(const TGUID& server_id, const std::string& proc_name, const IVqDataPtr& data,
                                     int32_t timeout_s);
  // The same, but a failure writes "SafeCall <ID>.<proc> error in <caller>: <class>: <message>"
  // and gives null.
  IVqDataPtr SafeCallRegisteredProc(const std::string& proc_name, const IVqDataPtr& data, int32_t timeout_s,
                                    SourceLocation caller = SourceLocation::current());
  IVqDataPtr SafeCallRegisteredProcLocal(const TGUID& server_id, const std::string& proc_name,
                                         const IVqDataPtr& data, int32_t timeout_s,
                                         SourceLocation caller = SourceLocation::current());

 protected:
  // EVqClientSiteComponent "<ID> SiteConnection not available." without one.
  const IVqSiteConnectionPtr& GetSiteConnection() const;

 private:
  void LogSafeCallFailure(const std::string& proc_name, const SourceLocation& caller) const noexcept;

  const IVqSiteConnectionPtr FSiteConnection;
};

// Makes the component and registers it with the params' registry (which must be present).
template <class T, class... Args>
std::shared_ptr<T> CreateClientSiteComponent(const TVqClientSiteComponentCreateParams& params, Args&&... args) {
  if (!params.FComponentRegistry) throw EVqClientSiteComponent("No component registry to register with.");
  std::shared_ptr<T> component = std::make_shared<T>(params, std::forward<Args>(args)...);
  params.FComponentRegistry->RegisterComponent(component);
  return component;
}

}  // namespace vq
