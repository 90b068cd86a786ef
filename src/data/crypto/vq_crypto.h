// Session-key encryption: the sender XORs the SOBER-128 keystream of a session key over its
// data and hands out the key wrapped with the receiver's RSA public key; the receiver unwraps
// it with its private key. Each object is used by one thread within one operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/crypto/crypto_lib.h"

namespace vq {

class TVqBaseCrypt {
 public:
  virtual ~TVqBaseCrypt();
  TVqBaseCrypt(const TVqBaseCrypt&) = delete;
  TVqBaseCrypt& operator=(const TVqBaseCrypt&) = delete;

  // PSS signature of a hash value; needs a private key (ERSAException otherwise).
  void CalcSign(const std::vector<uint8_t>& AMsg, std::vector<uint8_t>& ASignature) const;
  bool VerifySign(const std::vector<uint8_t>& AMsg, const std::vector<uint8_t>& ASignature) const;

  // The session key.
  const std::vector<uint8_t>& Key() const { return FKey; }
  // The session key wrapped with the RSA public key; empty while there is none.
  const std::vector<uint8_t>& CryptedKey() const { return FCryptedKey; }
  TVqRSA* RSA() const { return FRSAKey.get(); }

 protected:
  TVqBaseCrypt() = default;
  void InitSober128();

  std::vector<uint8_t> FKey;
  std::unique_ptr<TVqRSA> FRSAKey;
  std::unique_ptr<TVqSober128> FSober128;
  std::vector<uint8_t> FCryptedKey;
};

class TVqEncryptor final : public TVqBaseCrypt {
 public:
  // The first 20 bytes of the string (zero-padded when shorter).
  explicit TVqEncryptor(const std::string& AKey);
  explicit TVqEncryptor(const std::vector<uint8_t>& AKey);
  // A fresh random key of AKeyBits / 8 bytes (a whole number of 4-byte words, else
  // ESoberException).
  explicit TVqEncryptor(uint16_t AKeyBits);
  ~TVqEncryptor() override;

  void ChangeKey(const std::string& AKey);
  void ChangeKey(const std::vector<uint8_t>& AKey);
  void ChangeKey(uint16_t AKeyBits);
  // Imports the receiver's public key and wraps the session key at once (ERSAException).
  void SetRSAPublicKey(const std::vector<uint8_t>& AKey);
  const std::vector<uint8_t>& GetCryptedKey() const { return FCryptedKey; }
  // Applies the keystream in place; the stream runs on across calls.
  void EncryptData(void* AData, size_t ADataSize);

 private:
  void UpdateCryptedKey();
  bool FHasPublicKey = false;
};

class TVqDecryptor final : public TVqBaseCrypt {
 public:
  // Borrows the process-wide 1024-bit key.
  TVqDecryptor();
  // Imports a private key (ERSAException when it cannot).
  explicit TVqDecryptor(const std::vector<uint8_t>& AKey);
  ~TVqDecryptor() override;

  void GetRSAPublicKey(std::vector<uint8_t>& AKey) const;
  // Unwraps the session key and restarts the keystream; ERSAException on a failed unwrap, which
  // leaves the decryptor not ready.
  void SetCryptedKey(const std::vector<uint8_t>& ACryptedKey);
  bool HasCryptedKey() const { return FHasCryptedKey; }
  // Before a key was installed the data is left unchanged.
  void DecryptData(void* AData, size_t ADataSize);

 private:
  void UpdateKey();
  bool FHasCryptedKey = false;
};

}  // namespace vq
