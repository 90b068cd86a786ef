// The "SecurityManager" component: the site's rights, roles, users and RTSP users as loaded
// from the server, the logged-in user's own role in a cache, and the answer to the question
// every other part of the client asks before it acts: does this user hold this right?
//
// A right check never waits for the server once the own role is cached: a role older than
// 10 s is refreshed in the background (at most one start per 10 s on the injectable clock)
// while the check answers from the cached one. On a virtual site only a fixed set of
// administrative rights can be granted, matched by path level.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/component/client_component.h"
#include "client/component/locked_keyed_list.h"
#include "client/security/security_objects.h"
#include "core/threads/async_call.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqClientSecurityManager, EVqClientSiteComponent);

// The catalogue code of "No right for this action. Right needed: %s".
inline constexpr TMessageCode kMsgNoRightForAction = 0x6000D;
// How long a cached own role answers before a background refresh starts.
inline constexpr uint64_t kOwnRoleRefreshMs = 10000;

// True when the right may be granted on a virtual site: at or below one of the administrative
// paths and not at or below the two excluded ones. Whole path levels: "AllAccess/Map" covers
// "AllAccess/Map/View" but not "AllAccess/MapX".
bool IsVirtualSiteRight(std::string_view right_id);

class TVqClientSecurityManager final : public TVqClientSiteComponent,
                                       public IVqClientRightsCheck,
                                       public std::enable_shared_from_this<TVqClientSecurityManager> {
 public:
  static constexpr const char* kComponentID = "SecurityManager";

  explicit TVqClientSecurityManager(const TVqClientSiteComponentCreateParams& params);
  ~TVqClientSecurityManager() override;

  std::string ClassComponentID() const override { return kComponentID; }
  std::string GetClassName() const override { return "TVqClientSecurityManager"; }
  // The rights, then the server features (a failing "GetServerFeatures" leaves the defaults).
  void OnSiteConnect() override;
  // Waits for a background role refresh still running.
  void ReleaseComponent() override;

  TVqSecurityManagerServerFeatures GetServerFeatures() const;
  // "CheckRights" with the IDs in order, empty and repeated ones left out; the reply unread.
  IVqDataPtr CheckRightList(const std::vector<std::string>& right_ids);
  void RefreshRights();
  void RefreshRolesList();
  void RefreshUsersList();
  void RefreshRTSPUsersList();

  IVqSecurityRightPtr GetRight(const std::string& right_id) const { return FRightsList.Find(right_id); }
  IVqSecurityRolePtr GetRole(const TGUID& role_id) const { return FRoles.Find(role_id); }
  IVqSecurityUserPtr GetUser(const TGUID& user_id) const { return FUsers.Find(user_id); }
  IVqSecurityRightPtr GetVerifiedRight(const std::string& right_id) const;
  IVqSecurityRolePtr GetVerifiedRole(const TGUID& role_id) const;
  IVqSecurityUserPtr GetVerifiedUser(const TGUID& user_id) const;

  // Own role: the cached one (may be null); the cached one refreshed in the background when
  // stale, or loaded on this thread when there is none; a fresh one from the server.
  IVqSecurityRolePtr GetOwnRole() const;
  IVqSecurityRolePtr GetUpdatedOwnRole();
  IVqSecurityRolePtr UpdateOwnRole(SourceLocation caller = SourceLocation::current());

  // "Any right" for "*" and IDs ending in "/*"; else the loaded right's name or "".
  std::string GetRightName(const std::string& right_id) const;
  // The names of each level below the root joined with " / ".
  std::string GetFullRightName(const std::string& right_id) const;
  std::string GetRoleName(const TGUID& role_id) const;
  std::string GetUserLoginName(const TGUID& user_id) const;
  bool GetRightNameAndDescription(const std::string& right_id, std::string& name, std::string& description) const;
  bool GetRoleNameAndDescription(const TGUID& role_id, std::string& name, std::string& description) const;
  bool GetUserLoginNameAndDisplayName(const TGUID& user_id, std::string& login_name, std::string& display_name) const;
  TVqSecurityRightArray GetRightsList(bool static_only) const;
  TVqSecurityRightArray GetRightsTree(bool static_only) const;
  TVqSecurityRoleArray GetRoles() const { return FRoles.Values(); }
  TVqSecurityUserArray GetUsers() const { return FUsers.Values(); }
  TVqSecurityUserArray GetUsersByRoleID(const TGUID& role_id) const;
  std::vector<IVqSecurityRTSPUserPtr> GetRTSPUsers() const { return FRTSPUsers.Values(); }
  void ChangeOwnPassword(const std::string& old_password, const std::string& new_password);

  // EVqClientSecurityManager "Invalid RightID." for an empty ID; otherwise never raises: a
  // failure to learn the role is logged and refuses.
  bool CheckRight(const std::string& right_id) override;
  // Raises code kMsgNoRightForAction naming the right's levels when it is not held.
  void CheckRightWithException(const std::string& right_id);

 private:
  void SetOwnRole(const IVqSecurityRolePtr& role);

  const TGUID FUserID;
  mutable std::mutex FOwnRoleValueLock;  // FOwnRole and FOwnRoleTimeStamp
  IVqSecurityRolePtr FOwnRole;
  uint64_t FOwnRoleTimeStamp = 0;
  // Serialises every store of a new own role; taken before the role list's own lock.
  std::mutex FOwnRoleLock;
  TLockedKeyedList<std::string, IVqSecurityRightPtr> FRightsList;
  TLockedKeyedList<std::string, IVqSecurityRightPtr> FRightsTree;
  TLockedKeyedList<TGUID, IVqSecurityRolePtr> FRoles;
  TLockedKeyedList<TGUID, IVqSecurityUserPtr> FUsers;
  TLockedKeyedList<TGUID, IVqSecurityRTSPUserPtr> FRTSPUsers;
  mutable std::mutex FFeaturesLock;
  TVqSecurityManagerServerFeatures FServerFeatures{false, false};
  const IVqAsyncMethodCounterPtr FRefreshJobs = CreateAsyncMethodCounter();
};

}  // namespace vq
