/*
 * Checks the client's tree of sites in two layers. The DomainModelTest cases work on documents and
 * model objects directly, with no connection, and look at sorting, counting, lookups and refused
 * input. The DomainManagerTest cases let the domain manager build the tree over a
 * FakeSiteConnection, either from a GetSites reply or from the own site alone, and then ask it for
 * the root and the own site.
 */
#include <gtest/gtest.h>

#include "client/domain_manager.h"
#include "client/site_manager.h"
#include "client_test_util.h"

namespace vq::testing {
namespace {

// Puts n in the last byte of the GUID, so n must stay within 0 to 255: 260 would wrap to 4 and
// equal Id(4).
TGUID Id(int n) {
  TGUID id = *TryStringToGUID("{D0A10000-0000-4000-8000-000000000000}");
  id.D4[7] = static_cast<uint8_t>(n);
  return id;
}

// Server i of a site gets the number 100 + id * 10 + i, so site 5's first server is Id(150). With
// more than ten servers the numbers run into the next site's, and from site 16 on they pass 255
// and wrap in Id.
IVqDataPtr SiteDoc(int id, const std::string& name, const std::vector<IVqDataPtr>& children = {}, int servers = 0) {
  IVqDataPtr doc = CreateVqData();
  doc->WriteGUID("SiteID", Id(id));
  doc->WriteText("DisplayName", name);
  doc->WriteText("Description", name + " description");
  IVqDataPtr list = doc->WriteVqData("Servers");
  for (int i = 0; i < servers; ++i) {
    IVqDataPtr server = CreateVqData();
    server->WriteGUID("ServerID", Id(100 + id * 10 + i));
    server->WriteText("DisplayName", "server " + std::to_string(i));
    list->WriteVqData(Id(100 + id * 10 + i), server);
  }
  IVqDataPtr sites = doc->WriteVqData("Sites");
  for (const IVqDataPtr& child : children) sites->WriteVqData(child->ReadGUID("SiteID"), child);
  return doc;
}

TEST(DomainModelTest, LoadSortsWithoutCaseAndCountsTheTree) {
  // Root(1) stands over gamma(2), Alpha(3) and beta(4), with leaf(5) under gamma: five nodes on
  // three levels. Both counts include the node they are asked of.
  IVqDataPtr doc = SiteDoc(1, "Root", {SiteDoc(2, "gamma", {SiteDoc(5, "leaf", {}, 1)}), SiteDoc(3, "Alpha"), SiteDoc(4, "beta")}, 2);
  IVqClientDomainSitePtr root = TVqClientDomainSite::FromVqData(*doc);
  std::vector<std::string> names;
  for (const auto& child : root->GetSites()) names.push_back(child->GetDisplayName());
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "gamma"}));
  EXPECT_EQ(root->GetTotalSiteCount(), 5);
  EXPECT_EQ(root->GetLevelCount(), 3);
  EXPECT_EQ(root->GetSites()[0]->GetLevelCount(), 1);
  // A grandchild's server is found from the root, but the root's own names do not hold it.
  ASSERT_NE(root->GetSubServer(Id(150)), nullptr);
  EXPECT_EQ(root->GetServerName(Id(150)), "");
  EXPECT_EQ(root->GetServerName(Id(110)), "server 0");
  EXPECT_EQ(root->GetSite(Id(5))->GetDisplayName(), "leaf");
  // GetSite finds the node itself as well as deeper ones, while GetChildSite below looks at direct
  // children and so misses the leaf.
  EXPECT_EQ(root->GetSite(Id(1)), root.get());
  EXPECT_EQ(root->GetChildSiteName(Id(4)), "beta");
  EXPECT_EQ(root->GetChildSite(Id(5)), nullptr);
  // Both counts cover the direct level: the leaf's server is not in the 2, nor the leaf in the 3.
  EXPECT_EQ(root->GetDetailsText(), "Root\r\nRoot description\r\nServers: 2\r\nChildsites: 3");
}

TEST(DomainModelTest, ANodeWithoutSiteIDAnywhereFailsTheLoad) {
  IVqDataPtr bad_child = SiteDoc(2, "child");
  bad_child->Delete(bad_child->IndexOf("SiteID"));
  // One document lacks the id at the root, the other in a child. A bad child is not skipped: the
  // whole load fails with the same text.
  for (const IVqDataPtr& doc : {CreateVqData(), SiteDoc(1, "Root", {bad_child})}) {
    try {
      TVqClientDomainSite::FromVqData(*doc);
      FAIL() << "a document without SiteID loaded";
    } catch (const EVqDomainSite& e) {
      EXPECT_STREQ(e.what(), "Invalid SiteID");
    }
  }
  // A SiteID alone is enough to load; absent lists come out empty.
  IVqDataPtr bare = CreateVqData();
  bare->WriteGUID("SiteID", Id(9));
  IVqClientDomainSitePtr node = TVqClientDomainSite::FromVqData(*bare);
  EXPECT_TRUE(node->GetServers().empty());
  EXPECT_TRUE(node->GetSites().empty());
  EXPECT_TRUE(node->GetExternalAddresses().empty());
}

TEST(DomainModelTest, ANestingDeeperThanTheLimitIsRefused) {
  IVqDataPtr doc = SiteDoc(1, "leaf");
  // The leaf is wrapped kMaxDepth times, which makes kMaxDepth + 1 levels. The remainder keeps the
  // numbers between 1 and 200, inside the one byte Id has for them.
  for (int depth = 1; depth <= TVqClientDomainSite::kMaxDepth; ++depth) doc = SiteDoc(1 + depth % 200, "n", {doc});
  EXPECT_THROW(TVqClientDomainSite::FromVqData(*doc), EVqDomainSite);
}

TEST(DomainModelTest, ServerStateIsWrittenOnlyForAClient) {
  TVqClientDomainSiteServer server;
  server.ServerID = Id(7);
  server.State = ssConnected;
  server.ExternalAddress = TVqNetworkAddress("203.0.113.4", 53541);
  for (bool by_client : {false, true}) {
    IVqDataPtr doc = server.SaveToVqData(by_client);
    EXPECT_EQ(doc->Exists("State"), by_client);
    TVqClientDomainSiteServer loaded = TVqClientDomainSiteServer::FromVqData(*doc);
    // Without the State item the loaded server falls back to ssDisconnected.
    EXPECT_EQ(loaded.State, by_client ? ssConnected : ssDisconnected);
    EXPECT_EQ(loaded.ExternalAddress.TCPPort, 53541);
  }
}

class DomainManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = std::make_shared<FakeSiteConnection>();
    site_manager_ = CreateClientSiteComponent<TVqClientSiteManager>(ParamsOf(site_));
    domain_ = CreateClientSiteComponent<TVqClientDomainManager>(ParamsOf(site_));
  }
  void TearDown() override { site_->Disconnect(); }

  std::shared_ptr<FakeSiteConnection> site_;
  std::shared_ptr<TVqClientSiteManager> site_manager_;
  std::shared_ptr<TVqClientDomainManager> domain_;
};

TEST_F(DomainManagerTest, BeforeAnyRefreshThereIsNoTree) {
  EXPECT_EQ(domain_->GetRootSite(), nullptr);
  IVqClientDomainSitePtr root;
  try {
    // With no tree at all GetOwnSite throws; null is its answer when a tree exists but does not
    // hold the own site.
    domain_->GetOwnSite(root);
    FAIL() << "GetOwnSite without a tree returned";
  } catch (const EVqClientDomainManager& e) {
    EXPECT_STREQ(e.what(), "Invalid root site.");
  }
}

TEST_F(DomainManagerTest, ARefusedGetSitesGivesTheOneNodeTreeOfTheOwnSite) {
  LogCapture log;
  // No replies are set, so the calls are refused. The domain manager logs its refusal and still
  // ends up with a tree, one node that carries the site's own id, name and description.
  site_->CallComponentsOnSiteConnect();
  EXPECT_EQ(site_->Calls(), (std::vector<std::string>{"SiteManager.GetSiteInfo", "DomainManager.GetSites"}));
  EXPECT_EQ(log.Count("refused: DomainManager.GetSites"), 1) << AllLines();
  IVqClientDomainSitePtr root = domain_->GetVerifiedRootSite();
  EXPECT_EQ(root->GetSiteID(), site_->site_id);
  EXPECT_TRUE(root->GetParentID().IsNull());
  EXPECT_EQ(root->GetDisplayName(), "Main");
  EXPECT_EQ(root->GetDescription(), "HQ");
  EXPECT_TRUE(root->GetServers().empty());
  EXPECT_TRUE(root->GetSites().empty());
  IVqClientDomainSitePtr held;
  EXPECT_EQ(domain_->GetVerifiedOwnSite(held), root.get());
}

TEST_F(DomainManagerTest, ATreeWithoutTheOwnSiteHasNoOwnSite) {
  site_->SetReply("DomainManager.GetSites", SiteDoc(1, "Elsewhere", {SiteDoc(2, "child")}));
  domain_->RefreshDomainTree(TVqDomainMode::dmDomain);
  EXPECT_EQ(domain_->GetVerifiedRootSite()->GetTotalSiteCount(), 2);
  IVqClientDomainSitePtr root;
  EXPECT_EQ(domain_->GetOwnSite(root), nullptr);
  try {
    domain_->GetVerifiedOwnSite(root);
    FAIL() << "GetVerifiedOwnSite returned";
  } catch (const EVqClientDomainManager& e) {
    EXPECT_STREQ(e.what(), "Invalid own site.");
  }
}

TEST_F(DomainManagerTest, SiteModeDoesNotCallAndABadModeIsRefused) {
  // In this mode the one-node tree is built without asking the server, hence the empty call list.
  domain_->RefreshDomainTree(TVqDomainMode::dmSite);
  EXPECT_TRUE(site_->Calls().empty());
  EXPECT_EQ(domain_->GetVerifiedRootSite()->GetSiteID(), site_->site_id);
  try {
    domain_->RefreshDomainTree(static_cast<TVqDomainMode>(7));
    FAIL() << "an unknown mode was accepted";
  } catch (const EVqClientDomainManager& e) {
    EXPECT_STREQ(e.what(), "Invalid DomainMode");
  }
}

}  // namespace
}  // namespace vq::testing
