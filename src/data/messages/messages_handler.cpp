/*
 * Keeps the process-wide message and right tables behind one reader/writer lock. InitMessages
 * creates the tables, installs the DoRegister functions as callbacks and starts the unit
 * registrations, which come back through those callbacks and append entries. A look-up goes from
 * key to position through a hash map and from there to the entry in a vector. Strings are copied
 * out under the shared lock, so a caller holds no reference that SetMessage could change. Without
 * the tables, look-ups find nothing and registration raises.
 */
#include "data/messages/messages_handler.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/debug_log.h"
#include "data/messages/messages_register.h"
#include "data/messages/safe_format.h"

namespace vq {
namespace {

struct MessageEntry {
  TMessageCode code;
  std::string text;
};

struct RightEntry {
  std::string id;
  std::string name;
  std::string description;
};

// Entries stay in registration order; the maps only speed up the look-ups (the first entry
// of a key is the only one, since registration refuses a taken key).
struct MessageTable {
  std::vector<MessageEntry> entries;
  std::unordered_map<TMessageCode, size_t> index;
};

struct RightTable {
  std::vector<RightEntry> entries;
  std::unordered_map<std::string, size_t> index;
};

// One lock guards both tables. A null pointer means "not initialized", which registration reports
// as an error, while an existing empty table accepts entries.
struct Catalogue {
  std::shared_mutex lock;
  std::unique_ptr<MessageTable> messages;
  std::unique_ptr<RightTable> rights;
};

// Allocated on first use and not deleted, so code that runs during static destruction can still
// take the lock.
Catalogue& TheCatalogue() {
  static Catalogue* c = new Catalogue;  // lives to the end of the process
  return *c;
}

}  // namespace

void InitMessages() {
  {
    Catalogue& c = TheCatalogue();
    std::unique_lock<std::shared_mutex> guard(c.lock);
    if (!c.messages) c.messages = std::make_unique<MessageTable>();
    if (!c.rights) c.rights = std::make_unique<RightTable>();
  }
  // The guard above must be released by now: each registration takes the same lock exclusively,
  // and std::shared_mutex is not recursive, so holding it here would deadlock.
  SetMessageRegister(DoRegisterMessage, DoRegisterRight, DoRegisterEventLog);
  RegisterAllMessages();
  RegisterAllRights();
  RegisterAllEventLogMessages();
}

void FinalizeMessages() {
  Catalogue& c = TheCatalogue();
  std::unique_lock<std::shared_mutex> guard(c.lock);
  // The installed callbacks stay in place, so a registration after this point still reaches
  // DoRegisterMessage and raises there for the missing table.
  c.messages.reset();
  c.rights.reset();
}

void DoRegisterMessage(TMessageCode code, const std::string& text) {
  Catalogue& c = TheCatalogue();
  std::unique_lock<std::shared_mutex> guard(c.lock);
  // Errors raised under this lock carry a plain text. A VqException built from a code would fetch
  // its text through GetMessage and wait for the lock this thread already holds.
  if (!c.messages) throw EVqMessages("Messages not initialized.");
  if (c.messages->index.count(code)) {
    // The text is passed as an argument, so percent signs in it are printed and not read as
    // directives.
    throw EVqMessages(FormatMessageText("Message code already exists (%d: %s).", MessageArgs(code, text)));
  }
  // The size before the append is the position the entry is about to take. Stored positions stay
  // right because entries are appended and not removed singly.
  c.messages->index.emplace(code, c.messages->entries.size());
  c.messages->entries.push_back({code, text});
}

void DoRegisterRight(const std::string& right_id, const std::string& name, const std::string& description) {
  Catalogue& c = TheCatalogue();
  std::unique_lock<std::shared_mutex> guard(c.lock);
  if (!c.rights) throw EVqMessages("RightNames not initialized.");
  if (c.rights->index.count(right_id)) throw EVqMessages("RightName already registered: " + name);
  c.rights->index.emplace(right_id, c.rights->entries.size());
  c.rights->entries.push_back({right_id, name, description});
}

void DoRegisterEventLog(int /*ignored*/, TMessageCode code, const std::string& text) {
  // Event-log texts share the message table and its code space.
  DoRegisterMessage(code, text);
}

bool GetMessage(TMessageCode code, std::string& text) {
  text.clear();
  try {
    Catalogue& c = TheCatalogue();
    std::shared_lock<std::shared_mutex> guard(c.lock);
    if (!c.messages) return false;
    const auto it = c.messages->index.find(code);
    if (it == c.messages->index.end()) return false;
    text = c.messages->entries[it->second].text;
    return true;
  } catch (const std::exception& e) {
    DebugPrintExceptionFmt(e, "Error in GetMessage(%d): ", code);
    text.clear();
    return false;
  }
}

std::string GetMessage(TMessageCode code) {
  std::string text;
  if (GetMessage(code, text)) return text;
  // Eight hex digits show the module first: module 1, number 2 is code 65538 and reads 00010002.
  return FormatMessageText("[Unknown message (%.8x)]", MessageArgs(code));
}

std::string GetFormattedMessage(TMessageCode code, const TMessageArgs& args) {
  // An unknown code yields the placeholder text, which contains no percent sign and so passes
  // through the formatting unchanged.
  const std::string text = GetMessage(code);
  try {
    return FormatMessageText(text, args);
  } catch (const std::exception& e) {
    DebugPrintExceptionFmt(e, "Error in GetFormattedMessage[%d](%s): ", code, text.c_str());
    return text;
  }
}

bool SetMessage(TMessageCode code, const std::string& text) {
  try {
    Catalogue& c = TheCatalogue();
    std::unique_lock<std::shared_mutex> guard(c.lock);
    if (!c.messages) return false;
    const auto it = c.messages->index.find(code);
    if (it == c.messages->index.end()) return false;
    // Key and position stay the same, so the map needs no update. The text is not checked as a
    // format here; a bad directive shows up in GetFormattedMessage.
    c.messages->entries[it->second].text = text;
    return true;
  } catch (const std::exception& e) {
    DebugPrintExceptionFmt(e, "Error in SetMessage(%d): ", code);
    return false;
  }
}

bool IsMessageCodeValid(TMessageCode code) {
  Catalogue& c = TheCatalogue();
  std::shared_lock<std::shared_mutex> guard(c.lock);
  return c.messages && c.messages->index.count(code) != 0;
}

bool GetRightNameAndDescription(std::string_view right_id, std::string& name, std::string& description) {
  name.clear();
  description.clear();
  Catalogue& c = TheCatalogue();
  std::shared_lock<std::shared_mutex> guard(c.lock);
  if (!c.rights) return false;
  const auto it = c.rights->index.find(std::string(right_id));
  if (it == c.rights->index.end()) return false;
  const RightEntry& e = c.rights->entries[it->second];
  name = e.name;
  description = e.description;
  // A right registered with an empty name gives false even though its description has been filled
  // in.
  return !name.empty();
}

size_t GetMessageCount() {
  Catalogue& c = TheCatalogue();
  std::shared_lock<std::shared_mutex> guard(c.lock);
  return c.messages ? c.messages->entries.size() : 0;
}

size_t GetRightCount() {
  Catalogue& c = TheCatalogue();
  std::shared_lock<std::shared_mutex> guard(c.lock);
  return c.rights ? c.rights->entries.size() : 0;
}

bool GetMessageAt(size_t index, TMessageCode& code, std::string& text) {
  Catalogue& c = TheCatalogue();
  std::shared_lock<std::shared_mutex> guard(c.lock);
  // On false the outputs keep the caller's values, unlike in GetMessage, which empties the text
  // first.
  if (!c.messages || index >= c.messages->entries.size()) return false;
  code = c.messages->entries[index].code;
  text = c.messages->entries[index].text;
  return true;
}

bool GetRightAt(size_t index, std::string& right_id, std::string& name, std::string& description) {
  Catalogue& c = TheCatalogue();
  std::shared_lock<std::shared_mutex> guard(c.lock);
  if (!c.rights || index >= c.rights->entries.size()) return false;
  const RightEntry& e = c.rights->entries[index];
  right_id = e.id;
  name = e.name;
  description = e.description;
  return true;
}

}  // namespace vq
