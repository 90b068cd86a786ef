// A camera detector's settings as the site hands them out ("CameraManager"."GetMotionDetector"):
// the detector's class name and its settings document. Made per request; not synchronised.
// A detector class may register a conversion from its settings to the form its device takes
// (a document holding the device configuration under "Config"); the conversion registry is
// process-wide, locked per operation, and the first registration of a class wins.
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
  // {"Class", "Data": the device form}: the settings themselves when the class registered no
  // conversion, else the "Config" part of the conversion's result (empty when it has none).
  IVqDataPtr SaveToDeviceVqData() const;

 private:
  std::string FClassName;
  IVqDataPtr FData;
};
using IVqMotionDetectorSettingsPtr = std::shared_ptr<TVqMotionDetectorSettings>;

// The settings document of a class converted to its device form, {"Config": ...}.
using TVqMotionDetectorSettingsDataConvertProc = IVqDataPtr (*)(const IVqDataPtr& settings);
// Gives its argument back unchanged: the conversion of classes that registered none.
IVqDataPtr DefaultConvertProc(const IVqDataPtr& settings);
void InitConvertProcList();
void RegisterMotionDetectorSettingsDataConvertProc(const std::string& class_name,
                                                   TVqMotionDetectorSettingsDataConvertProc proc);
// The first conversion registered under the exact name, else DefaultConvertProc.
TVqMotionDetectorSettingsDataConvertProc GetMotionDetectorSettingsDataConvertProc(const std::string& class_name);

// From a settings record {"Class", "Data"}: the class defaults to `default_class_name`, a
// missing "Data" to an empty document (added to the record).
IVqMotionDetectorSettingsPtr CreateMotionDetectorSettings(const IVqDataPtr& record,
                                                          const std::string& default_class_name);

}  // namespace vq
