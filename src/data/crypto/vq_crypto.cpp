/*
 * Keeps a session key, the keystream made from it and its RSA-wrapped form in step. On the sending
 * side a key change restarts the stream and renews the wrapped key; on the receiving side the
 * wrapped key comes in and yields the other two. Both ends must start from the same key and
 * process the same number of bytes in order, since the stream position carries over between calls.
 */
#include "data/crypto/vq_crypto.h"

#include <algorithm>

#include "data/crypto/secure_random.h"

namespace vq {

namespace {
void Wipe(std::vector<uint8_t>& bytes) {
  std::fill(bytes.begin(), bytes.end(), uint8_t{0});
  bytes.clear();
}
}  // namespace

TVqBaseCrypt::~TVqBaseCrypt() {
  Wipe(FKey);
  FCryptedKey.clear();
}

void TVqBaseCrypt::CalcSign(const std::vector<uint8_t>& AMsg, std::vector<uint8_t>& ASignature) const {
  // Cleared before the key check, so that a raise leaves no earlier signature with the caller.
  ASignature.clear();
  if (!FRSAKey) RaiseRSAError();
  FRSAKey->SignHash(AMsg, ASignature);
}

bool TVqBaseCrypt::VerifySign(const std::vector<uint8_t>& AMsg, const std::vector<uint8_t>& ASignature) const {
  return FRSAKey && FRSAKey->VerifyHash(AMsg, ASignature);
}

void TVqBaseCrypt::InitSober128() {
  // Dropped first: if the constructor rejects the key length, no generator with the old key stays
  // behind.
  FSober128.reset();
  FSober128 = std::make_unique<TVqSober128>(FKey);
}

// ---- encryptor ----------------------------------------------------------------------------

TVqEncryptor::TVqEncryptor(const std::string& AKey) {
  TVqHash20 hash = CreateHashFromString(AKey);
  FKey.assign(hash.begin(), hash.end());
  InitSober128();
}

TVqEncryptor::TVqEncryptor(const std::vector<uint8_t>& AKey) {
  FKey = AKey;
  InitSober128();
}

TVqEncryptor::TVqEncryptor(uint16_t AKeyBits) {
  // The division drops odd bits: 128 gives 16 bytes, 100 gives 12. 40 gives 5, which is no whole
  // number of words and raises.
  FKey = SecureRandomBytes(AKeyBits / 8);
  InitSober128();
}

TVqEncryptor::~TVqEncryptor() = default;

void TVqEncryptor::ChangeKey(const std::string& AKey) {
  Wipe(FKey);
  // Takes the string at its full length, where the constructor makes 20 bytes of it. "abcd" is a
  // 4-byte key here; "abc" raises.
  FKey.assign(AKey.begin(), AKey.end());
  InitSober128();
  UpdateCryptedKey();
}

void TVqEncryptor::ChangeKey(const std::vector<uint8_t>& AKey) {
  Wipe(FKey);
  FKey = AKey;
  InitSober128();
  UpdateCryptedKey();
}

void TVqEncryptor::ChangeKey(uint16_t AKeyBits) {
  Wipe(FKey);
  FKey = SecureRandomBytes(AKeyBits / 8);
  InitSober128();
  UpdateCryptedKey();
}

void TVqEncryptor::SetRSAPublicKey(const std::vector<uint8_t>& AKey) {
  // Imported into a local first, so a failed import leaves the previous RSA key in place.
  auto rsa = std::make_unique<TVqRSA>(AKey);
  FRSAKey = std::move(rsa);
  FHasPublicKey = true;
  UpdateCryptedKey();
}

void TVqEncryptor::UpdateCryptedKey() {
  if (!FHasPublicKey) return;
  FCryptedKey = FRSAKey->EncrypKey(FKey);
}

void TVqEncryptor::EncryptData(void* AData, size_t ADataSize) { FSober128->Read(AData, ADataSize); }

// ---- decryptor ----------------------------------------------------------------------------

TVqDecryptor::TVqDecryptor() { FRSAKey = std::make_unique<TVqRSA>(true); }

TVqDecryptor::TVqDecryptor(const std::vector<uint8_t>& AKey) { FRSAKey = std::make_unique<TVqRSA>(AKey); }

TVqDecryptor::~TVqDecryptor() = default;

void TVqDecryptor::GetRSAPublicKey(std::vector<uint8_t>& AKey) const { AKey = FRSAKey->GetPublicKey(); }

void TVqDecryptor::SetCryptedKey(const std::vector<uint8_t>& ACryptedKey) {
  // Reset before the unwrap and set again only after it, so an exception in between leaves
  // DecryptData passing data through untouched.
  FHasCryptedKey = false;
  FCryptedKey = ACryptedKey;
  UpdateKey();
  FHasCryptedKey = true;
}

void TVqDecryptor::UpdateKey() {
  // Unwrapped into a local, so the old session key is wiped only once the new one is there.
  std::vector<uint8_t> key = FRSAKey->DecrypKey(FCryptedKey);
  Wipe(FKey);
  FKey = std::move(key);
  FSober128.reset();
  InitSober128();
}

void TVqDecryptor::DecryptData(void* AData, size_t ADataSize) {
  if (!FHasCryptedKey) return;
  FSober128->Read(AData, ADataSize);
}

}  // namespace vq
