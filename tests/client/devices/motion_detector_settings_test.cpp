// A detector's settings record and its device form: the default class, the unchanged form of a
// class without a conversion, and the "Config" part of a registered conversion's result.
#include <gtest/gtest.h>

#include "client/devices/motion_detector_settings.h"
#include "data/vq_data.h"

namespace vq {
namespace {

// Turns Level 4 into Sensitivity 40 inside "Config". The extra field is put beside "Config" to
// show that only the content of that part reaches the device form.
IVqDataPtr ToDevice(const IVqDataPtr& settings) {
  IVqDataPtr result = CreateVqData();
  result->WriteVqData("Config")->WriteInteger("Sensitivity", settings->ReadInteger("Level") * 10);
  result->WriteInteger("Ignored", 1);
  return result;
}

IVqDataPtr NoConfig(const IVqDataPtr&) { return CreateVqData(); }

TEST(ClientMotionDetectorSettingsTest, DeviceFormThroughTheClassConversion) {
  // The registrations are not undone at the end, so the class names are ones that no other test
  // should use.
  RegisterMotionDetectorSettingsDataConvertProc("SettingsTestDetector", &ToDevice);
  RegisterMotionDetectorSettingsDataConvertProc("SettingsTestDetector", &NoConfig);  // the first wins
  RegisterMotionDetectorSettingsDataConvertProc("SettingsTestEmpty", &NoConfig);
  EXPECT_EQ(GetMotionDetectorSettingsDataConvertProc("SettingsTestDetector"), &ToDevice);
  // Class names are matched with case, so the lower-case spelling finds no entry and gets the
  // default conversion.
  EXPECT_EQ(GetMotionDetectorSettingsDataConvertProc("settingstestdetector"), &DefaultConvertProc);
  EXPECT_EQ(GetMotionDetectorSettingsDataConvertProc("NobodyRegisteredThis"), &DefaultConvertProc);

  IVqDataPtr record = CreateVqData();
  record->WriteVqData("Data")->WriteInteger("Level", 4);
  // The record holds only "Data" and names no class, so the class passed as the second argument
  // applies.
  const IVqMotionDetectorSettingsPtr plain = CreateMotionDetectorSettings(record, "AlarmDetectorMotion");
  EXPECT_EQ(plain->GetClassName(), "AlarmDetectorMotion") << "the default class";
  EXPECT_EQ(plain->SaveToDeviceVqData()->SaveToBytes(), plain->SaveToVqData()->SaveToBytes())
      << "no conversion: both forms alike";

  // This constructor takes the content of "Data" itself, whereas CreateMotionDetectorSettings
  // takes the record around it.
  const TVqMotionDetectorSettings converted("SettingsTestDetector", record->ReadVqData("Data"));
  const IVqDataPtr device = converted.SaveToDeviceVqData();
  EXPECT_EQ(device->ReadString("Class"), "SettingsTestDetector");
  EXPECT_EQ(device->ReadVqData("Data")->ReadInteger("Sensitivity"), 40);
  EXPECT_FALSE(device->ReadVqData("Data")->Exists("Ignored"));

  const TVqMotionDetectorSettings empty("SettingsTestEmpty", record->ReadVqData("Data"));
  EXPECT_EQ(empty.SaveToDeviceVqData()->ReadVqData("Data")->GetCount(), 0) << "no Config: an empty device form";
}

}  // namespace
}  // namespace vq
