// Clip bookmarks and the "ClipStorageMgr" component: a bookmark's defaults, camera event
// times, event documents, shifts and document round trip; against the simulated site, the list
// loaded at connect sorted by start, the start-range filter, and adds, edits and removals that
// change the list only after the site's yes.
#include <gtest/gtest.h>

#include "client/client_components.h"
#include "data/vq_data.h"
#include "playback/clip_storage.h"
#include "site/site_test_util.h"

namespace vq {
namespace {

using testing::AdminAt;
using testing::SiteSim;

const bool kCatalogue = testing::RegisterSiteCatalogue();
const TGUID kPlaybackClipStorageSite = *TryStringToGUID("{5A17E000-0000-4000-8000-000000000901}");
const TGUID kLobby = *TryStringToGUID("{CA3E0000-0000-4000-8000-000000000901}");
const TGUID kOther = *TryStringToGUID("{CA3E0000-0000-4000-8000-000000000999}");
const TGUID kDetector = *TryStringToGUID("{DE7E0000-0000-4000-8000-000000000001}");

TVqExportSubDevices LobbyTwiceAndOther() {
  TVqExportSubDevices devices;
  devices.Add(kPlaybackClipStorageSite, kLobby, "Camera", "Lobby");
  devices.Add(kPlaybackClipStorageSite, kLobby, "Camera", "Lobby again");
  devices.Add(kPlaybackClipStorageSite, kOther, "Camera", "Other");
  return devices;
}

IVqEventPtr EventAt(TUTCTime t, int32_t track_id) {
  IVqDataPtr data = CreateVqData();
  data->WriteGUID("DetectorID", kDetector);
  data->WriteUTCTime("EventTime", t);
  data->WriteVqData("EventInfo")->WriteInteger("TrackID", track_id);
  return TVqEvent::Create(data);
}

TEST(PlaybackClipBookmarkTest, DefaultsEventTimesShiftsAndDocuments) {
  // A document without "Color" is silver.
  IVqDataPtr bare = CreateVqData();
  bare->WriteUTCTime("ClipStart", 1000);
  bare->WriteUTCTime("ClipEnd", 2000);
  EXPECT_EQ(CreateClipBookmark(bare)->GetColor(), kDefaultClipColor);

  IVqClipBookmarkPtr clip = CreateClipBookmark(kPlaybackClipStorageSite, 1000, 2000, "Door", "Someone at the door", 0xFF, LobbyTwiceAndOther());
  EXPECT_FALSE(clip->GetID().IsNull());
  // No event: a third into the clip.
  EXPECT_EQ(clip->GetCameraEventTime(kLobby), 1333);
  EXPECT_EQ(clip->GetCameraEventTime(CreateGUID()), 1333);
  // Only the camera's first entry gets the event; a camera not listed changes nothing.
  clip->SetCameraEvent(kLobby, EventAt(1500, 7));
  clip->SetCameraEvent(CreateGUID(), EventAt(1800, 1));
  EXPECT_EQ(clip->GetCameraEventTime(kLobby), 1500);
  EXPECT_EQ(clip->GetCameraEventTime(kOther), 1333);
  const TVqExportSubDevices& devices = clip->GetSubDevices();
  ASSERT_EQ(devices.CameraCount(), 3);
  EXPECT_EQ(devices.Cameras[0].EventData->ReadGUID("DetectorID"), kDetector);
  EXPECT_EQ(devices.Cameras[0].EventData->ReadVqData("EventInfo")->ReadInteger("TrackID"), 7);
  EXPECT_FALSE(devices.Cameras[1].EventData && devices.Cameras[1].EventData->Exists("EventTime"));

  clip->ShiftTime(-500);
  EXPECT_EQ(clip->GetClipStart(), 500);
  EXPECT_EQ(clip->GetClipEnd(), 1500);

  // The document form carries everything, the event included.
  IVqClipBookmarkPtr copy = CreateClipBookmark(clip->SaveToVqData());
  EXPECT_EQ(copy->GetID(), clip->GetID());
  EXPECT_EQ(copy->GetColor(), 0xFFu);
  EXPECT_EQ(copy->GetSiteID(), kPlaybackClipStorageSite);
  EXPECT_EQ(copy->GetCreateTime(), clip->GetCreateTime());
  EXPECT_EQ(copy->GetDisplayName(), "Door");
  EXPECT_EQ(copy->GetDescription(), "Someone at the door");
  EXPECT_EQ(copy->GetCameraEventTime(kLobby), 1500);
  // Extreme times from a site never overflow the third.
  IVqDataPtr wide = CreateVqData();
  wide->WriteUTCTime("ClipStart", INT64_MIN);
  wide->WriteUTCTime("ClipEnd", INT64_MAX);
  IVqClipBookmarkPtr extreme = CreateClipBookmark(wide);
  EXPECT_EQ(extreme->GetCameraEventTime(kLobby), INT64_MIN + (INT64_MAX / 3) * 2 + 1);
  // ... and a shift stops at the ends of the range.
  extreme->ShiftTime(-500);
  EXPECT_EQ(extreme->GetClipStart(), INT64_MIN);
  EXPECT_EQ(extreme->GetClipEnd(), INT64_MAX - 500);
}

class PlaybackClipStorageTest : public testing::CommunicationFixture {
 protected:
  void SetUp() override {
    CommunicationFixture::SetUp();
    RegisterClientComponents();
    RegisterClipStorageComponent();
    site = std::make_unique<SiteSim>(1, "../../playback/fixtures/recording.ini");
    connection = CreateSiteConnection(AdminAt(site->Address(0)));
    connection->CallComponentsOnSiteConnect();
    clips = std::dynamic_pointer_cast<TVqClientClipStorageMgr>(
        connection->GetComponent(TVqClientClipStorageMgr::kComponentID));
  }
  void TearDown() override {
    clips.reset();
    connection.reset();
    site.reset();
    UnregisterClipStorageComponent();
    CommunicationFixture::TearDown();
  }

  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (int32_t i = 0; i < clips->GetClipCount(); ++i) names.push_back(clips->GetClipByIndex(i)->GetDisplayName());
    return names;
  }

  std::unique_ptr<SiteSim> site;
  IVqSiteConnectionPtr connection;
  std::shared_ptr<TVqClientClipStorageMgr> clips;
};

TEST_F(PlaybackClipStorageTest, LoadsFiltersAndChangesAfterTheSitesYes) {
  ASSERT_NE(clips, nullptr);
  ASSERT_TRUE(clips->IsAvailable());
  EXPECT_EQ(Names(), (std::vector<std::string>{"At 999", "At 1000", "At 1999, another camera", "At 2000"}));
  EXPECT_EQ(clips->GetClipByID(*TryStringToGUID("{C11B0000-0000-4000-8000-000000000001}"))->GetColor(),
            kDefaultClipColor);
  EXPECT_THROW(clips->GetClipByIndex(4), std::out_of_range);

  // [1000, 2000): not the one at 999 (though it reaches in), not the one at 2000, not another
  // camera's; nothing for no sub-device.
  std::vector<std::string> filtered;
  for (const IVqClipBookmarkPtr& c : clips->FilterClips(1000, 2000, {kLobby})) filtered.push_back(c->GetDisplayName());
  EXPECT_EQ(filtered, (std::vector<std::string>{"At 1000"}));
  EXPECT_EQ(clips->FilterClips(1000, 2000, {kOther}).size(), 1u);
  EXPECT_TRUE(clips->FilterClips(0, 5000, {}).empty());

  // Added with an equal start: before the one already there. The very object is listed.
  IVqClipBookmarkPtr added = CreateClipBookmark(kPlaybackClipStorageSite, 1000, 1200, "Added at 1000", "", kDefaultClipColor,
                                                LobbyTwiceAndOther());
  ASSERT_TRUE(clips->AddClip(added));
  EXPECT_EQ(Names(), (std::vector<std::string>{"At 999", "Added at 1000", "At 1000", "At 1999, another camera",
                                               "At 2000"}));
  EXPECT_EQ(clips->GetClipByID(added->GetID()), added);
  EXPECT_FALSE(clips->AddClip(nullptr));

  // An edit that moves the start moves the bookmark.
  IVqClipBookmarkPtr at2000 = clips->GetClipByID(*TryStringToGUID("{C11B0000-0000-4000-8000-000000000004}"));
  at2000->ShiftTime(-1500);
  ASSERT_TRUE(clips->EditClip(at2000));
  EXPECT_EQ(Names(), (std::vector<std::string>{"At 2000", "At 999", "Added at 1000", "At 1000",
                                               "At 1999, another camera"}));

  ASSERT_TRUE(clips->RemoveClip(added->GetID()));
  EXPECT_EQ(clips->GetClipCount(), 4);
  EXPECT_EQ(clips->GetClipByID(added->GetID()), nullptr);
  // What the site asked to add: the bookmark's own document.
  const std::vector<std::string> adds = site->Requests("call=ClipStorageMgr.AddClip");
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_TRUE(testing::Contains(adds[0], "Added at 1000")) << adds[0];

  // The site connection down: the list is emptied; the component still says it loaded once.
  clips->OnSiteDisconnect();
  EXPECT_EQ(clips->GetClipCount(), 0);
  EXPECT_TRUE(clips->IsAvailable());
}

}  // namespace
}  // namespace vq
