// Display settings' two stored forms, the shared per-rotation documents, and the privacy-zone
// right's text.
#include <gtest/gtest.h>

#include "data/vq_data.h"
#include "video/fill/camera_display_settings.h"

namespace vq {
namespace {

TEST(CameraDisplaySettingsTest, FrameFormSharedPerRotationAndReadBackInAnyCase) {
  TVqCameraDisplaySettings settings;
  settings.FRotationType = rt90;
  const IVqDataPtr first = settings.SaveToVideoFrame();
  // The pointers themselves are compared. As callers with the same rotation get one shared
  // document, a change made to it would show up for the others.
  EXPECT_EQ(first, settings.SaveToVideoFrame()) << "the very same document";
  EXPECT_EQ(first->ReadStringRaw("RotationType"), "rt90");
  settings.FRotationType = rt180;
  EXPECT_NE(first, settings.SaveToVideoFrame());

  struct Case {
    const char* stored;
    TVqRotationType want;
  };
  // The spelling is matched without regard to case, and an unknown word gives rt0.
  for (const Case& c : {Case{"rt270", rt270}, Case{"RT270", rt270}, Case{"rt90", rt90}, Case{"sideways", rt0}}) {
    IVqDataPtr data = CreateVqData();
    data->WriteStringRaw("RotationType", c.stored);
    TVqCameraDisplaySettings read;
    // No case expects rt180, so a load that leaves the old value in place is noticed.
    read.FRotationType = rt180;
    read.LoadFromVideoFrame(data);
    EXPECT_EQ(read.FRotationType, c.want) << c.stored;
  }
  TVqCameraDisplaySettings missing;
  missing.FRotationType = rt90;
  // A missing entry resets the rotation; it does not keep the earlier rt90.
  missing.LoadFromVideoFrame(CreateVqData());
  EXPECT_EQ(missing.FRotationType, rt0);
}

TEST(CameraDisplaySettingsTest, GeneralForm) {
  TVqCameraDisplaySettings settings;
  settings.FRotationType = rt270;
  const IVqDataPtr saved = settings.SaveToVqData();
  EXPECT_EQ(saved->ReadVqData("Rotation")->ReadStringRaw("Type"), "rt270");
  TVqCameraDisplaySettings read;
  read.LoadFromVqData(saved->Clone());
  EXPECT_EQ(read.FRotationType, rt270);

  IVqDataPtr empty = CreateVqData();
  // Loading writes to its argument here: the missing record is created, so the document passed in
  // must be one that may change.
  read.LoadFromVqData(empty);
  EXPECT_EQ(read.FRotationType, rt0);
  ASSERT_TRUE(empty->Exists("Rotation")) << "an empty record is added";
  EXPECT_EQ(empty->ReadVqData("Rotation")->GetCount(), 0);
}

TEST(CameraDisplaySettingsTest, PrivacyZoneRightAndCameraIDs) {
  const TGUID camera = StringToGUID("{00000000-0000-0000-0000-000000000001}");
  const TGUID zone = StringToGUID("{00000000-0000-0000-0000-0000000000AB}");
  // The camera comes before the zone, both in braces with capital hex digits.
  EXPECT_EQ(GetCameraPrivacyZoneAccessRight(camera, zone),
            "AllAccess/CameraMgr/AccessPrivacyZones/{00000000-0000-0000-0000-000000000001}/"
            "{00000000-0000-0000-0000-0000000000AB}");
  EXPECT_TRUE(CompareCameraIDs(camera, camera));
  EXPECT_FALSE(CompareCameraIDs(camera, zone));
}

}  // namespace
}  // namespace vq
