// The sounds that alarms can play, by sound name (the file name without folder and extension,
// first letter in upper case): the two built-in sounds "Signal" and "Alarm", the site's
// repository sounds (category "Sound") once they have a local copy, and the other sound files
// of the program's sound folder. Not a site component: a plain object over one site
// connection, which reaches the file repository through that connection's registry. Every
// site connection holds one in its sound-manager holder (made by RegisterClientComponents'
// factory, never registered as a component, so it gets none of their hooks); it holds its
// connection, and the connection's teardown empties the holder.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/files/remote_file.h"
#include "site/site_component.h"

namespace vq {

class IVqSiteConnection;
class TVqClientFileRepository;

// The sound folder as the program found it at start: the built-in sounds and the others.
struct TVqLocalSounds {
  // "signal.wav" and "alarm.wav" of the folder; index 0 the signal, 1 the alarm sound.
  std::vector<std::string> DefaultFiles;
  std::vector<std::string> Files;  // the other ".wav"/".mp3" files, in listing order
  std::vector<std::string> Names;  // their sound names

  // Lists the folder (ending with '/'); a folder that cannot be listed gives no local sounds.
  static TVqLocalSounds Load(const std::string& sound_folder);
};

// "door.wav" -> "Door"; only an ASCII lower-case first letter is raised.
std::string SoundNameFromFileName(const std::string& file_name);

class TVqClientSoundManager final : public IVqClientSiteComponent {
 public:
  // Not a component: the holder takes it, the registry never does.
  std::string GetComponentID() const override { return ""; }
  static const std::vector<std::string>& DefaultAlarmSoundNames();  // "Signal", "Alarm"

  TVqClientSoundManager(std::shared_ptr<IVqSiteConnection> site_connection,
                        std::shared_ptr<const TVqLocalSounds> local_sounds);

  // "Signal", "Alarm", then the repository's sounds (and, when asked, the local ones) sorted.
  std::vector<std::string> GetAvailableSounds(bool include_local_sounds) const;
  bool GetSoundExists(const std::string& sound_name) const;
  // A sound of the program's folder that is neither built in nor in the repository.
  bool GetIsLocalSound(const std::string& sound_name) const;
  std::string GetDefaultAlarmSounds(bool alarm) const;
  // The file to play; empty when there is none (a repository sound without a local copy).
  std::string GetSoundFileName(const std::string& sound_name) const;
  bool TryGetSoundFileName(const std::string& sound_name, std::string& file_name) const;
  // Uploads the file as a repository sound and returns its sound name; a name that is built
  // in or already in the repository raises EVqFileRepositoryRemoteFileAlreadyExists.
  std::string AddSound(const std::string& file_name);
  // Deletes a repository sound with its local copy; other sounds are left alone.
  void DeleteSound(const std::string& sound_name);

 private:
  // The site's repository; raises EVqFileRepository when the site connection has none.
  std::shared_ptr<TVqClientFileRepository> FileRepository() const;
  bool FindRepositorySound(const std::string& sound_name, TVqRemoteFile& remote_file) const;
  bool FindSoundFile(const std::string& sound_name, bool include_local, std::string& file_name) const;

  const std::shared_ptr<IVqSiteConnection> FSiteConnection;
  const std::shared_ptr<const TVqLocalSounds> FLocalSounds;
};
using TVqClientSoundManagerPtr = std::shared_ptr<TVqClientSoundManager>;

TVqClientSoundManagerPtr CreateClientSoundManager(std::shared_ptr<IVqSiteConnection> site_connection,
                                                  std::shared_ptr<const TVqLocalSounds> local_sounds);

// The sound manager the site connection holds; null before its managers are made, after its
// teardown, or without the client's factories.
TVqClientSoundManagerPtr ClientSoundManager(const IVqSiteConnection& site_connection);

}  // namespace vq
