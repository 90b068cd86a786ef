/*
 * Caches the site's rights, roles and users on the client and decides permission questions from
 * the user's own role. Each refresh calls the site first, then builds const objects from the reply
 * and swaps them in under the lock of the list concerned. CheckRight gets the role from
 * GetUpdatedOwnRole, which answers from the cache, renews an old entry in the background and waits
 * for the site only when nothing is cached. On a virtual site a granted right must also pass a
 * fixed list. Locks nest in the order FOwnRoleLock, FRoles, FOwnRoleValueLock.
 */
#include "client/security/security_manager.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/clock.h"
#include "core/debug_log.h"
#include "data/messages/message_args.h"
#include "data/rights/right_paths.h"
#include "data/vq_data.h"
#include "site/site_connection_intf.h"

namespace vq {
namespace {

constexpr const char* kAnyRightName = "Any right";

// The result has at least one element even for text without a slash, so callers may use levels[0]
// unchecked. Empty levels are kept: "A//B" gives "A", "" and "B".
std::vector<std::string> SplitLevels(const std::string& right_id) {
  std::vector<std::string> levels;
  size_t start = 0;
  for (size_t slash; (slash = right_id.find('/', start)) != std::string::npos; start = slash + 1) {
    levels.push_back(right_id.substr(start, slash - start));
  }
  levels.push_back(right_id.substr(start));
  return levels;
}

}  // namespace

bool IsVirtualSiteRight(std::string_view right_id) {
  static const std::string kGranted[] = {"AllAccess/Security", "AllAccess/SiteMgr", "AllAccess/Domain",
                                         "AllAccess/EventLog", "AllAccess/Map"};
  static const std::string kExcluded[] = {"AllAccess/SiteMgr/Site/SysDoc", "AllAccess/SiteMgr/PerformanceMonitor"};
  // A wildcard asks about the path it names; the path decides.
  if (right_id.size() >= 2 && right_id.substr(right_id.size() - 2) == "/*") right_id.remove_suffix(2);
  return CheckRightListContainsID(kGranted, right_id) && !CheckRightListContainsID(kExcluded, right_id);
}

TVqClientSecurityManager::TVqClientSecurityManager(const TVqClientSiteComponentCreateParams& params)
    : TVqClientSiteComponent(params), FUserID(GetSiteConnection()->GetUserID()) {}

TVqClientSecurityManager::~TVqClientSecurityManager() = default;

void TVqClientSecurityManager::OnSiteConnect() {
  TVqClientSiteComponent::OnSiteConnect();
  // An exception from here goes to the caller and the features are not asked for. A failed feature
  // call is only logged, and the features are then loaded from an empty document.
  RefreshRights();
  IVqDataPtr features;
  try {
    features = CallRegisteredProc("GetServerFeatures", nullptr, kClientCallTimeoutS);
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
  // Taken only after the call to the site has ended, so GetServerFeatures does not wait for the
  // network.
  std::lock_guard<std::mutex> g(FFeaturesLock);
  FServerFeatures.LoadFromVqData(features ? features : CreateVqData());
}

void TVqClientSecurityManager::ReleaseComponent() {
  TVqClientSiteComponent::ReleaseComponent();
  // A background refresh holds this object; the site is going, so its call ends soon.
  FRefreshJobs->WaitFor(kClientCallTimeoutS * 1000u);
}

TVqSecurityManagerServerFeatures TVqClientSecurityManager::GetServerFeatures() const {
  std::lock_guard<std::mutex> g(FFeaturesLock);
  return FServerFeatures;
}

// Asks the site itself, where CheckRight uses the cached role. Empty and repeated IDs are dropped:
// "A", "", "B", "A" sends A and B, so positions in the request need not match those in right_ids.
IVqDataPtr TVqClientSecurityManager::CheckRightList(const std::vector<std::string>& right_ids) {
  IVqDataPtr request = CreateVqData();
  IVqDataPtr rights = request->WriteVqData("Rights");
  std::vector<std::string> added;
  for (const std::string& id : right_ids) {
    if (id.empty() || std::find(added.begin(), added.end(), id) != added.end()) continue;
    added.push_back(id);
    rights->AddVqData()->WriteString("RightID", id);
  }
  return CallCompressedRegisteredProc("CheckRights", request, kClientCallTimeoutS);
}

// An exception from the call leaves the old rights in place, while a null reply empties both
// containers.
void TVqClientSecurityManager::RefreshRights() {
  IVqDataPtr reply = CallCompressedRegisteredProc("GetRights", nullptr, kClientCallTimeoutS);
  const std::vector<IVqDataPtr> documents = reply ? reply->ReadVqDatas() : std::vector<IVqDataPtr>{};
  // Both locks are held together so that tree and list change as one step. Code that needs both
  // has to take them in this order, or two threads could block each other.
  FRightsTree.Locked([&](auto& tree) {
    FRightsList.Locked([&](auto& list) {
      tree.clear();
      list.clear();
      // Pre-order: each right before its subtree, children in document order.
      auto add_subtree = [&](auto&& self, const IVqSecurityRightPtr& right) -> void {
        list.emplace_back(right->GetRightID(), right);
        for (const IVqSecurityRightPtr& child : right->GetRights(false)) self(self, child);
      };
      for (const IVqDataPtr& document : documents) {
        IVqSecurityRightPtr right = std::make_shared<const TVqSecurityRight>(document);
        add_subtree(add_subtree, right);
        tree.emplace_back(right->GetRightID(), right);
      }
    });
  });
}

void TVqClientSecurityManager::RefreshRolesList() {
  IVqDataPtr reply = CallRegisteredProc("GetRoles", nullptr, kClientCallTimeoutS);
  const std::vector<IVqDataPtr> documents = reply ? reply->ReadVqDatas() : std::vector<IVqDataPtr>{};
  // Keeps UpdateOwnRole from changing the list or the cached role halfway through the rebuild. It
  // is taken after the call to the site, so a slow reply holds up nobody.
  std::lock_guard<std::mutex> own(FOwnRoleLock);
  FRoles.Locked([&](auto& roles) {
    roles.clear();
    IVqSecurityRolePtr cached = GetOwnRole();
    for (const IVqDataPtr& document : documents) {
      IVqSecurityRolePtr role = std::make_shared<const TVqSecurityRole>(document);
      roles.emplace_back(role->GetItemID(), role);
      // Points the cached own role at the new object with the same ID, which also restarts its
      // refresh period. Clearing `cached` ends the search at the first match; if the reply lacks
      // the role, the cached one stays.
      if (cached && role->GetItemID() == cached->GetItemID()) {
        SetOwnRole(role);
        cached = nullptr;
      }
    }
  });
}

void TVqClientSecurityManager::RefreshUsersList() {
  IVqDataPtr reply = CallRegisteredProc("GetUsers", nullptr, kClientCallTimeoutS);
  const std::vector<IVqDataPtr> documents = reply ? reply->ReadVqDatas() : std::vector<IVqDataPtr>{};
  IVqSecurityUserPtr own_user;
  FUsers.Locked([&](auto& users) {
    users.clear();
    for (const IVqDataPtr& document : documents) {
      IVqSecurityUserPtr user = std::make_shared<const TVqSecurityUser>(document);
      users.emplace_back(user->GetItemID(), user);
      // Only remembered here and used after the FUsers lock is released, because the role check
      // below may wait for the site.
      if (!own_user && user->GetItemID() == FUserID) own_user = user;
    }
  });
  if (!own_user) {
    DebugPrintProcMsg("Own user does not exist.");
    return;
  }
  // The user's role may have changed on the site.
  IVqSecurityRolePtr role = GetUpdatedOwnRole();
  // The role from the cache may be older than the user record just read. When the IDs differ, the
  // role is fetched at once, not in the background, so it is current when this method returns.
  if (!role || role->GetItemID() != own_user->GetRoleID()) UpdateOwnRole();
}

void TVqClientSecurityManager::RefreshRTSPUsersList() {
  IVqDataPtr reply = CallRegisteredProc("GetRTSPUsers", nullptr, kClientCallTimeoutS);
  const std::vector<IVqDataPtr> documents = reply ? reply->ReadVqDatas() : std::vector<IVqDataPtr>{};
  FRTSPUsers.Locked([&](auto& users) {
    users.clear();
    for (const IVqDataPtr& document : documents) {
      IVqSecurityRTSPUserPtr user = std::make_shared<const TVqSecurityRTSPUser>(document);
      users.emplace_back(user->GetRTSPUserID(), user);
    }
  });
}

// Throws where the plain look-up would give null, so callers can use the result without a test.
IVqSecurityRightPtr TVqClientSecurityManager::GetVerifiedRight(const std::string& right_id) const {
  IVqSecurityRightPtr right = GetRight(right_id);
  if (!right) throw EVqClientSecurityManager("Invalid RightID (" + right_id + ").");
  return right;
}

IVqSecurityRolePtr TVqClientSecurityManager::GetVerifiedRole(const TGUID& role_id) const {
  IVqSecurityRolePtr role = GetRole(role_id);
  if (!role) throw EVqClientSecurityManager("Invalid RoleID.");
  return role;
}

IVqSecurityUserPtr TVqClientSecurityManager::GetVerifiedUser(const TGUID& user_id) const {
  IVqSecurityUserPtr user = GetUser(user_id);
  if (!user) throw EVqClientSecurityManager("Invalid UserID.");
  return user;
}

// Uses only the inner lock, since RefreshRolesList calls it while holding FOwnRoleLock. The
// returned pointer keeps its role alive even if another thread replaces the cached one.
IVqSecurityRolePtr TVqClientSecurityManager::GetOwnRole() const {
  std::lock_guard<std::mutex> g(FOwnRoleValueLock);
  return FOwnRole;
}

// Role and time stamp change together, so GetUpdatedOwnRole does not judge a new role by an old
// stamp.
void TVqClientSecurityManager::SetOwnRole(const IVqSecurityRolePtr& role) {
  std::lock_guard<std::mutex> g(FOwnRoleValueLock);
  FOwnRole = role;
  FOwnRoleTimeStamp = Clock().TickMs();
}

IVqSecurityRolePtr TVqClientSecurityManager::GetUpdatedOwnRole() {
  const uint64_t now = Clock().TickMs();
  IVqSecurityRolePtr cached;
  bool refresh = false;
  {
    std::lock_guard<std::mutex> g(FOwnRoleValueLock);
    cached = FOwnRole;
    // The limit itself still counts as fresh: a role stamped at 1000 is renewed only once the
    // clock is past 1000 + kOwnRoleRefreshMs.
    if (!cached || FOwnRoleTimeStamp + kOwnRoleRefreshMs < now) {
      // Moved forward before the refresh starts, so callers arriving meanwhile do not start
      // another one. If the refresh fails, the next attempt waits a full period.
      FOwnRoleTimeStamp = now;
      refresh = cached != nullptr;
    }
  }
  // There is nothing to answer with, so this caller waits for the site and gets its exceptions. It
  // runs outside the block above because SetOwnRole takes FOwnRoleValueLock again.
  if (!cached) return UpdateOwnRole();
  if (refresh) {
    // The job holds this pointer, so the manager outlives the call. FRefreshJobs lets
    // ReleaseComponent wait for it.
    std::shared_ptr<TVqClientSecurityManager> self = shared_from_this();
    TVqAsyncCallOptions options;
    options.Counter = FRefreshJobs;
    options.ThreadName = "WT-OwnRoleRefresh";
    try {
      CallProcedureAsync(
          [self] {
            try {
              self->UpdateOwnRole();
            } catch (const std::exception& e) {
              DebugPrintProcException(e);
            }
          },
          options);
    } catch (const std::exception& e) {
      DebugPrintProcException(e);  // the pool is shutting down: the cached role still answers
    }
  }
  // Even when a refresh was started, this call returns the old role; a change made on the site
  // shows in a later call.
  return cached;
}

// A null reply still produces a role, built from an empty document, and that role becomes the
// cached one. `caller` serves the debug log only.
IVqSecurityRolePtr TVqClientSecurityManager::UpdateOwnRole(SourceLocation caller) {
  DebugPrintProcMsg(std::string(" from ") + caller.function_name());
  IVqDataPtr reply = CallRegisteredProc("GetOwnUserRole", nullptr, kClientCallTimeoutS);
  IVqSecurityRolePtr role = std::make_shared<const TVqSecurityRole>(reply ? reply : CreateVqData());
  // Held over both steps below, so the role list and the cached role end up with the same object.
  std::lock_guard<std::mutex> own(FOwnRoleLock);
  FRoles.SetFirstOrAppend(role->GetItemID(), role);
  SetOwnRole(role);
  return role;
}

std::string TVqClientSecurityManager::GetRightName(const std::string& right_id) const {
  if (right_id == "*" || (right_id.size() >= 2 && right_id.compare(right_id.size() - 2, 2, "/*") == 0)) {
    return kAnyRightName;
  }
  IVqSecurityRightPtr right = GetRight(right_id);
  return right ? right->GetName() : std::string();
}

// The first level is left out of a longer path: "AllAccess/Map/Edit" gives the names of
// "AllAccess/Map" and "AllAccess/Map/Edit" joined by " / ". A level without a known name appears
// as its raw text.
std::string TVqClientSecurityManager::GetFullRightName(const std::string& right_id) const {
  const std::vector<std::string> levels = SplitLevels(right_id);
  if (levels.size() == 1) return GetRightName(right_id);
  std::string path = levels[0], result;
  for (size_t i = 1; i < levels.size(); ++i) {
    path += "/" + levels[i];
    std::string name = GetRightName(path);
    if (name.empty()) name = levels[i];
    if (i > 1) result += " / ";
    result += name;
  }
  return result;
}

std::string TVqClientSecurityManager::GetRoleName(const TGUID& role_id) const {
  IVqSecurityRolePtr role = GetRole(role_id);
  return role ? role->GetName() : std::string();
}

std::string TVqClientSecurityManager::GetUserLoginName(const TGUID& user_id) const {
  IVqSecurityUserPtr user = GetUser(user_id);
  return user ? user->GetName() : std::string();
}

namespace {
// Clears both outputs first, so a failed look-up does not leave the caller's earlier text in them.
template <class P>
bool NameAndDescription(const P& object, std::string& name, std::string& description) {
  name.clear();
  description.clear();
  if (!object) return false;
  name = object->GetName();
  description = object->GetDescription();
  return true;
}

TVqSecurityRightArray Filtered(const std::vector<IVqSecurityRightPtr>& rights, bool static_only) {
  TVqSecurityRightArray result;
  for (const IVqSecurityRightPtr& right : rights) {
    if (!static_only || !right->GetDynamic()) result.push_back(right);
  }
  return result;
}
}  // namespace

bool TVqClientSecurityManager::GetRightNameAndDescription(const std::string& right_id, std::string& name,
                                                          std::string& description) const {
  return NameAndDescription(GetRight(right_id), name, description);
}
bool TVqClientSecurityManager::GetRoleNameAndDescription(const TGUID& role_id, std::string& name,
                                                         std::string& description) const {
  return NameAndDescription(GetRole(role_id), name, description);
}
bool TVqClientSecurityManager::GetUserLoginNameAndDisplayName(const TGUID& user_id, std::string& login_name,
                                                              std::string& display_name) const {
  // A user's description serves as the display name.
  return NameAndDescription(GetUser(user_id), login_name, display_name);
}

TVqSecurityRightArray TVqClientSecurityManager::GetRightsList(bool static_only) const {
  return Filtered(FRightsList.Values(), static_only);
}
TVqSecurityRightArray TVqClientSecurityManager::GetRightsTree(bool static_only) const {
  // The filter tests only the top-level rights; children are reached through the right objects and
  // are not examined here.
  return Filtered(FRightsTree.Values(), static_only);
}

TVqSecurityUserArray TVqClientSecurityManager::GetUsersByRoleID(const TGUID& role_id) const {
  TVqSecurityUserArray result;
  for (const IVqSecurityUserPtr& user : GetUsers()) {
    if (user->GetRoleID() == role_id) result.push_back(user);
  }
  return result;
}

void TVqClientSecurityManager::ChangeOwnPassword(const std::string& old_password, const std::string& new_password) {
  IVqDataPtr request = CreateVqData();
  request->WriteString("OldPassword", old_password);
  request->WriteString("NewPassword", new_password);
  CallRegisteredProc("ChangeOwnPassword", request, kClientCallTimeoutS);
}

// An empty ID is a caller's mistake and throws. Any standard exception after that is logged and
// answered with false, so a right that cannot be checked counts as not granted.
bool TVqClientSecurityManager::CheckRight(const std::string& right_id) {
  if (right_id.empty()) throw EVqClientSecurityManager("Invalid RightID.");
  try {
    IVqSecurityRolePtr role = GetUpdatedOwnRole();
    bool granted = role && role->CheckRight(right_id);
    // Can only withdraw a grant: a right the role refuses is not looked up in the virtual site's
    // list.
    if (granted && GetVirtualSite()) granted = IsVirtualSiteRight(right_id);
    return granted;
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
    return false;
  }
}

void TVqClientSecurityManager::CheckRightWithException(const std::string& right_id) {
  if (CheckRight(right_id)) return;
  const std::vector<std::string> levels = SplitLevels(right_id);
  // Builds the text for the message from the second level on: "AllAccess/SiteMgr/Site" gives a
  // line break, the name of "AllAccess/SiteMgr", " / " and the name of the full path. An ID with a
  // single level leaves the argument empty.
  std::string path = levels[0], argument;
  for (size_t i = 1; i < levels.size(); ++i) {
    path += "/" + levels[i];
    argument += (i == 1 ? "\r\n" : " / ") + GetRightName(path);
  }
  throw EVqClientSecurityManager(kMsgNoRightForAction, MessageArgs(argument));
}

}  // namespace vq
