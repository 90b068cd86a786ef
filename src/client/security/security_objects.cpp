/*
 * Turns the documents of the site's security manager into objects that are filled in their
 * constructors and only read afterwards. Rights build their child rights recursively, roles and
 * users share the loading of their type and origin, and a role answers right checks from its two
 * ID lists. The constructors need a non-null document, while the feature flags also accept null.
 */
#include "client/security/security_objects.h"

#include "data/messages/messages_handler.h"
#include "data/rights/right_paths.h"
#include "data/vq_data.h"

namespace vq {

// Sets the same values as the member initialisers, so a cleared record equals a newly made one.
void TVqSecurityManagerServerFeatures::Clear() {
  ActiveDirectorySupported = true;
  TestUserAdditionSupported = false;
}

void TVqSecurityManagerServerFeatures::LoadFromVqData(const IVqDataPtr& data) {
  Clear();
  if (!data) return;
  // The cleared value is passed as the default, so a document without this item gives true here,
  // and one without "TestAddUser" gives false below.
  ActiveDirectorySupported = data->ReadBoolean("ActiveDirectorySupported", ActiveDirectorySupported);
  TestUserAdditionSupported = data->ReadBoolean("TestAddUser", TestUserAdditionSupported);
}

IVqDataPtr TVqSecurityManagerServerFeatures::SaveToVqData() const {
  IVqDataPtr data = CreateVqData();
  data->WriteBoolean("ActiveDirectorySupported", ActiveDirectorySupported);
  // The item name differs from the field's name and has to match the one LoadFromVqData reads, or
  // the flag is lost on a round trip.
  data->WriteBoolean("TestAddUser", TestUserAdditionSupported);
  return data;
}

TVqSecurityRight::TVqSecurityRight(const IVqDataPtr& data) {
  FRightID = data->ReadString("RightID");
  // The ID must be read before this lookup, which uses it as the key. The document's own texts are
  // read only when the lookup fails.
  if (!GetRightNameAndDescription(FRightID, FName, FDescription)) {
    FName = data->ReadText("Name");
    FDescription = data->ReadText("Description");
  }
  FDynamic = data->ReadBoolean("Dynamic", false);
  for (const IVqDataPtr& child : data->ReadVqData("Rights")->ReadVqDatas()) {
    // Each child builds its own children the same way, so an exception at any depth abandons the
    // whole tree.
    FRights.push_back(std::make_shared<const TVqSecurityRight>(child));
  }
}

// Filters one level only: a static child is returned as the shared object it is, and its own
// GetRights(false) still lists its dynamic children.
TVqSecurityRightArray TVqSecurityRight::GetRights(bool static_only) const {
  TVqSecurityRightArray result;
  for (const IVqSecurityRightPtr& child : FRights) {
    if (!static_only || !child->GetDynamic()) result.push_back(child);
  }
  return result;
}

void TVqSecurityInheritObject::LoadInheritItems(const IVqDataPtr& data) {
  FObjectType = static_cast<TVqSecurityObjectType>(data->ReadEnumDef("ObjectType", kSecurityObjectTypeNames, otLocal));
  FOriginType = static_cast<TVqSecurityOriginType>(data->ReadEnumDef("OriginType", kSecurityOriginTypeNames, otOwn));
}

TVqSecurityRole::TVqSecurityRole(const IVqDataPtr& data) {
  LoadInheritItems(data);
  FItemID = data->ReadGUID("RoleID");
  FName = data->ReadText("Name");
  FDescription = data->ReadText("Description");
  FLocalRightIDs = data->ReadVqData("LocalRights")->ReadStrings();
  FGlobalRightIDs = data->ReadVqData("GlobalRights")->ReadStrings();
}

bool TVqSecurityRole::CheckRight(std::string_view right_id) const {
  // Either list is enough to grant the right, and no entry can take one away. The local list is
  // searched only when the global one does not match.
  return CheckRightListContainsID(FGlobalRightIDs, right_id) || CheckRightListContainsID(FLocalRightIDs, right_id);
}

TVqSecurityUser::TVqSecurityUser(const IVqDataPtr& data) {
  LoadInheritItems(data);
  FItemID = data->ReadGUID("UserID");
  FName = data->ReadText("LoginName");
  FDescription = data->ReadText("DisplayName");
  FRoleID = data->ReadGUID("RoleID");
  FRoleName = data->ReadText("RoleName");
  FAuthenticationType =
      static_cast<TVqAuthenticationType>(data->ReadEnumDef("AuthenticationType", kAuthenticationTypeNames, atCorvane));
  // Other users keep the default LDAP settings even if the document holds such items. Anything to
  // be read for every user belongs above this line.
  if (FAuthenticationType != atLDAP) return;
  FLDAPConfig.DomainControllerHost = data->ReadText("DomainControllerHost");
  FLDAPConfig.DomainControllerPort = data->ReadInteger("DomainControllerPort", 0);
  FLDAPConfig.LDAPAuthMethod =
      static_cast<TVqLDAPAuthMethod>(data->ReadEnumDef("LDAPAuthMethod", kLDAPAuthMethodNames, amSimple));
  FLDAPConfig.DomainControllerUseSSL = data->ReadBoolean("DomainControllerUseSSL", false);
  FLDAPConfig.Domain = data->ReadText("Domain");
  FLDAPConfig.DomainUserName = data->ReadText("DomainUserName");
}

TVqSecurityRTSPUser::TVqSecurityRTSPUser(const IVqDataPtr& data)
    : FRTSPUserID(data->ReadGUID("RTSPUserID")),
      FLoginName(data->ReadText("LoginName")),
      FDescription(data->ReadText("Description")) {}

}  // namespace vq
