// The state and commands of one object of an intrusion panel (area, zone, output, ...): the flags
// the site last reported, whether the panel's data could be fetched, whether and how the object
// was deleted, and the commands it accepts; and what a user interface shows of them (a colour,
// an alarm indication, display texts). It lives inside its external detector, which feeds it the
// site's reports and sends the commands; it never talks to a server itself.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "alarms/external_alarm_vocabulary.h"
#include "core/exception.h"
#include "data/vq_data.h"

namespace vq {

VQ_DECLARE_EXCEPTION(EVqExternalAlarm, Exception);

// Colours are 0x00BBGGRR.
inline constexpr uint32_t kExternalAlarmStateClassColors[kExternalAlarmStateClassCount] = {
    0x2222FF, 0x6666FF, 0x00BBBB, 0x00A5FF, 0xFF6666, 0x909090, 0x00A000};
inline constexpr uint32_t kExternalAlarmDeletedColor = 0x505050;
inline constexpr uint32_t kExternalAlarmUnavailableColor = 0x6666FF;
inline constexpr uint32_t kExternalAlarmNoFlagColor = 0x00A000;

// What the owner of the state does with a command the user chose.
class IVqExternalAlarmStateAndCommandsSupport {
 public:
  virtual ~IVqExternalAlarmStateAndCommandsSupport() = default;
  virtual void ExecuteCommand(TVqExternalAlarmCommand command) = 0;
};

class TVqExternalAlarmStateAndCommands {
 public:
  // support: the owning detector, which outlives this object (it owns it).
  explicit TVqExternalAlarmStateAndCommands(IVqExternalAlarmStateAndCommandsSupport& support) : support_(support) {}

  // From the detector's "Parameters": the supported commands ("SupportedCommands"); clears the
  // deleted-from-site mark.
  void LoadFromVqData(const IVqData& data);
  // One state report: "DeletedFromAlarmCenter", "AlarmCenterDeletedFromSite", "AlarmCenterError",
  // "State" (flag names). An alarm-centre error keeps the flags last reported.
  void LoadState(const IVqData& data);
  void MarkSiteServerOffline();
  void MarkDeletedFromSite();
  void Release(bool mark_deleted_from_site);

  TVqExternalAlarmState GetState() const;
  TVqExternalConnectionState GetConnectionState() const;
  TVqExternalDeletedState GetDeletedState() const;
  bool GetReleased() const;
  std::vector<TVqExternalAlarmCommand> GetSupportedCommands() const;
  // One text, or the flags' texts (see the rules in the source).
  std::vector<std::string> GetLocalizedState() const;
  // Not deleted, online, and a flag of state class 0 is set.
  bool GetIsAlarmState() const;
  uint32_t GetStateColor() const;
  // One entry per supported command, in the site's order.
  std::vector<TVqExternalAlarmLocalizedCommand> GetLocalizedCommands() const;
  // Refuses (EVqExternalAlarm, nothing sent) a command the object does not list, Unknown, and an
  // object that was released or deleted: a panel must never get a command for an object the
  // user no longer sees or one it never offered. Otherwise the owner sends it; its error raises.
  void ExecuteCommand(TVqExternalAlarmCommand command);

 private:
  struct Values {
    TVqExternalAlarmState State;
    TVqExternalConnectionState ConnectionState = ecsOnline;
    TVqExternalDeletedState DeletedState;
    std::vector<TVqExternalAlarmCommand> SupportedCommands;
    bool Released = false;
  };
  Values Snapshot() const;

  IVqExternalAlarmStateAndCommandsSupport& support_;
  // Held only to copy or change the values, so a reader never sees half a report.
  mutable std::mutex lock_;
  Values values_;
};

}  // namespace vq
