// Private setting files: written once, atomically and exclusively (mode 0600), so that two
// processes starting together on one keys folder end up with the same values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vq {

// The whole file, or nothing when it does not exist. Other failures raise ECryptException.
std::optional<std::vector<uint8_t>> ReadKeyFile(const std::string& APath);

// Writes the bytes to APath unless it exists already: the bytes go to a private temporary
// file, are flushed to disk and linked into place, so a reader never sees half a file. True
// when this call created the file, false when another writer was first (the caller re-reads).
bool CreateKeyFileExclusive(const std::string& APath, const std::vector<uint8_t>& ABytes,
                            unsigned AMode);

// Creates the folder and its missing parents (mode 0700 for the ones made here).
void EnsurePrivateFolder(const std::string& APath);

}  // namespace vq
