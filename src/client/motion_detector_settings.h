// A camera detector's settings as the site hands them out ("CameraManager"."GetMotionDetector"):
// the detector's class name and its settings document. Made per request; not synchronised.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "data/vq_data_fwd.h"

namespace vq {

inline constexpr const char* kMotionDetectorClass = "AlarmDetectorMotion";

class TVqMotionDetectorSettings {
 public:
  TVqMotionDetectorSettings(std::string class_name, IVqDataPtr data)
      : FClassName(std::move(class_name)), FData(std::move(data)) {}

  const std::string& GetClassName() const { return FClassName; }
  const IVqDataPtr& GetData() const { return FData; }
  void SetData(IVqDataPtr data) { FData = std::move(data); }
  // {"Class": the class name, "Data": the settings document}.
  IVqDataPtr SaveToVqData() const;

 private:
  std::string FClassName;
  IVqDataPtr FData;
};
using IVqMotionDetectorSettingsPtr = std::shared_ptr<TVqMotionDetectorSettings>;

// From a settings record {"Class", "Data"}: the class defaults to `default_class_name`, a
// missing "Data" to an empty document (added to the record).
IVqMotionDetectorSettingsPtr CreateMotionDetectorSettings(const IVqDataPtr& record,
                                                          const std::string& default_class_name);

}  // namespace vq
