/*
 * Tests the server feature record, the client type names and the request document for calling a
 * registered procedure. Features are loaded from and saved to a keyed document, whose missing
 * items read as defaults, and small features are ordered by number so that one stored maximum
 * stands for all lower ones. Item names and their order are pinned along with the values.
 */
#include "data/features/site_common.h"

#include <gtest/gtest.h>

#include "data/vq_data.h"

namespace vq {
namespace {

TEST(ServerFeaturesTest, LoadsWithDefaultsAndComparesSmallFeatures) {
  TVqServerFeatures f;
  // An empty document is valid input: flags load as false, the version as empty text and the
  // maximum as ssfNone, which still counts as supported.
  f.LoadFromVqData(*CreateVqData());
  EXPECT_EQ(f.FMaxSupportedSmallFeature, ssfNone);
  EXPECT_EQ(f.ProgramVersion, "");
  EXPECT_FALSE(f.Version2 || f.CameraNavigation || f.SmartSearchSupported || f.RTSPGatewaySupported);
  EXPECT_TRUE(f.IsSmallFeatureSupported(ssfNone));
  EXPECT_FALSE(f.IsSmallFeatureSupported(ssfSystemDocumentationWithoutPasswordsRight));

  const IVqDataPtr doc = CreateVqData();
  doc->WriteText("ProgramVersion", "7.2.1");
  doc->WriteBoolean("RTSPGatewaySupported", true);
  doc->WriteBoolean("SmartSearchSupported", true);
  doc->WriteInteger("MaxSupportedSmallFeature", 25);  // a newer server's value
  f.LoadFromVqData(*doc);
  EXPECT_EQ(f.ProgramVersion, "7.2.1");
  EXPECT_TRUE(f.RTSPGatewaySupported);
  EXPECT_TRUE(f.SmartSearchSupported);
  EXPECT_FALSE(f.CameraNavigation);
  // A small feature is supported when its number does not exceed the stored maximum, so 25 covers
  // every value this enum knows.
  for (int v = 0; v <= ssfOnboardPlayback; ++v) {
    EXPECT_TRUE(f.IsSmallFeatureSupported(static_cast<TVqServerSupportedSmallFeature>(v))) << v;
  }
  // Loading into the same object replaces the earlier maximum, so a limit of 2 now shuts out the
  // feature numbered 3.
  doc->WriteInteger("MaxSupportedSmallFeature", 2);
  f.LoadFromVqData(*doc);
  EXPECT_TRUE(f.IsSmallFeatureSupported(ssfMeteredExternalConnection));
  EXPECT_FALSE(f.IsSmallFeatureSupported(ssfFileRepositoryAndAlarmSoundManager));
  // Only the low 8 bits count.
  doc->WriteInteger("MaxSupportedSmallFeature", 0x103);
  f.LoadFromVqData(*doc);
  EXPECT_EQ(f.FMaxSupportedSmallFeature, ssfFileRepositoryAndAlarmSoundManager);
}

TEST(ServerFeaturesTest, SaveWritesVersion2AndRoundTrips) {
  TVqServerFeatures f;
  f.Clear();
  // Version2 is saved as true even after Clear, whereas loading an empty document gives false, so
  // a receiver can tell whether the item was sent.
  const IVqDataPtr cleared = f.SaveToVqData();
  const char* order[] = {"ProgramVersion",
                         "Version2",
                         "CameraNavigation",
                         "SetPartitionArmedStateSupported",
                         "CarmenANPRDirectionAdvancedModeSupported",
                         "RTSPGatewaySupported",
                         "AlarmActionDetectorFilterSupported",
                         "ServerCameraImageCache",
                         "DeviceOnboardStorageSupported",
                         "SmartSearchSupported",
                         "MaxSupportedSmallFeature"};
  ASSERT_EQ(cleared->GetCount(), 11);
  // Position is checked as well as name, so adding, dropping or moving an item fails here.
  for (int i = 0; i < 11; ++i) EXPECT_EQ(cleared->GetName(i), order[i]);
  EXPECT_TRUE(cleared->ReadBoolean("Version2"));
  EXPECT_FALSE(cleared->ReadBoolean("CameraNavigation"));

  TVqServerFeatures back;
  back.LoadFromVqData(*CreateVqDataFromBytes(cleared->SaveToBytes()));
  EXPECT_TRUE(back.Version2);

  // The flags alternate between true and false in the order of the saved items, so swapping two
  // neighbours would put a wrong value in both fields.
  f.InitFixedServerFeatures(true, false, true, false, true, false, true, false, ssfHikvision);
  // The version is not among the arguments above and has to be set separately.
  f.ProgramVersion = "9.0";
  back.LoadFromVqData(*CreateVqDataFromBytes(f.SaveToVqData()->SaveToBytes()));
  EXPECT_EQ(back.ProgramVersion, "9.0");
  EXPECT_TRUE(back.CameraNavigation);
  EXPECT_FALSE(back.SetPartitionArmedStateSupported);
  EXPECT_TRUE(back.CarmenANPRDirectionAdvancedModeSupported);
  EXPECT_TRUE(back.AlarmActionDetectorFilterSupported);
  EXPECT_TRUE(back.DeviceOnboardStorageSupported);
  EXPECT_FALSE(back.SmartSearchSupported);
  EXPECT_EQ(back.FMaxSupportedSmallFeature, ssfHikvision);
}

TEST(SiteCommonTest, ClientTypeNames) {
  const char* names[] = {"Unknown", "Desktop",       "Mobile", "Gateway",    "GatewayNotification",
                         "DownloadGateway", "MonitorModule", "SDK", "RTSPGateway"};
  // The position in the array is the client type number, so the order of the names matters.
  for (int i = 0; i <= 8; ++i) EXPECT_EQ(GetClientTypeName(i), names[i]);
  // Numbers on either side of 0 to 8 fall back to the name of type 0.
  EXPECT_EQ(GetClientTypeName(9), "Unknown");
  EXPECT_EQ(GetClientTypeName(-1), "Unknown");
  EXPECT_EQ(GetClientTypeName(ctGateway), "Gateway");
}

TEST(SiteCommonTest, RegisteredProcedureRequest) {
  // Null data leaves the Data item out altogether instead of writing an empty one, so the request
  // has three items.
  const IVqDataPtr bare = CreateCallRegProcRequestData("CameraManager", "GetCameraList", nullptr, 300);
  ASSERT_EQ(bare->GetCount(), 3);
  EXPECT_EQ(bare->GetName(0), "ComponentID");
  EXPECT_EQ(bare->GetDataType(0), dtString);
  EXPECT_EQ(bare->ReadString("ComponentID"), "CameraManager");
  EXPECT_EQ(bare->GetName(1), "ProcName");
  EXPECT_EQ(bare->GetDataType(1), dtString);
  EXPECT_EQ(bare->ReadString("ProcName"), "GetCameraList");
  EXPECT_EQ(bare->GetName(2), "Timeout");
  EXPECT_EQ(bare->ReadInteger("Timeout"), 300);

  const IVqDataPtr data = CreateVqData();
  data->WriteInteger("Width", 800);
  const IVqDataPtr full = CreateCallRegProcRequestData("CameraManager", "GetImage", data, 30);
  // With data present, the nested document goes in before Timeout, which moves from index 2 to 3.
  // Reading by name works for both forms; reading by index does not.
  ASSERT_EQ(full->GetCount(), 4);
  EXPECT_EQ(full->GetName(2), "Data");
  EXPECT_EQ(full->ReadVqData("Data")->ReadInteger("Width"), 800);
  EXPECT_EQ(full->GetName(3), "Timeout");
}

}  // namespace
}  // namespace vq
