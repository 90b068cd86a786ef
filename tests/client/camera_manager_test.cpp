// Cameras: the record's entry layout, features and privacy zones per user, and the manager's
// refresh in place, pruning, virtual sites and status subscribers.
#include "client/camera_manager.h"

#include <gtest/gtest.h>

#include "client/site_manager.h"
#include "client_test_util.h"
#include "support/expect_raise.h"

namespace vq::testing {
namespace {

// Only the last byte changes, so ids are distinct for n from 0 to 255; Id(12) ends in 0C.
TGUID Id(int n) {
  TGUID id = *TryStringToGUID("{CA000000-0000-4000-8000-000000000000}");
  id.D4[7] = static_cast<uint8_t>(n);
  return id;
}

// Without a mask the "Masks" node is still written, but empty, which lets tests tell a zone
// without an area from a missing node. With one, it holds a single triangle.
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

// Every entry shares device 50 and server 200, so a lookup by device finds all cameras built here.
// Zones are stored under their names, which are expected to be GUID texts because the access check
// is made from them.
IVqDataPtr Entry(int n, const std::string& name, std::vector<std::pair<std::string, bool>> zones = {}) {
  IVqDataPtr entry = CreateVqData();
  entry->WriteGUID("CameraID", Id(n));
  entry->WriteGUID("DeviceID", Id(50));
  entry->WriteText("Name", name);
  entry->WriteGUID("ServerID", Id(200));
  IVqDataPtr config = entry->WriteVqData("Config");
  config->WriteVqData("SubFeatures")->AddText("ptz");
  IVqDataPtr list = config->WriteVqData("PrivacyZones")->WriteVqData("Zones");
  for (const auto& [zone_name, with_mask] : zones) list->WriteVqData(zone_name, Zone(with_mask));
  return entry;
}

TEST(CameraRecord, EntryLayoutDefaultsAndFeatures) {
  // An empty node is valid input: the absent fields take defaults and nothing is raised.
  const TVqCamera bare(CreateVqData());
  EXPECT_EQ(bare.GetResolution(), TVqCameraResolution{});
  EXPECT_FALSE(bare.IsFeatureSupported("PTZ"));
  EXPECT_FALSE(bare.HasPrivacyZones());

  const TVqCamera camera(Entry(1, "Door"));
  // The entry stores "ptz" in lowercase, so this also shows that feature names are matched without
  // regard to case.
  EXPECT_TRUE(camera.IsFeatureSupported("PTZ"));
  EXPECT_FALSE(camera.IsFeatureSupported("Audio"));
  const IVqDataPtr saved = camera.SaveToVqData();
  const char* top[] = {"CameraID", "DeviceID", "Enabled", "ExplicitDisabled", "DeviceClass",
                       "Name", "Description", "RegisteredServerID", "ServerID", "Config"};
  // The entry wrote only five of these fields. Saving writes all ten, in this fixed order, filling
  // in those that were absent.
  ASSERT_EQ(saved->GetCount(), 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(saved->GetName(i), top[i]);
  const IVqDataPtr config = saved->ReadVqData("Config");
  const char* inner[] = {"Resolution", "SubFeatures", "PTZSettings", "PrivacyZones"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(config->GetName(i), inner[i]);
}

TEST(CameraRecord, PrivacyMaskRecordHoldsTheZonesTheUserMayNotSee) {
  auto site = std::make_shared<FakeSiteConnection>();
  const std::string open = GUIDToName(Id(11)), closed = GUIDToName(Id(12));
  const TVqCamera camera(Entry(1, "Door", {{open, true}, {closed, true}, {"not-a-guid", true}}));
  // Only zone 11 is granted, so it must be missing from the record while the other two remain.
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
  // The zone with the unreadable name is left out here, since no grant could open it and the
  // record would never be null.
  EXPECT_EQ(TVqCamera(Entry(1, "Door", {{open, true}, {closed, true}})).GetClientPrivacyMaskData(*site), nullptr);
  EXPECT_EQ(TVqCamera(Entry(1, "Door", {{closed, false}})).GetClientPrivacyMaskData(*site), nullptr);
  // The right names the camera first and the zone second; 12 appears as 0C in the last byte.
  EXPECT_EQ(GetCameraPrivacyZoneAccessRight(Id(1), Id(12)),
            "AllAccess/CameraMgr/AccessPrivacyZones/{CA000000-0000-4000-8000-000000000001}/"
            "{CA000000-0000-4000-8000-00000000000C}");
}

// The managers share one fake connection, and the camera manager also receives the device manager,
// which is how a device refresh can reach the cameras.
class CameraManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = std::make_shared<FakeSiteConnection>();
    site_manager_ = CreateClientSiteComponent<TVqClientSiteManager>(ParamsOf(site_));
    devices_ = CreateClientSiteComponent<TVqClientDeviceManager>(ParamsOf(site_));
    manager_ = CreateClientSiteComponent<TVqClientCameraManager>(ParamsOf(site_), devices_);
  }
  // Runs before the fixture's members are destroyed, so the managers still exist while the
  // connection closes.
  void TearDown() override { site_->Disconnect(); }

  // This only prepares the site's answer. The manager's list stays as it was until a connect or a
  // refresh fetches it.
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
  SetCameras({Entry(2, "Yard"), Entry(1, "Door")});
  manager_->OnSiteConnect();
  ASSERT_EQ(manager_->GetCameras().size(), 2u);
  // The reply listed camera 2 first, so the manager's list does not simply keep the order of the
  // reply.
  EXPECT_EQ(manager_->GetCameras()[0]->GetCameraID(), Id(1));
  const IVqCameraPtr door = manager_->GetCamera(Id(1));
  EXPECT_EQ(manager_->GetCamerasByDeviceID(Id(50)).size(), 2u);

  // A device-list refresh reloads the cameras: same record, new name, yard gone.
  SetCameras({Entry(1, "Front door")});
  site_->SetReply("DeviceManager.GetDeviceList", CreateVqData());
  // Nothing here calls RefreshCameraList; the reload comes from the device manager. Its own reply
  // must be set first, even if empty.
  devices_->RefreshDevices();
  // This compares pointers: the record is updated in place, so code that already holds it sees the
  // new name.
  EXPECT_EQ(manager_->GetCamera(Id(1)), door);
  EXPECT_EQ(manager_->GetCameraName(Id(1)), "Front door");
  EXPECT_EQ(manager_->GetCamera(Id(2)), nullptr);
  // GetCamera answers an unknown id with null, while GetVerifiedCamera raises.
  EXPECT_TRUE(Raises<EVqClientCameraManager>([&] { manager_->GetVerifiedCamera(Id(2)); },
                                             [](const auto& e) { EXPECT_STREQ(e.what(), "Invalid CameraID."); }));
  SetCameras({});
  manager_->RefreshCameraList();
  EXPECT_TRUE(manager_->GetCameras().empty());
}

TEST_F(CameraManagerTest, VirtualSiteNeverAsksForCameras) {
  IVqDataPtr info = CreateVqData();
  info->WriteGUID("SiteID", site_->site_id);
  info->WriteBoolean("VirtualSite", true);
  site_->SetReply("SiteManager.GetSiteInfo", info);
  // The site information must be loaded before the refresh, because that is where the virtual flag
  // comes from. No camera reply is set, so a request would also fail visibly.
  site_manager_->OnSiteConnect();
  manager_->RefreshCameraList();
  const auto calls = site_->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "CameraManager.GetCameraList"), 0);
  EXPECT_TRUE(manager_->GetCameras().empty());
}

TEST_F(CameraManagerTest, StatusNotificationsGoToEachSubscription) {
  manager_->OnNotify("CameraStatus", CreateVqData());  // nobody listens: nothing happens
  int calls = 0;
  auto subscriber = std::make_shared<std::function<void(const IVqDataPtr&)>>([&](const IVqDataPtr&) { ++calls; });
  manager_->SubscribeCameraStatusChange(subscriber);
  // Subscribing the same callback again adds a second subscription, so one notification calls it
  // twice.
  manager_->SubscribeCameraStatusChange(subscriber);
  manager_->OnNotify("CameraStatus", CreateVqData());
  // The notification name is case-sensitive: this one reaches nobody and the count stays at 2,
  // where a match would have made it 4.
  manager_->OnNotify("camerastatus", CreateVqData());
  EXPECT_EQ(calls, 2);
  // Removes one of the two subscriptions, so the next notification adds a single call: 2 + 1 = 3.
  manager_->UnsubscribeCameraStatusChange(subscriber);
  manager_->OnNotify("CameraStatus", CreateVqData());
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace vq::testing
