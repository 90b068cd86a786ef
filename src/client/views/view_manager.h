// The "DisplayViewManager" component: the client's copy of the site's global display views,
// kept as shared view objects by view ID in the order the site lists them, and the edits
// that add, replace, rename, delete and bulk-replace them on the site. "SetView" and
// "SetViewList" are optional on a site: they are sent only once RefreshFeaturesList has found
// them in the site's "GetFeatures" answer. Nothing is loaded when the site connects; callers
// ask for the lists.
//
// Failures of the site calls are logged and become false results (the "GetViewList" inside
// SetViewList passes to the caller). Every method may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/component/client_component.h"
#include "client/views/display_view.h"

namespace vq {

// View ID to view, in order; an ID may repeat (look-ups find the first).
using TVqDisplayViewKeyedList = std::vector<std::pair<TGUID, IVqDisplayViewListPtr>>;

class IVqClientViewMgr {
 public:
  virtual ~IVqClientViewMgr() = default;
  // Enter and leave the global view list's lock (re-entrant); held across several calls to
  // see one state of the list. The manager's own calls may be made while holding it.
  virtual void LockGlobal() = 0;
  virtual void UnLockGlobal() = 0;
  // Sends the view as a global one: a view whose display name a global view already has
  // (ignoring case) takes that view's ID and replaces it ("SetView", or "DeleteView" then
  // "AddView" when the site lacks "SetView"); another goes with "AddView". Then reloads the
  // list. True when the site took the view; false for null or when a site call failed.
  virtual bool AddView(const IVqDisplayViewListPtr& view_list) = 0;
  // "DeleteView"; once the site took it, the first entry with that ID leaves the list.
  virtual bool DeleteView(const TGUID& view_id) = 0;
  // Gives the view the new name (UTF-8) and sends it ("SetView", or "DeleteView" then
  // "AddView" and a reload when the site lacks "SetView"). True when the site took it;
  // otherwise the view keeps its old name.
  virtual bool RenameView(const IVqDisplayViewListPtr& view, const std::string& new_name) = 0;
  // The first global view with that ID; null when none.
  virtual IVqDisplayViewListPtr GetView(const TGUID& view_id) = 0;
  // The ID of the first global view whose display name equals the name ignoring case.
  virtual bool FindViewByName(const std::string& view_name, TGUID& view_id) = 0;
  // Replaces the site's global views ("SetViewList", only when the site offers it) and
  // reloads the list; a view object already listed under an ID the site still lists is kept
  // and reloaded in place. False, with the list untouched, when the feature is missing or the
  // call failed; the "GetViewList" that follows raises its failures.
  virtual bool SetViewList(const TVqDisplayViewKeyedList& views) = 0;
  virtual bool IsFeatureSupported(const std::string& feature) = 0;
  // "GetViewList" into the global list (nothing on a virtual site).
  virtual void RefreshList() = 0;
  // "GetFeatures" into the feature list (left empty on a virtual site).
  virtual void RefreshFeaturesList() = 0;
  // A copy of the global list's entries (the view objects themselves, shared).
  virtual TVqDisplayViewKeyedList GetGlobalList() = 0;
};

class TVqClientViewMgr final : public TVqClientSiteComponent, public IVqClientViewMgr {
 public:
  static constexpr const char* kComponentID = "DisplayViewManager";

  using TVqClientSiteComponent::TVqClientSiteComponent;
  ~TVqClientViewMgr() override;

  std::string ClassComponentID() const override { return kComponentID; }
  std::string GetClassName() const override { return "TVqClientViewMgr"; }
  // Clears the global view list.
  void OnSiteDisconnect() override;

  void LockGlobal() override;
  void UnLockGlobal() override;
  bool AddView(const IVqDisplayViewListPtr& view_list) override;
  bool DeleteView(const TGUID& view_id) override;
  bool RenameView(const IVqDisplayViewListPtr& view, const std::string& new_name) override;
  IVqDisplayViewListPtr GetView(const TGUID& view_id) override;
  bool FindViewByName(const std::string& view_name, TGUID& view_id) override;
  bool SetViewList(const TVqDisplayViewKeyedList& views) override;
  bool IsFeatureSupported(const std::string& feature) override;
  void RefreshList() override;
  void RefreshFeaturesList() override;
  TVqDisplayViewKeyedList GetGlobalList() override;

 private:
  // Each gives true when the site answered; a failure is logged and gives false.
  bool RemoteAddView(const IVqDisplayViewListPtr& view);
  bool RemoteSetView(const IVqDisplayViewListPtr& view);
  bool RemoteDeleteView(const TGUID& view_id);
  bool TryToSetNewList(const TVqDisplayViewKeyedList& views);
  void ClearGlobal();

  std::mutex FFeaturesLock;
  std::vector<std::string> FFeatures;
  std::recursive_mutex FGlobalLock;
  TVqDisplayViewKeyedList FGlobalViewList;
};

}  // namespace vq
