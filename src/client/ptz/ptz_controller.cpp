/*
 * Turns camera requests into command documents, sends them to the site and keeps a local mirror of
 * the camera's settings. Plain commands pass through Execute and ExecuteCommand, which swallow a
 * failed send, while ChangePresets, SetSensitivity and SetEnabled call SendPTZCommand directly so
 * that its exception reaches the caller. Move sends nothing itself: it leaves the newest direction
 * under FThreadExitLock for RunMoveThread, which sends it with the lock released. Where a command
 * also changes FPTZSettings, the site call comes first, so a failed call leaves the mirror as it
 * was.
 */
#include "client/ptz/ptz_controller.h"

#include <cmath>
#include <initializer_list>
#include <system_error>

#include "core/clock.h"
#include "core/debug_log.h"
#include "core/text.h"
#include "data/messages/comm_errors.h"
#include "data/vq_data.h"
#include "site/site_connection_intf.h"

namespace vq {
namespace {

// Refuses NaN and both infinities. Zero, negative and very large values pass, as no range is
// checked here.
void CheckFinite(double value) {
  if (!std::isfinite(value)) throw EPTZControlException("PTZ command values must be finite numbers.");
}

// The "Data" of a command whose items are all Doubles; a value that is not a finite number
// raises before anything is sent.
IVqDataPtr Doubles(std::initializer_list<std::pair<const char*, double>> items) {
  // Callers build this document as an argument, before Execute is entered, so the exception for a
  // bad value escapes the catch in ExecuteCommand: Focus(NaN) raises, while a Focus whose send
  // fails returns quietly.
  IVqDataPtr data = CreateVqData();
  for (const auto& [name, value] : items) {
    CheckFinite(value);
    data->WriteDouble(name, value);
  }
  return data;
}

// 0.50 and 0.53 count as the same, 0.50 and 0.56 do not. 0.03 and 0 differ although they are only
// 0.03 apart, because zero means stop and must not be taken for a slow move. Two zeros match
// through the exact comparison.
bool IsSameComponent(double a, double b) {
  if (a == b) return true;
  return std::fabs(a - b) <= 0.05 && a != 0 && b != 0;
}

// Appends a Text item under a name that may repeat one already there, or differ from it only in
// letter case: every rename must reach the site as its own item.
void AddNamedText(IVqData& data, std::string_view name, std::string_view utf8) {
  // The text goes in as UTF-16 with the low byte first, two bytes per unit: "A" (U+0041) becomes
  // 41 00. A character outside the basic plane takes two units, so four bytes.
  const std::u16string text = Utf8ToUtf16(utf8);
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  data.AddSlot(name).SetTextBytes(std::move(bytes));
}

// The 8-bit item name of a preset's old name, or nothing when the name would not arrive as it
// is (cut at 255 bytes, or characters the code page lacks, which could name another preset).
std::optional<std::string> PresetItemName(const std::string& name) {
  // Converting back and comparing finds characters lost on the way to the code page. The length is
  // counted in converted bytes, not characters: 255 still passes, 256 does not.
  std::string ansi = Utf8ToAnsi(name);
  if (ansi.size() > 255 || AnsiToUtf8(ansi) != name) return std::nullopt;
  return ansi;
}

// "<title>" then, per name, LF CR, three blanks and the name, and a final LF CR. The names are
// the site's data: they are appended, never used as a format.
std::string PresetList(const char* title, const std::vector<std::string>& names) {
  std::string text = title;
  for (const std::string& name : names) text += "\n\r   " + name;
  return text + "\n\r";
}

}  // namespace

// The name is taken from kPTZCommandTypeNames by the enum's value, so the table and
// TVqPTZCommandType must keep the same order. A new command inserted in just one of them would
// send later commands under a wrong name.
IVqDataPtr BuildPTZCommand(TVqPTZCommandType type, const IVqDataPtr& data) {
  IVqDataPtr command = CreateVqData();
  command->WriteEnum("CommandType", kPTZCommandTypeNames, type);
  if (data) command->WriteVqData("Data", data);
  return command;
}

bool IsSamePTZMove(const D3DXVECTOR2& a, const D3DXVECTOR2& b) {
  return IsSameComponent(a.x, b.x) && IsSameComponent(a.y, b.y);
}

TVqClientPTZControllerBase::TVqClientPTZControllerBase(const std::shared_ptr<IVqSiteConnection>& site_connection,
                                                       const TGUID& server_id, const TGUID& camera_id,
                                                       TPTZSettingsPresetMode mode)
    : FSiteConnection(site_connection),
      FServerID(server_id),
      FCameraID(camera_id),
      FPTZSettings(mode) {}

// When this runs, the derived part is already destroyed, and a move thread still at work would
// reach the base SendPTZCommand instead of the override. That is why a derived class with its own
// SendPTZCommand has to stop the thread in its own destructor.
TVqClientPTZControllerBase::~TVqClientPTZControllerBase() { StopMoveThread(); }

IVqDataPtr TVqClientPTZControllerBase::SendPTZCommand(const IVqDataPtr& command, int32_t timeout_s) {
  // The shared pointer holds the connection for the length of the call, so it cannot be destroyed
  // under a running send when its owner lets go.
  const std::shared_ptr<IVqSiteConnection> site = FSiteConnection.lock();
  if (!site) throw CreateVqCommNotConnectedException();
  IVqDataPtr request = CreateVqData();
  request->WriteGUID("CameraID", FCameraID);
  // The host of the site login's own communication manager.
  request->WriteGUID("ClientID", site->GetLocalHostID());
  request->WriteVqData("Data", command);
  return site->CallRegisteredProc(FServerID, "CameraManager", "SetPTZCommand", request, timeout_s);
}

// True means only that the call returned: the reply may still be null. Callers that need an answer
// from the site therefore test the reply as well.
bool TVqClientPTZControllerBase::ExecuteCommand(TVqPTZCommandType type, const IVqDataPtr& data, IVqDataPtr& reply) {
  reply = nullptr;
  try {
    reply = SendPTZCommand(BuildPTZCommand(type, data), type == ptzSetConfig ? kSetConfigTimeoutS : kCommandTimeoutS);
    return true;
  } catch (const std::exception&) {
    return false;  // these commands fail silently by design: the operator sees the camera not move
  }
}

void TVqClientPTZControllerBase::Execute(TVqPTZCommandType type, const IVqDataPtr& data) {
  IVqDataPtr reply;
  ExecuteCommand(type, data, reply);
}

// ---- Moves ------------------------------------------------------------------------------------

void TVqClientPTZControllerBase::Move(const D3DXVECTOR2& direction) {
  // Checked on the caller's thread, where the exception can still reach the caller. Raised in the
  // move thread, it would just be printed to the debug log.
  CheckFinite(direction.x);
  CheckFinite(direction.y);
  std::lock_guard<std::mutex> g(FThreadExitLock);
  if (FTerminated) return;
  if (!FThreadRunning) {
    // A thread that ended itself is past its last use of the lock: joining it here is short.
    if (FPTZThread.joinable()) FPTZThread.join();
    // The new thread starts without the ended thread's state, so its first move is not compared
    // with one sent before the idle period.
    FPTZMove.reset();
    FLastMove = {};
    try {
      // The new thread first waits for FThreadExitLock, which is held here until Move returns, so
      // it finds FThreadRunning and the pending move already set.
      FPTZThread = std::thread([this] { RunMoveThread(); });
    } catch (const std::system_error& e) {
      throw EThread(std::string("Cannot start the PTZ move thread: ") + e.what());
    }
    // Set only after the thread was created. If the start fails, the flag stays false and the next
    // Move tries again.
    FThreadRunning = true;
  }
  // There is one pending slot, not a queue. If 0.2 is waiting and 0.8 arrives, 0.2 is overwritten
  // and never sent; a nearly equal move leaves the waiting one in place.
  if (FPTZMove && IsSamePTZMove(*FPTZMove, direction)) return;
  FPTZMove = direction;
  FSignalEvent.notify_one();
}

void TVqClientPTZControllerBase::RunMoveThread() {
  SetCurrentThreadName("PTZMove");
  std::unique_lock<std::mutex> lock(FThreadExitLock);
  while (!FTerminated) {
    // The condition is tested as well as the signal, so a move stored before the thread began to
    // wait is not missed, and a spurious wake-up does no harm.
    Clock().WaitFor(FSignalEvent, lock, kMoveThreadIdleMs, [&] { return FTerminated || FPTZMove.has_value(); });
    if (FTerminated) break;
    if (!FPTZMove) {
      // Cleared while the lock is held, in the same step that found no move. A Move arriving now
      // sees either a thread that will take its direction or a flag telling it to start another.
      FThreadRunning = false;  // idle: the next Move joins this thread and starts a new one
      return;
    }
    const D3DXVECTOR2 move = *FPTZMove;
    FPTZMove.reset();
    // The comparison is with the last move taken for sending, not the last one requested, so slow
    // drift still gets through: after 0.50, a 0.54 is dropped, but a following 0.56 is 0.06 away
    // and goes out.
    if (IsSamePTZMove(move, FLastMove)) continue;
    FLastMove = move;
    // A send can last until its time-out. With the lock released, Move can replace the pending
    // direction meanwhile and StopMoveThread can set FTerminated without waiting.
    lock.unlock();
    try {
      Execute(ptzMove, Doubles({{"DirXPercent", move.x}, {"DirYPercent", move.y}}));
    } catch (const std::exception& e) {
      // An exception leaving the thread function would end the whole process, so it stops here.
      DebugPrintProcException(e);
    }
    // Taken again before the loop reads FTerminated and FPTZMove, which the lock guards.
    lock.lock();
  }
  FThreadRunning = false;
}

void TVqClientPTZControllerBase::StopMoveThread() noexcept {
  std::thread thread;
  {
    std::lock_guard<std::mutex> g(FThreadExitLock);
    FTerminated = true;
    // The thread object is moved out under the lock but joined after its release, because the
    // thread needs that lock to finish and joining inside would deadlock. A second call finds an
    // empty thread object and returns.
    thread = std::move(FPTZThread);
  }
  FSignalEvent.notify_all();
  if (thread.joinable()) thread.join();
}

bool TVqClientPTZControllerBase::HasMoveThread() const {
  std::lock_guard<std::mutex> g(FThreadExitLock);
  // Also false for a thread that ended itself when idle but has not been joined yet.
  return FThreadRunning;
}

// ---- Plain commands -----------------------------------------------------------------------------

void TVqClientPTZControllerBase::Step(TVqPTZStepDirection direction, int32_t speed, bool continuous) {
  IVqDataPtr data = CreateVqData();
  data->WriteEnum("Direction", kPTZStepDirectionNames, direction);
  data->WriteBoolean("Continuous", continuous);
  data->WriteInteger("Speed", speed);
  Execute(ptzStep, data);
}

void TVqClientPTZControllerBase::Zoom(double value, TVqPTZZoomType type) {
  // This document mixes an enum with a number, so it is not built by Doubles and needs its own
  // check.
  CheckFinite(value);
  IVqDataPtr data = CreateVqData();
  data->WriteEnum("Type", kPTZZoomTypeNames, type);
  data->WriteDouble("Value", value);
  Execute(ptzZoom, data);
}

void TVqClientPTZControllerBase::Focus(double speed) { Execute(ptzFocus, Doubles({{"FocusSpeed", speed}})); }

void TVqClientPTZControllerBase::Iris(double speed) { Execute(ptzIris, Doubles({{"IrisSpeed", speed}})); }

void TVqClientPTZControllerBase::SetPosition(double pan, double tilt, double zoom) {
  Execute(ptzSetPosition, Doubles({{"Pan", pan}, {"Tilt", tilt}, {"Zoom", zoom}}));
}

void TVqClientPTZControllerBase::SelectCenter(double pan, double tilt) {
  Execute(ptzSelectCenterPoint, Doubles({{"Pan", pan}, {"Tilt", tilt}}));
}

void TVqClientPTZControllerBase::SelectZoomArea(const TVqPTZZoomArea& area) {
  Execute(ptzSelectZoomArea, Doubles({{"X1", area.Left}, {"Y1", area.Top}, {"X2", area.Right}, {"Y2", area.Bottom}}));
}

void TVqClientPTZControllerBase::StartManualTracking(double x, double y) {
  Execute(ptzStartManualTracking, Doubles({{"X", x}, {"Y", y}}));
}

void TVqClientPTZControllerBase::EnterOSDMenu() { Execute(ptzEnterOSDMenu, nullptr); }

void TVqClientPTZControllerBase::SetHardwarePreset(int32_t preset_index) {
  IVqDataPtr data = CreateVqData();
  data->WriteInteger("PresetIndex", preset_index);
  Execute(ptzSetPresetIndex, data);
}

void TVqClientPTZControllerBase::GotoHardwarePreset(int32_t preset_index) {
  IVqDataPtr data = CreateVqData();
  data->WriteInteger("PresetIndex", preset_index);
  Execute(ptzGotoPresetIndex, data);
}

void TVqClientPTZControllerBase::SetHardwarePreset(const std::string& preset_token) {
  IVqDataPtr data = CreateVqData();
  data->WriteText("PresetToken", preset_token);
  Execute(ptzSetPresetToken, data);
}

void TVqClientPTZControllerBase::GotoHardwarePreset(const std::string& preset_token) {
  IVqDataPtr data = CreateVqData();
  data->WriteText("PresetToken", preset_token);
  Execute(ptzGotoPresetToken, data);
}

// ---- Presets ------------------------------------------------------------------------------------

namespace {

IVqDataPtr PresetData(const std::string& preset_name, TVqPTZControllerFlags flag) {
  IVqDataPtr data = CreateVqData();
  data->WriteText("PresetName", preset_name);
  // The home flag travels as an extra string item; for other flags the document holds just the
  // name.
  if (flag == ptzFlagHome) data->AddString("Home");
  return data;
}

}  // namespace

bool TVqClientPTZControllerBase::GoHome() { return LoadPreset("home", ptzFlagHome); }

bool TVqClientPTZControllerBase::LoadPreset(const std::string& preset_name, TVqPTZControllerFlags flag) {
  IVqDataPtr reply;
  // The local preset list is not consulted, so a name missing from the mirror is still sent to the
  // site.
  return ExecuteCommand(ptzLoadPreset, PresetData(preset_name, flag), reply) && reply;
}

bool TVqClientPTZControllerBase::CreatePreset(const std::string& preset_name, TVqPTZControllerFlags flag) {
  if (FPTZSettings.IndexOfPreset(preset_name) >= 0) throw EPTZControlException("Preset name already exists.");
  IVqDataPtr reply;
  if (!ExecuteCommand(ptzCreatePreset, PresetData(preset_name, flag), reply) || !reply) {
    throw EPTZControlException("Failed to create PTZ preset.");
  }
  // A home preset is created at the site but not added to the local list. The duplicate check
  // above applies to it all the same.
  if (flag != ptzFlagHome) FPTZSettings.AddPreset(preset_name, reply->ReadText("PresetPositionOrToken"));
  return true;
}

bool TVqClientPTZControllerBase::RemovePreset(const std::string& preset_name) {
  IVqDataPtr data = CreateVqData();
  data->WriteText("PresetName", preset_name);
  IVqDataPtr reply;
  if (!ExecuteCommand(ptzRemovePreset, data, reply) || !reply) {
    throw EPTZControlException("Failed to remove PTZ preset.");
  }
  // Reached only after the site replied, so a failed removal keeps the preset in the local list.
  FPTZSettings.RemovePreset(preset_name);
  return true;
}

bool TVqClientPTZControllerBase::ChangePresets(const std::vector<std::string>& deleted, const TPresetPairs& renamed,
                                               const TPresetPairs& added, const std::vector<std::string>& preset_order,
                                               TPTZSettingsPresetMode mode) {
  IVqDataPtr data = CreateVqData();
  data->WriteVqData("Deleted")->AddTexts(deleted);
  IVqDataPtr renamed_items = data->WriteVqData("Renamed");
  for (const auto& [old_name, new_name] : renamed) {
    const std::optional<std::string> item_name = PresetItemName(old_name);
    if (!item_name) {
      // Raised while the document is still being built, so one unusable old name holds back the
      // whole batch, deletions and additions included.
      throw EPTZControlException("The preset to rename cannot be named to the site: " + old_name);
    }
    AddNamedText(*renamed_items, *item_name, new_name);
  }
  IVqDataPtr added_items = data->WriteVqData("Added");
  for (const auto& [name, value] : added) {
    IVqDataPtr item = added_items->AddVqData();
    item->WriteText("Name", name);
    // The mode decides how the pair's second text is read: parsed to an integer position, or
    // passed on unchanged as a token. In another mode only the name is sent.
    if (mode == ppmPositions) item->WriteInteger("Position", PresetPositionFromText(value));
    if (mode == ppmTokens) item->WriteText("Token", value);
  }
  data->WriteVqData("PresetOrder")->AddTexts(preset_order);

  // Sent without ExecuteCommand, so a connection error or time-out raises here and is not confused
  // with the false returned for a missing reply.
  const IVqDataPtr reply = SendPTZCommand(BuildPTZCommand(ptzPresetChanges, data), kCommandTimeoutS);
  if (!reply) return false;
  std::string message;
  const std::vector<std::string> not_deleted = reply->ReadVqData("NotDeleted")->ReadTexts();
  if (!not_deleted.empty()) message = PresetList("Could not remove the following presets: ", not_deleted);
  const std::vector<std::string> not_renamed = reply->ReadVqData("NotRenamed")->ReadTexts();
  if (!not_renamed.empty()) {
    // The first list already ends with a line break, so this one leaves an empty line between the
    // two lists.
    if (!message.empty()) message += "\n\r";
    message += PresetList("Could not rename the following presets: ", not_renamed);
  }
  if (!message.empty()) throw EPTZControlException(message);
  return true;
}

// ---- Local settings -----------------------------------------------------------------------------

int TVqClientPTZControllerBase::IndexOfPreset(std::string_view preset_name) const {
  return FPTZSettings.IndexOfPreset(preset_name);
}
int TVqClientPTZControllerBase::GetPresetCount() const { return FPTZSettings.GetPresetCount(); }
std::string TVqClientPTZControllerBase::GetPresetNameByIndex(int index) const {
  return FPTZSettings.GetPresetByIndex(index);
}
int32_t TVqClientPTZControllerBase::GetPresetPositionByIndex(int index) const {
  return FPTZSettings.GetPresetPositionByIndex(index);
}
std::string TVqClientPTZControllerBase::GetPresetTokenByIndex(int index) const {
  return FPTZSettings.GetPresetTokenByIndex(index);
}

bool TVqClientPTZControllerBase::GetPresetTokenExists(std::string_view preset_token) const {
  for (int i = 0; i < FPTZSettings.GetPresetCount(); ++i) {
    // An exact comparison, so letter case counts.
    if (FPTZSettings.GetPresetTokenByIndex(i) == preset_token) return true;
  }
  return false;
}

bool TVqClientPTZControllerBase::GetPresetPositionExists(int32_t preset_position) const {
  for (int i = 0; i < FPTZSettings.GetPresetCount(); ++i) {
    if (FPTZSettings.GetPresetPositionByIndex(i) == preset_position) return true;
  }
  return false;
}

void TVqClientPTZControllerBase::GetSensitivity(double& pan, double& tilt) const {
  FPTZSettings.GetSensitivity(pan, tilt);
}

void TVqClientPTZControllerBase::SetSensitivity(double pan, double tilt) {
  if (!IsValidPTZSensitivity(pan) || !IsValidPTZSensitivity(tilt)) {
    throw EPTZControlException("PTZ sensitivity must be a number from -10 to 10.");
  }
  // The reply is not looked at: a call that returns without raising counts as success, and the
  // mirror is then updated.
  SendPTZCommand(BuildPTZCommand(ptzSetSensitivity, Doubles({{"PanSensitivity", pan}, {"TiltSensitivity", tilt}})),
                 kCommandTimeoutS);
  FPTZSettings.SetSensitivity(pan, tilt);
}

bool TVqClientPTZControllerBase::GetEnabled() const { return FPTZSettings.GetEnabled(); }

void TVqClientPTZControllerBase::SetEnabled(bool enabled) {
  IVqDataPtr data = CreateVqData();
  data->WriteBoolean("IsEnabled", enabled);
  // Raises on failure, before the local flag changes, so GetEnabled keeps giving the old state.
  SendPTZCommand(BuildPTZCommand(ptzSetEnabled, data), kCommandTimeoutS);
  FPTZSettings.SetEnabled(enabled);
}

IVqDataPtr TVqClientPTZControllerBase::SavePTZSettings() const { return FPTZSettings.SaveToVqData(); }
// Touches the local mirror only; nothing is sent to the site.
void TVqClientPTZControllerBase::LoadPTZSettings(const IVqDataPtr& data) { FPTZSettings.LoadFromVqData(data); }

}  // namespace vq
