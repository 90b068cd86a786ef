// The PTZ controllers of a real site connection to a simulated site (a sitesim process of two
// servers on loopback, fixtures in tests/client/fixtures/ptz): settings as the camera list
// carries them, moves coalesced before they reach the camera's own server (counted in the
// site's request log), and preset changes with the answers of three users: one the site obeys,
// one it refuses, one whose changes it carries out only in part.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "client/client_components.h"
#include "client/devices/camera_manager.h"
#include "client/ptz/ptz_controller.h"
#include "site/site_test_util.h"
#include "support/expect_raise.h"

namespace vq::testing {
namespace {

namespace fs = std::filesystem;

const TGUID kYard = *TryStringToGUID("{CA000000-0000-4000-8000-000000000001}");
const TGUID kLobby = *TryStringToGUID("{CA000000-0000-4000-8000-000000000002}");
const TGUID kEntrance = *TryStringToGUID("{CA000000-0000-4000-8000-000000000003}");

// A sitesim of two servers answering from the PTZ fixtures, with its request log.
class PTZSite : public SiteSim {
 public:
  PTZSite() : SiteSim(2, "../../client/fixtures/ptz/site.ini") {}
  // The "SetPTZCommand" records of the log, in order, each its header line and document.
  std::vector<std::string> PTZCommands() const { return Requests("call=CameraManager.SetPTZCommand"); }
  std::string Log() const { return RequestLog(); }
};

// The value of `Double "<name>" = <value>` in a log record.
double LoggedDouble(const std::string& record, const std::string& name) {
  const std::string key = "Double \"" + name + "\" = ";
  const size_t at = record.find(key);
  return at == std::string::npos ? -99 : std::stod(record.substr(at + key.size()));
}

class PTZSiteTest : public CommunicationFixture {
 protected:
  void SetUp() override {
    CommunicationFixture::SetUp();
    FinalizeMessages();
    InitMessages();
    root_ = (fs::temp_directory_path() / ("vq_ptz_e2e_" + std::to_string(::getpid()))).string() + "/";
    fs::remove_all(root_);
    fs::create_directories(root_);
    TVqClientComponentsConfig config;
    config.FileRepositoryFolders.CacheFolder = root_ + "FileStore/";
    RegisterClientComponents(config);
  }
  void TearDown() override {
    for (const IVqSiteConnectionPtr& connection : connections_) connection->Disconnect();
    connections_.clear();
    UnregisterClientComponents();
    fs::remove_all(root_);
    FinalizeMessages();
    CommunicationFixture::TearDown();
  }
  // The camera manager of a new site connection of the user, after the connect step.
  std::shared_ptr<TVqClientCameraManager> Connect(const PTZSite& site, const std::string& user) {
    TVqSiteConnectionParams params = AdminAt(site.Address(0));
    params.LoginName = user;
    params.Password = TPasswordWithText::Create("", user + "-secret", "");
    IVqSiteConnectionPtr connection = CreateSiteConnection(params);
    connections_.push_back(connection);
    connection->CallComponentsOnSiteConnect();
    return std::dynamic_pointer_cast<TVqClientCameraManager>(connection->GetComponent("CameraManager"));
  }

  std::string root_;
  std::vector<IVqSiteConnectionPtr> connections_;
};

TEST_F(PTZSiteTest, SettingsFromTheCameraListAndMovesCoalescedToTheCamerasServer) {
  PTZSite site;
  auto cameras = Connect(site, "admin");
  ASSERT_NE(cameras, nullptr);
  const IVqClientPTZControllerBasePtr yard = cameras->GetVerifiedCamera(kYard)->GetPTZController();
  const IVqClientPTZControllerBasePtr lobby = cameras->GetVerifiedCamera(kLobby)->GetPTZController();
  ASSERT_NE(yard, nullptr);
  ASSERT_NE(lobby, nullptr);
  EXPECT_EQ(cameras->GetVerifiedCamera(kEntrance)->GetPTZController(), nullptr);

  EXPECT_EQ(yard->GetServerID(), ServerID(1));
  EXPECT_EQ(yard->GetPresetNameByIndex(1), "Gate");
  EXPECT_EQ(yard->GetPresetPositionByIndex(1), 5);
  EXPECT_DOUBLE_EQ(yard->GetPTZSettings().GetPanMovement(-0.125), -0.5);
  EXPECT_DOUBLE_EQ(yard->GetPTZSettings().GetTiltMovement(-0.125), -0.125);
  EXPECT_TRUE(lobby->GetPresetTokenExists("Profile_1_3"));
  double pan = -1, tilt = -1;
  lobby->GetSensitivity(pan, tilt);  // the site's NaN is not taken
  EXPECT_EQ(pan, 0);
  EXPECT_EQ(tilt, 0);

  const auto sent = [&](size_t n) { return Eventually([&] { return site.PTZCommands().size() >= n; }); };
  yard->Move({0.5f, 0});
  ASSERT_TRUE(sent(1)) << site.Log();
  yard->Move({0.52f, 0});  // near (0.50, 0): dropped while pending or by the thread
  yard->Move({0.54f, 0});
  yard->Move({0.6f, 0});
  ASSERT_TRUE(sent(2)) << site.Log();
  yard->Move({0, 0});  // a stop always goes out
  ASSERT_TRUE(sent(3)) << site.Log();
  yard->Move({0.01f, 0});  // and so does the smallest move after it
  ASSERT_TRUE(sent(4)) << site.Log();
  yard->Focus(0.25);  // a plain command after the moves: nothing else was sent before it
  ASSERT_TRUE(sent(5)) << site.Log();

  const std::vector<std::string> records = site.PTZCommands();
  ASSERT_EQ(records.size(), 5u) << site.Log();
  const float want[] = {0.5f, 0.6f, 0, 0.01f};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(static_cast<float>(LoggedDouble(records[i], "DirXPercent")), want[i]) << records[i];
    EXPECT_EQ(LoggedDouble(records[i], "DirYPercent"), 0) << records[i];
  }
  for (const std::string& record : records) {
    EXPECT_TRUE(Contains(record, "server=1 user=admin command=CallRegisteredProcLocal call=CameraManager.SetPTZCommand"))
        << record;
    EXPECT_TRUE(Contains(record, "GUID \"CameraID\" = {CA000000-0000-4000-8000-000000000001}")) << record;
  }
  EXPECT_TRUE(Contains(records[4], "Double \"FocusSpeed\" = 0.25")) << records[4];
}

// A site login given a communication manager of its own (as every login of the gateway is)
// names that manager's host as the commands' "ClientID", not the process-wide one's.
TEST_F(PTZSiteTest, TheCommandsClientIDIsTheHostOfTheSiteLoginsOwnManager) {
  PTZSite site;
  const IVqCommunicationPtr own = CreateCommunication(nullptr, nullptr, false);
  ASSERT_NE(own->GetLocalHostID(), CommunicationManager()->GetLocalHostID());
  TVqSiteConnectionParams params = AdminAt(site.Address(0));
  params.Communication = own;
  IVqSiteConnectionPtr connection = CreateSiteConnection(params);
  connection->CallComponentsOnSiteConnect();
  EXPECT_EQ(connection->GetLocalHostID(), own->GetLocalHostID());
  auto cameras = std::dynamic_pointer_cast<TVqClientCameraManager>(connection->GetComponent("CameraManager"));
  ASSERT_NE(cameras, nullptr);
  const IVqClientPTZControllerBasePtr yard = cameras->GetVerifiedCamera(kYard)->GetPTZController();
  ASSERT_NE(yard, nullptr);
  yard->Focus(0.25);
  ASSERT_TRUE(Eventually([&] { return !site.PTZCommands().empty(); })) << site.Log();
  const std::string record = site.PTZCommands().front();
  EXPECT_TRUE(Contains(record, "GUID \"ClientID\" = " + GUIDToString(own->GetLocalHostID()))) << record;
  connection->Disconnect();
  own->Shutdown();
}

TEST_F(PTZSiteTest, PresetsAddedRenamedAndRemovedWithTheSitesAnswers) {
  PTZSite site;
  const IVqClientPTZControllerBasePtr admin = Connect(site, "admin")->GetVerifiedCamera(kYard)->GetPTZController();
  const IVqClientPTZControllerBasePtr refused = Connect(site, "refused")->GetVerifiedCamera(kYard)->GetPTZController();
  const IVqClientPTZControllerBasePtr partial = Connect(site, "partial")->GetVerifiedCamera(kYard)->GetPTZController();
  ASSERT_TRUE(admin && refused && partial);

  EXPECT_TRUE(admin->CreatePreset("Porch", ptzFlagDefault));
  EXPECT_EQ(admin->GetPresetPositionByIndex(admin->IndexOfPreset("Porch")), 7);
  EXPECT_TRUE(Raises<EPTZControlException>([&] { admin->CreatePreset("Door", ptzFlagDefault); },
                                           [](const auto& e) { EXPECT_STREQ(e.what(), "Preset name already exists."); }));
  EXPECT_TRUE(admin->RemovePreset("Gate"));
  EXPECT_EQ(admin->GetPTZSettings().GetPresetNames(), (std::vector<std::string>{"Door", "Porch"}));
  EXPECT_TRUE(admin->ChangePresets({"Door"}, {{"Porch", "Back porch"}}, {{"Roof", "9"}}, {"Roof", "Back porch"},
                                   ppmPositions));
  EXPECT_TRUE(admin->GoHome());

  EXPECT_TRUE(Raises<EPTZControlException>([&] { refused->CreatePreset("Porch", ptzFlagDefault); },
                                           [](const auto& e) { EXPECT_STREQ(e.what(), "Failed to create PTZ preset."); }));
  EXPECT_TRUE(Raises<EPTZControlException>([&] { refused->RemovePreset("Door"); },
                                           [](const auto& e) { EXPECT_STREQ(e.what(), "Failed to remove PTZ preset."); }));
  EXPECT_EQ(refused->GetPresetCount(), 2);
  // Preset changes and sensitivity pass the site's own error on, and change nothing locally.
  const auto raises_site_error = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const std::exception& e) {
      return Contains(e.what(), "No PTZ right for the test user");
    }
    return false;
  };
  EXPECT_TRUE(raises_site_error([&] { refused->ChangePresets({"Door"}, {}, {}, {}, ppmPositions); }));
  EXPECT_TRUE(raises_site_error([&] { refused->SetSensitivity(0.5, 0.5); }));
  double pan = 0, tilt = 0;
  refused->GetSensitivity(pan, tilt);
  EXPECT_EQ(pan, 1);
  EXPECT_EQ(tilt, 0);

  EXPECT_TRUE(Raises<EPTZControlException>(
      [&] { partial->ChangePresets({"Door", "100% %s%n"}, {{"Gate", "Gate %d"}}, {}, {}, ppmPositions); },
      [](const auto& e) {
        EXPECT_EQ(e.Message(),
                  "Could not remove the following presets: \n\r   Door\n\r   100% %s%n\n\r"
                  "\n\rCould not rename the following presets: \n\r   Gate %d\n\r");
      }));

  // What the site received for the admin's changes.
  const std::vector<std::string> records = site.PTZCommands();
  const auto changes = std::find_if(records.begin(), records.end(),
                                    [](const std::string& r) { return Contains(r, "\"ptzPresetChanges\""); });
  ASSERT_NE(changes, records.end()) << site.Log();
  EXPECT_TRUE(Contains(*changes, "Text \"Porch\" = \"Back porch\"")) << *changes;
  EXPECT_TRUE(Contains(*changes, "Integer \"Position\" = 9")) << *changes;
  EXPECT_TRUE(Contains(*changes, "user=admin")) << *changes;
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const std::string& r) { return Contains(r, "\"ptzCreatePreset\""); }),
            2);  // the duplicate name never left the client
}

}  // namespace
}  // namespace vq::testing
