/*
 * Turns the names in site documents into flags, commands and object types, and such values back
 * into names and display texts. Each kind of name has an upper-cased index, built at its first
 * lookup, that yields the position of the entry in its table. That position is used directly as
 * bit number or enumeration value, so the order of a table and of its enumeration must agree. In
 * the other direction a value is compared with the table size before it is used as an index.
 */
#include "alarms/external_alarm_vocabulary.h"

#include <array>
#include <string_view>
#include <unordered_map>

#include "data/vq_data_value.h"

namespace vq {
namespace {

// Names are matched without regard to case: the index holds them upper-cased, and a looked-up
// name is upper-cased into a buffer of its own (a state reply names thousands of flags, so the
// lookup allocates nothing). No name is longer than kMaxNameLength.
constexpr size_t kMaxNameLength = 40;

class NameIndex {
 public:
  template <class Table, class NameOf>
  NameIndex(const Table& table, NameOf name_of) {
    names_.reserve(table.size());
    for (const auto& entry : table) names_.push_back(Upper(name_of(entry)));
    // Views are taken only once names_ is complete: a growing vector moves its strings, and a
    // short string keeps its characters inside the object, so earlier views would dangle. Of two
    // names that differ only in case, emplace keeps the first, so the lower position wins.
    // Positions are stored in 8 bits, which limits a table to 256 entries.
    for (size_t i = 0; i < names_.size(); ++i) index_.emplace(names_[i], static_cast<uint8_t>(i));
  }
  bool Find(std::string_view text, uint8_t& value) const {
    // The length must be checked before the copy: a text of 41 characters would run past the 40
    // bytes of the buffer. A longer table name would therefore never be found.
    if (text.empty() || text.size() > kMaxNameLength) return false;
    char buffer[kMaxNameLength];
    for (size_t i = 0; i < text.size(); ++i) buffer[i] = UpperAscii(text[i]);
    // The buffer has no terminating zero, so the view must carry the length.
    auto it = index_.find(std::string_view(buffer, text.size()));
    if (it == index_.end()) return false;
    value = it->second;
    return true;
  }

 private:
  // ASCII letters only, inline: the names are ASCII, and the C library's toupper is a call
  // per character that asks the locale.
  static char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }
  // Table names and looked-up names must go through the same UpperAscii: "ForcedSet" and
  // "forcedset" both become "FORCEDSET" and so meet in the index.
  static std::string Upper(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) c = UpperAscii(c);
    return upper;
  }
  std::vector<std::string> names_;  // what the index's views point into
  std::unordered_map<std::string_view, uint8_t> index_;
};

// A function-local static is built once even when several threads come first together, and
// afterwards it is only read, so lookups need no lock.
const NameIndex& FlagIndex() {
  static const NameIndex index(kExternalAlarmStateFlags, [](const TVqExternalAlarmStateFlagInfo& f) { return f.Name; });
  return index;
}
const NameIndex& CommandIndex() {
  static const NameIndex index(kExternalAlarmCommands, [](const TVqExternalAlarmCommandInfo& c) { return c.Name; });
  return index;
}
const NameIndex& TypeIndex() {
  static const NameIndex index(kExternalAlarmObjectTypeNames, [](const char* n) { return n; });
  return index;
}

// The name an item holds: a String's stored bytes as they are (names are plain ASCII), a Text
// converted; any other item names nothing.
bool LookupItem(const NameIndex& index, const IVqData& data, int i, uint8_t& value) {
  const TVqDataValue& item = data.GetValue(i);
  if (item.Type() == dtString) return index.Find(item.BytesView(), value);
  if (item.Type() == dtText) return index.Find(data.ReadStringRaw(i), value);
  return false;
}

// Indexed by TVqExternalConnectionState, as are the short texts below: a new state needs its entry
// at the same position in both.
constexpr std::array<const char*, 3> kConnectionTexts = {"Online", "Site server offline",
                                                          "Failed to retrieve data from Alarm Center"};
constexpr std::array<const char*, 3> kConnectionShortTexts = {"Online", "Server offline", "Error"};

}  // namespace

TVqExternalAlarmState GetExternalAlarmStateFromVqData(const IVqData& data) {
  TVqExternalAlarmState state;
  const int count = data.GetCount();
  for (int i = 0; i < count; ++i) {
    uint8_t flag = 0;
    // An unknown name leaves the set as it is, and a repeated one sets the same bit again.
    if (LookupItem(FlagIndex(), data, i, flag)) state.set(flag);
  }
  return state;
}

std::vector<TVqExternalAlarmCommand> GetExternalAlarmCommandsFromVqData(const IVqData& data) {
  std::vector<TVqExternalAlarmCommand> commands;
  const int count = data.GetCount();
  // Room for the case where every item names a command; skipped items only leave some of it
  // unused.
  commands.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    uint8_t command = 0;
    if (LookupItem(CommandIndex(), data, i, command)) {
      commands.push_back(static_cast<TVqExternalAlarmCommand>(command));
    }
  }
  return commands;
}

bool IsExternalAlarmCommand(TVqExternalAlarmCommand command) {
  // One comparison covers both ends, since a negative value would turn into a huge size_t.
  return static_cast<size_t>(command) < kExternalAlarmCommandCount;
}

std::string GetExternalAlarmCommandName(TVqExternalAlarmCommand command) {
  return IsExternalAlarmCommand(command) ? kExternalAlarmCommands[static_cast<size_t>(command)].Name : "";
}

TVqExternalAlarmObjectType ReadExternalAlarmObjectType(const IVqData& data, std::string_view name) {
  uint8_t type = 0;
  // An empty, overlong or unknown name all end in the same value, so a caller cannot tell them
  // apart.
  if (!TypeIndex().Find(data.ReadStringRaw(name), type)) return TVqExternalAlarmObjectType::UnsupportedType;
  return static_cast<TVqExternalAlarmObjectType>(type);
}

std::string GetExternalAlarmObjectTypeName(TVqExternalAlarmObjectType type) {
  const auto index = static_cast<size_t>(type);
  return index < kExternalAlarmObjectTypeCount ? kExternalAlarmObjectTypeNames[index] : "";
}

std::string GetExternalConnectionStateText(TVqExternalConnectionState state) {
  // For a state of 3 or more, which a cast could produce, the text is empty rather than read past
  // the array.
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
    // A flag whose table text is empty adds nothing, so the list can be shorter than the number of
    // flags set, or even empty when some are.
    if (state.test(i) && *kExternalAlarmStateFlags[i].Text) texts.emplace_back(kExternalAlarmStateFlags[i].Text);
  }
  return texts;
}

}  // namespace vq
