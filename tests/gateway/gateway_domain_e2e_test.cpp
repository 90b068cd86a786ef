// A phone's login at the gateway reaches the second site of the domain tree: the site of the
// gateway's servers names a branch whose server is a second sitesim, and the phone's gateway
// client connects there with the phone user's own name and password, through the tree its
// login refreshed. The branch's login ends with the phone's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gateway/service/gateway_service.h"
#include "site/site_test_util.h"
#include "support/eventually.h"
#include "support/gateway_phone.h"
#include "support/test_programs.h"
#include "support/tool_process.h"

namespace vq {
namespace {

using testing::Eventually;
using testing::GatewayPhone;
using testing::HasText;
using testing::ScratchPath;
using testing::SiteSimProcess;
namespace fs = std::filesystem;

const bool kGatewayDomainE2eCatalogue = testing::RegisterSiteCatalogue();

const TGUID kMainSite = StringToGUID("{5A17E000-0000-4000-8000-000000000C01}");
const TGUID kBranchSite = StringToGUID("{5A17E001-0000-4000-8000-000000000C01}");
const char kBranchServer[] = "{5A17E000-0000-4000-8000-000000000C0B}";

std::string WriteIni(const std::string& what, const std::string& text) {
  const std::string path = ScratchPath(what) + ".ini";
  std::ofstream(path) << text;
  return path;
}

TEST(GatewayDomainE2E, APhonesLoginReachesTheBranchSiteWithTheUsersOwnCredentials) {
  const std::string users = "[users]\nalice = plain:alice-secret\n";
  const std::string branch_ini =
      WriteIni("branch_site", "[site]\nid = " + GUIDToString(kBranchSite) + "\nserver_id = " + kBranchServer +
                                  "\nname = Branch\nhost = 127.0.0.1\n" + users);
  SiteSimProcess branch(kBin + "sitesim", branch_ini, {});
  ASSERT_GT(branch.Port(), 0);
  const std::string main_ini = WriteIni(
      "main_site", "[site]\nid = " + GUIDToString(kMainSite) + "\nname = Main\nhost = 127.0.0.1\n" + users +
                       "[branch]\nserver = 127.0.0.1:" + std::to_string(branch.Port()) + "\nserver_id = " +
                       kBranchServer + "\n");
  SiteSimProcess site(kBin + "sitesim", main_ini, {});
  ASSERT_GT(site.Port(), 0);

  TVqGatewayServerOptions options;
  options.Config.Port = 0;
  options.Config.TlsLevel = csDisabled;
  options.Config.Servers = {TVqNetworkAddress("127.0.0.1", site.Port())};
  options.ProbeTimeoutMs = 1000;
  TVqGatewayService service(options);
  service.Start();
  {
    GatewayPhone phone(service.GetPort(), "alice", "alice-secret");
    IVqGatewayClientPtr client = service.GetServer()->FindClient(phone.Login()->GetLoginID());
    ASSERT_NE(client, nullptr);
    IVqConnectionManagerPtr manager = client->GetConnectionManager();
    ASSERT_NE(manager, nullptr);
    ASSERT_NE(manager->GetRootSite(), nullptr) << "the login refreshed the domain tree";
    IVqSiteConnectionPtr reached = manager->GetAliveSiteConnection(kBranchSite);
    ASSERT_NE(reached, nullptr);
    EXPECT_EQ(reached->GetSiteID(), kBranchSite);
    EXPECT_EQ(manager->GetConnectedSiteIDs().size(), 2u);
    EXPECT_TRUE(HasText(branch.Output(), "logged in: \"alice\"")) << branch.Output();
    // The phone's own login stays at the site of the gateway's servers.
    EXPECT_EQ(phone.Site()->ReadGUID("RealSiteID"), kMainSite);
  }
  // The phone left: its client, and with it the branch's login, ends.
  EXPECT_TRUE(Eventually([&] { return HasText(branch.Output(), "logged out: \"alice\""); })) << branch.Output();
  service.Stop();
  fs::remove(branch_ini);
  fs::remove(main_ini);
}

}  // namespace
}  // namespace vq
