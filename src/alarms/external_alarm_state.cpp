/*
 * Keeps the values of one panel object behind a mutex: loads and marks change them under the lock,
 * and readers work on a copy taken in one go. What a user sees is worked out from that copy at
 * each call, with a deletion outranking a lost connection and a lost connection outranking the
 * flags. A command is checked against such a copy before the owner gets it, so until the supported
 * commands are loaded every command is refused.
 */
#include "alarms/external_alarm_state.h"

#include <algorithm>

namespace vq {
namespace {

// The lowest state class of the flags set; kExternalAlarmStateClassCount when none is.
uint8_t LowestStateClass(const TVqExternalAlarmState& state) {
  // Starts one past the highest class, so a set without flags returns 7, which is no index into
  // the class colours. Flags of classes 5 and 2 give 2; class 0 ends the loop early, as nothing is
  // lower.
  uint8_t lowest = kExternalAlarmStateClassCount;
  for (size_t i = 0; i < kExternalAlarmStateFlagCount && lowest > 0; ++i) {
    if (state.test(i)) lowest = std::min(lowest, kExternalAlarmStateFlags[i].StateClass);
  }
  return lowest;
}

}  // namespace

TVqExternalAlarmStateAndCommands::Values TVqExternalAlarmStateAndCommands::Snapshot() const {
  std::lock_guard<std::mutex> g(lock_);
  return values_;
}

void TVqExternalAlarmStateAndCommands::LoadFromVqData(const IVqData& data) {
  // Parsed before the lock is taken: if reading raises, the old commands and the deleted mark stay
  // as they were.
  std::vector<TVqExternalAlarmCommand> commands = GetExternalAlarmCommandsFromVqData(*data.ReadVqData("SupportedCommands"));
  std::lock_guard<std::mutex> g(lock_);
  values_.SupportedCommands = std::move(commands);
  values_.DeletedState.Set(edsDeletedFromSite, false);
}

void TVqExternalAlarmStateAndCommands::LoadState(const IVqData& data) {
  const bool deleted_from_alarm_center = data.ReadBoolean("DeletedFromAlarmCenter", false);
  const bool alarm_center_deleted_from_site = data.ReadBoolean("AlarmCenterDeletedFromSite", false);
  const bool alarm_center_error = data.ReadBoolean("AlarmCenterError", false);
  TVqExternalAlarmState flags;
  // With an alarm centre error "State" is not even read. All reading ends before the first value
  // changes, so a read that raises leaves the previous report whole.
  if (!alarm_center_error) flags = GetExternalAlarmStateFromVqData(*data.ReadVqData("State"));
  std::lock_guard<std::mutex> g(lock_);
  // Each report decides all three marks afresh: one that is missing from the data reads as false
  // and is cleared. With both deletion items true, Bits becomes 6 (bits 1 and 2).
  values_.DeletedState.Set(edsDeletedFromSite, false);
  values_.DeletedState.Set(edsDeletedFromAlarmCenter, deleted_from_alarm_center);
  values_.DeletedState.Set(edsAlarmCenterDeletedFromSite, alarm_center_deleted_from_site);
  if (alarm_center_error) {
    values_.ConnectionState = ecsAlarmCenterError;
  } else {
    values_.ConnectionState = ecsOnline;
    values_.State = flags;
  }
}

void TVqExternalAlarmStateAndCommands::MarkSiteServerOffline() {
  std::lock_guard<std::mutex> g(lock_);
  // The flags and deletion marks stay; the next LoadState replaces this connection state.
  values_.ConnectionState = ecsSiteServerOffline;
}

void TVqExternalAlarmStateAndCommands::MarkDeletedFromSite() {
  std::lock_guard<std::mutex> g(lock_);
  values_.DeletedState.Set(edsDeletedFromSite, true);
}

void TVqExternalAlarmStateAndCommands::Release(bool mark_deleted_from_site) {
  std::lock_guard<std::mutex> g(lock_);
  if (mark_deleted_from_site) values_.DeletedState.Set(edsDeletedFromSite, true);
  // Nothing in this class sets this back to false, so a released object refuses commands for good.
  values_.Released = true;
}

TVqExternalAlarmState TVqExternalAlarmStateAndCommands::GetState() const { return Snapshot().State; }
TVqExternalConnectionState TVqExternalAlarmStateAndCommands::GetConnectionState() const {
  return Snapshot().ConnectionState;
}
TVqExternalDeletedState TVqExternalAlarmStateAndCommands::GetDeletedState() const { return Snapshot().DeletedState; }
bool TVqExternalAlarmStateAndCommands::GetReleased() const { return Snapshot().Released; }
std::vector<TVqExternalAlarmCommand> TVqExternalAlarmStateAndCommands::GetSupportedCommands() const {
  return Snapshot().SupportedCommands;
}

bool TVqExternalAlarmStateAndCommands::GetIsAlarmState() const {
  const Values v = Snapshot();
  // The flags outlive a lost connection, so on their own they could show an alarm that the site no
  // longer confirms.
  return v.DeletedState.Empty() && v.ConnectionState == ecsOnline && LowestStateClass(v.State) == 0;
}

uint32_t TVqExternalAlarmStateAndCommands::GetStateColor() const {
  const Values v = Snapshot();
  if (!v.DeletedState.Empty()) return kExternalAlarmDeletedColor;
  if (v.ConnectionState != ecsOnline) return kExternalAlarmUnavailableColor;
  const uint8_t lowest = LowestStateClass(v.State);
  return lowest < kExternalAlarmStateClassCount ? kExternalAlarmStateClassColors[lowest] : kExternalAlarmNoFlagColor;
}

std::vector<std::string> TVqExternalAlarmStateAndCommands::GetLocalizedState() const {
  const Values v = Snapshot();
  if (v.DeletedState.Has(edsDeletedFromSite)) return {GetDeletedFromSiteText()};
  if (v.DeletedState.Has(edsAlarmCenterDeletedFromSite)) return {GetAlarmCenterDeletedFromSiteText()};
  if (v.DeletedState.Has(edsDeletedFromAlarmCenter)) return {GetDeletedFromAlarmCenterText()};
  if (v.ConnectionState != ecsOnline) return {GetExternalConnectionStateText(v.ConnectionState)};
  return GetExternalAlarmStateTexts(v.State);
}

std::vector<TVqExternalAlarmLocalizedCommand> TVqExternalAlarmStateAndCommands::GetLocalizedCommands() const {
  std::vector<TVqExternalAlarmLocalizedCommand> commands;
  for (TVqExternalAlarmCommand command : GetSupportedCommands()) {
    commands.push_back({command, GetExternalAlarmCommandText(command)});
  }
  return commands;
}

void TVqExternalAlarmStateAndCommands::ExecuteCommand(TVqExternalAlarmCommand command) {
  // The connection state is not checked here: a command for an offline object still reaches the
  // owner.
  const Values v = Snapshot();
  if (v.Released || !v.DeletedState.Empty()) throw EVqExternalAlarm("The alarm object no longer exists.");
  if (command == TVqExternalAlarmCommand::Unknown ||
      std::find(v.SupportedCommands.begin(), v.SupportedCommands.end(), command) == v.SupportedCommands.end()) {
    throw EVqExternalAlarm("The alarm object does not support the command " + GetExternalAlarmCommandName(command) +
                           ".");
  }
  // The lock is no longer held, so reports can be loaded and read while the owner sends the
  // command.
  support_.ExecuteCommand(command);
}

}  // namespace vq
