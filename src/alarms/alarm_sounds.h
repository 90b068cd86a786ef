// Alarm sounds: which sound a client plays for the events of the site's detectors. Settings come
// at three levels: per detector, per detector class and version, and two global sounds (Signal
// and Alarm). A setting at the first two levels is either not set (the next level decides) or set
// to a sound name, where the empty name means silence and ends the search.
//
// Sound names come from the site and are looked up as file names of the program's sound folder
// and the site's repository: only bare names are taken (no separator, no "..", no leading dot, no
// control character), so a name can never point outside those folders; any other name is dropped
// when the settings load, with a log line.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/guid.h"
#include "core/version.h"
#include "data/vq_data.h"
#include "events/event.h"

namespace vq {

class IVqSiteConnection;
class TVqClientAlarmManager;

// A sound setting: no value (not set) or a name, the empty name meaning silence. UTF-8.
using TVqNullableSound = std::optional<std::string>;

// Index of the two sounds of a set: false the Signal sound, true the Alarm sound.
inline const char* AlarmSoundName(bool alarm) { return alarm ? "Alarm" : "Signal"; }

// Whether a sound name from the site may be used: empty (silence) or a bare file name.
bool IsAcceptableSoundName(const std::string& name);

// One set of settings (a detector's or a class's).
class TVqDetectorSound {
 public:
  const TVqNullableSound& GetSound(bool alarm) const { return sounds_[alarm]; }
  void SetSound(bool alarm, TVqNullableSound sound) { sounds_[alarm] = std::move(sound); }
  // Event code to sound name, in order; equal codes kept, a lookup finds the first.
  const std::vector<std::pair<int32_t, std::string>>& GetEvents() const { return events_; }
  bool TryGetEventSound(int32_t code, std::string& sound) const;
  // A value replaces the first item of the code (or appends one); no value removes it.
  void SetEventSound(int32_t code, const TVqNullableSound& sound);
  bool IsEmpty() const { return !sounds_[0] && !sounds_[1] && events_.empty(); }

  // "Signal", "Alarm" (a present item is set, also when empty), then "Events". Names that are
  // not acceptable are left unset.
  void LoadFromVqData(const IVqData& data);
  void LoadSounds(const IVqData& data);
  void LoadEvents(const IVqData& events);
  // The set sounds, then "Events" (always, also empty).
  void SaveToVqData(IVqData& data) const;
  void SaveSounds(IVqData& data) const;
  IVqDataPtr SaveEvents() const;

 private:
  std::array<TVqNullableSound, 2> sounds_;
  std::vector<std::pair<int32_t, std::string>> events_;
};

// The alarm sound manager of one site connection: the global sounds, the class defaults and the
// detectors' settings, loaded from the site's "AlarmManager" ("GetDetectorSounds") and saved
// back ("SetDetectorSound", "SetGlobalSounds"). The alarm manager makes it and refreshes it at
// every join.
class TVqClientAlarmSoundManager {
 public:
  // The site keeps sound settings when its primary announces the small feature for them and the
  // site is not virtual.
  TVqClientAlarmSoundManager(std::shared_ptr<IVqSiteConnection> site_connection,
                             std::weak_ptr<TVqClientAlarmManager> alarm_manager);

  bool GetSupported() const { return supported_; }
  // Loads the settings (nothing when not supported). The lists are built aside and swapped, so a
  // failed call or reply leaves them as they were. A reply without "Globals", or without one of
  // its two items, keeps the current global sound: a reply must never silence alarms by omission.
  void Refresh();

  // The file to play for an event: empty for a restore event and for silence. The lookup runs
  // detector event code, detector sound, class event code, class sound; a found name without a
  // file falls back to the global sound of the event's kind.
  std::string GetEventSoundFileName(const IVqEventPtr& event);
  std::string GetDetectorEventSoundFileName(const TGUID& detector_id, int32_t event_code, bool alarm);
  std::vector<std::string> GetAvailableSounds(bool include_local_sounds) const;
  // Empty name: true with no file. A name that is not acceptable gives false.
  bool GetSoundFileName(const std::string& sound, std::string& file_name) const;
  std::string GetSoundFileName(const std::string& sound) const;
  std::string GetDefaultSound(bool alarm) const;
  // Sets both locally, then sends "SetGlobalSounds".
  void SetDefaultSounds(const std::array<std::string, 2>& sounds);

  bool GetDetectorDefaultSound(const TVqDetectorClassAndVersion& key, bool alarm, std::string& sound) const;
  void SetDetectorDefaultSound(const TVqDetectorClassAndVersion& key, bool alarm, const TVqNullableSound& sound);
  bool GetDetectorEventDefaultSound(const TVqDetectorClassAndVersion& key, int32_t code, std::string& sound) const;
  void SetDetectorEventDefaultSound(const TVqDetectorClassAndVersion& key, int32_t code, const TVqNullableSound& sound);
  bool GetDetectorSound(const TGUID& detector_id, bool alarm, std::string& sound) const;
  void SetDetectorSound(const TGUID& detector_id, bool alarm, const TVqNullableSound& sound);
  bool GetDetectorEventSound(const TGUID& detector_id, int32_t code, std::string& sound) const;
  void SetDetectorEventSound(const TGUID& detector_id, int32_t code, const TVqNullableSound& sound);

  // Sends the detector's settings (and its class's, when asked and the detector is known).
  void SaveDetectorSounds(const TGUID& detector_id, bool save_detector_defaults, bool save_event_defaults);

  // Held over the operations that talk to the site; reentrant.
  void BeginUpdate() { update_lock_.lock(); }
  void EndUpdate() { update_lock_.unlock(); }

 private:
  bool GetDetectorClassAndVersion(const TGUID& detector_id, TVqDetectorClassAndVersion& key) const;
  IVqDataPtr Call(const std::string& proc_name, const IVqDataPtr& request);

  const std::shared_ptr<IVqSiteConnection> site_connection_;
  const std::weak_ptr<TVqClientAlarmManager> alarm_manager_;
  bool supported_ = false;
  std::recursive_mutex update_lock_;
  mutable std::mutex defaults_lock_;
  std::array<std::string, 2> default_sounds_;
  // Insertion order kept, a lookup takes the first equal key.
  mutable std::mutex class_lock_;
  std::vector<std::pair<TVqDetectorClassAndVersion, TVqDetectorSound>> class_defaults_;
  mutable std::mutex detector_lock_;
  std::vector<std::pair<TGUID, TVqDetectorSound>> detectors_;
};
using IVqClientAlarmSoundManagerPtr = std::shared_ptr<TVqClientAlarmSoundManager>;

}  // namespace vq
