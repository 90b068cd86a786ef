// The address rules of a site: which endpoint of a server is used, how the table is replaced
// by a new one (whole or not at all), when a site connection uses external addresses, the
// domain tree and the join request.
#include <gtest/gtest.h>

#include <stdexcept>

#include "data/vq_data.h"
#include "site/domain_site.h"
#include "site/server_address.h"
#include "site/site_addressing.h"
#include "site/site_connection.h"
#include "site/site_errors.h"

namespace vq {
namespace {

// Checks endpoint choice, table loading, the external address decision, the domain tree and the
// join request on documents built in memory, with host names answered by a lambda. Entry builds
// the document of one server, which the first two tests give to TVqServerAddress and
// TVqServerAddressTable; the tree test writes the same fields by hand so that it can leave the
// external ones out. The tests share no state, so their order does not matter.
IVqDataPtr Entry(const std::string& ip, int port, const std::string& external_ip, int external_port) {
  IVqDataPtr d = CreateVqData();
  d->WriteText("IP", ip);
  d->WriteInteger("TCPPort", port);
  d->WriteText("ExternalIP", external_ip);
  d->WriteInteger("ExternalTCPPort", external_port);
  return d;
}

TEST(ServerAddressTest, OnlyTheIPTextsDecideWhichEndpointIsUsed) {
  // The preference counts only when both IP texts are filled. With neither, the internal endpoint
  // wins even though the external one is preferred, which gives {"", 1}.
  struct Case {
    const char* what;
    std::string ip, external_ip;
    bool prefer_external;
    TVqNetworkAddress expected;
  } cases[] = {
      {"both empty: internal", "", "", true, {"", 1}},
      {"external only, internal preferred", "", "203.0.113.5", false, {"203.0.113.5", 2}},
      {"internal only, external preferred", "10.0.0.1", "", true, {"10.0.0.1", 1}},
      {"both, external preferred", "10.0.0.1", "203.0.113.5", true, {"203.0.113.5", 2}},
      {"both, internal preferred", "10.0.0.1", "203.0.113.5", false, {"10.0.0.1", 1}},
  };
  for (const Case& c : cases) {
    // The ports are fixed at 1 for internal and 2 for external, so the port in the result shows
    // which endpoint was taken even when its IP text is empty.
    TVqServerAddress address(*Entry(c.ip, 1, c.external_ip, 2));
    EXPECT_EQ(address.GetAddress(c.prefer_external), c.expected) << c.what;
  }
}

TEST(ServerAddressTableTest, ANewTableReplacesTheOldWholeOrNotAtAll) {
  const TGUID a = CreateGUID(), b = CreateGUID();
  TVqServerAddressTable table;
  IVqDataPtr good = CreateVqData();
  good->WriteVqData(a, Entry("10.0.0.1", 1, "", 0));
  good->WriteVqData(b, Entry("10.0.0.2", 2, "", 0));
  table.Load(good);
  // The IDs are random, so this also fixes their order: as written to the document, not sorted.
  EXPECT_EQ(table.GetServerIDs(), (TGUIDArray{a, b}));

  // The valid entry comes first on purpose: a load that stored entries as it read them would
  // already have changed the table when the second name fails to parse as a GUID.
  IVqDataPtr bad = CreateVqData();
  bad->WriteVqData(CreateGUID(), Entry("10.0.0.3", 3, "", 0));
  bad->WriteVqData("not a GUID", Entry("10.0.0.4", 4, "", 0));
  EXPECT_ANY_THROW(table.Load(bad));
  EXPECT_EQ(table.GetServerIDs(), (TGUIDArray{a, b})) << "a failed load changes nothing";

  // Here the name is a proper GUID but the value is an integer instead of a nested document, which
  // must fail as well.
  IVqDataPtr not_a_document = CreateVqData();
  not_a_document->WriteInteger(GUIDToString(CreateGUID()), 5);
  EXPECT_ANY_THROW(table.Load(not_a_document));

  // Neither an empty document nor a null pointer may throw; an exception here would fail the test.
  table.Load(CreateVqData());
  table.Load(nullptr);
  EXPECT_EQ(table.GetCount(), 2) << "an empty answer leaves the table as it was";
  ASSERT_TRUE(table.Find(b));
  EXPECT_EQ(table.Find(b)->GetAddress(false), TVqNetworkAddress("10.0.0.2", 2));
  EXPECT_FALSE(table.Find(CreateGUID()));
}

TEST(UseExternalAddressesTest, TheLoginAddressDecides) {
  const TVqServerAddress both({"10.0.0.1", 5000}, {"203.0.113.5", 6000});
  // Host names are compared exactly and an unlisted one throws, like a failed lookup. The
  // nowhere.example case expects true, so DecideUseExternalAddresses has to catch that exception.
  auto resolver = [](const std::string& host) -> std::string {
    if (host == "inside.example") return "10.0.0.1";
    if (host == "loop.example") return "127.0.0.1";
    if (host == "elsewhere.example") return "198.51.100.9";
    throw std::runtime_error("unknown host " + host);
  };
  struct Case {
    const char* what;
    TVqNetworkAddress login;
    std::optional<TVqServerAddress> entry;
    bool expected;
  } cases[] = {
      {"internal address", {"10.0.0.1", 5000}, both, false},
      {"internal address, other case of a name", {"INSIDE.example", 5000}, TVqServerAddress({"inside.example", 5000}, {"203.0.113.5", 6000}), false},
      {"external address", {"203.0.113.5", 6000}, both, true},
      {"name resolving to the internal address", {"inside.example", 5000}, both, false},
      {"name resolving to loopback, internal port", {"loop.example", 5000}, both, false},
      {"loopback on another port", {"127.0.0.1", 7000}, both, true},
      {"name resolving to neither", {"elsewhere.example", 5000}, both, true},
      {"name that cannot be resolved", {"nowhere.example", 5000}, both, true},
      {"no entry for the primary", {"10.0.0.1", 5000}, std::nullopt, false},
      {"entry without external address", {"10.0.0.1", 5000}, TVqServerAddress({"10.0.0.1", 5000}, {}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecideUseExternalAddresses(c.login, c.entry, resolver), c.expected) << c.what;
  }
}

TEST(DomainSiteTest, TreeIsSearchedWholeAndGivesExternalAddressesInServerOrder) {
  const TGUID root_id = CreateGUID(), child_id = CreateGUID(), grandchild_id = CreateGUID();
  IVqDataPtr root = CreateVqData();
  root->WriteGUID("SiteID", root_id);
  IVqDataPtr servers = root->WriteVqData("Servers");
  IVqDataPtr s1 = servers->WriteVqData("1");
  s1->WriteText("IP", "10.0.0.1");
  s1->WriteInteger("TCPPort", 1);
  s1->WriteText("ExternalIP", "203.0.113.1");
  s1->WriteInteger("ExternalTCPPort", 11);
  IVqDataPtr s2 = servers->WriteVqData("2");
  s2->WriteText("IP", "10.0.0.2");
  s2->WriteInteger("TCPPort", 2);
  // The child gets no Servers entry, so its address list must come out empty and not inherit the
  // root's. The grandchild below it makes the search go down two levels.
  IVqDataPtr child = root->WriteVqData("Sites")->WriteVqData("c");
  child->WriteGUID("SiteID", child_id);
  child->WriteVqData("Sites")->WriteVqData("g")->WriteGUID("SiteID", grandchild_id);

  TVqDomainSite tree(*root);
  // Compares pointers: the search returns the node itself, not a copy, so the result must not
  // outlive the tree.
  EXPECT_EQ(tree.GetSite(root_id), &tree);
  ASSERT_NE(tree.GetSite(grandchild_id), nullptr);
  EXPECT_EQ(tree.GetSite(grandchild_id)->GetSiteID(), grandchild_id);
  EXPECT_EQ(tree.GetSite(CreateGUID()), nullptr);
  EXPECT_EQ(tree.GetExternalAddresses(),
            (std::vector<TVqNetworkAddress>{{"203.0.113.1", 11}, {"10.0.0.2", 2}}));
  EXPECT_TRUE(tree.GetSite(child_id)->GetExternalAddresses().empty());

  // A document without a SiteID must be refused by the constructor.
  IVqDataPtr nameless = CreateVqData();
  EXPECT_THROW(TVqDomainSite{*nameless}, EVqConnectionManager);
}

TEST(JoinRequestTest, CarriesTheClientTypeNameVersion2AndTheLocale) {
  // The value 42 has to fall back to the same name as ctUnknown instead of failing.
  struct Case {
    TVqClientType type;
    const char* name;
  } cases[] = {{ctGateway, "Gateway"}, {ctRTSPGateway, "RTSPGateway"}, {ctUnknown, "Unknown"},
               {static_cast<TVqClientType>(42), "Unknown"}};
  for (const Case& c : cases) {
    IVqDataPtr join = BuildJoinRequest(c.type);
    // The whole list is compared, so adding, dropping or reordering a field of the join request
    // fails here.
    EXPECT_EQ(join->GetNames(), (std::vector<std::string>{"ClientProgramVersion", "Locale", "Version2", "ClientType"}));
    EXPECT_EQ(join->ReadString("ClientType"), c.name);
    EXPECT_TRUE(join->ReadBoolean("Version2"));
    // Only the names and their order are checked; the locale values themselves are not.
    EXPECT_EQ(join->ReadVqData("Locale")->GetNames(),
              (std::vector<std::string>{"DefaultLCID", "PriLangID", "SubLangID", "FarEast", "MiddleEast"}));
  }
}

}  // namespace
}  // namespace vq
