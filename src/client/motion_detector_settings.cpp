/*
 * Converts a detector's class name and settings document into a record and back.
 */
#include "client/motion_detector_settings.h"

#include "data/vq_data.h"

namespace vq {

IVqDataPtr TVqMotionDetectorSettings::SaveToVqData() const {
  IVqDataPtr record = CreateVqData();
  record->WriteString("Class", FClassName);
  // A null document is saved as an empty one, so the record has "Data" even if SetData was given
  // null.
  record->WriteVqData("Data", FData ? FData : CreateVqData());
  return record;
}

IVqMotionDetectorSettingsPtr CreateMotionDetectorSettings(const IVqDataPtr& record,
                                                          const std::string& default_class_name) {
  return std::make_shared<TVqMotionDetectorSettings>(record->ReadString("Class", default_class_name),
                                                     record->ReadOrAddVqData("Data"));
}

}  // namespace vq
