// The view manager on a real site connection to two simulated sites (sitesim processes on
// loopback), one whose view component offers "SetView" and "SetViewList" and one that offers
// neither; the sites' request logs show which calls reached them.
#include <gtest/gtest.h>

#include "client/client_components.h"
#include "client/views/view_manager.h"
#include "client/client_site_fixture.h"
#include "site/site_test_util.h"

namespace vq::testing {
namespace {

const TGUID kCentral = StringToGUID("{7E000000-0000-4000-8000-000000000001}");
const TGUID kNight = StringToGUID("{7E000000-0000-4000-8000-000000000002}");

class ViewSiteTest : public ClientSiteFixture {
 protected:
  // The procedures of the view component the site received, in order.
  static std::vector<std::string> ViewCalls(const SiteSim& site) {
    std::vector<std::string> calls;
    for (const std::string& record : site.Requests("call=DisplayViewManager.")) {
      const size_t at = record.find("call=DisplayViewManager.") + 24;
      calls.push_back(record.substr(at, record.find_first_of(" \n", at) - at));
    }
    return calls;
  }
  // Runs the same edits against the site configured by the file and returns what they reported.
  struct Outcome {
    bool add = false;
    bool rename = false;
    bool set_list = false;
    bool same_object = false;
    std::vector<std::string> calls;
    std::vector<std::string> set_list_requests;
  };
  static Outcome RunEdits(const std::string& config) {
    SiteSim site(1, "../../client/fixtures/views/" + config);
    IVqSiteConnectionPtr connection = CreateSiteConnection(AdminAt(site.Address(0)));
    connection->CallComponentsOnSiteConnect();
    auto views = std::dynamic_pointer_cast<TVqClientViewMgr>(connection->GetComponent(TVqClientViewMgr::kComponentID));
    Outcome outcome;
    EXPECT_NE(views, nullptr);
    if (!views) return outcome;
    EXPECT_TRUE(views->GetGlobalList().empty());  // nothing loaded at connect
    views->RefreshFeaturesList();
    views->RefreshList();
    IVqDisplayViewListPtr night = views->GetView(kNight);
    EXPECT_NE(night, nullptr);
    EXPECT_EQ(views->GetGlobalList().size(), 2u);

    // A view named like an existing one (in another case) replaces it.
    auto copy = std::make_shared<TVqDisplayViewList>(1, vtLocal, "ZENTRALE \xC3\xBC" "BERSICHT", TGUID{});
    outcome.add = views->AddView(copy);
    EXPECT_EQ(copy->GetViewID(), kCentral);
    night = views->GetView(kNight);
    outcome.rename = views->RenameView(night, "Late shift");
    outcome.set_list = views->SetViewList({{kNight, night}});
    outcome.same_object = views->GetView(kNight) == night;
    outcome.calls = ViewCalls(site);
    outcome.set_list_requests = site.Requests("call=DisplayViewManager.SetViewList");
    connection->Disconnect();
    return outcome;
  }
};

TEST_F(ViewSiteTest, OptionalCallsReachOnlyASiteThatOffersThem) {
  const Outcome offered = RunEdits("site_features.ini");
  EXPECT_TRUE(offered.add);
  EXPECT_TRUE(offered.rename);
  EXPECT_TRUE(offered.set_list);
  EXPECT_TRUE(offered.same_object);
  EXPECT_EQ(offered.calls, (std::vector<std::string>{"GetFeatures", "GetViewList", "SetView", "GetViewList", "SetView",
                                                     "SetViewList", "GetViewList"}));
  ASSERT_EQ(offered.set_list_requests.size(), 1u);
  EXPECT_TRUE(Contains(offered.set_list_requests[0], "VqData \"{7E000000-0000-4000-8000-000000000002}\" {"))
      << offered.set_list_requests[0];
  EXPECT_TRUE(Contains(offered.set_list_requests[0], "Text \"DisplayName\" = \"Late shift\""))
      << offered.set_list_requests[0];

  const Outcome plain = RunEdits("site_plain.ini");
  EXPECT_TRUE(plain.add);
  EXPECT_TRUE(plain.rename);
  EXPECT_FALSE(plain.set_list);
  EXPECT_EQ(plain.calls, (std::vector<std::string>{"GetFeatures", "GetViewList", "DeleteView", "AddView", "GetViewList",
                                                   "DeleteView", "AddView", "GetViewList"}));
  EXPECT_TRUE(plain.set_list_requests.empty());
}

}  // namespace
}  // namespace vq::testing
