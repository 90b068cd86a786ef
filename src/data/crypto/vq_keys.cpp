/*
 * Finds, creates and caches the RSA key pairs kept as files. The two built-in getters look up the
 * folder and fill their cache under one lock, then return copies, so a later folder change does
 * not touch keys already handed out. The loading functions below them take no lock and rely on
 * exclusive file creation to agree with other processes.
 */
#include "data/crypto/vq_keys.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "data/crypto/crypto_lib.h"
#include "data/crypto/key_files.h"
#include "platform/process.h"

namespace vq {

namespace {

// Guards the folder and both caches. It stays held while a pair is loaded or generated, so threads
// of one process do not generate the same pair twice.
std::mutex gKeysLock;
std::string gKeysFolder;  // empty: not set explicitly
std::optional<TVqCrypKey> gKeys2048;
std::optional<TVqCrypKey> gKeys1024;

std::string WithSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

// The caller holds gKeysLock, which is not recursive; calling GetKeysFolder there instead would
// deadlock. An empty VQ_KEYS_DIR counts as unset.
std::string FolderLocked() {
  if (!gKeysFolder.empty()) return gKeysFolder;
  if (const char* env = std::getenv("VQ_KEYS_DIR"); env != nullptr && *env != 0) return WithSlash(env);
  return platform::ExecutableFolder() + "keys/";
}

}  // namespace

void SetKeysFolder(const std::string& AFolder) {
  std::lock_guard<std::mutex> guard(gKeysLock);
  gKeysFolder = WithSlash(AFolder);
  gKeys2048.reset();
  gKeys1024.reset();
}

std::string GetKeysFolder() {
  std::lock_guard<std::mutex> guard(gKeysLock);
  return FolderLocked();
}

TVqCrypKey LoadCrypKeyFromFile(const std::string& APrivateKeyFile) {
  auto bytes = ReadKeyFile(APrivateKeyFile);
  if (!bytes) throw ECryptException("Key file not found: " + APrivateKeyFile);
  TVqRSA rsa(*bytes);
  TVqCrypKey key;
  key.FPublic = rsa.GetPublicKey();
  key.FPrivate = rsa.GetPrivateKey();
  return key;
}

TVqCrypKey LoadOrCreateKeyPair(const std::string& AFolder, const std::string& AStem, int ABits) {
  const std::string folder = WithSlash(AFolder);
  const std::string priv_path = folder + AStem + ".key";
  const std::string pub_path = folder + AStem + ".pub";

  auto priv = ReadKeyFile(priv_path);
  auto pub = ReadKeyFile(pub_path);
  // The import only proves that the public file parses. The empty private half tells the caller
  // that reading is not possible.
  if (!priv && pub) {
    // A writer-only installation: it can seal files but not open them.
    TVqRSA check(*pub);
    return TVqCrypKey{*pub, {}};
  }
  if (!priv) {
    EnsurePrivateFolder(folder);
    TVqRSA fresh(false);
    fresh.GenerateKeyBits(ABits);
    // The result is ignored on purpose: created or not, the file is read back below, and the fresh
    // key is dropped if another process was first.
    CreateKeyFileExclusive(priv_path, fresh.GetPrivateKey(), 0600);
    // Whoever won the race, its key is the one on disk now.
    priv = ReadKeyFile(priv_path);
    if (!priv) throw ECryptException("Key file vanished: " + priv_path);
  }

  TVqRSA rsa(*priv);
  TVqCrypKey key;
  key.FPrivate = rsa.GetPrivateKey();
  key.FPublic = rsa.GetPublicKey();
  // A lost public file is rebuilt from the private key, so the private file alone is enough to
  // restore the pair.
  if (!pub) {
    CreateKeyFileExclusive(pub_path, key.FPublic, 0644);
    pub = ReadKeyFile(pub_path);
  }
  // Catches a public file left from another pair; data sealed with it could not be opened with
  // this private key.
  if (!pub || *pub != key.FPublic)
    throw ECryptException("Key files do not belong together: " + pub_path + " and " + priv_path);
  return key;
}

TVqCrypKey BuiltInKeys2048() {
  std::lock_guard<std::mutex> guard(gKeysLock);
  // If loading throws, the cache stays empty and the next call tries again.
  if (!gKeys2048) gKeys2048 = LoadOrCreateKeyPair(FolderLocked(), "document-rsa2048", 2048);
  return *gKeys2048;
}

TVqCrypKey BuiltInKeys1024() {
  std::lock_guard<std::mutex> guard(gKeysLock);
  if (!gKeys1024) gKeys1024 = LoadOrCreateKeyPair(FolderLocked(), "spare-rsa1024", 1024);
  return *gKeys1024;
}

}  // namespace vq
