// Intelligent live view presets: per camera, whether a monitor always shows it, shows it on
// alarm or on signal, and the waits before a camera leaves the view, before the layout
// shrinks and before the view restarts. The site keeps them ("IntelligentLiveViewMgr"); this is
// the document model both the manager and its callers use.
//
// Threading: none of these objects locks. A preset the manager hands out is a shared,
// never-changed snapshot; a caller that wants to change one works on its own copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/guid.h"
#include "data/vq_data_fwd.h"

namespace vq {

// Whether the caller can show the camera.
using TVqCheckCameraAcessible = std::function<bool(const TGUID& camera_id)>;

class TVqIntelligentLiveViewPresets {
 public:
  // How one camera takes part in a preset.
  struct TCameraConfig {
    TGUID CameraID{};
    bool AlwaysVisible = false;
    bool VisibleOnAlarm = true;
    bool VisibleOnSignal = false;

    TCameraConfig() = default;
    TCameraConfig(const TGUID& camera_id, bool always_visible, bool visible_on_alarm, bool visible_on_signal)
        : CameraID(camera_id),
          AlwaysVisible(always_visible),
          VisibleOnAlarm(visible_on_alarm),
          VisibleOnSignal(visible_on_signal) {}
    explicit TCameraConfig(const IVqData& data) { LoadFromVqData(data); }

    // Only settings that differ are written into a preset document.
    bool DifferentFromDefault() const { return AlwaysVisible || !VisibleOnAlarm || VisibleOnSignal; }
    IVqDataPtr SaveToVqData() const;
    void LoadFromVqData(const IVqData& data);
    bool operator==(const TCameraConfig&) const = default;
  };
  using TCameraConfigPtr = std::shared_ptr<TCameraConfig>;

  class TPreset {
   public:
    static constexpr int32_t kDefaultWaitMs = 5000;

    // A new random ID and the name.
    explicit TPreset(std::string name);
    explicit TPreset(const IVqData& data);
    // A preset owns its settings: a copy is a copy of the document.
    TPreset(const TPreset&) = delete;
    TPreset& operator=(const TPreset&) = delete;

    const TGUID& ID() const { return FID; }
    void SetID(const TGUID& id) { FID = id; }
    const std::string& Name() const { return FName; }
    void SetName(std::string name) { FName = std::move(name); }
    int32_t AutoRestartAfterMs() const { return FAutoRestartAfterMs; }
    void SetAutoRestartAfterMs(int32_t ms) { FAutoRestartAfterMs = ms; }
    int32_t WaitBeforeCameraRemoveMs() const { return FWaitBeforeCameraRemoveMs; }
    void SetWaitBeforeCameraRemoveMs(int32_t ms) { FWaitBeforeCameraRemoveMs = ms; }
    int32_t WaitBeforeLayoutReductionMs() const { return FWaitBeforeLayoutReductionMs; }
    void SetWaitBeforeLayoutReductionMs(int32_t ms) { FWaitBeforeLayoutReductionMs = ms; }
    const std::vector<TCameraConfigPtr>& Cameras() const { return FCameras; }
    // The accessible always-visible cameras as of the last Prepare. The list shares the
    // settings with Cameras(), so a setting stays alive while either list holds it.
    const std::vector<TCameraConfigPtr>& AlwaysVisibleCameras() const { return FAlwaysVisibleCameras; }

    void AddCamera(TCameraConfig config);
    void ClearCameraList();
    // The camera's setting, or the default setting with the camera's ID when it has none
    // (a value, so it stays valid whatever is asked next).
    TCameraConfig GetCamera(const TGUID& camera_id) const;
    // Rebuilds the always-visible list from the always-visible cameras the check accepts;
    // those it refuses leave the preset. Other cameras are not checked; without a check every
    // camera counts as accessible.
    void Prepare(const TVqCheckCameraAcessible& check_camera_accessible);

    IVqDataPtr SaveToVqData() const;
    // Replaces everything from the document; missing items take their defaults.
    void LoadFromVqData(const IVqData& data);

   private:
    TGUID FID{};
    std::string FName;
    std::vector<TCameraConfigPtr> FCameras;
    int32_t FAutoRestartAfterMs = 0;
    std::vector<TCameraConfigPtr> FAlwaysVisibleCameras;
    int32_t FWaitBeforeCameraRemoveMs = kDefaultWaitMs;
    int32_t FWaitBeforeLayoutReductionMs = kDefaultWaitMs;
  };
  using TPresetPtr = std::shared_ptr<TPreset>;

  TVqIntelligentLiveViewPresets() = default;
  TVqIntelligentLiveViewPresets(const TVqIntelligentLiveViewPresets&) = delete;
  TVqIntelligentLiveViewPresets& operator=(const TVqIntelligentLiveViewPresets&) = delete;

  const std::vector<TPresetPtr>& Presets() const { return FPresets; }
  void Clear() { FPresets.clear(); }
  // A deep copy, through the document.
  void Assign(const TVqIntelligentLiveViewPresets& source);
  void Add(TPresetPtr preset) { FPresets.push_back(std::move(preset)); }

  TPresetPtr GetPresetByID(const TGUID& preset_id) const;
  // Letter case counts.
  TPresetPtr GetPresetByName(const std::string& preset_name) const;
  bool CheckPresetNameExsist(const std::string& preset_name) const { return GetPresetByName(preset_name) != nullptr; }
  void DeletePresetByID(const TGUID& preset_id);
  void DeletePresetByName(const std::string& preset_name);
  void ModifyPresetName(const TGUID& preset_id, const std::string& new_preset_name);

  IVqDataPtr SaveToVqData() const;
  // Replaces every preset from the document.
  void LoadFromVqData(const IVqData& data);

 private:
  std::vector<TPresetPtr> FPresets;
};

}  // namespace vq
