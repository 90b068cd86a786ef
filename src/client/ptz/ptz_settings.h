// The client-side PTZ settings of one camera: its named presets (each addressed by a numeric
// preset position or by a preset token), the pan and tilt sensitivity that shapes joystick
// input, the enabled flag, and the auto-PTZ calibration (ptz_calibration.h). The settings travel
// as a VqData document inside the camera record ("Config"/"PTZSettings") and are held by the
// camera's PTZ controller. Plain single-owner objects.
//
// Locking: the preset list takes its own lock per call (a look-up followed by a change is not
// one step); the sensitivities have theirs; the calibration is used from one thread at a time.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/vq_data_fwd.h"

namespace vq {

class TVqAutoPTZSettings;

// Whether a preset is addressed by a number or by a token.
enum TPTZSettingsPresetMode : int { ppmNone, ppmPositions, ppmTokens };
enum TVqPTZControllerFlags : int { ptzFlagDefault, ptzFlagHome };

// ppmTokens for the device class "Onvif" exactly (case counts), ppmPositions for any other.
TPTZSettingsPresetMode GetPTZSettingsPresetModeByDeviceClass(std::string_view device_class);

// The decimal text read as an integer (optional sign, digits only, within 32 bits); -1 else.
int32_t PresetPositionFromText(std::string_view text);

// Sensitivities outside +-kMaxPTZSensitivity (or not finite) are refused by the setters and
// ignored when a document carries them: at 10 an input of 0.001 already moves at 0.9 of full
// speed, so nothing beyond is a setting anybody means.
inline constexpr double kMaxPTZSensitivity = 10;
bool IsValidPTZSensitivity(double value);

class TVqPTZSettings {
 public:
  explicit TVqPTZSettings(TPTZSettingsPresetMode mode);
  ~TVqPTZSettings();
  TVqPTZSettings(const TVqPTZSettings&) = delete;
  TVqPTZSettings& operator=(const TVqPTZSettings&) = delete;

  TPTZSettingsPresetMode GetPresetMode() const { return FPTZSettingsPresetMode; }

  // Presets (key: the name, case-sensitive; value: decimal position or token). By-index calls
  // raise EListError outside the list.
  int GetPresetCount() const;
  std::string GetPresetByIndex(int index) const;
  std::vector<std::string> GetPresetNames() const;
  int IndexOfPreset(std::string_view name) const;
  // The first preset whose value equals the token, in any mode; -1 when none.
  int IndexOfToken(std::string_view token) const;
  // Appended when no preset has the name (in any mode); otherwise nothing.
  void AddPreset(const std::string& name, int32_t position);
  void AddPreset(const std::string& name, const std::string& token);
  void RemovePreset(std::string_view name);
  void RenamePreset(std::string_view name, const std::string& new_name);
  void ClearPresets();

  // Positions: effective in ppmPositions only (-1 / empty / nothing otherwise).
  int32_t GetPresetPositionByIndex(int index) const;
  void SetPresetPositionByIndex(int index, int32_t position);
  int32_t GetPresetPositionByName(std::string_view name) const;
  void SetPresetPositionByName(std::string_view name, int32_t position);
  std::string GetPresetNameByPosition(int32_t position) const;
  void SetPresetNameByPosition(int32_t position, const std::string& name);
  // Tokens: effective in ppmTokens only.
  std::string GetPresetTokenByIndex(int index) const;
  void SetPresetTokenByIndex(int index, const std::string& token);
  std::string GetPresetTokenByName(std::string_view name) const;
  void SetPresetTokenByName(std::string_view name, const std::string& token);
  std::string GetPresetNameByToken(std::string_view token) const;
  void SetPresetNameByToken(std::string_view token, const std::string& name);

  // sign(v) * |v| ^ (3 ^ -s) for the axis sensitivity s: 0 passes the input through, a
  // positive s lifts small inputs, a negative one damps them.
  double GetPanMovement(double pan) const;
  double GetTiltMovement(double tilt) const;
  // EArgumentException for a value IsValidPTZSensitivity refuses; both kept or neither.
  void SetSensitivity(double pan, double tilt);
  void GetSensitivity(double& pan, double& tilt) const;
  IVqDataPtr SaveSensitivityToVqData() const;
  // A value that is absent or refused by IsValidPTZSensitivity reads as 0.
  void LoadSensitivityFromVqData(const IVqDataPtr& data);

  bool GetEnabled() const;
  void SetEnabled(bool enabled);
  TVqAutoPTZSettings& GetAutoPTZSettings() { return *FAutoPTZSettings; }

  // "Presets", then "Positions" (ppmPositions) or "Tokens" (ppmTokens), "Sensitivity",
  // "Enabled".
  IVqDataPtr SaveToVqData() const;
  // Replaces presets, sensitivity and the enabled flag (default true). Never raises on what
  // a site sends: a position or token list of another length than the names fills what it
  // has (surplus items are ignored, missing ones leave position -1 / an empty token), and a
  // position that is not an Integer item reads as -1.
  void LoadFromVqData(const IVqDataPtr& data);

 private:
  using Preset = std::pair<std::string, std::string>;
  int IndexOfName(std::string_view name) const;  // FPresetsLock held
  void CheckIndex(int index) const;              // FPresetsLock held
  double Shape(double value, bool pan) const;

  const TPTZSettingsPresetMode FPTZSettingsPresetMode;
  mutable std::mutex FPresetsLock;
  std::vector<Preset> FPresets;
  bool FEnabled = true;  // under FPresetsLock
  std::unique_ptr<TVqAutoPTZSettings> FAutoPTZSettings;
  mutable std::mutex FSenseLock;
  double FPanSense = 0, FTiltSense = 0;
};

}  // namespace vq
