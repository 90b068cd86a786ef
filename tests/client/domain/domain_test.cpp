/*
 * Tests the client's tree of sites and the manager that fetches it. SiteDoc builds nested
 * documents that FromVqData turns into a tree of shared, constant nodes, while Node makes single
 * nodes for the edit tests. An edit returns a new root and leaves the old tree as it was, or
 * returns null when it is refused. The manager tests run against a fake connection with canned
 * replies: there is no tree until a refresh or a connect has run, and a refused call or site mode
 * gives a tree of one node for the own site.
 */
#include <gtest/gtest.h>

#include <functional>

#include "client/domain/domain_manager.h"
#include "client/domain/site_manager.h"
#include "client/client_test_util.h"
#include "data/vq_data_text.h"

namespace vq::testing {
namespace {

TGUID DomainId(int n) { return NumberedID("{D0A10000-0000-4000-8000-000000000000}", n); }

// Builds a site's document with its children nested under "Sites", each keyed by its own SiteID.
// Both lists are written even when empty; the test with the bare document covers the case where
// they are absent.
IVqDataPtr SiteDoc(int id, const std::string& name, const std::vector<IVqDataPtr>& children = {}, int servers = 0) {
  IVqDataPtr doc = CreateVqData();
  doc->WriteGUID("SiteID", DomainId(id));
  doc->WriteText("DisplayName", name);
  doc->WriteText("Description", name + " description");
  IVqDataPtr list = doc->WriteVqData("Servers");
  for (int i = 0; i < servers; ++i) {
    IVqDataPtr server = CreateVqData();
    // A server's number is 100 + 10 * site + index, so site 1 has 110 and 111 and site 5 has 150.
    // Numbers stay distinct as long as a site has at most ten servers.
    server->WriteGUID("ServerID", DomainId(100 + id * 10 + i));
    server->WriteText("DisplayName", "server " + std::to_string(i));
    list->WriteVqData(DomainId(100 + id * 10 + i), server);
  }
  IVqDataPtr sites = doc->WriteVqData("Sites");
  for (const IVqDataPtr& child : children) sites->WriteVqData(child->ReadGUID("SiteID"), child);
  return doc;
}

TEST(DomainModelTest, LoadSortsWithoutCaseAndCountsTheTree) {
  IVqDataPtr doc = SiteDoc(1, "Root", {SiteDoc(2, "gamma", {SiteDoc(5, "leaf", {}, 1)}), SiteDoc(3, "Alpha"), SiteDoc(4, "beta")}, 2);
  IVqClientDomainSitePtr root = TVqClientDomainSite::FromVqData(*doc);
  std::vector<std::string> names;
  for (const auto& child : root->GetSites()) names.push_back(child->GetDisplayName());
  ASSERT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "gamma"}));  // the children are read below
  // The root counts itself: sites 1 to 5 make five.
  EXPECT_EQ(root->GetTotalSiteCount(), 5);
  // The longest path is Root, gamma, leaf. A site without children counts as one level, as the
  // next check shows.
  EXPECT_EQ(root->GetLevelCount(), 3);
  EXPECT_EQ(root->GetSites()[0]->GetLevelCount(), 1);
  // A grandchild's server is found from the root, but the root's own names do not hold it.
  ASSERT_NE(root->GetSubServer(DomainId(150)), nullptr);
  EXPECT_EQ(root->GetServerName(DomainId(150)), "");
  EXPECT_EQ(root->GetServerName(DomainId(110)), "server 0");
  EXPECT_EQ(root->GetSite(DomainId(5))->GetDisplayName(), "leaf");
  // The search starts with the site it is called on, so the root finds itself.
  EXPECT_EQ(root->GetSite(DomainId(1)), root.get());
  EXPECT_EQ(root->GetChildSiteName(DomainId(4)), "beta");
  // Site 5 is a grandchild. GetSite reaches it, but GetChildSite looks at direct children only.
  EXPECT_EQ(root->GetChildSite(DomainId(5)), nullptr);
  // The two counts cover the root's direct servers and children; the leaf and its server are not
  // included.
  EXPECT_EQ(root->GetDetailsText(), "Root\r\nRoot description\r\nServers: 2\r\nChildsites: 3");
}

TEST(DomainModelTest, ANodeWithoutSiteIDAnywhereFailsTheLoad) {
  IVqDataPtr bad_child = SiteDoc(2, "child");
  bad_child->Delete(bad_child->IndexOf("SiteID"));
  // The ID is missing at the top in the first document and one level down in the second. Both fail
  // the whole load with the same message, so a bad child is not just left out.
  for (const IVqDataPtr& doc : {CreateVqData(), SiteDoc(1, "Root", {bad_child})}) {
    try {
      TVqClientDomainSite::FromVqData(*doc);
      FAIL() << "a document without SiteID loaded";
    } catch (const EVqDomainSite& e) {
      EXPECT_STREQ(e.what(), "Invalid SiteID");
    }
  }
  // SiteID is the one field this load needs. Absent lists are read as empty.
  IVqDataPtr bare = CreateVqData();
  bare->WriteGUID("SiteID", DomainId(9));
  IVqClientDomainSitePtr node = TVqClientDomainSite::FromVqData(*bare);
  EXPECT_TRUE(node->GetServers().empty());
  EXPECT_TRUE(node->GetSites().empty());
  EXPECT_TRUE(node->GetExternalAddresses().empty());
}

TEST(DomainModelTest, ANestingDeeperThanTheLimitIsRefused) {
  IVqDataPtr doc = SiteDoc(1, "leaf");
  // The chain starts with one level and gains kMaxDepth more, so it is exactly one level over the
  // limit. The remainder keeps the site numbers between 1 and 200 whatever the limit is.
  for (int depth = 1; depth <= TVqClientDomainSite::kMaxDepth; ++depth) doc = SiteDoc(1 + depth % 200, "n", {doc});
  EXPECT_THROW(TVqClientDomainSite::FromVqData(*doc), EVqDomainSite);
}

TEST(DomainModelTest, ServerStateIsWrittenOnlyForAClient) {
  TVqClientDomainSiteServer server;
  server.ServerID = DomainId(7);
  server.State = ssConnected;
  server.ExternalAddress = TVqNetworkAddress("203.0.113.4", 53541);
  for (bool by_client : {false, true}) {
    IVqDataPtr doc = server.SaveToVqData(by_client);
    EXPECT_EQ(doc->Exists("State"), by_client);
    TVqClientDomainSiteServer loaded = TVqClientDomainSiteServer::FromVqData(*doc);
    // Without by_client the state is left out, and a loaded server falls back to ssDisconnected
    // even though the saved one was connected. The address is kept in both forms.
    EXPECT_EQ(loaded.State, by_client ? ssConnected : ssDisconnected);
    EXPECT_EQ(loaded.ExternalAddress.TCPPort, 53541);
  }
}

std::vector<std::string> ChildNames(const IVqClientDomainSitePtr& site) {
  std::vector<std::string> names;
  for (const auto& child : site->GetSites()) names.push_back(child->GetDisplayName());
  return names;
}

// A parent of 0 stands for a null parent ID. The node is constant once built, so a change means
// making another node.
IVqClientDomainSitePtr Node(int id, const std::string& name, int parent = 0) {
  return std::make_shared<const TVqClientDomainSite>(DomainId(id), parent ? DomainId(parent) : TGUID{}, name, "");
}

TEST(DomainModelTest, EditsGiveANewTreeAndLeaveTheOldOneAsReadersSawIt) {
  IVqClientDomainSitePtr root = TVqClientDomainSite::FromVqData(*SiteDoc(1, "Root", {SiteDoc(2, "beta", {SiteDoc(5, "leaf")}), SiteDoc(3, "Alpha")}));
  // The whole old tree is kept as text and compared again after all the edits, so a change
  // anywhere in it would show.
  const std::string before = VqDataToText(root->SaveToVqData(true));

  // Added last, not sorted, no duplicate test; the child's parent becomes the root.
  IVqClientDomainSitePtr added = root->AddChildSite(Node(4, "aardvark", 9));
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(ChildNames(added), (std::vector<std::string>{"Alpha", "beta", "aardvark"}));
  EXPECT_EQ(added->GetChildSite(DomainId(4))->GetParentID(), DomainId(1));
  IVqClientDomainSitePtr twice = added->AddChildSite(Node(4, "second"));
  ASSERT_NE(twice, nullptr);
  EXPECT_EQ(twice->GetSites().size(), 4u);
  // Two children now share ID 4, and a lookup by ID gives the one that was added first.
  EXPECT_EQ(twice->GetChildSiteName(DomainId(4)), "aardvark");

  // Replaced in its place under the same ID; the untouched sibling is shared, not copied.
  IVqClientDomainSitePtr replaced = root->ReplaceChildSite(Node(2, "Beta renamed"));
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ(ChildNames(replaced), (std::vector<std::string>{"Alpha", "Beta renamed"}));
  EXPECT_EQ(replaced->GetSites()[0], root->GetSites()[0]);
  // The replacement brings its own subtree. The new node has no children, so the old node's leaf 5
  // is gone from this tree.
  EXPECT_EQ(replaced->GetSite(DomainId(5)), nullptr);

  // A grandchild replaced through the root: its parent is found below.
  IVqClientDomainSitePtr deep = root->ReplaceSubSite(Node(5, "new leaf", 2));
  ASSERT_NE(deep, nullptr);
  EXPECT_EQ(deep->GetSite(DomainId(5))->GetDisplayName(), "new leaf");
  EXPECT_EQ(deep->GetSite(DomainId(5))->GetParentID(), DomainId(2));
  EXPECT_EQ(deep->GetChildSiteName(DomainId(2)), "beta");

  EXPECT_EQ(VqDataToText(root->SaveToVqData(true)), before);
  EXPECT_EQ(root->GetSite(DomainId(5))->GetDisplayName(), "leaf");
}

TEST(DomainModelTest, RefusedEditsGiveNullWithTheirLine) {
  IVqClientDomainSitePtr root = TVqClientDomainSite::FromVqData(*SiteDoc(1, "Root", {SiteDoc(2, "child")}));
  struct Case {
    const char* name;
    std::function<IVqClientDomainSitePtr()> edit;
    const char* line;  // null: refused without a line
  };
  // Site 2 does exist under the root, yet replacing it through ReplaceSubSite is refused when the
  // node names no parent: the parent ID is needed even for a direct child.
  const std::vector<Case> cases = {
      {"add nothing", [&] { return root->AddChildSite(nullptr); }, "Cannot add child site, not assigned."},
      {"replace child with nothing", [&] { return root->ReplaceChildSite(nullptr); },
       "Cannot replace child site, not assigned."},
      {"replace child with a null ID", [&] { return root->ReplaceChildSite(std::make_shared<const TVqClientDomainSite>(TGUID{}, TGUID{}, "x", "")); },
       "Cannot replace child site, null SiteID."},
      {"replace a child that is not there", [&] { return root->ReplaceChildSite(Node(7, "x")); },
       "Cannot replace child site, invalid SiteID."},
      {"replace site with nothing", [&] { return root->ReplaceSubSite(nullptr); }, "Cannot replace site, not assigned."},
      {"replace site without a parent", [&] { return root->ReplaceSubSite(Node(2, "x")); },
       "Cannot replace site, invalid ParentID."},
      {"replace site under an unknown parent", [&] { return root->ReplaceSubSite(Node(2, "x", 8)); }, nullptr},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps one case's lines from being counted in the next.
    LogCapture log;
    EXPECT_EQ(c.edit(), nullptr) << c.name;
    if (c.line) {
      EXPECT_EQ(log.Count(c.line), 1) << c.name << "\n" << AllLines();
    } else {
      EXPECT_TRUE(LogCapture::Lines().empty()) << c.name << "\n" << AllLines();
    }
  }
}

TEST(DomainModelTest, AnEditCannotNestTheTreeBeyondTheLimit) {
  // Built from the bottom up: each step puts the chain under a new node, so after the loop it has
  // exactly kMaxDepth levels. That is still accepted, and one more parent on top is refused.
  IVqClientDomainSitePtr chain = Node(1, "bottom");
  for (int level = 2; level <= TVqClientDomainSite::kMaxDepth; ++level) {
    IVqClientDomainSitePtr next = Node(level, "n")->AddChildSite(chain);
    ASSERT_NE(next, nullptr) << level;
    chain = next;
  }
  EXPECT_EQ(chain->GetLevelCount(), TVqClientDomainSite::kMaxDepth);
  LogCapture log;
  EXPECT_EQ(Node(200, "top")->AddChildSite(chain), nullptr);
  EXPECT_EQ(log.Count("nested too deeply"), 1) << AllLines();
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
    // With no tree at all this raises. With a tree that lacks the own site it returns null
    // instead, as a later test shows.
    domain_->GetOwnSite(root);
    FAIL() << "GetOwnSite without a tree returned";
  } catch (const EVqClientDomainManager& e) {
    EXPECT_STREQ(e.what(), "Invalid root site.");
  }
}

TEST_F(DomainManagerTest, ARefusedGetSitesGivesTheOneNodeTreeOfTheOwnSite) {
  LogCapture log;
  // No reply was set for GetSites, so the fake refuses the call. The manager logs that once and
  // builds the single node from the own site's ID, name and description.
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
  // The result is a plain pointer into the tree, valid only while a shared pointer keeps that tree
  // alive; here root does.
  EXPECT_EQ(domain_->GetVerifiedOwnSite(held), root.get());
}

TEST_F(DomainManagerTest, ATreeWithoutTheOwnSiteHasNoOwnSite) {
  // Neither site 1 nor site 2 is the connected site's ID, so the tree loads in full but the own
  // site cannot be found in it.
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
  domain_->RefreshDomainTree(TVqDomainMode::dmSite);
  // Site mode builds its one-node tree without asking the server, so it works even where GetSites
  // would be refused.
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
