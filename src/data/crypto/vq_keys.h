// The system's built-in RSA key pairs. They are settings, not constants: each installation
// keeps them in its keys folder, generated at first use when absent:
//   <keys>/document-rsa2048.key  private key (mode 0600), the key of every encrypted file
//   <keys>/document-rsa2048.pub  its public half (what a writer needs)
//   <keys>/spare-rsa1024.key/.pub the 1024-bit pair (nothing in the gateway uses it)
// Both halves are LibTomCrypt's export form (DER, PKCS #1), which `openssl rsa -inform DER`
// also reads. The keys folder is, in order of precedence: SetKeysFolder, the environment
// variable VQ_KEYS_DIR, or "keys" next to the executable. Every process that shares encrypted
// files (the gateway, a site in tests, tools) points at the same folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vq {

struct TVqCrypKey {
  std::vector<uint8_t> FPublic;   // for writing
  std::vector<uint8_t> FPrivate;  // for reading; empty where only writing is allowed
};

// Points the process at another keys folder and forgets keys read before. Any thread.
void SetKeysFolder(const std::string& AFolder);
// The folder in effect, with a trailing slash.
std::string GetKeysFolder();

// The 2048-bit pair: read from the keys folder on first use, or generated there when neither
// half exists. Thread-safe; raises ECryptException / ERSAException when the files cannot be
// read, do not match, or cannot be made.
TVqCrypKey BuiltInKeys2048();
TVqCrypKey BuiltInKeys1024();

// A pair from one private-key file (tools such as vqdump take it as an argument); the public
// half is derived from it.
TVqCrypKey LoadCrypKeyFromFile(const std::string& APrivateKeyFile);

// Makes or reads the pair <folder>/<stem>.key + .pub with the given modulus size.
TVqCrypKey LoadOrCreateKeyPair(const std::string& AFolder, const std::string& AStem, int ABits);

}  // namespace vq
