// Enters the client managers of this library in the site connection's factory list, each at
// its place in the creation order. The host calls it once before it makes site connections.
#pragma once

#include "client/files/file_repository_folders.h"

namespace vq {

// What the host decides about the managers of every site connection.
struct TVqClientComponentsConfig {
  // The file repository's cache folder and the program's sound folders.
  TVqFileRepositoryFolders FileRepositoryFolders = DefaultFileRepositoryFolders();
};

void RegisterClientComponents(const TVqClientComponentsConfig& config = {});
void UnregisterClientComponents();

}  // namespace vq
