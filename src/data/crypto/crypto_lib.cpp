/*
 * Wraps LibTomCrypt's SOBER-128, HMAC-SHA-1 and RSA in classes that turn its status codes into
 * exceptions. Init_CryptoLib registers the big-number provider, the hashes and the random source
 * once per process. The HMAC and RSA constructors call it first, because they pass the registered
 * indices to the library; SOBER-128 uses no index and does without it. Each object keeps its
 * library state in a private struct defined here, and cipher and MAC states are wiped when they
 * are destroyed.
 */
#include "data/crypto/crypto_lib.h"

#define LTM_DESC
#include <tomcrypt.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "data/crypto/secure_random.h"

namespace vq {

void RaiseRSAError() { throw ERSAException(); }
void RaiseSoberError() { throw ESoberException(); }

namespace {

// A PRNG descriptor over getrandom, so that OAEP and PSS padding draw from the same kernel
// source as every other secret; it keeps no state.
int KernelPrngStart(prng_state*) { return CRYPT_OK; }
int KernelPrngAddEntropy(const unsigned char*, unsigned long, prng_state*) { return CRYPT_OK; }
int KernelPrngReady(prng_state*) { return CRYPT_OK; }
unsigned long KernelPrngRead(unsigned char* out, unsigned long outlen, prng_state*) {
  // The caller is C code, which an exception must not cross.
  try {
    SecureRandomBytes(out, outlen);
    return outlen;
  } catch (...) {
    return 0;  // the library treats a short read as an error
  }
}
int KernelPrngDone(prng_state*) { return CRYPT_OK; }
// There is no state to save, so the exported length is zero.
int KernelPrngExport(unsigned char*, unsigned long* outlen, prng_state*) {
  *outlen = 0;
  return CRYPT_OK;
}
int KernelPrngImport(const unsigned char*, unsigned long, prng_state*) { return CRYPT_OK; }
// CRYPT_NOP tells the library that there is no self-test.
int KernelPrngTest() { return CRYPT_NOP; }

// Initialised by position, so the entries must keep the order of ltc_prng_descriptor; the 0 is the
// size of an exported state.
const ltc_prng_descriptor kKernelPrng = {
    "vq-getrandom", 0,
    &KernelPrngStart, &KernelPrngAddEntropy, &KernelPrngReady, &KernelPrngRead,
    &KernelPrngDone, &KernelPrngExport, &KernelPrngImport, &KernelPrngTest,
};

// Both indices stay at -1 until Init_CryptoLib has run; code that passes them to the library must
// call it first.
int gSha1Index = -1;
int gPrngIndex = -1;
std::once_flag gInitOnce;

// A zeroed state for every call that wants one; the kernel PRNG ignores it.
struct TPrngArg {
  prng_state state{};
};

constexpr unsigned long kOutBufferSize = 2048;

}  // namespace

void Init_CryptoLib() {
  std::call_once(gInitOnce, [] {
    // RSA needs a big-number provider, and the library has none until this is set.
    ltc_mp = ltm_desc;
    register_hash(&md5_desc);
    gSha1Index = register_hash(&sha1_desc);
    gPrngIndex = register_prng(&kKernelPrng);
    register_hash(&rmd160_desc);
    // An exception leaves gInitOnce unset, so the next call runs the whole registration again.
    if (gSha1Index < 0 || gPrngIndex < 0) throw ECryptException("Cannot initialise the crypto library");
  });
}

// Computes no digest: it copies the leading bytes of the string and leaves the rest zero. "abc"
// becomes 61 62 63 followed by zeros, and characters beyond the hash size are ignored.
TVqHash20 CreateHashFromString(const std::string& AStr) {
  TVqHash20 hash{};
  std::memcpy(hash.data(), AStr.data(), std::min(AStr.size(), hash.size()));
  return hash;
}

// ---- SOBER-128 ----------------------------------------------------------------------------

struct TVqSober128::TState {
  sober128_state st{};
  // Uses the library's zeromem because a plain memset before destruction may be optimised away.
  ~TState() { zeromem(&st, sizeof st); }
};

TVqSober128::TVqSober128(const std::vector<uint8_t>& AKey) : FSoberState(std::make_unique<TState>()) {
  ChangeKey(AKey.data(), static_cast<uint32_t>(AKey.size()));
}

TVqSober128::TVqSober128(const TVqHash20& AKey) : FSoberState(std::make_unique<TState>()) {
  ChangeKey(AKey.data(), static_cast<uint32_t>(AKey.size()));
}

// Defined here because unique_ptr needs the complete TState to delete it.
TVqSober128::~TVqSober128() = default;

// Starts the keystream from its beginning, whatever was read before. The key must be whole 32-bit
// words: 32 bytes pass, 18 raise ESoberException.
void TVqSober128::ChangeKey(const void* AKey, uint32_t AKeyLength) {
  // Keyed straight from the key words with no nonce: the keystream of the system's files.
  if (AKeyLength == 0 || AKeyLength % 4 != 0 || AKey == nullptr) RaiseSoberError();
  if (sober128_stream_setup(&FSoberState->st, static_cast<const unsigned char*>(AKey), AKeyLength) != CRYPT_OK)
    RaiseSoberError();
}

void TVqSober128::ChangeKeyWithNonce(const void* AKey, uint32_t AKeyLength, const void* ANonce,
                                     uint32_t ANonceLength) {
  // The key goes first, since the nonce is mixed into the keyed state.
  ChangeKey(AKey, AKeyLength);
  if (ANonceLength % 4 != 0 || (ANonceLength > 0 && ANonce == nullptr)) RaiseSoberError();
  if (sober128_stream_setiv(&FSoberState->st, static_cast<const unsigned char*>(ANonce), ANonceLength) != CRYPT_OK)
    RaiseSoberError();
}

// XORs the next keystream bytes into the buffer in place, so the same call encrypts and decrypts.
// The position carries over: reading 10 bytes and then 6 equals reading 16 at once.
void TVqSober128::Read(void* AData, size_t ADataSize) {
  if (ADataSize == 0) return;
  auto* p = static_cast<unsigned char*>(AData);
  if (sober128_stream_crypt(&FSoberState->st, p, ADataSize, p) != CRYPT_OK) RaiseSoberError();
}

// ---- HMAC-SHA-1 ---------------------------------------------------------------------------

struct TVqHMAC::TState {
  hmac_state st;
  TState() { std::memset(&st, 0, sizeof st); }
  ~TState() { zeromem(&st, sizeof st); }
};

TVqHMAC::TVqHMAC(const void* AKey, uint32_t AKeyLen) : FHMACState(std::make_unique<TState>()) {
  Init_CryptoLib();
  // Gives the library a valid pointer when the key is empty, where a vector's data() may be null.
  static const unsigned char kEmpty = 0;
  const auto* key = AKeyLen ? static_cast<const unsigned char*>(AKey) : &kEmpty;
  if (hmac_init(&FHMACState->st, gSha1Index, key, AKeyLen) != CRYPT_OK) throw EHMACException();
}

TVqHMAC::TVqHMAC(const std::vector<uint8_t>& AKey)
    : TVqHMAC(AKey.data(), static_cast<uint32_t>(AKey.size())) {}

TVqHMAC::~TVqHMAC() {
  // A state that was never finished still holds a hash context to release.
  if (!FDone) {
    // The result is only a by-product of the release, so it is wiped; the status is ignored
    // because a destructor must not throw.
    unsigned char out[MAXBLOCKSIZE];
    unsigned long len = sizeof out;
    hmac_done(&FHMACState->st, out, &len);
    zeromem(out, sizeof out);
  }
}

void TVqHMAC::Process(const void* AData, size_t ACount) {
  if (FDone) throw EHMACException();
  // An empty buffer adds nothing to the MAC, and its pointer may be null.
  if (ACount == 0) return;
  if (hmac_process(&FHMACState->st, static_cast<const unsigned char*>(AData), ACount) != CRYPT_OK)
    throw EHMACException();
}

void TVqHMAC::Done(TVqHMAC20& AHash) {
  if (FDone) throw EHMACException();
  // Set before the call so that the destructor does not finish the same state again if hmac_done
  // fails.
  FDone = true;
  unsigned long len = AHash.size();
  if (hmac_done(&FHMACState->st, AHash.data(), &len) != CRYPT_OK || len != AHash.size())
    throw EHMACException();
}

void TVqHMAC::Process(const void* AKey, uint32_t AKeyLen, const void* AData, size_t ACount,
                      TVqHMAC20& AHash) {
  TVqHMAC mac(AKey, AKeyLen);
  mac.Process(AData, ACount);
  mac.Done(AHash);
}

// ---- RSA ----------------------------------------------------------------------------------

struct TVqRSA::TKey {
  rsa_key key{};
  // True when key shares its numbers with the process-wide key, which TVqGlobalRSA frees;
  // ReleaseKey must then leave them alone.
  bool borrowed = false;
};

namespace {

// The process-wide key: made once under the lock, lent to every TVqRSA that asks for it.
class TVqGlobalRSA {
 public:
  ~TVqGlobalRSA() {
    std::lock_guard<std::mutex> guard(FLock);
    if (FGlobalRSAKeyValid) rsa_free(&FGlobalRSAKey);
    FGlobalRSAKeyValid = false;
  }
  // Returns a shallow copy whose big-number pointers still belong to this object, so a borrower
  // must neither free it nor use it after this object is destroyed.
  rsa_key GetGlobalRSAKey() {
    std::lock_guard<std::mutex> guard(FLock);
    if (!FGlobalRSAKeyValid) {
      TPrngArg prng;
      // The size is in bytes, so 128 makes a 1024-bit key. On failure the valid flag stays false
      // and the next request tries again.
      if (rsa_make_key(&prng.state, gPrngIndex, 128, 65537, &FGlobalRSAKey) != CRYPT_OK) RaiseRSAError();
      FGlobalRSAKeyValid = true;
    }
    return FGlobalRSAKey;
  }

 private:
  std::mutex FLock;
  rsa_key FGlobalRSAKey{};
  bool FGlobalRSAKeyValid = false;
};

TVqGlobalRSA& GlobalRSA() {
  static TVqGlobalRSA instance;
  return instance;
}

}  // namespace

TVqRSA::TVqRSA(const std::vector<uint8_t>& AKey) : FRSAKey(std::make_unique<TKey>()) {
  Init_CryptoLib();
  ImportKey(AKey);
}

TVqRSA::TVqRSA(bool AUseGlobal) : FRSAKey(std::make_unique<TKey>()) {
  Init_CryptoLib();
  GenerateKey(AUseGlobal);
}

TVqRSA::~TVqRSA() { ReleaseKey(); }

// May be called repeatedly: clearing FHasKey prevents a second rsa_free.
void TVqRSA::ReleaseKey() {
  if (FHasKey && !FRSAKey->borrowed) rsa_free(&FRSAKey->key);
  FHasKey = false;
  FRSAKey->borrowed = false;
}

void TVqRSA::ImportKey(const std::vector<uint8_t>& ARSAKey) {
  // The old key goes first, so a failed import leaves the object without a key, not with the
  // previous one.
  ReleaseKey();
  if (ARSAKey.empty()) RaiseRSAError();
  if (rsa_import(ARSAKey.data(), ARSAKey.size(), &FRSAKey->key) != CRYPT_OK) RaiseRSAError();
  FHasKey = true;
}

void TVqRSA::GenerateKey(bool AUseGlobal) {
  if (!AUseGlobal) {
    GenerateKeyBits(1024);
    return;
  }
  ReleaseKey();
  // Copies the struct only; the borrowed flag set next keeps ReleaseKey from freeing the shared
  // numbers.
  FRSAKey->key = GlobalRSA().GetGlobalRSAKey();
  FRSAKey->borrowed = true;
  FHasKey = true;
}

void TVqRSA::GenerateKeyBits(int ABits) {
  ReleaseKey();
  // Accepts whole bytes from 1024 to 4096 bits: 2048 is passed on as 256 bytes, 1025 raises. The
  // previous key is already gone by then.
  if (ABits < 1024 || ABits > 4096 || ABits % 8 != 0) RaiseRSAError();
  TPrngArg prng;
  if (rsa_make_key(&prng.state, gPrngIndex, ABits / 8, 65537, &FRSAKey->key) != CRYPT_OK) RaiseRSAError();
  FHasKey = true;
}

bool TVqRSA::IsPrivate() const { return FHasKey && FRSAKey->key.type == PK_PRIVATE; }

// Counted in bytes: 256 for a 2048-bit key.
size_t TVqRSA::ModulusSize() const {
  if (!FHasKey) RaiseRSAError();
  return static_cast<size_t>(rsa_get_size(&FRSAKey->key));
}

std::vector<uint8_t> TVqRSA::Export(int AType) const {
  if (!FHasKey) RaiseRSAError();
  std::vector<uint8_t> out(kOutBufferSize);
  // Goes in as the buffer's capacity and comes back as the length written, to which the vector is
  // then cut.
  unsigned long len = out.size();
  if (rsa_export(out.data(), &len, AType, &FRSAKey->key) != CRYPT_OK) RaiseRSAError();
  out.resize(len);
  return out;
}

std::vector<uint8_t> TVqRSA::GetPublicKey() const { return Export(PK_PUBLIC); }

std::vector<uint8_t> TVqRSA::GetPrivateKey() const {
  if (!IsPrivate()) RaiseRSAError();
  return Export(PK_PRIVATE);
}

// Pads with OAEP over SHA-1, which costs 42 bytes: a 2048-bit key takes at most 214 bytes of
// input. The padding is random, so the same input gives a different result each time.
std::vector<uint8_t> TVqRSA::EncrypKey(const std::vector<uint8_t>& AKey) const {
  if (!FHasKey) RaiseRSAError();
  std::vector<uint8_t> out(kOutBufferSize, 0);
  unsigned long len = out.size();
  TPrngArg prng;
  static const unsigned char kEmpty = 0;
  const unsigned char* in = AKey.empty() ? &kEmpty : AKey.data();
  if (rsa_encrypt_key(in, AKey.size(), out.data(), &len, nullptr, 0, &prng.state, gPrngIndex,
                      gSha1Index, &FRSAKey->key) != CRYPT_OK)
    RaiseRSAError();
  out.resize(len);
  return out;
}

std::vector<uint8_t> TVqRSA::DecrypKey(const std::vector<uint8_t>& ACryptedKey) const {
  if (!FHasKey || ACryptedKey.empty()) RaiseRSAError();
  std::vector<uint8_t> out(kOutBufferSize, 0);
  unsigned long len = out.size();
  // Reports the padding check separately from the return code, so CRYPT_OK alone does not mean
  // that a key was recovered.
  int stat = 0;
  if (rsa_decrypt_key(ACryptedKey.data(), ACryptedKey.size(), out.data(), &len, nullptr, 0,
                      gSha1Index, &stat, &FRSAKey->key) != CRYPT_OK)
    RaiseRSAError();
  // A padding that does not check out is no key: say so instead of handing back noise.
  if (stat != 1) RaiseRSAError();
  out.resize(len);
  return out;
}

void TVqRSA::SignHash(const std::vector<uint8_t>& AMsg, std::vector<uint8_t>& ASignature) const {
  // Cleared first, so a failure leaves the caller with no old signature.
  ASignature.clear();
  if (!IsPrivate() || AMsg.empty()) RaiseRSAError();
  std::vector<uint8_t> out(kOutBufferSize, 0);
  unsigned long len = out.size();
  TPrngArg prng;
  // AMsg is signed as given, without hashing it here. The 1 is the PSS salt length, and VerifyHash
  // must pass the same value.
  if (rsa_sign_hash(AMsg.data(), AMsg.size(), out.data(), &len, &prng.state, gPrngIndex,
                    gSha1Index, 1, &FRSAKey->key) != CRYPT_OK)
    RaiseRSAError();
  out.resize(len);
  ASignature = std::move(out);
}

// Answers false instead of raising when the key, message or signature is missing or the library
// reports an error.
bool TVqRSA::VerifyHash(const std::vector<uint8_t>& AMsg, const std::vector<uint8_t>& ASignature) const {
  if (!FHasKey || AMsg.empty() || ASignature.empty()) return false;
  int stat = 0;
  int err = rsa_verify_hash(ASignature.data(), ASignature.size(), AMsg.data(), AMsg.size(),
                            gSha1Index, 1, &stat, &FRSAKey->key);
  // Both tests are needed: a check that ran properly but found no match returns CRYPT_OK with stat
  // 0.
  return err == CRYPT_OK && stat == 1;
}

}  // namespace vq
