// Cameras: the record's entry layout, features and privacy zones per user, and the manager's
// refresh in place, pruning, virtual sites, status subscribers, and the PTZ controllers each
// refresh makes (also while other threads drive and release them).
#include "client/devices/camera_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/domain/site_manager.h"
#include "client/ptz/ptz_controller.h"
#include "client/client_test_util.h"
#include "support/expect_raise.h"

namespace vq::testing {
namespace {

// The number goes into a single byte, so it must stay within 0 to 255: 256 would give the same ID
// as 0. The tests use 1 to 3 for cameras, 11 and 12 for zones, 50 for the device, 70 and 71 for
// detectors, and 200 and 201 for servers.
TGUID Id(int n) { return NumberedID("{CA000000-0000-4000-8000-000000000000}", n); }

// With a mask the zone holds one area of three points, a triangle. Without one "Masks" is present
// but empty, so the zone has nothing to blank.
IVqDataPtr Zone(bool with_mask) {
  IVqDataPtr zone = CreateVqData();
  IVqDataPtr masks = zone->WriteVqData("Masks");
  if (with_mask) {
    IVqDataPtr area = masks->AddVqData();
    for (auto [x, y] : {std::pair{0, 0}, {100, 0}, {100, 100}}) {
      IVqDataPtr p = area->AddVqData();
      p->WriteInteger("X", x);
      p->WriteInteger("Y", y);
    }
  }
  return zone;
}

// A camera as the site's list gives it. Each zone is stored under its name, and that name is also
// where the record finds the zone's ID when it checks rights, so tests pass GUID text for a usable
// zone.
IVqDataPtr Entry(int n, const std::string& name, std::vector<std::pair<std::string, bool>> zones = {}) {
  IVqDataPtr entry = CreateVqData();
  entry->WriteGUID("CameraID", Id(n));
  entry->WriteGUID("DeviceID", Id(50));
  entry->WriteText("Name", name);
  entry->WriteGUID("ServerID", Id(200));
  IVqDataPtr config = entry->WriteVqData("Config");
  // Lower case on purpose for the tests: they ask for "PTZ" and must still find the feature.
  config->WriteVqData("SubFeatures")->AddText("ptz");
  IVqDataPtr list = config->WriteVqData("PrivacyZones")->WriteVqData("Zones");
  for (const auto& [zone_name, with_mask] : zones) list->WriteVqData(zone_name, Zone(with_mask));
  return entry;
}

TEST(CameraRecord, EntryLayoutDefaultsAndFeatures) {
  // A record built from empty data must work with defaults and not raise on the missing fields.
  const TVqCamera bare(CreateVqData());
  EXPECT_EQ(bare.GetResolution(), TVqCameraResolution{});
  EXPECT_FALSE(bare.IsFeatureSupported("PTZ"));
  EXPECT_FALSE(bare.HasPrivacyZones());

  const TVqCamera camera(Entry(1, "Door"));
  EXPECT_TRUE(camera.IsFeatureSupported("PTZ"));
  EXPECT_FALSE(camera.IsFeatureSupported("Audio"));
  const IVqDataPtr saved = camera.SaveToVqData();
  const char* top[] = {"CameraID", "DeviceID", "Enabled", "ExplicitDisabled", "DeviceClass",
                       "Name", "Description", "RegisteredServerID", "ServerID", "Config"};
  // Entry() writes five top fields: CameraID, DeviceID, Name, ServerID and Config. Saving must
  // give all ten, in this order, with defaults for the five that were missing.
  ASSERT_EQ(saved->GetCount(), 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(saved->GetName(i), top[i]);
  const IVqDataPtr config = saved->ReadVqData("Config");
  const char* inner[] = {"Resolution", "SubFeatures", "PTZSettings", "PrivacyZones"};
  // Only the first four names are compared, so a field added after them does not break the test,
  // while one put before or between them does.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(config->GetName(i), inner[i]);
}

TEST(CameraRecord, PrivacyMaskRecordHoldsTheZonesTheUserMayNotSee) {
  auto site = std::make_shared<FakeSiteConnection>();
  const std::string open = GUIDToName(Id(11)), closed = GUIDToName(Id(12));
  // Three zones with masks, of which the user is granted zone 11 alone, so 3 - 1 = 2 zones must be
  // left in the record.
  const TVqCamera camera(Entry(1, "Door", {{open, true}, {closed, true}, {"not-a-guid", true}}));
  site->granted.insert(GetCameraPrivacyZoneAccessRight(Id(1), Id(11)));
  const IVqDataPtr record = camera.GetClientPrivacyMaskData(*site);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->ReadString("Class"), "AlarmDetectorPrivacyMask");
  const IVqDataPtr zones = record->ReadVqData("Data")->ReadVqData("Zones");
  // The zone whose name cannot be checked is blanked with the refused one.
  ASSERT_EQ(zones->GetCount(), 2);
  EXPECT_EQ(zones->GetName(0), closed);

  // Every zone open to the user, or no zone with a mask: no record at all.
  site->granted.insert(GetCameraPrivacyZoneAccessRight(Id(1), Id(12)));
  // A new camera without the "not-a-guid" zone: no right can match that name, so it would keep a
  // mask record in being whatever is granted.
  EXPECT_EQ(TVqCamera(Entry(1, "Door", {{open, true}, {closed, true}})).GetClientPrivacyMaskData(*site), nullptr);
  EXPECT_EQ(TVqCamera(Entry(1, "Door", {{closed, false}})).GetClientPrivacyMaskData(*site), nullptr);
  // The right names the camera first and the zone second, both as upper-case GUID text: zone 12
  // ends in 0C.
  EXPECT_EQ(GetCameraPrivacyZoneAccessRight(Id(1), Id(12)),
            "AllAccess/CameraMgr/AccessPrivacyZones/{CA000000-0000-4000-8000-000000000001}/"
            "{CA000000-0000-4000-8000-00000000000C}");
}

TEST(CameraRecord, ADefaultDetectorComesFromTheSiteAndAFailureGivesNone) {
  auto site = std::make_shared<FakeSiteConnection>();
  const TVqCamera camera(Entry(1, "Door"));
  // The site refuses (no reply set): no settings, no exception.
  EXPECT_EQ(camera.GetDefaultDetector(*site, Id(70)), nullptr);

  IVqDataPtr reply = CreateVqData();
  // The outer "Data" describes the detector and the inner one holds its settings. As the class is
  // missing, the result must fall back to "AlarmDetectorMotion".
  reply->WriteVqData("Data")->WriteVqData("Data")->WriteInteger("Sensitivity", 7);  // no "Class"
  site->SetReply("CameraManager.GetMotionDetector", reply);
  IVqMotionDetectorSettingsPtr settings = camera.GetDefaultDetector(*site, Id(70));
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->GetClassName(), "AlarmDetectorMotion");
  EXPECT_EQ(settings->GetData()->ReadInteger("Sensitivity"), 7);
  // The last request is the one that was answered; the refused one before it asked for the same
  // IDs.
  const IVqDataPtr request = site->Requests().back();
  EXPECT_EQ(request->ReadGUID("CameraID"), Id(1));
  EXPECT_EQ(request->ReadGUID("DetectorID"), Id(70));

  // Edits the reply that the fake already holds, so the next call gets a class name without a
  // second SetReply.
  reply->ReadVqData("Data")->WriteString("Class", "AlarmDetectorTripwire");
  settings = camera.GetDefaultDetector(*site, Id(71));
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->GetClassName(), "AlarmDetectorTripwire");
  EXPECT_EQ(settings->SaveToVqData()->ReadString("Class"), "AlarmDetectorTripwire");
}

class CameraManagerTest : public ::testing::Test {
 protected:
  // The camera manager is given the device manager, so that one must exist first. The site manager
  // is there to answer whether the site is virtual.
  void SetUp() override {
    site_ = std::make_shared<FakeSiteConnection>();
    site_manager_ = CreateClientSiteComponent<TVqClientSiteManager>(ParamsOf(site_));
    devices_ = CreateClientSiteComponent<TVqClientDeviceManager>(ParamsOf(site_));
    manager_ = CreateClientSiteComponent<TVqClientCameraManager>(ParamsOf(site_), devices_);
  }
  void TearDown() override { site_->Disconnect(); }

  // Sets what the site will answer from now on. The manager's list stays as it was until something
  // makes it refresh.
  void SetCameras(std::vector<IVqDataPtr> entries) {
    IVqDataPtr reply = CreateVqData();
    IVqDataPtr cameras = reply->WriteVqData("Cameras");
    for (const IVqDataPtr& e : entries) cameras->AddVqData(e);
    site_->SetReply("CameraManager.GetCameraList", reply);
  }

  std::shared_ptr<FakeSiteConnection> site_;
  std::shared_ptr<TVqClientSiteManager> site_manager_;
  std::shared_ptr<TVqClientDeviceManager> devices_;
  std::shared_ptr<TVqClientCameraManager> manager_;
};

TEST_F(CameraManagerTest, RefreshKeepsRecordsPrunesAndFollowsTheDeviceList) {
  // The site refuses at first: the failure reaches the caller.
  EXPECT_ANY_THROW(manager_->RefreshCameraList());
  // The site lists camera 2 first, yet camera 1 is expected at the front: the manager puts the
  // cameras in its own order.
  SetCameras({Entry(2, "Yard"), Entry(1, "Door")});
  manager_->OnSiteConnect();
  ASSERT_EQ(manager_->GetCameras().size(), 2u);
  EXPECT_EQ(manager_->GetCameras()[0]->GetCameraID(), Id(1));
  // Kept to compare addresses after the next refresh: code that holds a camera must see the new
  // name through the pointer it already has.
  const IVqCameraPtr door = manager_->GetCamera(Id(1));
  EXPECT_EQ(manager_->GetCamerasByDeviceID(Id(50)).size(), 2u);

  // A device-list refresh reloads the cameras: same record, new name, yard gone.
  SetCameras({Entry(1, "Front door")});
  site_->SetReply("DeviceManager.GetDeviceList", CreateVqData());
  devices_->RefreshDevices();
  EXPECT_EQ(manager_->GetCamera(Id(1)), door);
  EXPECT_EQ(manager_->GetCameraName(Id(1)), "Front door");
  EXPECT_EQ(manager_->GetCamera(Id(2)), nullptr);
  // GetCamera gives null for an unknown ID, while the verified lookup raises, so its callers need
  // no null check.
  EXPECT_TRUE(Raises<EVqClientCameraManager>([&] { manager_->GetVerifiedCamera(Id(2)); },
                                             [](const auto& e) { EXPECT_STREQ(e.what(), "Invalid CameraID."); }));
  // An empty list is a valid answer and clears the cameras, unlike a refused call, which raises.
  SetCameras({});
  manager_->RefreshCameraList();
  EXPECT_TRUE(manager_->GetCameras().empty());
}

TEST_F(CameraManagerTest, VirtualSiteNeverAsksForCameras) {
  IVqDataPtr info = CreateVqData();
  info->WriteGUID("SiteID", site_->site_id);
  info->WriteBoolean("VirtualSite", true);
  site_->SetReply("SiteManager.GetSiteInfo", info);
  // Loads the site info, so the camera manager finds the site to be virtual when it refreshes.
  site_manager_->OnSiteConnect();
  // No camera list reply is set, so a refresh that did ask the site would be refused and raise
  // here.
  manager_->RefreshCameraList();
  // The calls are copied once, as both iterators given to std::count must come from the same
  // container.
  const auto calls = site_->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "CameraManager.GetCameraList"), 0);
  EXPECT_TRUE(manager_->GetCameras().empty());
}

TEST_F(CameraManagerTest, StatusNotificationsGoToEachSubscription) {
  manager_->OnNotify("CameraStatus", CreateVqData());  // nobody listens: nothing happens
  int calls = 0;
  auto subscriber = std::make_shared<std::function<void(const IVqDataPtr&)>>([&](const IVqDataPtr&) { ++calls; });
  manager_->SubscribeCameraStatusChange(subscriber);
  // The same subscriber a second time counts as a second subscription, not as a duplicate to
  // ignore.
  manager_->SubscribeCameraStatusChange(subscriber);
  manager_->OnNotify("CameraStatus", CreateVqData());
  manager_->OnNotify("camerastatus", CreateVqData());
  // Two subscriptions and one matching command make 2 calls. "camerastatus" adds none, as the
  // command is compared with its case.
  EXPECT_EQ(calls, 2);
  // Takes away one of the two subscriptions, so the next notification adds a single call: 2 + 1 =
  // 3.
  manager_->UnsubscribeCameraStatusChange(subscriber);
  manager_->OnNotify("CameraStatus", CreateVqData());
  EXPECT_EQ(calls, 3);
}

constexpr const char* kSetPTZCommand = "CameraManager.SetPTZCommand";

ptrdiff_t PTZCommandCount(const FakeSiteConnection& site) {
  const auto calls = site.Calls();
  return std::count(calls.begin(), calls.end(), kSetPTZCommand);
}

// A camera entry with one preset, "Door". The device class decides how presets are addressed:
// "Onvif" gets the token "tok", the others the position "3". The preset is written even when ptz
// is false, so it is the missing feature that leaves such a camera without a controller.
IVqDataPtr PTZEntry(int n, const std::string& device_class, bool ptz, const TGUID& server) {
  IVqDataPtr entry = CreateVqData();
  entry->WriteGUID("CameraID", Id(n));
  entry->WriteString("DeviceClass", device_class);
  entry->WriteGUID("ServerID", server);
  IVqDataPtr config = entry->WriteVqData("Config");
  if (ptz) config->WriteVqData("SubFeatures")->AddText("PTZ");
  TVqPTZSettings settings(GetPTZSettingsPresetModeByDeviceClass(device_class));
  settings.AddPreset("Door", device_class == "Onvif" ? std::string("tok") : std::string("3"));
  config->WriteVqData("PTZSettings", settings.SaveToVqData());
  return entry;
}

TEST_F(CameraManagerTest, EveryRefreshGivesEachPTZCameraANewController) {
  // The command reply is set first because a site without one refuses the call. The records in
  // cameras are kept across the second refresh, so the same pointers show which controller each
  // camera has before and after it.
  site_->SetReply(kSetPTZCommand, CreateVqData());
  const TGUID other_server = Id(201);
  SetCameras({PTZEntry(1, "Axis", true, Id(200)), PTZEntry(2, "Onvif", true, Id(200)),
              PTZEntry(3, "Axis", false, Id(200))});
  manager_->RefreshCameraList();
  const auto cameras = manager_->GetCameras();
  ASSERT_EQ(cameras.size(), 3u);
  const IVqClientPTZControllerBasePtr positions = cameras[0]->GetPTZController();
  const IVqClientPTZControllerBasePtr tokens = cameras[1]->GetPTZController();
  ASSERT_NE(positions, nullptr);
  ASSERT_NE(tokens, nullptr);
  EXPECT_EQ(cameras[2]->GetPTZController(), nullptr);
  // The position is stored as the text "3" and read back as a number, while a token stays text.
  EXPECT_EQ(positions->GetPresetPositionByIndex(0), 3);
  EXPECT_EQ(tokens->GetPresetTokenByIndex(0), "tok");
  EXPECT_FALSE(positions->HasMoveThread());  // made without a thread

  // The camera moves to another server and loses PTZ on the third refresh.
  SetCameras({PTZEntry(1, "Axis", true, other_server), PTZEntry(2, "Onvif", false, Id(200))});
  manager_->RefreshCameraList();
  const IVqClientPTZControllerBasePtr moved = cameras[0]->GetPTZController();
  // The old controller is still held by this test, so the new one cannot have been given the same
  // address by chance.
  EXPECT_NE(moved, positions);
  EXPECT_EQ(moved->GetServerID(), other_server);
  EXPECT_EQ(positions->GetServerID(), Id(200));  // a controller keeps the server it was made for
  EXPECT_EQ(cameras[1]->GetPTZController(), tokens);  // a camera that lost the feature keeps its controller
  moved->Focus(1);
  // Exactly one command, the Focus above: neither making controllers nor replacing them may send
  // anything to the site. It is counted without waiting, so Focus must have made its call before
  // it returned.
  EXPECT_EQ(PTZCommandCount(*site_), 1);
}

// Meant for the tsan preset as well: drivers take a camera's controller, move and command it
// and let it go while refreshes replace the controllers and drop and re-add cameras.
TEST_F(CameraManagerTest, DriveAndReleaseWhileRefreshesReplaceControllers) {
  // Camera 1 is in both lists used below, so the drivers find at least one camera after every
  // refresh.
  const std::vector<IVqDataPtr> all = {PTZEntry(1, "Axis", true, Id(200)), PTZEntry(2, "Onvif", true, Id(200)),
                                       PTZEntry(3, "Axis", true, Id(200))};
  site_->SetReply(kSetPTZCommand, CreateVqData());
  SetCameras(all);
  manager_->RefreshCameraList();
  std::atomic<bool> stop{false};
  std::atomic<int> driven{0};
  std::vector<std::thread> drivers;
  for (int d = 0; d < 3; ++d) {
    // The number d is copied because the loop changes it while the thread runs. Everything else is
    // shared by reference, so the threads must be joined before this test's locals go away.
    drivers.emplace_back([&, d] {
      // Goes on until stop is set and for at least 50 passes, so each driver does some work even
      // if the refreshes finish before it gets to run.
      for (int i = 0; !stop || i < 50; ++i) {
        for (const IVqCameraPtr& camera : manager_->GetCameras()) {
          // Taken once and held for the whole pass: a refresh may replace the camera's controller
          // meanwhile, and this pointer keeps the old one alive until the pass is done.
          const IVqClientPTZControllerBasePtr controller = camera->GetPTZController();
          if (!controller) continue;
          // The speed runs through 0, 1/7 and so on up to 6/7, and d shifts it per driver: at i =
          // 5, driver 1 asks for 6/7 and driver 2 for 0.
          controller->Move({static_cast<float>((i + d) % 7) / 7, 0});
          if (i % 5 == 0) controller->Step(ptzUp, i, false);
          (void)controller->GetPresetCount();
          ++driven;
        }
      }
    });
  }
  for (int r = 0; r < 40; ++r) {
    // Every fourth refresh, at r = 3, 7 and so on up to 39, leaves camera 1 alone, which makes 10
    // of the 40. The refresh after it brings cameras 2 and 3 back, except after the last.
    SetCameras(r % 4 == 3 ? std::vector<IVqDataPtr>{all[0]} : all);
    manager_->RefreshCameraList();
  }
  stop = true;
  // Joined before the counts are read, so no driver is still adding to them.
  for (std::thread& t : drivers) t.join();
  EXPECT_GT(driven.load(), 0);
  // How many commands get through depends on how the threads are scheduled, so the test asks for
  // more than none and not for a number.
  EXPECT_GT(PTZCommandCount(*site_), 0);
}

}  // namespace
}  // namespace vq::testing
