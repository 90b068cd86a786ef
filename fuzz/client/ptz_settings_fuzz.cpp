// Fuzzes what a camera's PTZ settings and auto-PTZ calibration read from a site: the bytes are
// read as a document and loaded as a PTZ settings document in every preset mode and as a
// calibration, whose estimates are then asked for points inside and around each fixed camera's
// picture. Only the system's exceptions may come out; a shaped movement or an estimate that is
// not a finite number would steer a camera with garbage, so either one aborts.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "client/ptz/ptz_calibration.h"
#include "client/ptz/ptz_settings.h"
#include "core/exception.h"
#include "data/vq_data.h"
#include "support/fuzz_document.h"

namespace {

void CheckSettings(const vq::IVqDataPtr& document, vq::TPTZSettingsPresetMode mode) {
  vq::TVqPTZSettings settings(mode);
  settings.LoadFromVqData(document);
  (void)settings.SaveToVqData();
  for (int i = 0; i < settings.GetPresetCount(); ++i) {
    (void)settings.GetPresetPositionByIndex(i);
    (void)settings.GetPresetTokenByIndex(i);
  }
  for (double input : {-1.0, -0.125, 0.0, 0.001, 0.5, 1.0}) {
    if (!std::isfinite(settings.GetPanMovement(input)) || !std::isfinite(settings.GetTiltMovement(input))) std::abort();
  }
}

void CheckCalibration(const vq::IVqDataPtr& document) {
  vq::TVqAutoPTZSettings calibration;
  calibration.LoadFromVqData(document);
  std::vector<vq::TGUID> cameras, sites;
  calibration.GetFixedCameras(cameras, sites);
  for (const vq::TGUID& camera : cameras) {
    vq::TPoint dims;
    calibration.GetFixedCameraDims(camera, dims);
    const int32_t xs[] = {-5, 0, dims.X / 2, dims.X, 100000};
    const int32_t ys[] = {-5, 0, dims.Y / 3, dims.Y, -100000};
    for (int32_t x : xs) {
      for (int32_t y : ys) {
        vq::TVqAutoPTZPosition pos;
        calibration.EstimatePoint(camera, {x, y}, pos);
        const double values[] = {pos.FPosition.FPan, pos.FPosition.FTilt, pos.FPosition.FCorrigatedZoom,
                                 pos.FPeopleWidth, pos.FPeopleHeight};
        for (double v : values) {
          if (!std::isfinite(v)) std::abort();
        }
      }
    }
    if (calibration.GetFixedPointCount(camera) > 0) calibration.RemoveFixedPoint(camera, 0);
  }
  (void)calibration.SaveToVqData();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vq::IVqDataPtr document = vq::fuzzing::DocumentFromFuzzInput(data, size);
  if (!document) return 0;
  for (vq::TPTZSettingsPresetMode mode : {vq::ppmNone, vq::ppmPositions, vq::ppmTokens}) {
    try {
      CheckSettings(document, mode);
    } catch (const vq::Exception&) {
    }
  }
  try {
    CheckCalibration(document);
  } catch (const vq::Exception&) {
  }
  return 0;
}
