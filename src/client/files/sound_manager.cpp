/*
 * Resolves sound names to playable files, lists the names on offer, and adds or deletes the
 * repository's sounds. FindSoundFile asks the sources in a fixed order: built-in sounds, then the
 * repository, then the snapshot of the local folder. The first source that knows the name settles
 * the result, even when it has no file to give. The repository is looked up through the site
 * connection on each use, while the local snapshot is loaded beforehand and shared read-only.
 * Sounds are matched by name without folder and extension, so files that differ in extension alone
 * count as the same sound.
 */
#include "client/files/sound_manager.h"

#include <algorithm>
#include <filesystem>

#include "client/files/file_repository.h"
#include "client/files/local_file_cache.h"
#include "core/debug_log.h"
#include "site/site_connection_intf.h"

namespace vq {

namespace {

constexpr const char* kSoundCategory = "Sound";

bool ContainsName(const std::vector<std::string>& names, const std::string& name) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return SameFileName(n, name); });
}

}  // namespace

// Cuts the extension by length: "door.bell.wav" has 13 characters and its extension 4, so the
// first 9 remain, giving "Door.bell". A name that is all extension, such as ".wav", gives an empty
// sound name.
std::string SoundNameFromFileName(const std::string& file_name) {
  const std::string name = ExtractFileName(file_name);
  std::string sound = name.substr(0, name.size() - ExtractFileExt(name).size());
  if (!sound.empty() && sound[0] >= 'a' && sound[0] <= 'z') sound[0] = static_cast<char>(sound[0] - 'a' + 'A');
  return sound;
}

const std::vector<std::string>& TVqClientSoundManager::DefaultAlarmSoundNames() {
  // The order matters: index 0 and 1 also select the entries of DefaultFiles in FindSoundFile and
  // the result of GetDefaultAlarmSounds.
  static const std::vector<std::string> names{"Signal", "Alarm"};
  return names;
}

TVqLocalSounds TVqLocalSounds::Load(const std::string& sound_folder) {
  TVqLocalSounds sounds;
  sounds.DefaultFiles = {sound_folder + "signal.wav", sound_folder + "alarm.wav"};
  const TVqFileCategoryHelper::TFileFilter filter = TVqFileCategoryHelper::GetFileFilter(kSoundCategory);
  std::error_code error;
  for (std::filesystem::directory_iterator it(sound_folder, error), end; !error && it != end; it.increment(error)) {
    const std::string path = sound_folder + it->path().filename().string();
    const std::string name = SoundNameFromFileName(path);
    // The built-in sounds are already in DefaultFiles. The test goes by sound name, so a
    // "signal.mp3" is left out as well as "signal.wav".
    if (ContainsName(TVqClientSoundManager::DefaultAlarmSoundNames(), name) || !filter.MatchFile(path)) continue;
    // Files and Names grow together: FindSoundFile finds an index in Names and uses it in Files.
    sounds.Files.push_back(path);
    sounds.Names.push_back(name);
  }
  // No folder is no sounds configured, not a fault.
  if (error && error != std::errc::no_such_file_or_directory) {
    DebugPrintFmt("Cannot list the sound folder %s: %s", sound_folder.c_str(), error.message().c_str());
  }
  return sounds;
}

// A null snapshot is replaced by an empty one, so the methods can read FLocalSounds without a null
// check.
TVqClientSoundManager::TVqClientSoundManager(std::shared_ptr<IVqSiteConnection> site_connection,
                                             std::shared_ptr<const TVqLocalSounds> local_sounds)
    : FSiteConnection(std::move(site_connection)),
      FLocalSounds(local_sounds ? std::move(local_sounds) : std::make_shared<const TVqLocalSounds>()) {}

TVqClientSoundManagerPtr CreateClientSoundManager(std::shared_ptr<IVqSiteConnection> site_connection,
                                                  std::shared_ptr<const TVqLocalSounds> local_sounds) {
  return std::make_shared<TVqClientSoundManager>(std::move(site_connection), std::move(local_sounds));
}

// The cast gives null both for an empty holder and for a manager of another type.
TVqClientSoundManagerPtr ClientSoundManager(const IVqSiteConnection& site_connection) {
  return std::dynamic_pointer_cast<TVqClientSoundManager>(site_connection.SoundManager());
}

// A null connection, an absent component and a component of another type all end in the same
// exception, so callers may use the result unchecked.
std::shared_ptr<TVqClientFileRepository> TVqClientSoundManager::FileRepository() const {
  std::shared_ptr<TVqClientFileRepository> repository;
  if (FSiteConnection) {
    repository = std::dynamic_pointer_cast<TVqClientFileRepository>(
        FSiteConnection->GetComponent(TVqClientFileRepository::kComponentID));
  }
  if (!repository) throw EVqFileRepository("The site connection has no file repository.");
  return repository;
}

// The first file in the repository's order wins: with "door.wav" listed before "door.mp3", "Door"
// means the former. On false, remote_file is left as it was.
bool TVqClientSoundManager::FindRepositorySound(const std::string& sound_name, TVqRemoteFile& remote_file) const {
  for (const TVqRemoteFileName& file_name : FileRepository()->GetFiles(kSoundCategory)) {
    if (SameFileName(SoundNameFromFileName(file_name), sound_name)) {
      remote_file = TVqRemoteFile(kSoundCategory, file_name);
      return true;
    }
  }
  return false;
}

bool TVqClientSoundManager::FindSoundFile(const std::string& sound_name, bool include_local,
                                          std::string& file_name) const {
  if (sound_name.empty()) return false;
  const std::vector<std::string>& defaults = DefaultAlarmSoundNames();
  for (size_t i = 0; i < defaults.size(); ++i) {
    if (SameFileName(defaults[i], sound_name)) {
      // A snapshot without default files still ends the search with true, but with an empty file
      // name. GetSoundExists therefore tests the name and not the returned flag.
      file_name = i < FLocalSounds->DefaultFiles.size() ? FLocalSounds->DefaultFiles[i] : std::string();
      return true;
    }
  }
  TVqRemoteFile remote_file;
  if (FindRepositorySound(sound_name, remote_file)) {
    file_name = FileRepository()->GetLocalFileName(remote_file);
    return !file_name.empty();
  }
  if (include_local) {
    for (size_t i = 0; i < FLocalSounds->Names.size(); ++i) {
      if (SameFileName(FLocalSounds->Names[i], sound_name)) {
        file_name = FLocalSounds->Files[i];
        return true;
      }
    }
  }
  return false;
}

std::vector<std::string> TVqClientSoundManager::GetAvailableSounds(bool include_local_sounds) const {
  const TVqFileCategoryHelper::TFileFilter filter = TVqFileCategoryHelper::GetFileFilter(kSoundCategory);
  std::vector<std::string> names;
  for (const TVqRemoteFileName& file_name : FileRepository()->GetFiles(kSoundCategory)) {
    if (filter.MatchFile(file_name)) names.push_back(SoundNameFromFileName(file_name));
  }
  if (include_local_sounds) {
    for (const std::string& name : FLocalSounds->Names) {
      if (!ContainsName(names, name)) names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  const std::vector<std::string>& defaults = DefaultAlarmSoundNames();
  // Puts the built-in names in front of the sorted rest, once each: {"Bell", "Signal"} becomes
  // {"Signal", "Bell"} in the first round and {"Signal", "Alarm", "Bell"} in the second. Round i
  // finds i names already in front, so the insert position never lies past the end.
  for (size_t i = 0; i < defaults.size(); ++i) {
    names.erase(std::remove(names.begin(), names.end(), defaults[i]), names.end());
    names.insert(names.begin() + static_cast<std::ptrdiff_t>(i), defaults[i]);
  }
  return names;
}

bool TVqClientSoundManager::GetSoundExists(const std::string& sound_name) const {
  return !GetSoundFileName(sound_name).empty();
}

bool TVqClientSoundManager::GetIsLocalSound(const std::string& sound_name) const {
  // A repository sound hides the local one of its name even before it has a copy: the name
  // resolves to the repository's file (or to nothing), never to the local file.
  TVqRemoteFile remote_file;
  // The repository is asked last, so a name missing from the local folder gives false without
  // needing a repository.
  return ContainsName(FLocalSounds->Names, sound_name) && !ContainsName(DefaultAlarmSoundNames(), sound_name) &&
         !FindRepositorySound(sound_name, remote_file);
}

std::string TVqClientSoundManager::GetDefaultAlarmSounds(bool alarm) const {
  return DefaultAlarmSoundNames()[alarm ? 1 : 0];
}

std::string TVqClientSoundManager::GetSoundFileName(const std::string& sound_name) const {
  std::string file_name;
  return TryGetSoundFileName(sound_name, file_name) ? file_name : std::string();
}

bool TVqClientSoundManager::TryGetSoundFileName(const std::string& sound_name, std::string& file_name) const {
  return FindSoundFile(sound_name, true, file_name);
}

// The clash is judged by sound name, not file name: "door.mp3" is refused while the repository
// holds "door.wav". An exception from the upload passes through, so a returned name means that
// AddFile came back normally.
std::string TVqClientSoundManager::AddSound(const std::string& file_name) {
  const std::string sound_name = SoundNameFromFileName(file_name);
  // A default or repository sound of that name is taken, with or without a local copy: two
  // repository files of one sound name would make the name ambiguous.
  TVqRemoteFile taken;
  if (ContainsName(DefaultAlarmSoundNames(), sound_name) || FindRepositorySound(sound_name, taken)) {
    RaiseFileRepositoryRemoteFileAlreadyExists();
  }
  FileRepository()->AddFile(file_name, TVqRemoteFile(kSoundCategory, ExtractFileName(file_name)));
  return sound_name;
}

// A name the repository does not know is passed over without an error, but a site connection
// without a repository still raises.
void TVqClientSoundManager::DeleteSound(const std::string& sound_name) {
  TVqRemoteFile remote_file;
  if (FindRepositorySound(sound_name, remote_file)) FileRepository()->DeleteFile(remote_file, true);
}

}  // namespace vq
