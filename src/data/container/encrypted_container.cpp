/*
 * Seals and opens containers in memory; the document functions only add serialising, parsing and
 * stream or file access around EncryptContainer and DecryptContainer. Writing lays out the whole
 * body, computes the MAC over its plaintext and then encrypts it. Reading has to go field by
 * field, because the lengths that delimit the body are encrypted too. Cipher and MAC both carry
 * running state, so each body byte must pass through them once and in file order. A document
 * receives the payload only after the MAC has matched.
 */
#include "data/container/encrypted_container.h"

#include <openssl/crypto.h>

#include <cstring>
#include <limits>

#include "core/file_stream.h"
#include "core/stream.h"
#include "data/crypto/crypto_lib.h"
#include "data/crypto/secure_random.h"
#include "data/crypto/vq_crypto.h"
#include "data/vq_data.h"

namespace vq {

namespace {

constexpr char kMagic[4] = {'E', 'V', 'q', 'D'};
constexpr int32_t kVersion = 1;
// Prefix and suffix share this total, so the container's size does not depend on the split: a draw
// of 100 gives a prefix of 164 and a suffix of 3996 bytes.
constexpr uint32_t kPaddingTotal = 4160;
constexpr uint32_t kMinPrefix = 64;
constexpr int32_t kMacLength = 20;
constexpr uint16_t kSessionKeyBits = 256;

// Appends the low bytes of v, least significant first: 4160 (0x1040) in 2 bytes becomes 40 10.
void PutLE(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Thrown by Reader on a short read; the catch-all in DecryptContainer turns it into the public
// error.
struct ContainerRejected {};

// A cursor over untrusted bytes: every read is checked against what is left.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  size_t Remaining() const { return bytes_.size() - pos_; }
  size_t Position() const { return pos_; }
  const uint8_t* Take(size_t n) {
    // Compares with what is left rather than adding n to pos_, a sum that could overflow for a
    // huge n.
    if (n > Remaining()) throw ContainerRejected{};
    const uint8_t* p = bytes_.data() + pos_;
    pos_ += n;
    return p;
  }
  uint64_t LE(int n) {
    const uint8_t* p = Take(static_cast<size_t>(n));
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
  }
  // The top bit becomes the sign, so FF FF FF FF reads as -1; callers must rule out negative
  // lengths before casting to size_t.
  int32_t I32() { return static_cast<int32_t>(static_cast<uint32_t>(LE(4))); }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

// Reads an encrypted length field of n bytes: decrypts it, feeds the MAC with the plaintext.
uint64_t ReadEncryptedLength(Reader& r, int n, TVqDecryptor& dec, TVqHMAC& mac) {
  // Holds the widest length field, so n must not exceed 4; the callers pass 2 or 4.
  uint8_t buf[4];
  std::memcpy(buf, r.Take(static_cast<size_t>(n)), static_cast<size_t>(n));
  dec.DecryptData(buf, static_cast<size_t>(n));
  mac.Process(buf, static_cast<size_t>(n));
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | buf[i];
  return v;
}

// With a null keep the plaintext is dropped, but padding still has to be decrypted and fed to the
// MAC: skipping it would leave the keystream out of step and change the MAC.
void ReadEncryptedBlock(Reader& r, size_t n, TVqDecryptor& dec, TVqHMAC& mac, std::vector<uint8_t>* keep) {
  // Take checks n before the buffer is allocated, so a false length cannot ask for more memory
  // than the input holds.
  const uint8_t* src = r.Take(n);
  std::vector<uint8_t> local;
  std::vector<uint8_t>& buf = keep ? *keep : local;
  buf.assign(src, src + n);
  dec.DecryptData(buf.data(), buf.size());
  mac.Process(buf.data(), buf.size());
}

[[noreturn]] void Reject() { throw EVqDataException(kErrorLoadingEncryptedFile); }

}  // namespace

std::vector<uint8_t> EncryptContainer(std::span<const uint8_t> APayload, const std::vector<uint8_t>& APublicKey) {
  // The length field is a signed 32-bit value; the 64 KiB margin caps the payload at 2147418111
  // bytes.
  if (APayload.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()) - 64 * 1024)
    throw EVqDataException("Document too large for an encrypted file");
  const uint32_t prefix_len = kMinPrefix + SecureRandomBelow(2048);
  const uint32_t suffix_len = kPaddingTotal - prefix_len;

  TVqEncryptor enc(kSessionKeyBits);
  enc.SetRSAPublicKey(APublicKey);
  const std::vector<uint8_t>& wrapped = enc.GetCryptedKey();

  std::vector<uint8_t> out;
  // The first 12 are magic, version and key length; the second 12 are the body's length fields (2
  // + 4 + 2) and the MAC length (4).
  out.reserve(12 + wrapped.size() + APayload.size() + kPaddingTotal + 12 + kMacLength);
  // Byte by byte: GCC 12 misreads a ranged insert into the reserved, still empty vector as
  // an overflow (-Wstringop-overflow, -Warray-bounds).
  for (const char c : kMagic) out.push_back(static_cast<uint8_t>(c));
  PutLE(out, kVersion, 4);
  PutLE(out, wrapped.size(), 4);
  out.insert(out.end(), wrapped.begin(), wrapped.end());

  // The six fields are laid out in plaintext first, authenticated, then encrypted in place
  // as one continuous keystream.
  const size_t body_start = out.size();
  PutLE(out, prefix_len, 2);
  // One random block serves both ends: its first prefix_len bytes go before the document, the rest
  // after it.
  std::vector<uint8_t> pad = SecureRandomBytes(kPaddingTotal);
  out.insert(out.end(), pad.begin(), pad.begin() + prefix_len);
  PutLE(out, APayload.size(), 4);
  out.insert(out.end(), APayload.begin(), APayload.end());
  PutLE(out, suffix_len, 2);
  out.insert(out.end(), pad.begin() + prefix_len, pad.end());
  // Payload plus 4160 of padding plus 8 of length fields, so a 100-byte payload gives 4268.
  const size_t body_len = out.size() - body_start;

  TVqHMAC20 mac;
  TVqHMAC::Process(enc.Key().data(), static_cast<uint32_t>(enc.Key().size()), out.data() + body_start, body_len, mac);
  enc.EncryptData(out.data() + body_start, body_len);

  PutLE(out, kMacLength, 4);
  out.insert(out.end(), mac.begin(), mac.end());
  return out;
}

std::vector<uint8_t> DecryptContainer(std::span<const uint8_t> ABytes, const std::vector<uint8_t>& APrivateKey,
                                      size_t* AConsumed) {
  try {
    Reader r(ABytes);
    if (std::memcmp(r.Take(4), kMagic, 4) != 0) Reject();
    if (r.I32() != kVersion) Reject();
    const int32_t key_len = r.I32();
    // The sign is tested first, since a negative length cast to size_t would become a huge number.
    if (key_len <= 0 || static_cast<size_t>(key_len) > r.Remaining()) Reject();
    const uint8_t* wrapped = r.Take(static_cast<size_t>(key_len));
    if (APrivateKey.empty()) Reject();

    TVqDecryptor dec(APrivateKey);
    dec.SetCryptedKey(std::vector<uint8_t>(wrapped, wrapped + key_len));
    // Keyed with the unwrapped session key, so the wrapped key must be handed to dec before this
    // line.
    TVqHMAC mac(dec.Key());

    const uint64_t prefix_len = ReadEncryptedLength(r, 2, dec, mac);
    // The lengths are used before the MAC has been checked, so each is held against the remaining
    // input first.
    if (prefix_len > r.Remaining()) Reject();
    ReadEncryptedBlock(r, prefix_len, dec, mac, nullptr);
    const int32_t doc_len = static_cast<int32_t>(static_cast<uint32_t>(ReadEncryptedLength(r, 4, dec, mac)));
    if (doc_len < 0 || static_cast<size_t>(doc_len) > r.Remaining()) Reject();
    std::vector<uint8_t> payload;
    ReadEncryptedBlock(r, static_cast<size_t>(doc_len), dec, mac, &payload);
    const uint64_t suffix_len = ReadEncryptedLength(r, 2, dec, mac);
    if (suffix_len > r.Remaining()) Reject();
    ReadEncryptedBlock(r, suffix_len, dec, mac, nullptr);

    TVqHMAC20 computed;
    mac.Done(computed);
    const int32_t mac_len = r.I32();
    if (mac_len != kMacLength || static_cast<size_t>(mac_len) > r.Remaining()) Reject();
    const uint8_t* stored = r.Take(kMacLength);
    // Compares in constant time, so the duration does not tell how many leading bytes matched.
    if (CRYPTO_memcmp(stored, computed.data(), kMacLength) != 0) Reject();
    // Set only on success; bytes after the MAC are left to the caller.
    if (AConsumed) *AConsumed = r.Position();
    return payload;
  } catch (const EVqDataException&) {
    throw;
  } catch (...) {
    // Short reads, RSA and cipher failures all read the same from outside.
    Reject();
  }
}

std::vector<uint8_t> SaveToEncryptedBytes(const IVqData& AData, const TVqCrypKey& ARSAKey) {
  const std::vector<uint8_t> stream_form = AData.SaveToBytes();
  return EncryptContainer(stream_form, ARSAKey.FPublic);
}

void SaveToEncryptedStream(const IVqData& AData, TStream& AStream, const TVqCrypKey& ARSAKey) {
  const std::vector<uint8_t> bytes = SaveToEncryptedBytes(AData, ARSAKey);
  AStream.WriteBuffer(bytes.data(), bytes.size());
}

void SaveToEncryptedFile(const IVqData& AData, const std::string& AFileName, const TVqCrypKey& ARSAKey) {
  // Built before the file is created, so a failed encryption does not touch an existing file.
  const std::vector<uint8_t> bytes = SaveToEncryptedBytes(AData, ARSAKey);
  TFileStream file(AFileName, fmCreate);
  file.WriteBuffer(bytes.data(), bytes.size());
}

void LoadFromEncryptedBytes(IVqData& AData, std::span<const uint8_t> ABytes, const TVqCrypKey& ARSAKey) {
  // Stays outside the try block: it already raises the right error, and AData has not been touched
  // yet.
  const std::vector<uint8_t> payload = DecryptContainer(ABytes, ARSAKey.FPrivate);
  try {
    AData.LoadFromBytes(payload);
  } catch (...) {
    Reject();
  }
}

void LoadFromEncryptedStream(IVqData& AData, TStream& AStream, const TVqCrypKey& ARSAKey) {
  const int64_t start = AStream.GetPosition();
  const int64_t size = AStream.GetSize();
  if (size < start) Reject();
  // The container's length is known only after parsing, so everything up to the end is read and
  // the position is set back afterwards: start 100 and 5000 bytes consumed give 5100.
  std::vector<uint8_t> bytes(static_cast<size_t>(size - start));
  AStream.ReadBuffer(bytes.data(), bytes.size());
  size_t consumed = 0;
  const std::vector<uint8_t> payload = DecryptContainer(bytes, ARSAKey.FPrivate, &consumed);
  try {
    AData.LoadFromBytes(payload);
  } catch (...) {
    // The container itself was valid, so the stream moves past it even though its payload did not
    // parse.
    AStream.SetPosition(start + static_cast<int64_t>(consumed));
    Reject();
  }
  AStream.SetPosition(start + static_cast<int64_t>(consumed));
}

void LoadFromEncryptedFile(IVqData& AData, const std::string& AFileName, const TVqCrypKey& ARSAKey) {
  std::vector<uint8_t> bytes;
  {
    // The inner scope closes the file before decryption and parsing begin.
    TFileStream file(AFileName, fmOpenRead);
    const int64_t size = file.GetSize();
    bytes.resize(static_cast<size_t>(size));
    file.ReadBuffer(bytes.data(), bytes.size());
  }
  LoadFromEncryptedBytes(AData, bytes, ARSAKey);
}

IVqDataPtr CreateVqDataFromEncryptedFile(const std::string& AFileName, const TVqCrypKey& ARSAKey) {
  IVqDataPtr data = CreateVqData();
  LoadFromEncryptedFile(*data, AFileName, ARSAKey);
  return data;
}

IVqDataPtr LoadEncryptedFileWithKeyFile(const std::string& AFileName, const std::string& APrivateKeyFile) {
  return CreateVqDataFromEncryptedFile(AFileName, LoadCrypKeyFromFile(APrivateKeyFile));
}

}  // namespace vq
