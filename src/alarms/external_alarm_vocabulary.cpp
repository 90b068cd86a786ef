#include "alarms/external_alarm_vocabulary.h"

#include <array>
#include <cctype>
#include <unordered_map>

namespace vq {
namespace {

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Lower-case name to value, built once from a generated table.
template <size_t N, class Name>
std::unordered_map<std::string, uint8_t> NameIndex(const std::array<Name, N>& table, const char* (*name_of)(const Name&)) {
  std::unordered_map<std::string, uint8_t> index;
  index.reserve(N);
  for (size_t i = 0; i < N; ++i) index.emplace(Lower(name_of(table[i])), static_cast<uint8_t>(i));
  return index;
}

const std::unordered_map<std::string, uint8_t>& FlagIndex() {
  static const auto index = NameIndex(kExternalAlarmStateFlags, +[](const TVqExternalAlarmStateFlagInfo& f) { return f.Name; });
  return index;
}
const std::unordered_map<std::string, uint8_t>& CommandIndex() {
  static const auto index = NameIndex(kExternalAlarmCommands, +[](const TVqExternalAlarmCommandInfo& c) { return c.Name; });
  return index;
}
const std::unordered_map<std::string, uint8_t>& TypeIndex() {
  static const auto index = NameIndex(kExternalAlarmObjectTypeNames, +[](const char* const& n) { return n; });
  return index;
}

// The value an item's name stands for; false when it names none. Names are plain ASCII, so the
// item's stored bytes are compared without a code-page conversion.
bool Lookup(const std::unordered_map<std::string, uint8_t>& index, std::string_view text, uint8_t& value) {
  if (text.empty()) return false;
  auto it = index.find(Lower(text));
  if (it == index.end()) return false;
  value = it->second;
  return true;
}

constexpr std::array<const char*, 3> kConnectionTexts = {"Online", "Site server offline",
                                                          "Failed to retrieve data from Alarm Center"};
constexpr std::array<const char*, 3> kConnectionShortTexts = {"Online", "Server offline", "Error"};

}  // namespace

TVqExternalAlarmState GetExternalAlarmStateFromVqData(const IVqData& data) {
  TVqExternalAlarmState state;
  const int count = data.GetCount();
  for (int i = 0; i < count; ++i) {
    uint8_t flag = 0;
    if (Lookup(FlagIndex(), data.ReadStringRaw(i), flag)) state.set(flag);
  }
  return state;
}

std::vector<TVqExternalAlarmCommand> GetExternalAlarmCommandsFromVqData(const IVqData& data) {
  std::vector<TVqExternalAlarmCommand> commands;
  const int count = data.GetCount();
  commands.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    uint8_t command = 0;
    if (Lookup(CommandIndex(), data.ReadStringRaw(i), command)) {
      commands.push_back(static_cast<TVqExternalAlarmCommand>(command));
    }
  }
  return commands;
}

bool IsExternalAlarmCommand(TVqExternalAlarmCommand command) {
  return static_cast<size_t>(command) < kExternalAlarmCommandCount;
}

std::string GetExternalAlarmCommandName(TVqExternalAlarmCommand command) {
  return IsExternalAlarmCommand(command) ? kExternalAlarmCommands[static_cast<size_t>(command)].Name : "";
}

TVqExternalAlarmObjectType ReadExternalAlarmObjectType(const IVqData& data, std::string_view name) {
  uint8_t type = 0;
  if (!Lookup(TypeIndex(), data.ReadStringRaw(name), type)) return TVqExternalAlarmObjectType::UnsupportedType;
  return static_cast<TVqExternalAlarmObjectType>(type);
}

std::string GetExternalAlarmObjectTypeName(TVqExternalAlarmObjectType type) {
  const auto index = static_cast<size_t>(type);
  return index < kExternalAlarmObjectTypeCount ? kExternalAlarmObjectTypeNames[index] : "";
}

std::string GetExternalConnectionStateText(TVqExternalConnectionState state) {
  return state < kConnectionTexts.size() ? kConnectionTexts[state] : "";
}
std::string GetExternalConnectionStateShortText(TVqExternalConnectionState state) {
  return state < kConnectionShortTexts.size() ? kConnectionShortTexts[state] : "";
}
std::string GetDeletedFromSiteText() { return "Deleted from site"; }
std::string GetAlarmCenterDeletedFromSiteText() { return "Alarm Center deleted from site"; }
std::string GetDeletedFromAlarmCenterText() { return "Deleted from Alarm Center"; }

std::string GetExternalAlarmCommandText(TVqExternalAlarmCommand command) {
  return IsExternalAlarmCommand(command) ? kExternalAlarmCommands[static_cast<size_t>(command)].Text : "";
}

std::string GetExternalAlarmStateFlagText(TVqExternalAlarmStateFlag flag) {
  const auto index = static_cast<size_t>(flag);
  return index < kExternalAlarmStateFlagCount ? kExternalAlarmStateFlags[index].Text : "";
}

uint8_t GetExternalAlarmStateClass(TVqExternalAlarmStateFlag flag) {
  const auto index = static_cast<size_t>(flag);
  return index < kExternalAlarmStateFlagCount ? kExternalAlarmStateFlags[index].StateClass : 0;
}

std::vector<std::string> GetExternalAlarmStateTexts(const TVqExternalAlarmState& state) {
  std::vector<std::string> texts;
  for (size_t i = 0; i < kExternalAlarmStateFlagCount; ++i) {
    if (state.test(i) && *kExternalAlarmStateFlags[i].Text) texts.emplace_back(kExternalAlarmStateFlags[i].Text);
  }
  return texts;
}

}  // namespace vq
