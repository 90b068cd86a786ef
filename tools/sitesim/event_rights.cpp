/*
 * Each login name maps to a set of denied camera GUIDs, and a name without an entry receives every
 * event.
 */
#include "sitesim/event_rights.h"

#include <optional>
#include <sstream>
#include <stdexcept>

#include "data/vq_data.h"

namespace vq::tools {

void EventRights::DenyCameras(const std::string& login_name, const std::string& cameras) {
  if (login_name.empty()) throw std::runtime_error("[denied_cameras] needs a login name");
  std::string words = cameras;
  for (char& c : words) {
    if (c == ',') c = ' ';
  }
  std::istringstream in(words);
  // The entry is created before any camera is parsed: repeated calls for one name add up, and a
  // name with an empty list still appears in Users().
  std::set<TGUID>& denied = denied_[login_name];
  for (std::string word; in >> word;) {
    std::optional<TGUID> id = TryStringToGUID(word);
    if (!id) throw std::runtime_error("a denied camera is not a braced GUID: " + word);
    denied.insert(*id);
  }
}

bool EventRights::MayReceive(const std::string& login_name, const IVqData& event) const {
  auto user = denied_.find(login_name);
  if (user == denied_.end()) return true;
  const std::set<TGUID>& denied = user->second;
  if (denied.count(event.ReadGUID("SourceID"))) return false;
  // "ViewActionID" counts as a camera only when the action type says so; otherwise a matching GUID
  // does not withhold the event.
  return !(event.ReadString("ViewActionType") == "vatCamera" && denied.count(event.ReadGUID("ViewActionID")));
}

std::set<std::string> EventRights::Users() const {
  std::set<std::string> users;
  for (const auto& [name, cameras] : denied_) users.insert(name);
  return users;
}

}  // namespace vq::tools
