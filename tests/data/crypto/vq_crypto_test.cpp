/*
 * Exercises the session cipher: an encryptor holds a symmetric key and wraps it with an RSA public
 * key, and a decryptor unwraps it with the private key and then decrypts the stream. The order
 * matters, since no wrapped key exists before a public key is set and a decryptor without a
 * session key leaves data as it is. Signatures and the decryptor's built-in key pair are covered
 * at the end.
 */
#include "data/crypto/vq_crypto.h"

#include <gtest/gtest.h>

#include "crypto_test_util.h"
#include "data/crypto/secure_random.h"

namespace vq {
namespace {

// Generates one 2048-bit pair for the whole suite, because RSA key generation is slow; tests only
// read it. The suite hooks own both vectors.
class SessionCryptTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TVqRSA rsa(false);
    rsa.GenerateKeyBits(2048);
    pub_ = new std::vector<uint8_t>(rsa.GetPublicKey());
    priv_ = new std::vector<uint8_t>(rsa.GetPrivateKey());
  }
  static void TearDownTestSuite() {
    delete pub_;
    delete priv_;
  }
  static std::vector<uint8_t>* pub_;
  static std::vector<uint8_t>* priv_;
};
std::vector<uint8_t>* SessionCryptTest::pub_ = nullptr;
std::vector<uint8_t>* SessionCryptTest::priv_ = nullptr;

TEST_F(SessionCryptTest, RoundTripWhateverTheSplit) {
  const std::vector<uint8_t> plain = SecureRandomBytes(2054);
  TVqEncryptor enc(uint16_t{256});
  EXPECT_TRUE(enc.GetCryptedKey().empty());
  enc.SetRSAPublicKey(*pub_);
  ASSERT_EQ(enc.GetCryptedKey().size(), 256u);
  std::vector<uint8_t> data = plain;
  // The pieces of 2, 2048 and 4 bytes make up the 2054. The cipher keeps its position between
  // calls, so one decrypting call over the whole buffer must match.
  enc.EncryptData(data.data(), 2);
  enc.EncryptData(data.data() + 2, 2048);
  enc.EncryptData(data.data() + 2050, 4);
  EXPECT_NE(data, plain);

  TVqDecryptor dec(*priv_);
  std::vector<uint8_t> untouched = data;
  dec.DecryptData(untouched.data(), untouched.size());  // no key yet: passes through
  EXPECT_EQ(untouched, data);
  dec.SetCryptedKey(enc.GetCryptedKey());
  EXPECT_EQ(dec.Key(), enc.Key());
  dec.DecryptData(data.data(), data.size());
  EXPECT_EQ(data, plain);
}

TEST_F(SessionCryptTest, KeySizesAndRewrapping) {
  struct Case {
    uint16_t bits;
    size_t bytes;
  };
  // Bits are divided by 8 and rounded down, so 100 bits give 12 bytes.
  for (Case c : {Case{256, 32}, Case{128, 16}, Case{100, 12}}) EXPECT_EQ(TVqEncryptor(c.bits).Key().size(), c.bytes);
  EXPECT_THROW(TVqEncryptor(uint16_t{20}), ESoberException);
  EXPECT_NE(TVqEncryptor(uint16_t{256}).Key(), TVqEncryptor(uint16_t{256}).Key());
  // A five-character text gives 20 key bytes, so the key length does not follow the text length.
  EXPECT_EQ(TVqEncryptor(std::string("short")).Key().size(), 20u);
  EXPECT_THROW(TVqEncryptor(std::vector<uint8_t>(6, 1)), ESoberException);

  TVqEncryptor enc(uint16_t{256});
  enc.SetRSAPublicKey(*pub_);
  auto first = enc.GetCryptedKey();
  // Changing the key wraps the new one under the public key already set, with no second
  // SetRSAPublicKey call.
  enc.ChangeKey(uint16_t{256});
  EXPECT_NE(enc.GetCryptedKey(), first);
  TVqDecryptor dec(*priv_);
  dec.SetCryptedKey(enc.GetCryptedKey());
  EXPECT_EQ(dec.Key(), enc.Key());
  EXPECT_THROW(enc.ChangeKey(std::string("abc")), ESoberException);
}

TEST_F(SessionCryptTest, BadKeysAndWrapsRaiseRSAErrors) {
  TVqEncryptor enc(uint16_t{256});
  EXPECT_THROW(enc.SetRSAPublicKey({1, 2, 3}), ERSAException);
  EXPECT_THROW(TVqDecryptor(std::vector<uint8_t>{1, 2, 3}), ERSAException);
  enc.SetRSAPublicKey(*pub_);
  TVqDecryptor dec(*priv_);
  auto wrapped = enc.GetCryptedKey();
  // One flipped bit must make unwrapping fail, and the failure must leave the decryptor without a
  // key.
  wrapped[5] ^= 0x40;
  EXPECT_THROW(dec.SetCryptedKey(wrapped), ERSAException);
  EXPECT_FALSE(dec.HasCryptedKey());
}

TEST(SessionKeyExchangeTest, ProcessWideKeyAndSignatures) {
  TVqDecryptor receiver;
  std::vector<uint8_t> pub;
  receiver.GetRSAPublicKey(pub);
  TVqEncryptor sender(uint16_t{256});
  sender.SetRSAPublicKey(pub);
  // A 128-byte wrap means that the default decryptor's pair has a 1024-bit modulus, unlike the
  // suite's 256-byte one.
  EXPECT_EQ(sender.GetCryptedKey().size(), 128u);
  receiver.SetCryptedKey(sender.GetCryptedKey());
  EXPECT_EQ(receiver.Key(), sender.Key());

  std::vector<uint8_t> hash = SecureRandomBytes(20), sig;
  receiver.CalcSign(hash, sig);
  EXPECT_TRUE(receiver.VerifySign(hash, sig));
  EXPECT_TRUE(sender.VerifySign(hash, sig));
  EXPECT_THROW(sender.CalcSign(hash, sig), ERSAException);  // a public key cannot sign
}

}  // namespace
}  // namespace vq
