/*
 * Finds the sound file for a detector event by searching the detector's own settings, then those
 * of its class and version, then the global sounds. Refresh fills these three stores from the
 * site's reply, lookups and setters work on the local copies, and SaveDetectorSounds and
 * SetDefaultSounds send them back. Each store has its own short lock, while update_lock_ is held
 * across the calls to the site and is taken before the short ones. The site is reached through the
 * alarm manager, which is held weakly, so a request made after that manager is gone throws.
 */
#include "alarms/alarm_sounds.h"

#include <algorithm>

#include "alarms/client_alarm_manager.h"
#include "client/files/sound_manager.h"
#include "core/debug_log.h"
#include "data/features/site_common.h"
#include "events/alarm_types.h"
#include "site/site_connection_intf.h"

namespace vq {
namespace {

constexpr size_t kMaxSoundNameBytes = 255;

// A name from the site, or the empty text when it may not be used (logged once per load).
TVqNullableSound Acceptable(std::string name, const char* where) {
  // An empty name passes and comes back as a value, so no value here stands for a refused name
  // alone.
  if (IsAcceptableSoundName(name)) return name;
  DebugPrintFmt("Alarm sounds: a sound name of %s is no plain file name and is left unset", where);
  return std::nullopt;
}

}  // namespace

// Counts bytes and not characters: 255 bytes pass and 256 do not. "bell.wav" is taken, while
// ".bell", "a..b" and "dir/bell" are refused.
bool IsAcceptableSoundName(const std::string& name) {
  if (name.empty()) return true;
  // front() needs the early return above, since it may not be called on an empty string.
  if (name.size() > kMaxSoundNameBytes || name.front() == '.' || name.find("..") != std::string::npos) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    // char may be signed; without the cast a UTF-8 byte such as 0xC3 would be negative, compare
    // below 0x20 and make names with accented letters fail.
    const auto u = static_cast<unsigned char>(c);
    // The colon is refused along with the separators because on Windows it can follow a drive
    // letter.
    return c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7F;
  });
}

// ---- One set

bool TVqDetectorSound::TryGetEventSound(int32_t code, std::string& sound) const {
  // Cleared first, so a false result leaves no old name behind. A true result with an empty name
  // is a set silence and differs from false.
  sound.clear();
  for (const auto& [event_code, name] : events_) {
    if (event_code == code) {
      sound = name;
      return true;
    }
  }
  return false;
}

void TVqDetectorSound::SetEventSound(int32_t code, const TVqNullableSound& sound) {
  // Looks from the front like TryGetEventSound, so the item changed is the one a lookup would
  // return.
  auto it = std::find_if(events_.begin(), events_.end(), [&](const auto& e) { return e.first == code; });
  if (sound) {
    if (it != events_.end()) {
      it->second = *sound;
    } else {
      events_.emplace_back(code, *sound);
    }
  } else if (it != events_.end()) {
    events_.erase(it);
  }
}

void TVqDetectorSound::LoadSounds(const IVqData& data) {
  for (bool alarm : {false, true}) {
    // The test for existence keeps an absent item, which leaves the choice to the next level,
    // apart from a present empty one, which is silence. A slot without an item is reset, so
    // nothing from an earlier load stays.
    sounds_[alarm] = data.Exists(AlarmSoundName(alarm)) ? Acceptable(data.ReadText(AlarmSoundName(alarm)), "a setting")
                                                        : std::nullopt;
  }
}

// Replaces the list and keeps the order of the document, repeated codes included.
void TVqDetectorSound::LoadEvents(const IVqData& events) {
  events_.clear();
  const int count = events.GetCount();
  events_.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const IVqDataPtr child = events.ReadVqData(i);
    TVqNullableSound name = Acceptable(child->ReadText("Sound"), "an event code");
    // Tests for a value and not for text: an empty name is stored as silence, while a refused one
    // drops the whole item, so the search goes on as if the code had no setting.
    if (name) events_.emplace_back(child->ReadInteger("EventCode", 0), std::move(*name));
  }
}

// The two sounds are items of the document itself and the event codes sit in a nested one. Both
// parts replace what the set held before.
void TVqDetectorSound::LoadFromVqData(const IVqData& data) {
  LoadSounds(data);
  LoadEvents(*data.ReadVqData("Events"));
}

void TVqDetectorSound::SaveSounds(IVqData& data) const {
  for (bool alarm : {false, true}) {
    // An unset sound is left out instead of written empty, because LoadSounds would read an empty
    // item back as silence.
    if (sounds_[alarm]) data.WriteText(AlarmSoundName(alarm), *sounds_[alarm]);
  }
}

// Builds the same shape that LoadEvents reads. It is apart from SaveSounds because
// SaveDetectorSounds can send a class's event codes without its two sounds, or the other way
// round.
IVqDataPtr TVqDetectorSound::SaveEvents() const {
  IVqDataPtr events = CreateVqData();
  for (const auto& [code, name] : events_) {
    IVqDataPtr child = events->AddVqData();
    child->WriteInteger("EventCode", code);
    child->WriteText("Sound", name);
  }
  return events;
}

void TVqDetectorSound::SaveToVqData(IVqData& data) const {
  SaveSounds(data);
  data.WriteVqData("Events", SaveEvents());
}

// ---- The manager

TVqClientAlarmSoundManager::TVqClientAlarmSoundManager(std::shared_ptr<IVqSiteConnection> site_connection,
                                                       std::weak_ptr<TVqClientAlarmManager> alarm_manager)
    : site_connection_(std::move(site_connection)), alarm_manager_(std::move(alarm_manager)) {
  // Set before the first return, so a manager without a connection still has a name for both
  // kinds.
  default_sounds_ = {"Signal", "Alarm"};
  if (!site_connection_) return;
  // A failed feature query counts as not supported and does not stop the construction.
  try {
    supported_ = site_connection_->GetPrimaryServerFeatures().IsSmallFeatureSupported(ssfFileRepositoryAndAlarmSoundManager);
    if (supported_) {
      // When the alarm manager is already gone, the answer of the server's feature list stands.
      if (auto alarms = alarm_manager_.lock()) supported_ = !alarms->GetVirtualSite();
    }
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
    supported_ = false;
  }
  // Asked for whether or not the site keeps sound settings, since the global sounds are the last
  // step of the lookup in both cases.
  if (TVqClientSoundManagerPtr sounds = ClientSoundManager(*site_connection_)) {
    for (bool alarm : {false, true}) default_sounds_[alarm] = sounds->GetDefaultAlarmSounds(alarm);
  }
}

// The locked pointer keeps the alarm manager alive until the call returns. Errors go through to
// the caller.
IVqDataPtr TVqClientAlarmSoundManager::Call(const std::string& proc_name, const IVqDataPtr& request) {
  auto alarms = alarm_manager_.lock();
  if (!alarms) throw EVqClientAlarmManager("AlarmManager SiteConnection not available.");
  return alarms->CallRegisteredProc(proc_name, request, kClientCallTimeoutS);
}

// The three stores are exchanged one after the other under separate locks, so a lookup on another
// thread may briefly meet new global sounds beside old class defaults. Each store by itself
// changes as a whole.
void TVqClientAlarmSoundManager::Refresh() {
  if (!supported_) return;
  // Held over the request and the exchange, so a save does not run in between. It is recursive, so
  // a caller between BeginUpdate and EndUpdate can still refresh.
  std::lock_guard<std::recursive_mutex> update(update_lock_);
  IVqDataPtr request = CreateVqData();
  request->WriteBoolean("GetGlobals", true);
  request->WriteBoolean("GetDetectorDefaults", true);
  request->WriteBoolean("GetDetectors", true);
  IVqDataPtr reply = Call("GetDetectorSounds", request);
  // An empty document takes the place of a null reply, so the reading below needs no null checks.
  if (!reply) reply = CreateVqData();

  // Starts from the current names, which therefore survive an item that is missing or refused.
  std::array<std::string, 2> globals = {GetDefaultSound(false), GetDefaultSound(true)};
  if (reply->Exists("Globals")) {
    const IVqDataPtr data = reply->ReadVqData("Globals");
    for (bool alarm : {false, true}) {
      if (!data->Exists(AlarmSoundName(alarm))) continue;
      // The condition tests for a value, so a present empty name is taken over as silence. With
      // "Globals" holding just Alarm = "siren", globals[true] becomes "siren" and globals[false]
      // keeps the current Signal name.
      if (TVqNullableSound name = Acceptable(data->ReadText(AlarmSoundName(alarm)), "the global sounds")) {
        globals[alarm] = *name;
      }
    }
  } else {
    DebugPrintFmt("Alarm sounds: the reply has no \"Globals\"; the global sounds stay as they were");
  }
  std::vector<std::pair<TVqDetectorClassAndVersion, TVqDetectorSound>> class_defaults;
  for (const IVqDataPtr& child : reply->ReadVqData("DetectorDefaults")->ReadVqDatas()) {
    TVqDetectorSound set;
    set.LoadFromVqData(*child);
    // A set without settings would answer like a missing one, so it is not stored; ChangeSet keeps
    // the same rule.
    if (set.IsEmpty()) continue;
    // The version travels as a signed 32-bit integer. The cast restores the bits, so a version of
    // 0x80000000, sent as -2147483648, comes back unchanged; SaveDetectorSounds casts the other
    // way.
    TVqDetectorClassAndVersion key(child->ReadStringRaw("DetectorClassName"),
                                   TVqVersion::FromInteger(static_cast<uint32_t>(child->ReadInteger("DetectorVersion", 0))));
    class_defaults.emplace_back(std::move(key), std::move(set));
  }
  std::vector<std::pair<TGUID, TVqDetectorSound>> detectors;
  for (const IVqDataPtr& child : reply->ReadVqData("Detectors")->ReadVqDatas()) {
    TVqDetectorSound set;
    set.LoadFromVqData(*child);
    if (!set.IsEmpty()) detectors.emplace_back(child->ReadGUID("DetectorID"), std::move(set));
  }
  {
    // The lock ends with this block, so no two of the short locks are held together.
    std::lock_guard<std::mutex> g(defaults_lock_);
    default_sounds_ = globals;
  }
  {
    std::lock_guard<std::mutex> g(class_lock_);
    class_defaults_.swap(class_defaults);
  }
  // Declared after the local list, so it is released first and the old sets, now in that list, are
  // freed without the lock.
  std::lock_guard<std::mutex> g(detector_lock_);
  detectors_.swap(detectors);
}

// False when the alarm manager is gone or the detector is not loaded; the key is then empty and
// must not be used for a lookup.
bool TVqClientAlarmSoundManager::GetDetectorClassAndVersion(const TGUID& detector_id,
                                                            TVqDetectorClassAndVersion& key) const {
  key = {};
  auto alarms = alarm_manager_.lock();
  IVqAlarmDetectorPtr detector = alarms ? alarms->Objects().GetDetector(detector_id) : nullptr;
  if (!detector) return false;
  key = TVqDetectorClassAndVersion(detector->GetDetectorClass(), detector->GetDetectorVersion());
  return true;
}

std::string TVqClientAlarmSoundManager::GetEventSoundFileName(const IVqEventPtr& event) {
  // Leaves before the lookup, so a restore event does not reach the global sound either.
  if (!event || event->GetDetectorEventType() == detRestore) return {};
  return GetDetectorEventSoundFileName(event->GetDetectorID(), event->GetEventCode(), event->IsAlarm());
}

std::string TVqClientAlarmSoundManager::GetDetectorEventSoundFileName(const TGUID& detector_id, int32_t event_code,
                                                                      bool alarm) {
  std::string name;
  // The first setting found ends the search, and each getter clears the name before it looks. With
  // Alarm = "bell" on the detector and "horn" for event code 7 on its class, an alarm event of
  // code 7 plays "bell", as both detector settings come before the class.
  bool found = GetDetectorEventSound(detector_id, event_code, name) || GetDetectorSound(detector_id, alarm, name);
  TVqDetectorClassAndVersion key;
  // A detector that is not loaded has no class to look up, so found stays false and the global
  // sound is used.
  if (!found && GetDetectorClassAndVersion(detector_id, key)) {
    found = GetDetectorEventDefaultSound(key, event_code, name) || GetDetectorDefaultSound(key, alarm, name);
  }
  if (found && name.empty()) return {};  // silence: the global sound does not play either
  std::string file;
  if (found && GetSoundFileName(name, file)) return file;
  // Reached when nothing is set or the found name has no file. If the global sound has no file
  // either, the result is empty.
  return GetSoundFileName(GetDefaultSound(alarm));
}

std::vector<std::string> TVqClientAlarmSoundManager::GetAvailableSounds(bool include_local_sounds) const {
  TVqClientSoundManagerPtr sounds = site_connection_ ? ClientSoundManager(*site_connection_) : nullptr;
  return sounds ? sounds->GetAvailableSounds(include_local_sounds) : std::vector<std::string>{};
}

bool TVqClientAlarmSoundManager::GetSoundFileName(const std::string& sound, std::string& file_name) const {
  file_name.clear();
  if (sound.empty()) return true;
  // Checked here again because names also arrive through the setters and the sound manager's
  // defaults, which do not pass the check made at loading.
  if (!IsAcceptableSoundName(sound)) return false;
  TVqClientSoundManagerPtr sounds = site_connection_ ? ClientSoundManager(*site_connection_) : nullptr;
  if (!sounds) return false;
  try {
    return sounds->TryGetSoundFileName(sound, file_name);
  } catch (const std::exception& e) {
    // No repository to look in (yet): the sound has no file, and the caller falls back.
    DebugPrintProcException(e);
    // The call may have written part of a name before it threw.
    file_name.clear();
    return false;
  }
}

// Silence and a failed lookup both give the empty text; callers that must tell them apart need the
// other form.
std::string TVqClientAlarmSoundManager::GetSoundFileName(const std::string& sound) const {
  std::string file;
  return GetSoundFileName(sound, file) ? file : std::string();
}

// Returns a copy made under the lock, so the caller holds nothing that a refresh could replace.
std::string TVqClientAlarmSoundManager::GetDefaultSound(bool alarm) const {
  std::lock_guard<std::mutex> g(defaults_lock_);
  return default_sounds_[alarm];
}

// The short lock is released before the request, so lookups do not wait for the site. When the
// call throws, the new names stay in place locally.
void TVqClientAlarmSoundManager::SetDefaultSounds(const std::array<std::string, 2>& sounds) {
  std::lock_guard<std::recursive_mutex> update(update_lock_);
  {
    std::lock_guard<std::mutex> g(defaults_lock_);
    default_sounds_ = sounds;
  }
  IVqDataPtr request = CreateVqData();
  IVqDataPtr globals = request->WriteVqData("Globals");
  // These item names are the ones AlarmSoundName gives and Refresh reads. Both are written, also
  // when empty, since an empty name is silence.
  globals->WriteText("Signal", sounds[false]);
  globals->WriteText("Alarm", sounds[true]);
  Call("SetGlobalSounds", request);
}

namespace {

// The pointer leads into the list, so it is valid only while the caller holds that list's lock; an
// insertion, removal or swap can leave it dangling.
template <class Key>
const TVqDetectorSound* FindSet(const std::vector<std::pair<Key, TVqDetectorSound>>& list, const Key& key) {
  for (const auto& entry : list) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

// Copies the name out while the lock is held. False means that the key has no set or the set lacks
// this sound; true with an empty name is silence.
template <class Key>
bool GetSound(std::mutex& lock, const std::vector<std::pair<Key, TVqDetectorSound>>& list, const Key& key, bool alarm,
              std::string& sound) {
  std::lock_guard<std::mutex> g(lock);
  sound.clear();
  const TVqDetectorSound* set = FindSet(list, key);
  if (!set || !set->GetSound(alarm)) return false;
  sound = *set->GetSound(alarm);
  return true;
}

template <class Key>
bool GetEventSound(std::mutex& lock, const std::vector<std::pair<Key, TVqDetectorSound>>& list, const Key& key,
                   int32_t code, std::string& sound) {
  std::lock_guard<std::mutex> g(lock);
  // Needed although TryGetEventSound clears too: for a key without a set that call is not reached.
  sound.clear();
  const TVqDetectorSound* set = FindSet(list, key);
  return set && set->TryGetEventSound(code, sound);
}

// A change of one setting: a set is made only for a value, and one left empty goes.
template <class Key, class Change>
void ChangeSet(std::mutex& lock, std::vector<std::pair<Key, TVqDetectorSound>>& list, const Key& key, bool has_value,
               Change&& change) {
  // Held while the change runs, so the change must not call a getter or setter of the same list: a
  // std::mutex cannot be locked twice by one thread.
  std::lock_guard<std::mutex> g(lock);
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == key; });
  if (it == list.end()) {
    if (!has_value) return;
    list.emplace_back(key, TVqDetectorSound());
    // The insertion may have moved the list's storage, so the iterator is taken anew.
    it = std::prev(list.end());
  }
  change(it->second);
  // A set that held just Alarm = "bell" goes when that sound is cleared, and the key then counts
  // as not set.
  if (it->second.IsEmpty()) list.erase(it);
}

}  // namespace

bool TVqClientAlarmSoundManager::GetDetectorDefaultSound(const TVqDetectorClassAndVersion& key, bool alarm,
                                                         std::string& sound) const {
  return GetSound(class_lock_, class_defaults_, key, alarm, sound);
}
// Changes the local copy alone. The site learns of it when SaveDetectorSounds runs for a detector
// of this class with the defaults asked for, and a Refresh before that discards the change.
void TVqClientAlarmSoundManager::SetDetectorDefaultSound(const TVqDetectorClassAndVersion& key, bool alarm,
                                                         const TVqNullableSound& sound) {
  ChangeSet(class_lock_, class_defaults_, key, sound.has_value(), [&](TVqDetectorSound& s) { s.SetSound(alarm, sound); });
}
bool TVqClientAlarmSoundManager::GetDetectorEventDefaultSound(const TVqDetectorClassAndVersion& key, int32_t code,
                                                              std::string& sound) const {
  return GetEventSound(class_lock_, class_defaults_, key, code, sound);
}
void TVqClientAlarmSoundManager::SetDetectorEventDefaultSound(const TVqDetectorClassAndVersion& key, int32_t code,
                                                              const TVqNullableSound& sound) {
  ChangeSet(class_lock_, class_defaults_, key, sound.has_value(),
            [&](TVqDetectorSound& s) { s.SetEventSound(code, sound); });
}
// False hands the choice to the class level.
bool TVqClientAlarmSoundManager::GetDetectorSound(const TGUID& detector_id, bool alarm, std::string& sound) const {
  return GetSound(detector_lock_, detectors_, detector_id, alarm, sound);
}
// Local until SaveDetectorSounds sends it, like the class settings above.
void TVqClientAlarmSoundManager::SetDetectorSound(const TGUID& detector_id, bool alarm, const TVqNullableSound& sound) {
  ChangeSet(detector_lock_, detectors_, detector_id, sound.has_value(),
            [&](TVqDetectorSound& s) { s.SetSound(alarm, sound); });
}
bool TVqClientAlarmSoundManager::GetDetectorEventSound(const TGUID& detector_id, int32_t code,
                                                       std::string& sound) const {
  return GetEventSound(detector_lock_, detectors_, detector_id, code, sound);
}
void TVqClientAlarmSoundManager::SetDetectorEventSound(const TGUID& detector_id, int32_t code,
                                                       const TVqNullableSound& sound) {
  ChangeSet(detector_lock_, detectors_, detector_id, sound.has_value(),
            [&](TVqDetectorSound& s) { s.SetEventSound(code, sound); });
}

// Sends the settings as they are stored here, so the setters must run first. The detector's own
// settings go at the top of the request and the class's in nested documents.
void TVqClientAlarmSoundManager::SaveDetectorSounds(const TGUID& detector_id, bool save_detector_defaults,
                                                    bool save_event_defaults) {
  TVqDetectorClassAndVersion key;
  const bool known = GetDetectorClassAndVersion(detector_id, key);
  std::lock_guard<std::recursive_mutex> update(update_lock_);
  IVqDataPtr request = CreateVqData();
  request->WriteGUID("DetectorID", detector_id);
  // An unknown detector has no class to name, so both flags go out false whatever the caller
  // asked; its own settings are still sent.
  request->WriteBoolean("SetDetectorDefaults", save_detector_defaults && known);
  request->WriteBoolean("SetDetectorEventDefaults", save_event_defaults && known);
  if (known && (save_detector_defaults || save_event_defaults)) {
    request->WriteStringRaw("DetectorClassName", key.FDetectorClassName);
    request->WriteInteger("DetectorVersion", static_cast<int32_t>(key.FDetectorVersion.AsInteger()));
    // Held just while the set is copied into the request, not during the call below.
    std::lock_guard<std::mutex> g(class_lock_);
    if (const TVqDetectorSound* set = FindSet(class_defaults_, key)) {
      if (save_detector_defaults) set->SaveSounds(*request->WriteVqData("DetectorDefaults"));
      if (save_event_defaults) request->WriteVqData("EventDefaults", set->SaveEvents());
    }
  }
  {
    std::lock_guard<std::mutex> g(detector_lock_);
    // A detector without a set sends its ID and the flags, with no sounds and no "Events".
    if (const TVqDetectorSound* set = FindSet(detectors_, detector_id)) set->SaveToVqData(*request);
  }
  Call("SetDetectorSound", request);
}

}  // namespace vq
