// Where the file repository keeps and looks for files, decided by the host once at start.
#pragma once

#include <string>
#include <vector>

namespace vq {

// Every folder ends with '/'. The cache folder is the service's state folder (systemd's
// StateDirectory) or one named in its settings; it is created when missing.
struct TVqFileRepositoryFolders {
  std::string CacheFolder;
  // Looked in, in order, for copies of files the cache does not have (the program's sounds).
  std::vector<std::string> SoundFolders;
};

// $STATE_DIRECTORY (its first entry) + "/FileStore/" when the service runs under systemd with a
// state directory, else the program's data folder + "FileStore/"; the program's "Sound/"
// folder as the one sound folder.
TVqFileRepositoryFolders DefaultFileRepositoryFolders();

}  // namespace vq
