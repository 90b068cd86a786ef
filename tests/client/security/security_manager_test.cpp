// The security model: right-path matching of roles as a table, the own-role cache under the
// injected clock, the virtual-site rule, the coded refusal, and the objects built from the
// site's documents.
#include "client/security/security_manager.h"

#include <gtest/gtest.h>

#include "client/domain/site_manager.h"
#include "client/client_test_util.h"
#include "data/messages/messages_handler.h"
#include "support/eventually.h"
#include "support/expect_raise.h"

namespace vq::testing {
namespace {

// Checks who may do what on a site, using a fake connection that returns prepared documents by
// call name and counts the calls. Role documents built by this helper feed both the plain matching
// tests and the manager tests, where the security manager fetches them through the connection. A
// reply therefore has to be set before the action that fetches it. The caching and reloading tests
// also look at the call count, since a correct answer alone does not show whether the site was
// asked.
IVqDataPtr RoleDoc(const std::vector<std::string>& global, const std::vector<std::string>& local = {},
                   const char* role_id = "{A0000000-0000-4000-8000-000000000001}") {
  IVqDataPtr doc = CreateVqData();
  doc->WriteGUID("RoleID", *TryStringToGUID(role_id));
  doc->WriteText("Name", "Operators");
  IVqDataPtr g = doc->WriteVqData("GlobalRights");
  for (const std::string& r : global) g->AddString(r);
  IVqDataPtr l = doc->WriteVqData("LocalRights");
  for (const std::string& r : local) l->AddString(r);
  return doc;
}

TEST(SecurityRole, RightPathMatchingByLevel) {
  struct Case {
    std::vector<std::string> granted;
    std::string asked;
    bool expected;
  };
  const Case cases[] = {
      {{"AllAccess/CameraMgr"}, "AllAccess/CameraMgr", true},
      {{"AllAccess/CameraMgr"}, "AllAccess/CameraMgr/Access", true},
      {{"AllAccess/CameraMgr"}, "AllAccess/CameraMgr/PTZ/Use", true},
      {{"AllAccess/CameraMgr"}, "AllAccess/Alarm", false},
      {{"AllAccess/CameraMgr/Access"}, "AllAccess/CameraMgr/AccessPrivacyZones", false},
      {{"AllAccess/CameraMgr/PTZ/Use"}, "AllAccess/CameraMgr/PTZ", false},
      {{"AllAccess/CameraMgr/PTZ/Use"}, "AllAccess/CameraMgr/PTZ/*", true},
      {{"AllAccess/Security"}, "AllAccess/Security/*", true},
      {{"AllAccess"}, "AllAccess/Security/*", true},
      {{"AllAccess/Security/Users/View"}, "AllAccess/Security/*", true},
      {{"AllAccess/SiteMgr"}, "AllAccess/Security/*", false},
      {{"AllAccess/SecurityX"}, "AllAccess/Security/*", false},
      {{}, "AllAccess/Security/*", false},
      {{}, "AllAccess", false},
      {{"allaccess/cameramgr"}, "AllAccess/CameraMgr", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TVqSecurityRole(RoleDoc(c.granted)).CheckRight(c.asked), c.expected) << c.asked;
    // The local list grants the same way when the global one is empty.
    EXPECT_EQ(TVqSecurityRole(RoleDoc({}, c.granted)).CheckRight(c.asked), c.expected) << c.asked;
  }
}

TEST(SecurityObjects, BuiltFromTheSiteDocuments) {
  TVqSecurityManagerServerFeatures features;
  features.LoadFromVqData(CreateVqData());
  EXPECT_TRUE(features.ActiveDirectorySupported);
  EXPECT_FALSE(features.TestUserAdditionSupported);

  IVqDataPtr user = CreateVqData();
  user->WriteText("LoginName", "alice");
  user->WriteText("DisplayName", "Alice");
  user->WriteString("AuthenticationType", "atCorvane");
  user->WriteText("DomainControllerHost", "dc.example");
  user->WriteInteger("DomainControllerPort", 636);
  // The LDAP fields are in the document but are ignored until the authentication type is atLDAP;
  // the same document with the type changed yields them below.
  EXPECT_EQ(TVqSecurityUser(user).GetLDAPConfig(), TVqSecurityUserLDAPConfig{});
  EXPECT_EQ(TVqSecurityUser(user).GetName(), "alice");
  user->WriteString("AuthenticationType", "atLDAP");
  const TVqSecurityUser ldap(user);
  EXPECT_EQ(ldap.GetAuthenticationType(), atLDAP);
  EXPECT_EQ(ldap.GetLDAPConfig().DomainControllerHost, "dc.example");
  EXPECT_EQ(ldap.GetLDAPConfig().DomainControllerPort, 636);

  IVqDataPtr right = CreateVqData();
  right->WriteString("RightID", "Top/Parent");
  IVqDataPtr children = right->WriteVqData("Rights");
  IVqDataPtr dynamic = children->AddVqData();
  dynamic->WriteString("RightID", "Top/Parent/Dynamic");
  dynamic->WriteBoolean("Dynamic", true);
  children->AddVqData()->WriteString("RightID", "Top/Parent/Static");
  const TVqSecurityRight parent(right);
  // Passing true leaves out rights marked "Dynamic", so the second child comes first here; false
  // returns both in document order.
  ASSERT_EQ(parent.GetRights(true).size(), 1u);
  EXPECT_EQ(parent.GetRights(true)[0]->GetRightID(), "Top/Parent/Static");
  ASSERT_EQ(parent.GetRights(false).size(), 2u);
  EXPECT_EQ(parent.GetRights(false)[0]->GetRightID(), "Top/Parent/Dynamic");
}

TEST(VirtualSiteRights, AdministrativePathsByLevel) {
  // Both the granted branches and the exceptions match by whole levels. "AllAccess/MapX/View" is
  // not under "AllAccess/Map", and "PerformanceMonitorX" is not caught by the exception that takes
  // "PerformanceMonitor" out of the SiteMgr branch. The bare root "AllAccess" is refused, although
  // as a grant in a role it covers the paths below it.
  const std::pair<const char*, bool> cases[] = {
      {"AllAccess/Security/Users/View", true}, {"AllAccess/Map/View", true},
      {"AllAccess/Map", true},                 {"AllAccess/MapX/View", false},
      {"AllAccess/SecurityCameras", false},    {"AllAccess/CameraMgr/Access", false},
      {"AllAccess/SiteMgr/PerformanceMonitor", false}, {"AllAccess/SiteMgr/Site/SysDoc/Read", false},
      {"AllAccess/SiteMgr/PerformanceMonitorX", true}, {"AllAccess/Domain/*", true},
      {"AllAccess", false}};
  for (auto [right, expected] : cases) EXPECT_EQ(IsVirtualSiteRight(right), expected) << right;
}

// Gives each test a fresh fake connection with a site manager and a security manager built on it.
// What the site manager learns through that connection affects the rights the security manager
// grants.
class SecurityManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitMessages(); }
  static void TearDownTestSuite() { FinalizeMessages(); }
  void SetUp() override {
    site_ = std::make_shared<FakeSiteConnection>();
    site_manager_ = CreateClientSiteComponent<TVqClientSiteManager>(ParamsOf(site_));
    manager_ = CreateClientSiteComponent<TVqClientSecurityManager>(ParamsOf(site_));
  }
  void TearDown() override { site_->Disconnect(); }

  // Turns the fake site into a virtual one. The reply must be in place before OnSiteConnect, which
  // reads it. A test can call this midway to compare the same rights before and after.
  void MakeVirtual() {
    IVqDataPtr info = CreateVqData();
    info->WriteGUID("SiteID", site_->site_id);
    info->WriteBoolean("VirtualSite", true);
    site_->SetReply("SiteManager.GetSiteInfo", info);
    site_manager_->OnSiteConnect();
    ASSERT_TRUE(site_manager_->GetVirtualSite());
  }

  std::shared_ptr<FakeSiteConnection> site_;
  std::shared_ptr<TVqClientSiteManager> site_manager_;
  std::shared_ptr<TVqClientSecurityManager> manager_;
};

TEST_F(SecurityManagerTest, OwnRoleIsCachedAndRefreshedInTheBackgroundOnTheInjectedClock) {
  // Set up before the first check so that the role's load time is taken from the manual clock and
  // the test decides how old the role is.
  ScopedManualClock clock;
  site_->SetReply("SecurityManager.GetOwnUserRole", RoleDoc({"AllAccess/CameraMgr"}));
  // 0 s: the first check loads the role.
  EXPECT_TRUE(manager_->CheckRight("AllAccess/CameraMgr/PTZ"));
  EXPECT_EQ(site_->CallsOf("SecurityManager.GetOwnUserRole"), 1u);
  // 2 s: answered from the cache.
  clock->Advance(2000);
  EXPECT_TRUE(manager_->CheckRight("AllAccess/CameraMgr/PTZ"));
  EXPECT_EQ(site_->CallsOf("SecurityManager.GetOwnUserRole"), 1u);
  // 11 s: the site has taken the right away; the check still answers from the old role at once
  // and one background refresh brings the new one.
  site_->SetReply("SecurityManager.GetOwnUserRole", RoleDoc({"AllAccess/Alarm"}));
  // 2000 + 9000 ms puts the role at 11 s, old enough to refresh; at 2 s it was not.
  clock->Advance(9000);
  EXPECT_TRUE(manager_->CheckRight("AllAccess/CameraMgr/PTZ"));
  // The refresh runs in the background, so its result is polled for. The clock stands still
  // meanwhile, so the new role stays fresh and the later check adds no third call.
  EXPECT_TRUE(Eventually([&] { return !manager_->GetOwnRole()->CheckRight("AllAccess/CameraMgr"); }));
  EXPECT_EQ(site_->CallsOf("SecurityManager.GetOwnUserRole"), 2u);
  EXPECT_FALSE(manager_->CheckRight("AllAccess/CameraMgr/PTZ"));
  EXPECT_EQ(site_->CallsOf("SecurityManager.GetOwnUserRole"), 2u);
}

TEST_F(SecurityManagerTest, VirtualSiteGrantsOnlyAdministrativeRights) {
  // The role grants the root, so a refusal after MakeVirtual comes from the virtual-site rule and
  // not from a missing right.
  site_->SetReply("SecurityManager.GetOwnUserRole", RoleDoc({"AllAccess"}));
  const char* rights[] = {"AllAccess/Security/Users/View", "AllAccess/Map/View", "AllAccess/CameraMgr/Access",
                          "AllAccess/SiteMgr/PerformanceMonitor", "AllAccess/MapX"};
  for (const char* right : rights) EXPECT_TRUE(manager_->CheckRight(right)) << right;
  MakeVirtual();
  const bool on_virtual[] = {true, true, false, false, false};
  for (size_t i = 0; i < std::size(rights); ++i) EXPECT_EQ(manager_->CheckRight(rights[i]), on_virtual[i]) << rights[i];
}

TEST_F(SecurityManagerTest, FailuresRefuseAndAnEmptyRightIsAnError) {
  EXPECT_TRUE(Raises<EVqClientSecurityManager>([&] { manager_->CheckRight(""); },
                                               [](const auto& e) { EXPECT_STREQ(e.what(), "Invalid RightID."); }));
  // No answer from the site and no cached role: refused, not raised.
  EXPECT_FALSE(manager_->CheckRight("AllAccess/CameraMgr"));
  // A site that does not answer "GetServerFeatures" leaves the defaults.
  site_->SetReply("SecurityManager.GetRights", CreateVqData());
  manager_->OnSiteConnect();
  EXPECT_TRUE(manager_->GetServerFeatures().ActiveDirectorySupported);
  EXPECT_FALSE(manager_->GetServerFeatures().TestUserAdditionSupported);
}

TEST_F(SecurityManagerTest, RefusalNamesTheLevelsOfTheRight) {
  IVqDataPtr rights = CreateVqData();
  IVqDataPtr camera = rights->AddVqData();
  camera->WriteString("RightID", "AllAccess/CameraMgr");
  camera->WriteText("Name", "The server's own name");
  camera->WriteVqData("Rights")->AddVqData()->WriteString("RightID", "AllAccess/CameraMgr/PTZ");
  site_->SetReply("SecurityManager.GetRights", rights);
  manager_->RefreshRights();
  // The list is flat and counts the parent and its child; the tree has just the parent at the top.
  ASSERT_EQ(manager_->GetRightsList(false).size(), 2u);
  ASSERT_EQ(manager_->GetRightsTree(false).size(), 1u);
  // The local catalogue's names win.
  EXPECT_EQ(manager_->GetRightName("AllAccess/CameraMgr"), "Cameras");
  EXPECT_EQ(manager_->GetRightName("AllAccess/CameraMgr/*"), "Any right");
  EXPECT_EQ(manager_->GetRightName("*"), "Any right");
  EXPECT_EQ(manager_->GetRightName("AllAccess/Nothing"), "");
  // The full name joins the levels below "AllAccess". A level without a name shows its path part,
  // here "Unnamed", whereas GetRightName gives an empty string for an unknown right.
  EXPECT_EQ(manager_->GetFullRightName("AllAccess/CameraMgr/PTZ/Unnamed"), "Cameras / PTZ control / Unnamed");

  site_->SetReply("SecurityManager.GetOwnUserRole", RoleDoc({"AllAccess/Alarm"}));
  EXPECT_TRUE(RaisesCoded<EVqClientSecurityManager>(
      [&] { manager_->CheckRightWithException("AllAccess/CameraMgr/PTZ"); }, kMsgNoRightForAction,
      "No right for this action. Right needed: \r\nCameras / PTZ control"));
  manager_->CheckRightWithException("AllAccess/Alarm/Arm");  // held: no exception
}

TEST_F(SecurityManagerTest, UsersListReloadsTheOwnRoleWhenTheSiteChangedIt) {
  site_->SetReply("SecurityManager.GetOwnUserRole", RoleDoc({"AllAccess"}));
  // Loads the role once, which is call 1. Its ID from RoleDoc ends in 1, the same as in the first
  // users list, so the first refresh does not fetch it again. The second list gives the user a
  // role ending in 2, and that difference causes call 2.
  manager_->UpdateOwnRole();
  IVqDataPtr users = CreateVqData();
  IVqDataPtr own = users->AddVqData();
  own->WriteGUID("UserID", site_->GetUserID());
  own->WriteGUID("RoleID", *TryStringToGUID("{A0000000-0000-4000-8000-000000000001}"));
  site_->SetReply("SecurityManager.GetUsers", users);
  manager_->RefreshUsersList();
  EXPECT_EQ(site_->CallsOf("SecurityManager.GetOwnUserRole"), 1u);
  own->WriteGUID("RoleID", *TryStringToGUID("{A0000000-0000-4000-8000-000000000002}"));
  site_->SetReply("SecurityManager.GetUsers", users);
  manager_->RefreshUsersList();
  EXPECT_EQ(site_->CallsOf("SecurityManager.GetOwnUserRole"), 2u);
  EXPECT_EQ(manager_->GetUsersByRoleID(*TryStringToGUID("{A0000000-0000-4000-8000-000000000002}")).size(), 1u);
}

}  // namespace
}  // namespace vq::testing
