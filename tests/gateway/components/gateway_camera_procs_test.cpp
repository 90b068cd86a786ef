// The gateway's camera procedures against a stand-in site: the list rewrite (server IDs,
// "HasRight", masks), privacy failing closed (malformed zones, short masks, cameras not listed
// yet), the compressed list, and the snapshot rule.
#include "gateway/components/gateway_camera_procs.h"

#include <gtest/gtest.h>

#include "client/client_test_util.h"
#include "client/devices/camera.h"
#include "client/devices/camera_manager.h"
#include "client/devices/device_manager.h"
#include "client/domain/site_manager.h"
#include "data/compressed_reply.h"
#include "gateway/gateway_errors.h"
#include "support/eventually.h"
#include "support/expect_raise.h"
#include "video/imaging/native_frame.h"
#include "video/recompress_test_clip.h"

namespace vq::testing {
namespace {

TGUID Id(int n) { return NumberedID("{6A7E0000-0000-4000-8000-000000000000}", n); }
const TGUID kGateway = *TryStringToGUID("{6A7E0000-0000-4000-8000-0000000000FF}");

// A mask of `points` corners from (left, 0), a tenth of the picture's width a side.
IVqDataPtr Masks(int points, int left = 0) {
  IVqDataPtr masks = CreateVqData();
  IVqDataPtr area = masks->AddVqData();
  for (int i = 0; i < points; ++i) {
    IVqDataPtr p = area->AddVqData();
    p->WriteInteger("X", left + (i == 1 ? 1000 : 0));
    p->WriteInteger("Y", i == 2 ? 1000 : 0);
  }
  return masks;
}

struct ZoneSpec {
  std::string name;
  int mask_points;
  int left = 0;  // of the mask, in virtual units (10000 across the picture)
};

IVqDataPtr Camera(int n, int server, std::vector<ZoneSpec> zones = {}) {
  IVqDataPtr camera = CreateVqData();
  camera->WriteGUID("CameraID", Id(n));
  camera->WriteGUID("ServerID", Id(100 + server));
  camera->WriteText("Name", "Camera " + std::to_string(n));
  if (!zones.empty()) {
    IVqDataPtr list = camera->WriteVqData("Config")->WriteVqData("PrivacyZones")->WriteVqData("Zones");
    for (const ZoneSpec& z : zones) list->WriteVqData(z.name)->WriteVqData("Masks", Masks(z.mask_points, z.left));
  }
  return camera;
}

IVqDataPtr List(std::vector<IVqDataPtr> cameras) {
  IVqDataPtr reply = CreateVqData();
  IVqDataPtr list = reply->WriteVqData("Cameras");
  for (const IVqDataPtr& c : cameras) list->AddVqData(c);
  return reply;
}

IVqDataPtr WithCamera(int n) {
  IVqDataPtr data = CreateVqData();
  data->WriteGUID("CameraID", Id(n));
  return data;
}

class CameraProcsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = std::make_shared<FakeSiteConnection>();
    procs_ = std::make_unique<TVqGatewayCameraProcs>(kGateway, [this] { return site_; });
  }
  // Components a test made let go of the site.
  void TearDown() override { site_->Disconnect(); }
  void Grant(int camera, int zone) {
    site_->granted.insert(GetCameraPrivacyZoneAccessRight(Id(camera), Id(zone)));
  }
  size_t CallsOf(const std::string& key) const { return site_->CallsOf(key); }

  std::shared_ptr<FakeSiteConnection> site_;
  std::unique_ptr<TVqGatewayCameraProcs> procs_;
};

TEST_F(CameraProcsTest, ListShowsTheGatewayAsServerAndMarksZonesPerUser) {
  const std::string z1 = GUIDToName(Id(11)), z2 = GUIDToName(Id(12));
  site_->SetReply("CameraManager.GetCameraList", List({Camera(1, 1, {{z1, 3}, {z2, 4}}), Camera(2, 2)}));
  Grant(1, 11);
  const IVqDataPtr reply = procs_->GetCameraList(nullptr, 30);
  const IVqDataPtr cameras = reply->ReadVqData("Cameras");
  ASSERT_EQ(cameras->GetCount(), 2);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(cameras->ReadVqData(i)->ReadGUID("ServerID"), kGateway);
  EXPECT_EQ(procs_->GetCameraServerID(Id(1)), Id(101));
  EXPECT_EQ(procs_->GetCameraServerID(Id(2)), Id(102));
  const IVqDataPtr zones = cameras->ReadVqData(0)->ReadVqData("Config")->ReadVqData("PrivacyZones")->ReadVqData("Zones");
  EXPECT_TRUE(zones->ReadVqData(z1)->ReadBoolean("HasRight"));
  EXPECT_FALSE(zones->ReadVqData(z2)->ReadBoolean("HasRight", true));
  // Only the hidden zone's mask is kept, as the site drew it.
  const TVqMaskArray masks = procs_->GetCameraPrivacyZones(Id(1));
  ASSERT_EQ(masks.size(), 1u);
  EXPECT_EQ(masks[0], (TVqMask{{{0, 0}, {1000, 0}, {0, 1000}, {0, 0}}}));
  EXPECT_TRUE(procs_->GetCameraPrivacyZones(Id(2)).empty());
  // A camera without "Config" comes back with the empty sections.
  EXPECT_TRUE(cameras->ReadVqData(1)->ReadVqData("Config")->ReadVqData("PrivacyZones")->Exists("Zones"));

  // The right granted later: the next listing drops the masks. A camera that leaves the list
  // keeps its server and masks.
  Grant(1, 12);
  site_->SetReply("CameraManager.GetCameraList", List({Camera(1, 1, {{z1, 3}, {z2, 4}})}));
  procs_->GetCameraList(nullptr, 30);
  EXPECT_TRUE(procs_->GetCameraPrivacyZones(Id(1)).empty());
  EXPECT_EQ(procs_->GetCameraServerID(Id(2)), Id(102));

  // Two zones of one camera hidden from the user: each keeps its own mask.
  const std::string z3 = GUIDToName(Id(13)), z4 = GUIDToName(Id(14));
  site_->SetReply("CameraManager.GetCameraList", List({Camera(3, 1, {{z3, 3}, {z4, 5}})}));
  procs_->GetCameraList(nullptr, 30);
  const TVqMaskArray both = procs_->GetCameraPrivacyZones(Id(3));
  ASSERT_EQ(both.size(), 2u);
  EXPECT_NE(both[0], both[1]);
}

TEST_F(CameraProcsTest, ZonesThatCannotBeTrustedMaskTheWholePicture) {
  // A malformed zone name no longer fails the whole listing; missing or too short masks
  // blank everything instead of nothing.
  struct Case {
    ZoneSpec zone;
    bool granted;
    bool whole_picture;
  };
  const Case cases[] = {{{"not-a-guid", 4}, false, false},
                        {{GUIDToName(Id(13)), 2}, false, true},
                        {{GUIDToName(Id(14)), 0}, false, true},
                        {{GUIDToName(Id(15)), 0}, true, false}};
  int camera = 20;
  for (const Case& c : cases) {
    ++camera;
    if (c.granted) Grant(camera, 15);
    site_->SetReply("CameraManager.GetCameraList", List({Camera(camera, 1, {c.zone})}));
    const IVqDataPtr reply = procs_->GetCameraList(nullptr, 30);
    ASSERT_EQ(reply->ReadVqData("Cameras")->ReadVqData(0)->ReadGUID("ServerID"), kGateway) << c.zone.name;
    const TVqMaskArray masks = procs_->GetCameraPrivacyZones(Id(camera));
    if (c.granted) {
      EXPECT_TRUE(masks.empty()) << c.zone.name;
      continue;
    }
    ASSERT_EQ(masks.size(), 1u) << c.zone.name;
    EXPECT_EQ(masks[0] == WholePictureMask(), c.whole_picture) << c.zone.name;
    EXPECT_TRUE(MaskCoversAnything(masks[0])) << c.zone.name;
  }
}

TEST_F(CameraProcsTest, CompressedListIsRewrittenAndPackedAgain) {
  // Asking for compression is process-wide (a video engine on a local network turns it off),
  // so a test earlier in the same process may have left it off.
  struct CompressionAsked {
    const bool was = GetClientCompressionSuppressed();
    CompressionAsked() { SetClientCompressionSuppressed(false); }
    ~CompressionAsked() { SetClientCompressionSuppressed(was); }
  } asked;
  const std::string z = GUIDToName(Id(11));
  site_->SetReply("CameraManager.GetCameraList", ServerCompressResponse(List({Camera(1, 2, {{z, 3}})})));
  IVqDataPtr request;
  ClientSetCompressionForRequest(request);
  IVqDataPtr reply = procs_->GetCameraList(request, 30);
  ASSERT_EQ(reply->ReadString("__Compression"), "ZLib");
  ClientDecompressResponse(reply);
  EXPECT_EQ(reply->ReadVqData("Cameras")->ReadVqData(0)->ReadGUID("ServerID"), kGateway);
  EXPECT_EQ(procs_->GetCameraServerID(Id(1)), Id(102));
  EXPECT_EQ(procs_->GetCameraPrivacyZones(Id(1)).size(), 1u);
  // A phone that did not ask gets the plain document.
  site_->SetReply("CameraManager.GetCameraList", ServerCompressResponse(List({Camera(1, 2)})));
  EXPECT_FALSE(procs_->GetCameraList(nullptr, 30)->Exists("__Compression"));
}

TEST_F(CameraProcsTest, MasksAndServersAreLearnedOnDemand) {
  const std::string z = GUIDToName(Id(11));
  site_->SetReply("CameraManager.GetCameraList", List({Camera(1, 3, {{z, 3}})}));
  // No listing by this client yet: the masks are still there for its video.
  EXPECT_EQ(procs_->GetCameraPrivacyZones(Id(1)).size(), 1u);
  EXPECT_EQ(CallsOf("CameraManager.GetCameraList"), 1u);
  EXPECT_EQ(procs_->GetCameraPrivacyZones(Id(1)).size(), 1u);
  EXPECT_EQ(CallsOf("CameraManager.GetCameraList"), 1u);
  // A camera the site does not list for this user is wholly masked.
  EXPECT_EQ(procs_->GetCameraPrivacyZones(Id(9)), TVqMaskArray{WholePictureMask()});
  // A PTZ command for a camera not listed yet finds its server the same way.
  site_->SetReply("CameraManager.SetPTZCommand", CreateVqData());
  auto fresh = std::make_unique<TVqGatewayCameraProcs>(kGateway, [this] { return site_; });
  ASSERT_NE(fresh->SetPTZCommand(WithCamera(1), 30), nullptr);
  EXPECT_EQ(fresh->GetCameraServerID(Id(1)), Id(103));
  EXPECT_EQ(fresh->SetPTZCommand(WithCamera(7), 30), nullptr);  // unknown camera: nothing sent
  EXPECT_EQ(CallsOf("CameraManager.SetPTZCommand"), 1u);
}

// What the relay reads at each key frame follows the site without a new listing by the phone:
// a right granted or taken back shows at the next look, and a changed zone once the site's
// list-change notice has refreshed the client's camera list.
TEST_F(CameraProcsTest, CurrentMasksFollowRightsAndTheSitesListChanges) {
  ScopedManualClock clock;
  const std::string z1 = GUIDToName(Id(11)), z2 = GUIDToName(Id(12));
  site_->SetReply("DeviceManager.GetDeviceList", CreateVqData());
  site_->SetReply("CameraManager.GetCameraList", List({Camera(1, 1, {{z1, 3}})}));
  EXPECT_EQ(procs_->GetCurrentCameraPrivacyZones(Id(1)), std::nullopt);  // known to nobody yet
  auto site_manager = CreateClientSiteComponent<TVqClientSiteManager>(ParamsOf(site_));
  auto devices = CreateClientSiteComponent<TVqClientDeviceManager>(ParamsOf(site_));
  auto cameras = CreateClientSiteComponent<TVqClientCameraManager>(ParamsOf(site_), devices);
  cameras->RefreshCameraList();
  ASSERT_EQ(procs_->GetCurrentCameraPrivacyZones(Id(1)).value_or(TVqMaskArray{}).size(), 1u);

  Grant(1, 11);
  EXPECT_EQ(procs_->GetCurrentCameraPrivacyZones(Id(1)), TVqMaskArray{});
  site_->granted.clear();
  EXPECT_EQ(procs_->GetCurrentCameraPrivacyZones(Id(1)).value_or(TVqMaskArray{}).size(), 1u);

  // The site adds a zone and says its list changed: the client's refresh brings it.
  site_->SetReply("CameraManager.GetCameraList", List({Camera(1, 1, {{z1, 3}, {z2, 4}})}));
  site_->OnNotify("DeviceManager", "DeviceListChanged", nullptr);
  clock->Advance(kDeviceListRefreshDelayMs);
  EXPECT_TRUE(Eventually([&] { return procs_->GetCurrentCameraPrivacyZones(Id(1)).value_or(TVqMaskArray{}).size() == 2; }));
  // The site's list drops the camera: the masks of this client's own last listing stand in.
  procs_->GetCameraList(nullptr, 30);
  site_->SetReply("CameraManager.GetCameraList", List({}));
  cameras->RefreshCameraList();
  EXPECT_EQ(procs_->GetCurrentCameraPrivacyZones(Id(1)).value_or(TVqMaskArray{}).size(), 2u);
}

TEST_F(CameraProcsTest, CallsNeedACameraAndSnapshotsPassOnlyUnmasked) {
  const std::string z = GUIDToName(Id(11));
  site_->SetReply("CameraManager.GetCameraList", List({Camera(1, 1, {{z, 3}}), Camera(2, 1)}));
  IVqDataPtr image = CreateVqData();
  const uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xD9};
  image->WriteRawData("Image", jpeg, sizeof jpeg);
  site_->SetReply("CameraManager.GetImage", image);
  site_->SetReply("CameraManager.GetCameraName", CreateVqData());
  procs_->GetCameraList(nullptr, 30);

  EXPECT_EQ(procs_->CallCameraProc("GetCameraName", nullptr, 30), nullptr);
  EXPECT_EQ(procs_->CallCameraProc("GetCameraName", CreateVqData(), 30), nullptr);
  EXPECT_EQ(CallsOf("CameraManager.GetCameraName"), 0u);
  EXPECT_NE(procs_->CallCameraProc("GetCameraName", WithCamera(2), 30), nullptr);

  const IVqDataPtr snapshot = procs_->GetImage(WithCamera(2), 30);
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->ReadRawData("Image").size(), sizeof jpeg);
  EXPECT_TRUE(snapshot->Exists("DisplaySettings"));
  // A picture that cannot be decoded to mask it is refused for the masked camera.
  EXPECT_TRUE(RaisesCoded<EVqSite>(
      [&] { procs_->GetImage(WithCamera(1), 30); }, kMsgGatewaySnapshotMasked,
      "The picture of camera " + GUIDToName(Id(1)) + " has privacy zones hidden from this user and cannot be sent."));
  EXPECT_EQ(CallsOf("CameraManager.GetImage"), 2u);
}

// The site's snapshot: a bright 320 by 240 picture framed as a site server frames its pictures.
void ReplyWithBrightPicture(FakeSiteConnection& site) {
  EncodeOptions o;
  o.codec = AV_CODEC_ID_MJPEG;
  o.width = 320;
  o.height = 240;
  o.frames = 1;
  const std::vector<Packet> jpeg = EncodeFrames(o, Bright);
  ASSERT_EQ(jpeg.size(), 1u);
  TVqNativeHeader header;
  header.Width = 320;
  header.Height = 240;
  header.Format = vfSTDMJPEG;
  const std::vector<uint8_t> native = BuildNativeFrame(header, jpeg[0].data(), jpeg[0].size());
  IVqDataPtr image = CreateVqData();
  image->WriteRawData("Image", native.data(), native.size());
  site.SetReply("CameraManager.GetImage", image);
}

// An H.264 snapshot of the camera at 320 by 240, decoded; null when none came.
IVqImagePtr Snapshot(TVqGatewayCameraProcs& procs, int camera) {
  IVqDataPtr request = WithCamera(camera);
  request->WriteString("Codec", "h264");
  request->WriteInteger("Width", 320);
  request->WriteInteger("Height", 240);
  const IVqDataPtr snapshot = procs.GetImage(request, 30);
  if (!snapshot) return nullptr;
  EXPECT_TRUE(snapshot->Exists("DisplaySettings"));
  IVqDataPtr record = CreateVqData();
  record->WriteVqMem("Frame", snapshot->ReadVqMem("Image"));
  OutputDecoder decoder;
  return decoder.Decode(record);
}

// The zone's box: a tenth of the width from the top left corner (32 by 32 pixels).
double ZoneLuma(const IVqImagePtr& picture) { return RectLuma(picture, 2, 2, 30, 30); }

// A real picture is re-encoded at the size and codec the phone asks for, the zone hidden from
// the user black, the rest as the site sent it.
TEST_F(CameraProcsTest, ASnapshotIsReencodedWithTheHiddenZoneBlack) {
  const std::string z = GUIDToName(Id(11));
  site_->SetReply("CameraManager.GetCameraList", List({Camera(1, 1, {{z, 3}}), Camera(2, 1)}));
  ReplyWithBrightPicture(*site_);
  procs_->GetCameraList(nullptr, 30);

  for (int camera : {1, 2}) {
    SCOPED_TRACE(camera);
    const IVqImagePtr picture = Snapshot(*procs_, camera);
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->GetWidth(), 320);
    EXPECT_EQ(picture->GetHeight(), 240);
    if (camera == 1) {
      EXPECT_LT(ZoneLuma(picture), 30);
    } else {
      EXPECT_GT(ZoneLuma(picture), 150);
    }
    EXPECT_GT(RectLuma(picture, 64, 64, 318, 238), 150);
  }
  // Without a size or codec: MJPEG at 800 by 480 at most, here the picture's own 320 by 240,
  // framed as the site frames its pictures.
  const IVqDataPtr mjpeg = procs_->GetImage(WithCamera(2), 30);
  ASSERT_NE(mjpeg, nullptr);
  const std::vector<uint8_t> bytes = mjpeg->ReadRawData("Image");
  const TVqNativeFrame frame = ParseNativeFrame(bytes.data(), bytes.size());
  EXPECT_EQ(frame.Header.Format, vfSTDMJPEG);
  EXPECT_EQ(frame.Header.Width, 320u);
  EXPECT_EQ(frame.Header.Height, 240u);
  ASSERT_GE(frame.ElementaryLength, 2u);
  EXPECT_EQ(bytes[frame.ElementaryOffset], 0xFF);
  EXPECT_EQ(bytes[frame.ElementaryOffset + 1], 0xD8);
}

// A right taken back after the phone listed the cameras hides the zone in the next snapshot,
// as it does in live video, without a new listing by the phone.
TEST_F(CameraProcsTest, ASnapshotAfterARevokedRightHasTheZoneBlack) {
  const std::string z = GUIDToName(Id(11));
  site_->SetReply("DeviceManager.GetDeviceList", CreateVqData());
  site_->SetReply("CameraManager.GetCameraList", List({Camera(1, 1, {{z, 3}})}));
  ReplyWithBrightPicture(*site_);
  auto site_manager = CreateClientSiteComponent<TVqClientSiteManager>(ParamsOf(site_));
  auto devices = CreateClientSiteComponent<TVqClientDeviceManager>(ParamsOf(site_));
  auto cameras = CreateClientSiteComponent<TVqClientCameraManager>(ParamsOf(site_), devices);
  cameras->RefreshCameraList();
  Grant(1, 11);
  procs_->GetCameraList(nullptr, 30);
  const IVqImagePtr granted = Snapshot(*procs_, 1);
  ASSERT_NE(granted, nullptr);
  EXPECT_GT(ZoneLuma(granted), 150);

  site_->granted.clear();
  const IVqImagePtr revoked = Snapshot(*procs_, 1);
  ASSERT_NE(revoked, nullptr);
  EXPECT_LT(ZoneLuma(revoked), 30);
}

// Of two zones the phone listed as granted, the one whose right is taken back is black in the
// next snapshot and the other still shows, again without a new listing.
TEST_F(CameraProcsTest, OfTwoGrantedZonesOnlyTheRevokedOneIsBlackInTheNextSnapshot) {
  site_->SetReply("DeviceManager.GetDeviceList", CreateVqData());
  site_->SetReply("CameraManager.GetCameraList",
                  List({Camera(1, 1, {{GUIDToName(Id(11)), 3}, {GUIDToName(Id(12)), 3, 5000}})}));
  ReplyWithBrightPicture(*site_);
  auto site_manager = CreateClientSiteComponent<TVqClientSiteManager>(ParamsOf(site_));
  auto devices = CreateClientSiteComponent<TVqClientDeviceManager>(ParamsOf(site_));
  auto cameras = CreateClientSiteComponent<TVqClientCameraManager>(ParamsOf(site_), devices);
  cameras->RefreshCameraList();
  Grant(1, 11);
  Grant(1, 12);
  procs_->GetCameraList(nullptr, 30);
  // The second zone's box: pixels 160 to 192 across the top of the 320-wide picture.
  const auto second_zone_luma = [](const IVqImagePtr& picture) { return RectLuma(picture, 162, 2, 190, 30); };
  const IVqImagePtr both = Snapshot(*procs_, 1);
  ASSERT_NE(both, nullptr);
  EXPECT_GT(ZoneLuma(both), 150);
  EXPECT_GT(second_zone_luma(both), 150);

  site_->granted.erase(GetCameraPrivacyZoneAccessRight(Id(1), Id(12)));
  const IVqImagePtr one = Snapshot(*procs_, 1);
  ASSERT_NE(one, nullptr);
  EXPECT_GT(ZoneLuma(one), 150) << "the zone still granted";
  EXPECT_LT(second_zone_luma(one), 30) << "the zone taken back";
}

}  // namespace
}  // namespace vq::testing
