// The client's picture of the site's security model: rights, roles, users and RTSP users, each
// an immutable snapshot built from one document of the site's "SecurityManager", and the two
// security feature flags of the site's servers. A role's right-path matching decides every
// permission question the client asks (right_paths.h holds the matching itself).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/guid.h"
#include "data/rights/security_types.h"
#include "data/vq_data_fwd.h"

namespace vq {

enum TVqLDAPAuthMethod : uint8_t { amSimple, amGSS_SASL };
inline constexpr std::string_view kLDAPAuthMethodNames[] = {"amSimple", "amGSS_SASL"};

struct TVqSecurityManagerServerFeatures {
  bool ActiveDirectorySupported = true;
  bool TestUserAdditionSupported = false;

  // ActiveDirectorySupported true (not false), TestUserAdditionSupported false.
  void Clear();
  // Clear, then both items with the cleared values as defaults (null reads as empty).
  void LoadFromVqData(const IVqDataPtr& data);
  IVqDataPtr SaveToVqData() const;
};

struct TVqSecurityUserLDAPConfig {
  std::string DomainControllerHost;
  int32_t DomainControllerPort = 0;
  TVqLDAPAuthMethod LDAPAuthMethod = amSimple;
  bool DomainControllerUseSSL = false;
  std::string Domain;
  std::string DomainUserName;
  bool operator==(const TVqSecurityUserLDAPConfig&) const = default;
};

class TVqSecurityObject {
 public:
  virtual ~TVqSecurityObject() = default;
  const std::string& GetName() const { return FName; }
  const std::string& GetDescription() const { return FDescription; }

 protected:
  std::string FName;
  std::string FDescription;
};

class TVqSecurityRight;
using IVqSecurityRightPtr = std::shared_ptr<const TVqSecurityRight>;
using TVqSecurityRightArray = std::vector<IVqSecurityRightPtr>;

// One right with its child rights. The local catalogue's name and description win over the
// document's, so every client shows the same texts for a right it knows.
class TVqSecurityRight final : public TVqSecurityObject {
 public:
  // Raises what the document layer raises; no object results then.
  explicit TVqSecurityRight(const IVqDataPtr& data);
  const std::string& GetRightID() const { return FRightID; }
  bool GetDynamic() const { return FDynamic; }
  // The direct children in document order; static_only leaves the dynamic ones out.
  TVqSecurityRightArray GetRights(bool static_only) const;

 private:
  std::string FRightID;
  bool FDynamic = false;
  TVqSecurityRightArray FRights;
};

class TVqSecurityInheritObject : public TVqSecurityObject {
 public:
  const TGUID& GetItemID() const { return FItemID; }
  TVqSecurityOriginType GetOriginType() const { return FOriginType; }
  TVqSecurityObjectType GetObjectType() const { return FObjectType; }

 protected:
  // "ObjectType" and "OriginType".
  void LoadInheritItems(const IVqDataPtr& data);
  TGUID FItemID{};
  TVqSecurityOriginType FOriginType = otOwn;
  TVqSecurityObjectType FObjectType = otLocal;
};

class TVqSecurityRole final : public TVqSecurityInheritObject {
 public:
  explicit TVqSecurityRole(const IVqDataPtr& data);
  const std::vector<std::string>& GetLocalRightIDs() const { return FLocalRightIDs; }
  const std::vector<std::string>& GetGlobalRightIDs() const { return FGlobalRightIDs; }
  // Granted by the global right IDs, else by the local ones (path matching, "/*" included).
  bool CheckRight(std::string_view right_id) const;

 private:
  std::vector<std::string> FLocalRightIDs;
  std::vector<std::string> FGlobalRightIDs;
};
using IVqSecurityRolePtr = std::shared_ptr<const TVqSecurityRole>;
using TVqSecurityRoleArray = std::vector<IVqSecurityRolePtr>;

class TVqSecurityUser final : public TVqSecurityInheritObject {
 public:
  explicit TVqSecurityUser(const IVqDataPtr& data);
  // The login name is the object's name, the display name its description.
  const TGUID& GetRoleID() const { return FRoleID; }
  const std::string& GetRoleName() const { return FRoleName; }
  TVqAuthenticationType GetAuthenticationType() const { return FAuthenticationType; }
  // Empty unless the user authenticates through LDAP.
  const TVqSecurityUserLDAPConfig& GetLDAPConfig() const { return FLDAPConfig; }

 private:
  TGUID FRoleID{};
  std::string FRoleName;
  TVqAuthenticationType FAuthenticationType = atCorvane;
  TVqSecurityUserLDAPConfig FLDAPConfig;
};
using IVqSecurityUserPtr = std::shared_ptr<const TVqSecurityUser>;
using TVqSecurityUserArray = std::vector<IVqSecurityUserPtr>;

class TVqSecurityRTSPUser final {
 public:
  explicit TVqSecurityRTSPUser(const IVqDataPtr& data);
  const TGUID& GetRTSPUserID() const { return FRTSPUserID; }
  const std::string& GetLoginName() const { return FLoginName; }
  const std::string& GetDescription() const { return FDescription; }

 private:
  TGUID FRTSPUserID{};
  std::string FLoginName;
  std::string FDescription;
};
using IVqSecurityRTSPUserPtr = std::shared_ptr<const TVqSecurityRTSPUser>;

}  // namespace vq
