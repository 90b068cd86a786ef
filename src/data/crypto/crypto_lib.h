// Wrappers over LibTomCrypt: the SOBER-128 keystream, HMAC-SHA-1 and RSA (OAEP key wrapping,
// PSS signatures). Every object is single-owner and used by one thread at a time; the library
// is initialised on first use from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/crypto/crypto_errors.h"

namespace vq {

using TVqHash20 = std::array<uint8_t, 20>;
using TVqHMAC20 = std::array<uint8_t, 20>;

// Registers the hash and PRNG descriptors and the big-number provider; idempotent and
// thread-safe. Every class here calls it, so callers need not.
void Init_CryptoLib();

// The first 20 bytes of the string; a shorter string is zero-padded (nothing beyond it read).
TVqHash20 CreateHashFromString(const std::string& AStr);

// A SOBER-128 keystream XORed over caller buffers; encrypting and decrypting are one operation.
class TVqSober128 {
 public:
  // Raises ESoberException unless the key is a non-empty whole number of 4-byte words.
  explicit TVqSober128(const std::vector<uint8_t>& AKey);
  explicit TVqSober128(const TVqHash20& AKey);
  ~TVqSober128();
  TVqSober128(const TVqSober128&) = delete;
  TVqSober128& operator=(const TVqSober128&) = delete;

  // (Re)keys the generator; the stream restarts. ESoberException on a bad key length.
  void ChangeKey(const void* AKey, uint32_t AKeyLength);
  // Keys the generator and then loads a nonce (whole 4-byte words), as the library's
  // known-answer test does; the system's own files use no nonce.
  void ChangeKeyWithNonce(const void* AKey, uint32_t AKeyLength, const void* ANonce,
                          uint32_t ANonceLength);
  // XORs the next ADataSize keystream bytes over the buffer; the stream runs on across calls.
  void Read(void* AData, size_t ADataSize);

 private:
  struct TState;
  std::unique_ptr<TState> FSoberState;
};

// HMAC-SHA-1 with a 20-byte result. A library failure raises EHMACException.
class TVqHMAC {
 public:
  static void Process(const void* AKey, uint32_t AKeyLen, const void* AData, size_t ACount,
                      TVqHMAC20& AHash);

  TVqHMAC(const void* AKey, uint32_t AKeyLen);
  explicit TVqHMAC(const std::vector<uint8_t>& AKey);
  ~TVqHMAC();
  TVqHMAC(const TVqHMAC&) = delete;
  TVqHMAC& operator=(const TVqHMAC&) = delete;

  void Process(const void* AData, size_t ACount);
  void Process(const std::vector<uint8_t>& ABytes) { Process(ABytes.data(), ABytes.size()); }
  // Finishes; the object cannot be fed afterwards.
  void Done(TVqHMAC20& AHash);

 private:
  struct TState;
  std::unique_ptr<TState> FHMACState;
  bool FDone = false;
};

// One RSA key, owned (imported or generated) or borrowed from the process-wide key. Errors
// raise ERSAException ("Error with RSA").
class TVqRSA {
 public:
  // Imports a key (public or private) in the library's export form.
  explicit TVqRSA(const std::vector<uint8_t>& AKey);
  // Generates a 1024-bit key, or borrows the process-wide one.
  explicit TVqRSA(bool AUseGlobal);
  ~TVqRSA();
  TVqRSA(const TVqRSA&) = delete;
  TVqRSA& operator=(const TVqRSA&) = delete;

  void ImportKey(const std::vector<uint8_t>& ARSAKey);
  void GenerateKey(bool AUseGlobal);
  // A new key of the given modulus size in bits (exponent 65537).
  void GenerateKeyBits(int ABits);

  bool HasKey() const { return FHasKey; }
  bool IsPrivate() const;
  // Modulus size in bytes.
  size_t ModulusSize() const;

  std::vector<uint8_t> GetPublicKey() const;
  // Raises when the object holds only a public key.
  std::vector<uint8_t> GetPrivateKey() const;
  // OAEP (SHA-1, empty label).
  std::vector<uint8_t> EncrypKey(const std::vector<uint8_t>& AKey) const;
  std::vector<uint8_t> DecrypKey(const std::vector<uint8_t>& ACryptedKey) const;
  // PSS (SHA-1, 1-byte salt).
  void SignHash(const std::vector<uint8_t>& AMsg, std::vector<uint8_t>& ASignature) const;
  // Never raises.
  bool VerifyHash(const std::vector<uint8_t>& AMsg, const std::vector<uint8_t>& ASignature) const;

 private:
  void ReleaseKey();
  std::vector<uint8_t> Export(int AType) const;

  bool FHasKey = false;
  struct TKey;
  std::unique_ptr<TKey> FRSAKey;
};

}  // namespace vq
