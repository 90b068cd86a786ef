/*
 * Drives TVqClientSiteManager through a FakeSiteConnection. A test puts a reply document under a
 * procedure name with SetReply, makes the manager refresh, and compares what the getters then
 * return; documents can also go straight into RefreshSiteFromVqData, with no reply set. SetUp
 * gives each test a new connection and manager, but within a test the state left by one refresh is
 * the starting point of the next.
 */
#include <gtest/gtest.h>

#include "client/domain/site_manager.h"
#include "client/client_test_util.h"

namespace vq::testing {
namespace {

TGUID ServerId(int n) { return NumberedID("{5E070000-0000-4000-8000-000000000000}", n); }

// Ids follow the order of the names and start at 1: in {"beta", "Alpha"} beta is ServerId(1),
// wherever sorting puts it later. The id is written twice, as the server's ServerID and as the key
// of its entry.
IVqDataPtr ServersDoc(const std::vector<std::string>& names) {
  IVqDataPtr doc = CreateVqData();
  for (size_t i = 0; i < names.size(); ++i) {
    IVqDataPtr server = CreateVqData();
    server->WriteGUID("ServerID", ServerId(static_cast<int>(i + 1)));
    server->WriteText("DisplayName", names[i]);
    doc->WriteVqData(ServerId(static_cast<int>(i + 1)), server);
  }
  return doc;
}

class SiteManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = std::make_shared<FakeSiteConnection>();
    manager_ = CreateClientSiteComponent<TVqClientSiteManager>(ParamsOf(site_));
  }
  void TearDown() override { site_->Disconnect(); }
  // Holds the same name and description that the manager has after the join, so refreshing from it
  // changes neither. It has no "Servers" and no flags; tests add what they need.
  IVqDataPtr Info() const {
    IVqDataPtr info = CreateVqData();
    info->WriteGUID("SiteID", site_->site_id);
    info->WriteText("DisplayName", "Main");
    info->WriteText("Description", "HQ");
    return info;
  }
  std::vector<std::string> ServerNames() const {
    std::vector<std::string> names;
    for (const auto& server : manager_->GetServers()) names.push_back(server->Name);
    return names;
  }

  std::shared_ptr<FakeSiteConnection> site_;
  std::shared_ptr<TVqClientSiteManager> manager_;
};

TEST_F(SiteManagerTest, StartsFromTheJoinAndServersSortWithoutCase) {
  EXPECT_EQ(manager_->GetSiteID(), site_->site_id);
  EXPECT_EQ(manager_->GetSiteName(), "Main");
  site_->SetReply("SiteManager.GetServers", ServersDoc({"beta", "Alpha", "gamma"}));
  manager_->RefreshSiteServers();
  EXPECT_EQ(ServerNames(), (std::vector<std::string>{"Alpha", "beta", "gamma"}));
  // An empty reply, and a site document without "Servers", keep the list.
  site_->SetReply("SiteManager.GetServers", CreateVqData());
  manager_->RefreshSiteServers();
  manager_->RefreshSiteFromVqData(*Info());
  EXPECT_EQ(ServerNames().size(), 3u);
  EXPECT_EQ(manager_->GetServerName(ServerId(1)), "beta");
  EXPECT_EQ(manager_->GetServer(ServerId(9)), nullptr);
  // GetServer answers null for this id, while the verified form throws.
  try {
    manager_->GetVerifiedServer(ServerId(9));
    FAIL() << "an unknown server was verified";
  } catch (const EVqClientSiteManager& e) {
    EXPECT_STREQ(e.what(), "Invalid ServerID.");
  }
}

TEST_F(SiteManagerTest, AbsentItemsResetExceptTheTlsFlags) {
  IVqDataPtr info = Info();
  info->WriteBoolean("EnableSSL", true);
  info->WriteBoolean("VirtualSite", true);
  manager_->RefreshSiteFromVqData(*info);
  EXPECT_TRUE(manager_->GetEnableSSL());
  EXPECT_TRUE(manager_->GetVirtualSite());
  // The second document has neither flag: VirtualSite falls back to false, while EnableSSL keeps
  // the true from the first.
  manager_->RefreshSiteFromVqData(*Info());
  EXPECT_TRUE(manager_->GetEnableSSL());
  EXPECT_FALSE(manager_->GetVirtualSite());
}

TEST_F(SiteManagerTest, NameChangesCallTheHandlerOncePerChangedValue) {
  std::vector<TGUID> calls;
  manager_->SetOnSiteNameChange([&](const TGUID& id) { calls.push_back(id); });
  IVqDataPtr info = Info();
  info->WriteBoolean("TimeSynchronization", true);
  manager_->RefreshSiteFromVqData(*info);
  // TimeSynchronization was in the document but is not reported to the handler; name and
  // description equal those already held.
  EXPECT_TRUE(calls.empty());
  info->WriteText("DisplayName", "Renamed 100%s");
  manager_->RefreshSiteFromVqData(*info);
  EXPECT_EQ(calls, std::vector<TGUID>{site_->site_id});
  info->WriteText("DisplayName", "Again");
  info->WriteText("Description", "Other");
  manager_->RefreshSiteFromVqData(*info);
  // One call came from the first rename and two from this refresh, where name and description both
  // changed: 1 + 2 = 3.
  EXPECT_EQ(calls.size(), 3u);
}

TEST_F(SiteManagerTest, ClientsAreGroupedByServerInReplyOrder) {
  site_->SetReply("SiteManager.GetServers", ServersDoc({"One"}));
  manager_->RefreshSiteServers();
  IVqDataPtr reply = CreateVqData();
  // Server 1 is in the manager's list and server 7 is not. The reply order gives ann1, bob1, ann7,
  // bob7, so index 3 below is bob7.
  for (int server : {1, 7}) {
    IVqDataPtr group = reply->WriteVqData(GUIDToString(ServerId(server)));
    for (const char* login : {"ann", "bob"}) {
      IVqDataPtr client = group->AddVqData();
      client->WriteText("LoginName", std::string(login) + std::to_string(server));
    }
  }
  site_->SetReply("SiteManager.GetSiteClients", reply);
  manager_->RefreshSiteClients();
  const TVqSiteClientArray clients = manager_->GetClients();
  ASSERT_EQ(clients.size(), 4u);
  EXPECT_EQ(clients[0].Name, "ann1");
  EXPECT_EQ(clients[0].ServerName, "One");
  EXPECT_EQ(clients[3].Name, "bob7");
  // Clients of a server missing from the list are kept, with an empty ServerName.
  const TVqSiteClientArray unknown = manager_->GetClientsByServerID(ServerId(7));
  ASSERT_EQ(unknown.size(), 2u);
  EXPECT_EQ(unknown[0].ServerName, "");
  // A malformed group name raises and leaves the list as it was.
  IVqDataPtr bad = CreateVqData();
  bad->WriteVqData("not a guid")->AddVqData();
  site_->SetReply("SiteManager.GetSiteClients", bad);
  EXPECT_THROW(manager_->RefreshSiteClients(), EVqClientSiteManager);
  EXPECT_EQ(manager_->GetClients().size(), 4u);
}

TEST_F(SiteManagerTest, ConnectRefreshesFromGetSiteInfoAndIgnoresAnotherSite) {
  IVqDataPtr info = Info();
  info->WriteText("DisplayName", "Fresh");
  info->WriteVqData("Servers", ServersDoc({"S"}));
  site_->SetReply("SiteManager.GetSiteInfo", info);
  manager_->OnSiteConnect();
  EXPECT_EQ(manager_->GetSiteName(), "Fresh");
  EXPECT_EQ(ServerNames(), std::vector<std::string>{"S"});
  // A SiteID other than the connection's makes the manager drop the document, so the new name is
  // not taken either.
  info->WriteGUID("SiteID", ServerId(3));
  info->WriteText("DisplayName", "Intruder");
  site_->SetReply("SiteManager.GetSiteInfo", info);
  manager_->OnSiteConnect();
  EXPECT_EQ(manager_->GetSiteName(), "Fresh");
  EXPECT_EQ(manager_->GetSiteID(), site_->site_id);
}

}  // namespace
}  // namespace vq::testing
