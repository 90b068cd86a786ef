// The PTZ controller of one camera: it turns pan, tilt, zoom, focus, iris, preset and tracking
// requests into PTZ command documents and sends them as "CameraManager"."SetPTZCommand" to the
// server that served the camera when the controller was made. It keeps the camera's PTZ
// settings (ptz_settings.h) as the local mirror of presets, sensitivity and the enabled flag.
//
// Continuous moves, which a joystick or a mouse drag produces many times a second, go through a
// move thread that keeps only the newest move and drops moves within 0.05 of the last one sent
// on both axes (a zero component never matches a non-zero one, so stopping an axis always goes
// out). The thread starts with the first Move, ends itself after 30 s without moves (injectable
// clock) and is joined by the next Move or by the destructor. A controller that is never moved
// has no thread, so the camera manager can make one per PTZ camera on every refresh.
//
// Threading: every call may come from any thread. Commands go out on the caller's thread and
// may overlap with the move thread's sends. Releasing a controller whose move thread is in a send
// waits for that send to return (at most its time-out).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "client/component/client_errors.h"
#include "client/ptz/ptz_settings.h"
#include "core/guid.h"
#include "data/vq_data_fwd.h"
#include "video/geometry/geometry_types.h"

namespace vq {

class IVqSiteConnection;

VQ_DECLARE_EXCEPTION(EPTZControlException, VqException);

// The commands in value order; a command travels by its name.
enum TVqPTZCommandType : int {
  ptzMove, ptzStep, ptzZoom, ptzGetConfig, ptzSetConfig, ptzCreatePreset, ptzLoadPreset, ptzRemovePreset,
  ptzRenamePreset, ptzPresetChanges, ptzSaveFixedPoint, ptzMoveToFixedPoint, ptzRemoveFixedPoint, ptzMoveToPoint,
  ptzSetDefaultPosition, ptzAutoMoveToPoint, ptzSetAutoPTZState, ptzStartGuardTour, ptzStopGuardTour, ptzFocus,
  ptzIris, ptzSetPresetIndex, ptzGotoPresetIndex, ptzEnterOSDMenu, ptzSetPosition, ptzSelectCenterPoint,
  ptzSelectZoomArea, ptzSetSensitivity, ptzSetEnabled, ptzSetPresetToken, ptzGotoPresetToken, ptzStartManualTracking
};
inline constexpr std::string_view kPTZCommandTypeNames[] = {
    "ptzMove", "ptzStep", "ptzZoom", "ptzGetConfig", "ptzSetConfig", "ptzCreatePreset", "ptzLoadPreset",
    "ptzRemovePreset", "ptzRenamePreset", "ptzPresetChanges", "ptzSaveFixedPoint", "ptzMoveToFixedPoint",
    "ptzRemoveFixedPoint", "ptzMoveToPoint", "ptzSetDefaultPosition", "ptzAutoMoveToPoint", "ptzSetAutoPTZState",
    "ptzStartGuardTour", "ptzStopGuardTour", "ptzFocus", "ptzIris", "ptzSetPresetIndex", "ptzGotoPresetIndex",
    "ptzEnterOSDMenu", "ptzSetPosition", "ptzSelectCenterPoint", "ptzSelectZoomArea", "ptzSetSensitivity",
    "ptzSetEnabled", "ptzSetPresetToken", "ptzGotoPresetToken", "ptzStartManualTracking"};

enum TVqPTZStepDirection : int { ptzNone, ptzLeft, ptzRight, ptzUp, ptzDown };
inline constexpr std::string_view kPTZStepDirectionNames[] = {"ptzNone", "ptzLeft", "ptzRight", "ptzUp", "ptzDown"};
enum TVqPTZZoomType : int { ptzZoomStep, ptzZoomContinous };
inline constexpr std::string_view kPTZZoomTypeNames[] = {"ptzZoomStep", "ptzZoomContinous"};

// The rectangle of SelectZoomArea, in the picture's own (fractional) coordinates.
struct TVqPTZZoomArea {
  double Left = 0, Top = 0, Right = 0, Bottom = 0;
};

// {"CommandType": the command's name, "Data": data}; no "Data" item when data is null.
IVqDataPtr BuildPTZCommand(TVqPTZCommandType type, const IVqDataPtr& data);

// The same-move rule per component: |a - b| <= 0.05 and both non-zero, or exactly equal.
bool IsSamePTZMove(const D3DXVECTOR2& a, const D3DXVECTOR2& b);

class TVqClientPTZControllerBase {
 public:
  using TPresetPairs = std::vector<std::pair<std::string, std::string>>;

  static constexpr uint64_t kMoveThreadIdleMs = 30000;
  static constexpr int32_t kCommandTimeoutS = 300;
  static constexpr int32_t kSetConfigTimeoutS = 360;

  // The site connection is not kept alive by the controller: once it is gone, sends raise
  // EVqCommNotConnected (and the silent commands give false).
  TVqClientPTZControllerBase(const std::shared_ptr<IVqSiteConnection>& site_connection, const TGUID& server_id,
                             const TGUID& camera_id, TPTZSettingsPresetMode mode);
  virtual ~TVqClientPTZControllerBase();
  TVqClientPTZControllerBase(const TVqClientPTZControllerBase&) = delete;
  TVqClientPTZControllerBase& operator=(const TVqClientPTZControllerBase&) = delete;

  TGUID GetServerID() const { return FServerID; }
  TGUID GetCameraID() const { return FCameraID; }

  // Sends {"CameraID", "ClientID" (this host's ID), "Data": command} to the camera's server and
  // returns the reply; failures raise. A derived controller may send another way; one that
  // does calls StopMoveThread() first in its destructor.
  virtual IVqDataPtr SendPTZCommand(const IVqDataPtr& command, int32_t timeout_s);
  // The command through SendPTZCommand (360 s for ptzSetConfig, else 300 s): true and the
  // reply when the call returned, false (reply null) when it failed.
  bool ExecuteCommand(TVqPTZCommandType type, const IVqDataPtr& data, IVqDataPtr& reply);

  // Values that are not finite numbers raise EPTZControlException and send nothing.
  void Move(const D3DXVECTOR2& direction);
  void Step(TVqPTZStepDirection direction, int32_t speed, bool continuous);
  void Zoom(double value, TVqPTZZoomType type);
  void Focus(double speed);
  void Iris(double speed);
  void SetPosition(double pan, double tilt, double zoom);
  void SelectCenter(double pan, double tilt);
  void SelectZoomArea(const TVqPTZZoomArea& area);
  void StartManualTracking(double x, double y);
  void EnterOSDMenu();
  void SetHardwarePreset(int32_t preset_index);
  void GotoHardwarePreset(int32_t preset_index);
  void SetHardwarePreset(const std::string& preset_token);
  void GotoHardwarePreset(const std::string& preset_token);

  // True when the call returned a reply.
  bool GoHome();
  bool LoadPreset(const std::string& preset_name, TVqPTZControllerFlags flag);
  // EPTZControlException "Preset name already exists." (nothing sent) or "Failed to create PTZ
  // preset."; the reply's "PresetPositionOrToken" becomes the local preset's value.
  virtual bool CreatePreset(const std::string& preset_name, TVqPTZControllerFlags flag);
  // EPTZControlException "Failed to remove PTZ preset." (local list unchanged).
  virtual bool RemovePreset(const std::string& preset_name);
  // One ptzPresetChanges command. False without a reply; EPTZControlException naming the
  // presets the site could not remove or rename; the call's own failure passes on. The local
  // list is not changed. A rename whose old name cannot serve as an item name (longer than 255
  // bytes, or not representable in the system code page) is refused before anything is sent.
  virtual bool ChangePresets(const std::vector<std::string>& deleted, const TPresetPairs& renamed,
                             const TPresetPairs& added, const std::vector<std::string>& preset_order,
                             TPTZSettingsPresetMode mode);

  int IndexOfPreset(std::string_view preset_name) const;
  int GetPresetCount() const;
  std::string GetPresetNameByIndex(int index) const;
  int32_t GetPresetPositionByIndex(int index) const;
  std::string GetPresetTokenByIndex(int index) const;
  bool GetPresetTokenExists(std::string_view preset_token) const;
  bool GetPresetPositionExists(int32_t preset_position) const;
  void GetSensitivity(double& pan, double& tilt) const;
  // Sent, then kept locally; a failed call raises and keeps the old values. Values outside
  // IsValidPTZSensitivity raise EPTZControlException before anything is sent.
  void SetSensitivity(double pan, double tilt);
  bool GetEnabled() const;
  void SetEnabled(bool enabled);
  IVqDataPtr SavePTZSettings() const;
  void LoadPTZSettings(const IVqDataPtr& data);
  TVqPTZSettings& GetPTZSettings() { return FPTZSettings; }

  // Whether a move thread runs now (diagnostics and tests).
  bool HasMoveThread() const;

 protected:
  // Ends the move thread and waits for it; idempotent, and Move starts none afterwards.
  void StopMoveThread() noexcept;

 private:
  void Execute(TVqPTZCommandType type, const IVqDataPtr& data);
  void RunMoveThread();

  const std::weak_ptr<IVqSiteConnection> FSiteConnection;
  const TGUID FServerID;
  const TGUID FCameraID;
  TVqPTZSettings FPTZSettings;

  // The move thread's hand-over, all under FThreadExitLock.
  mutable std::mutex FThreadExitLock;
  std::condition_variable FSignalEvent;
  std::thread FPTZThread;
  bool FThreadRunning = false;  // the thread takes moves; false once it ended itself
  bool FTerminated = false;
  std::optional<D3DXVECTOR2> FPTZMove;
  D3DXVECTOR2 FLastMove;
};
using IVqClientPTZControllerBasePtr = std::shared_ptr<TVqClientPTZControllerBase>;

}  // namespace vq
