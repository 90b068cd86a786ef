/*
 * Stores one camera's presets as an ordered list of name/text pairs and turns joystick input into
 * speed through a power curve per axis. A numeric position is kept as decimal text in the slot a
 * token would use, so the mode fixed at construction decides which accessors answer and which
 * value list a saved document carries. Public preset calls take FPresetsLock and then use private
 * helpers that expect it to be held. Loading builds the new list aside and moves it in under that
 * lock. The sensitivities have a second lock, and the two are never held together.
 */
#include "client/ptz/ptz_settings.h"

#include <charconv>
#include <cmath>

#include "client/ptz/ptz_calibration.h"
#include "containers/list_types.h"
#include "data/vq_data.h"

namespace vq {

TPTZSettingsPresetMode GetPTZSettingsPresetModeByDeviceClass(std::string_view device_class) {
  return device_class == "Onvif" ? ppmTokens : ppmPositions;
}

int32_t PresetPositionFromText(std::string_view text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // "+5" is read as 5. "+-5" keeps its plus and so fails below; with the plus dropped it would
  // pass as -5. A lone "+" fails as well.
  if (last - first > 1 && *first == '+' && first[1] != '-') ++first;  // a sign from_chars does not take
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(first, last, value);
  // from_chars stops at the first character it cannot use without reporting an error, so "12a" is
  // caught only by end != last. A stored "-1" and unreadable text give the same result.
  if (ec != std::errc() || end != last || first == last) return -1;
  return value;
}

bool IsValidPTZSensitivity(double value) { return std::isfinite(value) && std::fabs(value) <= kMaxPTZSensitivity; }

TVqPTZSettings::TVqPTZSettings(TPTZSettingsPresetMode mode)
    : FPTZSettingsPresetMode(mode), FAutoPTZSettings(std::make_unique<TVqAutoPTZSettings>()) {}

// Defined here because unique_ptr needs the complete TVqAutoPTZSettings to delete it, and the
// header only declares that class.
TVqPTZSettings::~TVqPTZSettings() = default;

// When two presets share a name, the first one is found. It takes no lock itself: callers already
// hold FPresetsLock, and std::mutex cannot be locked twice by one thread.
int TVqPTZSettings::IndexOfName(std::string_view name) const {
  for (size_t i = 0; i < FPresets.size(); ++i) {
    if (FPresets[i].first == name) return static_cast<int>(i);
  }
  return -1;
}

// Callers index FPresets unchecked right after this, so it has to raise, not return. The negative
// test comes first because a negative index cast to size_t would turn into a huge number.
void TVqPTZSettings::CheckIndex(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= FPresets.size()) RaiseListIndexError(index);
}

int TVqPTZSettings::GetPresetCount() const {
  std::lock_guard<std::mutex> g(FPresetsLock);
  return static_cast<int>(FPresets.size());
}

std::string TVqPTZSettings::GetPresetByIndex(int index) const {
  std::lock_guard<std::mutex> g(FPresetsLock);
  CheckIndex(index);
  return FPresets[static_cast<size_t>(index)].first;
}

// The names are copied under one lock, so they belong to one moment; an index taken from the
// result may be out of date by the time it is used.
std::vector<std::string> TVqPTZSettings::GetPresetNames() const {
  std::lock_guard<std::mutex> g(FPresetsLock);
  std::vector<std::string> names;
  names.reserve(FPresets.size());
  for (const Preset& preset : FPresets) names.push_back(preset.first);
  return names;
}

int TVqPTZSettings::IndexOfPreset(std::string_view name) const {
  std::lock_guard<std::mutex> g(FPresetsLock);
  return IndexOfName(name);
}

int TVqPTZSettings::IndexOfToken(std::string_view token) const {
  std::lock_guard<std::mutex> g(FPresetsLock);
  for (size_t i = 0; i < FPresets.size(); ++i) {
    if (FPresets[i].second == token) return static_cast<int>(i);
  }
  return -1;
}

// The position is stored in the form std::to_string writes, which is also the form the look-ups by
// position compare against.
void TVqPTZSettings::AddPreset(const std::string& name, int32_t position) { AddPreset(name, std::to_string(position)); }

// The search and the append share one lock, so two threads adding the same name cannot both append
// it.
void TVqPTZSettings::AddPreset(const std::string& name, const std::string& token) {
  std::lock_guard<std::mutex> g(FPresetsLock);
  if (IndexOfName(name) < 0) FPresets.emplace_back(name, token);
}

// Later presets move down by one, so indexes obtained before the call no longer fit them.
void TVqPTZSettings::RemovePreset(std::string_view name) {
  std::lock_guard<std::mutex> g(FPresetsLock);
  const int index = IndexOfName(name);
  if (index >= 0) FPresets.erase(FPresets.begin() + index);
}

// The preset keeps its index and its value; an unknown name changes nothing.
void TVqPTZSettings::RenamePreset(std::string_view name, const std::string& new_name) {
  std::lock_guard<std::mutex> g(FPresetsLock);
  const int index = IndexOfName(name);
  if (index >= 0) FPresets[static_cast<size_t>(index)].first = new_name;
}

void TVqPTZSettings::ClearPresets() {
  std::lock_guard<std::mutex> g(FPresetsLock);
  FPresets.clear();
}

// The index is checked before the mode, so a bad index raises even in a mode where a valid one
// would just give -1.
int32_t TVqPTZSettings::GetPresetPositionByIndex(int index) const {
  std::lock_guard<std::mutex> g(FPresetsLock);
  CheckIndex(index);
  if (FPTZSettingsPresetMode != ppmPositions) return -1;
  return PresetPositionFromText(FPresets[static_cast<size_t>(index)].second);
}

void TVqPTZSettings::SetPresetPositionByIndex(int index, int32_t position) {
  std::lock_guard<std::mutex> g(FPresetsLock);
  CheckIndex(index);
  if (FPTZSettingsPresetMode == ppmPositions) FPresets[static_cast<size_t>(index)].second = std::to_string(position);
}

int32_t TVqPTZSettings::GetPresetPositionByName(std::string_view name) const {
  std::lock_guard<std::mutex> g(FPresetsLock);
  const int index = IndexOfName(name);
  if (index < 0 || FPTZSettingsPresetMode != ppmPositions) return -1;
  return PresetPositionFromText(FPresets[static_cast<size_t>(index)].second);
}

void TVqPTZSettings::SetPresetPositionByName(std::string_view name, int32_t position) {
  std::lock_guard<std::mutex> g(FPresetsLock);
  const int index = IndexOfName(name);
  if (index >= 0 && FPTZSettingsPresetMode == ppmPositions) {
    FPresets[static_cast<size_t>(index)].second = std::to_string(position);
  }
}

// Compares text, not numbers: 7 is looked up as "7". The mode is const, so it can be tested before
// the lock is taken.
std::string TVqPTZSettings::GetPresetNameByPosition(int32_t position) const {
  if (FPTZSettingsPresetMode != ppmPositions) return {};
  const std::string text = std::to_string(position);
  std::lock_guard<std::mutex> g(FPresetsLock);
  for (const Preset& preset : FPresets) {
    if (preset.second == text) return preset.first;
  }
  return {};
}

void TVqPTZSettings::SetPresetNameByPosition(int32_t position, const std::string& name) {
  if (FPTZSettingsPresetMode != ppmPositions) return;
  const std::string text = std::to_string(position);
  std::lock_guard<std::mutex> g(FPresetsLock);
  for (Preset& preset : FPresets) {
    if (preset.second == text) {
      preset.first = name;
      return;
    }
  }
}

std::string TVqPTZSettings::GetPresetTokenByIndex(int index) const {
  std::lock_guard<std::mutex> g(FPresetsLock);
  CheckIndex(index);
  return FPTZSettingsPresetMode == ppmTokens ? FPresets[static_cast<size_t>(index)].second : std::string();
}

void TVqPTZSettings::SetPresetTokenByIndex(int index, const std::string& token) {
  std::lock_guard<std::mutex> g(FPresetsLock);
  CheckIndex(index);
  if (FPTZSettingsPresetMode == ppmTokens) FPresets[static_cast<size_t>(index)].second = token;
}

// An empty result can mean an unknown name, another mode or a preset whose stored token is empty.
std::string TVqPTZSettings::GetPresetTokenByName(std::string_view name) const {
  std::lock_guard<std::mutex> g(FPresetsLock);
  const int index = IndexOfName(name);
  if (index < 0 || FPTZSettingsPresetMode != ppmTokens) return {};
  return FPresets[static_cast<size_t>(index)].second;
}

void TVqPTZSettings::SetPresetTokenByName(std::string_view name, const std::string& token) {
  std::lock_guard<std::mutex> g(FPresetsLock);
  const int index = IndexOfName(name);
  if (index >= 0 && FPTZSettingsPresetMode == ppmTokens) FPresets[static_cast<size_t>(index)].second = token;
}

std::string TVqPTZSettings::GetPresetNameByToken(std::string_view token) const {
  if (FPTZSettingsPresetMode != ppmTokens) return {};
  std::lock_guard<std::mutex> g(FPresetsLock);
  for (const Preset& preset : FPresets) {
    if (preset.second == token) return preset.first;
  }
  return {};
}

void TVqPTZSettings::SetPresetNameByToken(std::string_view token, const std::string& name) {
  if (FPTZSettingsPresetMode != ppmTokens) return;
  std::lock_guard<std::mutex> g(FPresetsLock);
  for (Preset& preset : FPresets) {
    if (preset.second == token) {
      preset.first = name;
      return;
    }
  }
}

// With sensitivity 1 the exponent is 3^-1, so 0.125 becomes 0.5; with -1 it is 3, so 0.5 becomes
// 0.125. An input of 1 stays 1 at any sensitivity. The power is taken of the magnitude and the
// sign put back afterwards, since pow of a negative base with a fractional exponent is NaN.
double TVqPTZSettings::Shape(double value, bool pan) const {
  double sense = 0;
  {
    std::lock_guard<std::mutex> g(FSenseLock);
    sense = pan ? FPanSense : FTiltSense;
  }
  if (value == 0 || std::isnan(value)) return value;
  const double magnitude = std::pow(std::fabs(value), std::pow(3.0, -sense));
  return value < 0 ? -magnitude : magnitude;
}

double TVqPTZSettings::GetPanMovement(double pan) const { return Shape(pan, true); }
double TVqPTZSettings::GetTiltMovement(double tilt) const { return Shape(tilt, false); }

void TVqPTZSettings::SetSensitivity(double pan, double tilt) {
  if (!IsValidPTZSensitivity(pan) || !IsValidPTZSensitivity(tilt)) {
    throw EArgumentException("PTZ sensitivity must be a number from -10 to 10.");
  }
  // Both axes change under one lock, so GetSensitivity cannot return the pan of one call with the
  // tilt of another.
  std::lock_guard<std::mutex> g(FSenseLock);
  FPanSense = pan;
  FTiltSense = tilt;
}

void TVqPTZSettings::GetSensitivity(double& pan, double& tilt) const {
  std::lock_guard<std::mutex> g(FSenseLock);
  pan = FPanSense;
  tilt = FTiltSense;
}

IVqDataPtr TVqPTZSettings::SaveSensitivityToVqData() const {
  IVqDataPtr data = CreateVqData();
  std::lock_guard<std::mutex> g(FSenseLock);
  data->WriteDouble("PanSensitivity", FPanSense);
  data->WriteDouble("TiltSensitivity", FTiltSense);
  return data;
}

// Each axis is judged alone, unlike in SetSensitivity: a document with pan 12 and tilt 3 loads as
// 0 and 3.
void TVqPTZSettings::LoadSensitivityFromVqData(const IVqDataPtr& data) {
  const double pan = data ? data->ReadDouble("PanSensitivity") : 0;
  const double tilt = data ? data->ReadDouble("TiltSensitivity") : 0;
  std::lock_guard<std::mutex> g(FSenseLock);
  FPanSense = IsValidPTZSensitivity(pan) ? pan : 0;
  FTiltSense = IsValidPTZSensitivity(tilt) ? tilt : 0;
}

bool TVqPTZSettings::GetEnabled() const {
  std::lock_guard<std::mutex> g(FPresetsLock);
  return FEnabled;
}

void TVqPTZSettings::SetEnabled(bool enabled) {
  std::lock_guard<std::mutex> g(FPresetsLock);
  FEnabled = enabled;
}

IVqDataPtr TVqPTZSettings::SaveToVqData() const {
  IVqDataPtr data = CreateVqData();
  {
    // Held across both lists, so item i of the names and item i of the values describe the same
    // preset.
    std::lock_guard<std::mutex> g(FPresetsLock);
    IVqDataPtr names = data->WriteVqData("Presets");
    for (const Preset& preset : FPresets) names->AddText(preset.first);
    if (FPTZSettingsPresetMode == ppmPositions) {
      IVqDataPtr positions = data->WriteVqData("Positions");
      // Unreadable text is written as -1, not skipped, which keeps the positions aligned with the
      // names.
      for (const Preset& preset : FPresets) positions->AddInteger(PresetPositionFromText(preset.second));
    } else if (FPTZSettingsPresetMode == ppmTokens) {
      IVqDataPtr tokens = data->WriteVqData("Tokens");
      for (const Preset& preset : FPresets) tokens->AddText(preset.second);
    }
  }
  data->WriteVqData("Sensitivity", SaveSensitivityToVqData());
  // Must stay outside the block above: GetEnabled takes FPresetsLock itself and would lock it a
  // second time.
  data->WriteVqData("Enabled")->WriteBoolean("IsEnabled", GetEnabled());
  return data;
}

void TVqPTZSettings::LoadFromVqData(const IVqDataPtr& data) {
  const IVqDataPtr source = data ? data : CreateVqData();
  std::vector<Preset> presets;
  const IVqDataPtr names = source->ReadVqData("Presets");
  presets.reserve(static_cast<size_t>(names->GetCount()));
  // Every name starts with an empty value; the loops below pair values with names by index. With
  // three names and two positions, the third keeps its empty text, which PresetPositionFromText
  // reads as -1.
  for (int i = 0; i < names->GetCount(); ++i) presets.emplace_back(names->ReadText(i), std::string());
  const int count = static_cast<int>(presets.size());
  if (FPTZSettingsPresetMode == ppmPositions) {
    const IVqDataPtr positions = source->ReadVqData("Positions");
    for (int i = 0; i < std::min(count, positions->GetCount()); ++i) {
      const int32_t position = positions->GetDataType(i) == dtInteger ? positions->ReadInteger(i) : -1;
      presets[static_cast<size_t>(i)].second = std::to_string(position);
    }
  } else if (FPTZSettingsPresetMode == ppmTokens) {
    const IVqDataPtr tokens = source->ReadVqData("Tokens");
    for (int i = 0; i < std::min(count, tokens->GetCount()); ++i) presets[static_cast<size_t>(i)].second = tokens->ReadText(i);
  }
  const bool enabled = source->ReadVqData("Enabled")->ReadBoolean("IsEnabled", true);
  {
    // The presets and the flag were read before the lock, so an exception while reading leaves the
    // old ones in place, and other threads see the two change together.
    std::lock_guard<std::mutex> g(FPresetsLock);
    FPresets = std::move(presets);
    FEnabled = enabled;
  }
  LoadSensitivityFromVqData(source->ReadVqData("Sensitivity"));
}

}  // namespace vq
