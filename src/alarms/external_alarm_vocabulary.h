// The vocabulary the client shares with the site for intrusion panels (external alarm systems):
// the kinds of panel object, the 112 state flags with their state classes, the 32 commands, the
// state of the connection to a panel and the ways an object can be deleted, with their names in
// documents and their English display texts. The flag and command tables are generated from
// `external_alarm_vocabulary.md` (see `tools/gen_external_alarm`).
//
// A name in a document matches without regard to case; a text that names nothing has no value
// and is skipped. Nothing here raises on bad input or keeps state: any thread.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "alarms/generated/external_alarm_tables.h"
#include "data/vq_data.h"

namespace vq {

// One bit per flag: flag n is bit n.
using TVqExternalAlarmState = std::bitset<kExternalAlarmStateFlagCount>;

enum TVqExternalConnectionState : uint8_t { ecsOnline, ecsSiteServerOffline, ecsAlarmCenterError };

enum TVqExternalDeletedStateFlag : uint8_t {
  edsDeletedFromSite,
  edsAlarmCenterDeletedFromSite,
  edsDeletedFromAlarmCenter
};
// A set of TVqExternalDeletedStateFlag, one bit each; empty: the object exists.
struct TVqExternalDeletedState {
  uint8_t Bits = 0;
  bool Empty() const { return Bits == 0; }
  bool Has(TVqExternalDeletedStateFlag flag) const { return (Bits >> flag) & 1u; }
  void Set(TVqExternalDeletedStateFlag flag, bool on) {
    Bits = on ? uint8_t(Bits | (1u << flag)) : uint8_t(Bits & ~(1u << flag));
  }
  bool operator==(const TVqExternalDeletedState&) const = default;
};

struct TVqExternalAlarmLocalizedCommand {
  TVqExternalAlarmCommand Command = TVqExternalAlarmCommand::Unknown;
  std::string Text;  // UTF-8
  bool operator==(const TVqExternalAlarmLocalizedCommand&) const = default;
};

// The flags the items of data name (each item an 8-bit name; names are read by position).
TVqExternalAlarmState GetExternalAlarmStateFromVqData(const IVqData& data);
// The commands the items of data name, in item order (a name given twice gives two entries).
std::vector<TVqExternalAlarmCommand> GetExternalAlarmCommandsFromVqData(const IVqData& data);
// The name the site knows a command by ("ForcedSet"); empty outside the enumeration.
std::string GetExternalAlarmCommandName(TVqExternalAlarmCommand command);
bool IsExternalAlarmCommand(TVqExternalAlarmCommand command);
// The object type the String item `name` of data names; UnsupportedType when it names none.
TVqExternalAlarmObjectType ReadExternalAlarmObjectType(const IVqData& data, std::string_view name);
std::string GetExternalAlarmObjectTypeName(TVqExternalAlarmObjectType type);

// Display texts (UTF-8); empty for a value outside its enumeration.
std::string GetExternalConnectionStateText(TVqExternalConnectionState state);
std::string GetExternalConnectionStateShortText(TVqExternalConnectionState state);
std::string GetDeletedFromSiteText();
std::string GetAlarmCenterDeletedFromSiteText();
std::string GetDeletedFromAlarmCenterText();
// Empty for Unknown.
std::string GetExternalAlarmCommandText(TVqExternalAlarmCommand command);
std::string GetExternalAlarmStateFlagText(TVqExternalAlarmStateFlag flag);
// The state class of a flag (0 to 6; 0 holds the alarm flags).
uint8_t GetExternalAlarmStateClass(TVqExternalAlarmStateFlag flag);
// The texts of the flags in the set, in flag order (one per flag, equal texts repeated).
std::vector<std::string> GetExternalAlarmStateTexts(const TVqExternalAlarmState& state);

}  // namespace vq
