// The client managers on a real site connection to a simulated site (a sitesim process on
// loopback): registration in creation order, the connect-time loads read back from the
// site's request log, and notifications from the site's server to a manager.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/client_components.h"
#include "client/component/client_notify.h"
#include "client/domain/domain_manager.h"
#include "client/domain/site_manager.h"

#include "site/site_test_util.h"

namespace vq::testing {
namespace {

// Stands where the camera manager would and records what the site's server sends to
// "CameraManager". The test polls Received() while notifications may still be coming in, so writer
// and reader share one lock.
class CameraProbe : public TVqClientSiteComponent {
 public:
  using TVqClientSiteComponent::TVqClientSiteComponent;
  std::string ClassComponentID() const override { return "CameraManager"; }
  std::string GetClassName() const override { return "CameraProbe"; }
  void OnNotify(const std::string& command, const IVqDataPtr& data) override {
    std::lock_guard<std::mutex> g(lock_);
    // A "CameraStatus" with Seq 2 is stored as "CameraStatus#2", so one string comparison covers
    // the command, the number and the order of arrival.
    received_.push_back(command + "#" + std::to_string(data->ReadInteger("Seq")));
  }
  std::vector<std::string> Received() const {
    std::lock_guard<std::mutex> g(lock_);
    return received_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> received_;
};

class ClientSiteTest : public CommunicationFixture {
 protected:
  // The base fixture comes up first, then the standard factories, then the probe's. All of them
  // must be in place before a test makes its connection, as the connection's components come from
  // them.
  void SetUp() override {
    CommunicationFixture::SetUp();
    RegisterClientComponents();
    // The factory also leaves the probe in camera_, the test's handle on a component that the
    // connection has created for itself.
    RegisterClientComponentFactory(TVqClientComponentOrder::CameraManager, "CameraManager",
                                   [this](const TVqClientSiteComponentCreateParams& params) -> IVqClientSiteComponentPtr {
                                     camera_ = CreateClientSiteComponent<CameraProbe>(params);
                                     return camera_;
                                   });
  }
  // The probe's factory holds this fixture's address, so it is taken out while the fixture is
  // still alive. The steps undo SetUp in reverse order.
  void TearDown() override {
    UnregisterClientComponentFactory("CameraManager");
    UnregisterClientComponents();
    camera_.reset();
    CommunicationFixture::TearDown();
  }
  // Asks the site's server for notifications on a session of its own.
  static void RequestNotifications(const SiteSim& site, int count) {
    IVqDataPtr request = CreateVqData();
    request->WriteString("ComponentID", "CameraManager");
    request->WriteString("Command", "CameraStatus");
    request->WriteInteger("Count", count);
    IVqDataPtr answer = site.Request(0, "SiteSimNotify", request, "notify request");
    // "Sent" is the site's own count. The notifications may still be on their way, so the caller
    // has to wait for them at the receiver.
    EXPECT_EQ(answer->ReadInteger("Sent"), count);
  }

  std::shared_ptr<CameraProbe> camera_;
};

TEST_F(ClientSiteTest, ManagersRegisterInOrderLoadAtConnectAndReceiveNotifications) {
  SiteSim site(1);
  IVqSiteConnectionPtr connection = CreateSiteConnection(AdminAt(site.Address(0)));
  std::vector<std::string> ids;
  IVqDataPtr listed = connection->GetDebugData()->ReadVqData("Components");
  for (int i = 0; i < listed->GetCount(); ++i) ids.push_back(listed->ReadString(i));
  EXPECT_EQ(ids, (std::vector<std::string>{"SiteManager", "SecurityManager", "DomainManager", "DeviceManager",
                                           "CameraManager", "FileRepository", "EventQueryManager", "MonitorModuleMgr", "DisplayViewManager",
                                           "PlateRecogMgr", "ClientNotifyMgr", "AudioSourceManager",
                                           "IntelligentLiveViewMgr", "MapManager"}));

  // The loads must have run by the time this returns: the request log is read next without any
  // waiting.
  connection->CallComponentsOnSiteConnect();
  std::vector<std::string> calls;
  for (const std::string& record : site.Requests("call=")) {
    const size_t at = record.find("call=");
    // Cuts out the word after "call=", which is 5 characters long. In "x call=A.B y" the match is
    // at 2 and the next space at 10, so 10 - 2 - 5 = 3 characters from 7 on give "A.B". With no
    // space or newline after it, the length is huge and substr stops at the end of the record.
    calls.push_back(record.substr(at + 5, record.find_first_of(" \n", at) - at - 5));
  }
  // The site has no rights, devices, file list, monitors, plate groups, audio sources, presets
  // or maps to give: those loads fail, are logged, and the next manager goes on.
  EXPECT_EQ(calls, (std::vector<std::string>{"SiteManager.GetSiteInfo", "SecurityManager.GetRights",
                                             "DomainManager.GetSites", "DeviceManager.GetDeviceList",
                                             "FileRepository.GetFileList", "EventQueryManager.GetRegisteredCommands",
                                       "MonitorModuleMgr.GetMonitors",
                                             "PlateRecogMgr.GetLicensePlateGroups",
                                             "AudioSourceManager.GetAudioSourceList",
                                             "IntelligentLiveViewMgr.GetPresetList", "MapManager.GetMaps"}))
      << site.RequestLog();
  // The site runs in its own process, so its output is polled. The notifications requested below
  // need this session to be open.
  ASSERT_TRUE(Eventually([&] { return Contains(site.Output(), "opened ClientNotifyMgr session of admin"); }))
      << site.Output();

  auto domain = std::dynamic_pointer_cast<TVqClientDomainManager>(connection->GetComponent("DomainManager"));
  ASSERT_NE(domain, nullptr);
  IVqClientDomainSitePtr root;
  EXPECT_EQ(domain->GetVerifiedOwnSite(root)->GetSiteID(), kSiteID);
  auto site_manager = std::dynamic_pointer_cast<TVqClientSiteManager>(connection->GetComponent("SiteManager"));
  ASSERT_NE(site_manager, nullptr);
  EXPECT_EQ(site_manager->GetSiteName(), "Failover Site");
  EXPECT_FALSE(site_manager->GetServers().empty());

  RequestNotifications(site, 3);
  ASSERT_TRUE(Eventually([&] { return camera_->Received().size() == 3; }));
  EXPECT_EQ(camera_->Received(), (std::vector<std::string>{"CameraStatus#0", "CameraStatus#1", "CameraStatus#2"}));
  connection->Disconnect();
  // Disconnecting also takes the components out of the connection, so a lookup gives null and not
  // a manager of a closed site.
  EXPECT_EQ(connection->GetComponent("ClientNotifyMgr"), nullptr);
}

}  // namespace
}  // namespace vq::testing
