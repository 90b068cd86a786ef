/*
 * Checks what a client manager gets from its base class, against a fake site connection:
 * registration at creation, the connect step, calls to the site and rights. A probe with a chosen
 * ID, or a real manager, is created on the fake, which records the components and calls that reach
 * it. The tests read those records back, or the captured log where a safe call turns a failure
 * into null. The factory table does not belong to a site, so the test that fills it also empties
 * it. Each test that makes a site ends by disconnecting it.
 */
#include <gtest/gtest.h>

#include "client/client_components.h"
#include "client/component/client_component.h"
#include "client/domain/domain_manager.h"
#include "client/domain/site_manager.h"
#include "client/client_test_util.h"

namespace vq::testing {
namespace {

// A manager whose site-connect step can fail and whose hooks are counted.
class ProbeComponent : public TVqClientSiteComponent {
 public:
  ProbeComponent(const TVqClientSiteComponentCreateParams& params, std::string id, bool fail)
      : TVqClientSiteComponent(params), id_(std::move(id)), fail_(fail) {}
  std::string ClassComponentID() const override { return id_; }
  std::string GetClassName() const override { return "ProbeComponent"; }
  void OnSiteConnect() override {
    // Counted before the throw, so a connect that fails still shows as one that was tried.
    ++connects;
    if (fail_) throw EVqClientSiteComponent("probe failed");
  }
  // The log line of a failed safe call names the function that made the call. Making it from a
  // member gives the test a known name to look for.
  IVqDataPtr CallFromHere() { return SafeCallRegisteredProc("GetThing", nullptr, kClientCallTimeoutS); }
  int connects = 0;

 private:
  std::string id_;
  bool fail_;
};

TEST(ClientComponentTest, ComponentsRegisterInCreationOrderAndAFailingConnectDoesNotStopTheOthers) {
  auto site = std::make_shared<FakeSiteConnection>();
  // The failing probe is created first: the second one's count can reach 1 only if the connect
  // loop goes on after the exception.
  auto first = CreateClientSiteComponent<ProbeComponent>(ParamsOf(site), "First", true);
  auto second = CreateClientSiteComponent<ProbeComponent>(ParamsOf(site), "Second", false);
  ASSERT_EQ(site->Components().size(), 2u);
  EXPECT_EQ(site->Components()[0]->GetComponentID(), "First");
  EXPECT_EQ(site->Components()[1]->GetComponentID(), "Second");
  site->CallComponentsOnSiteConnect();
  EXPECT_EQ(first->connects, 1);
  EXPECT_EQ(second->connects, 1);
  EXPECT_EQ(site->connect_failures, 1);
  site->Disconnect();
}

TEST(ClientComponentTest, WithoutRegistryConstructionFails) {
  // Default parameters hold no registry. Creation has to raise here, as the component would have
  // nowhere to register.
  TVqClientSiteComponentCreateParams params;
  EXPECT_THROW(CreateClientSiteComponent<ProbeComponent>(params, "X", false), EVqClientSiteComponent);
}

TEST(ClientComponentTest, WithoutSiteConnectionCallsRaiseAndSafeCallsLogAndGiveNull) {
  auto site = std::make_shared<FakeSiteConnection>();
  TVqClientSiteComponentCreateParams params;
  // A registry without a site connection: the component can register, but has nothing to send a
  // call through.
  params.FComponentRegistry = site.get();
  auto domain = CreateClientSiteComponent<TVqClientDomainManager>(params);
  EXPECT_EQ(site->Components().size(), 1u);
  try {
    domain->GetSiteID();
    // FAIL returns from the test and throws nothing, so the handler below cannot hide a missing
    // exception.
    FAIL() << "GetSiteID without a site connection returned";
  } catch (const EVqClientSiteComponent& e) {
    EXPECT_STREQ(e.what(), "DomainManager SiteConnection not available.");
  }
  LogCapture log;
  EXPECT_EQ(domain->SafeCallRegisteredProc("GetSites", nullptr, kClientCallTimeoutS), nullptr);
  // The caller named here is the TestBody of the class that gtest builds from the suite and test
  // names, so renaming this test changes the expected text.
  EXPECT_EQ(log.Count("SafeCall DomainManager.GetSites error in "
                                "testing::{anonymous}::ClientComponentTest_WithoutSiteConnectionCallsRaiseAndSafeCallsLogAndGiveNull_Test::TestBody: "
                                "EVqClientSiteComponent: "
                                "DomainManager SiteConnection not available."), 1)
      << AllLines();
  site->Disconnect();
}

TEST(ClientComponentTest, SafeCallNamesTheCallerAndPrintsAPercentInTheFailureAsText) {
  auto site = std::make_shared<FakeSiteConnection>();
  // The ID ends up in the log text. Used as a printf format, its %s and %n would read arguments
  // that do not exist.
  auto probe = CreateClientSiteComponent<ProbeComponent>(ParamsOf(site), "Probe%s%n", false);
  LogCapture log;
  EXPECT_EQ(probe->CallFromHere(), nullptr);
  EXPECT_EQ(log.Count("SafeCall Probe%s%n.GetThing error in testing::{anonymous}::ProbeComponent::CallFromHere: Exception: refused: Probe%s%n.GetThing"), 1) << AllLines();
  EXPECT_EQ(site->Calls(), std::vector<std::string>{"Probe%s%n.GetThing"});
  site->Disconnect();
}

TEST(ClientComponentTest, RightsGoToTheSiteConnection) {
  auto site = std::make_shared<FakeSiteConnection>();
  site->granted = {"AllAccess/Last"};
  auto probe = CreateClientSiteComponent<ProbeComponent>(ParamsOf(site), "Probe", false);
  EXPECT_TRUE(probe->CheckRights({}));
  // One granted right out of the list is enough: "AllAccess/First" is refused and "AllAccess/Last"
  // lets the check pass. An empty list and an empty right ask for nothing and pass too.
  EXPECT_TRUE(probe->CheckRights({"AllAccess/First", "AllAccess/Last"}));
  EXPECT_FALSE(probe->CheckRights({"AllAccess/First"}));
  EXPECT_TRUE(probe->CheckRight(""));
  site->Disconnect();
}

TEST(ClientComponentTest, VirtualSiteIsAskedOfTheSiteManager) {
  auto site = std::make_shared<FakeSiteConnection>();
  auto site_manager = CreateClientSiteComponent<TVqClientSiteManager>(ParamsOf(site));
  auto probe = CreateClientSiteComponent<ProbeComponent>(ParamsOf(site), "Probe", false);
  EXPECT_FALSE(probe->GetVirtualSite());
  IVqDataPtr info = CreateVqData();
  info->WriteGUID("SiteID", site->site_id);
  info->WriteBoolean("VirtualSite", true);
  site_manager->RefreshSiteFromVqData(*info);
  // The probe was not refreshed in between, so its answer follows the site manager's current data
  // and is not kept from the first question.
  EXPECT_TRUE(probe->GetVirtualSite());
  IVqDataPtr debug = site_manager->GetDebugData();
  EXPECT_EQ(debug->ReadString("ClassName"), "TVqClientSiteManager");
  EXPECT_EQ(debug->ReadString("ComponentID"), "SiteManager");
  site->Disconnect();
}

TEST(ClientComponentTest, FactoriesTakeTheirPlacesInTheCreationOrder) {
  RegisterClientComponents();
  std::vector<std::string> ids;
  for (const auto& entry : GetClientComponentFactories()) ids.push_back(entry.ComponentID);
  UnregisterClientComponents();
  EXPECT_EQ(ids, (std::vector<std::string>{"SiteManager", "SecurityManager", "DomainManager", "DeviceManager",
                                           "CameraManager", "FileRepository", "ClientSoundManager", "EventQueryManager", "MonitorModuleMgr",
                                           "DisplayViewManager",
                                           "PlateRecogMgr", "ClientNotifyMgr", "AudioSourceManager",
                                           "IntelligentLiveViewMgr", "MapManager"}));
  // A factory's component has registered itself by the time the factory returns it.
  auto site = std::make_shared<FakeSiteConnection>();
  RegisterClientComponents();
  // Just one factory is run, which is why the site must hold exactly one component at the end,
  // though the returned pointer is dropped at once.
  for (const auto& entry : GetClientComponentFactories()) {
    if (entry.ComponentID == "DomainManager") {
      EXPECT_NE(entry.Factory(ParamsOf(site)), nullptr);
    }
  }
  UnregisterClientComponents();
  EXPECT_EQ(site->Components().size(), 1u);
  site->Disconnect();
}

}  // namespace
}  // namespace vq::testing
