/*
 * Checks sealing under AES-256-OFB with a shared secret, where a sealed array is an 8-byte salt
 * followed by ciphertext exactly as long as the plaintext. The first test derives key and IV with
 * plain SHA-256 and has the openssl command line open the body, so the format is held to an
 * independent reader. The others cover salting, empty input, wrong secrets and arrays too short to
 * hold a salt.
 */
#include "data/crypto/sealing.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "crypto_test_util.h"
#include "data/crypto/crypto_errors.h"
#include "data/crypto/secure_random.h"

namespace vq {
namespace {

using namespace testing_crypto;

TEST(SealingTest, OpensWithOpensslCliUsingTheDerivedKeyAndIV) {
  TempDir dir;
  const std::vector<uint8_t> challenge = SecureRandomBytes(20);
  const std::string password = "Pässword with ünïcode & spaces";
  std::vector<uint8_t> sealed = EVP_Encrypt_AES256_OFB(Bytes(password), challenge.data(), 20);
  ASSERT_EQ(sealed.size(), 8 + password.size());

  // key = SHA-256(secret || salt), IV = SHA-256(key || secret || salt)[0..16), computed
  // independently of the code under test.
  std::vector<uint8_t> salt(sealed.begin(), sealed.begin() + 8);
  // Secret and salt make 20 + 8 = 28 bytes; they are hashed for the key and then again behind the
  // 32 key bytes, 60 in all, for the IV.
  std::vector<uint8_t> st = challenge;
  st.insert(st.end(), salt.begin(), salt.end());
  uint8_t key[32], ivfull[32];
  SHA256(st.data(), st.size(), key);
  std::vector<uint8_t> kst(key, key + 32);
  kst.insert(kst.end(), st.begin(), st.end());
  SHA256(kst.data(), kst.size(), ivfull);

  std::vector<uint8_t> k, iv;
  EVP_GetKeyIV(challenge.data(), 20, salt, k, iv);
  EXPECT_EQ(ToHex(k), ToHex(key, 32));
  EXPECT_EQ(ToHex(iv), ToHex(ivfull, 16));

  // The salt is cut off because the command line gets key and IV directly and takes the whole file
  // as ciphertext.
  WriteFile(dir.file("body"), std::vector<uint8_t>(sealed.begin() + 8, sealed.end()));
  int rc = -1;
  std::string out = RunCommand("openssl enc -d -aes-256-ofb -K " + ToHex(key, 32) + " -iv " + ToHex(ivfull, 16) +
                                   " -in " + dir.file("body"),
                               &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(out, password);
  EXPECT_EQ(EVP_Decrypt_AES256_OFB(sealed, challenge.data(), 20), Bytes(password));
}

TEST(SealingTest, SaltsSecretsAndLengths) {
  const std::vector<uint8_t> secret = Bytes("challenge-bytes-0001");
  const std::vector<uint8_t> data = Bytes("secret");

  auto empty = EVP_Encrypt_AES256_OFB({}, secret.data(), 20);
  EXPECT_EQ(empty.size(), 8u);
  EXPECT_TRUE(EVP_Decrypt_AES256_OFB(empty, secret.data(), 20).empty());

  auto a = EVP_Encrypt_AES256_OFB(data, secret.data(), 20);
  auto b = EVP_Encrypt_AES256_OFB(data, secret.data(), 20);
  // Each call draws its own salt, so equal inputs seal differently while both still open.
  EXPECT_NE(a, b);
  EXPECT_EQ(EVP_Decrypt_AES256_OFB(a, secret.data(), 20), data);
  EXPECT_EQ(EVP_Decrypt_AES256_OFB(b, secret.data(), 20), data);

  // A wrong secret opens to other bytes of the same length; so does one longer by a zero byte.
  std::vector<uint8_t> other = Bytes("challenge-bytes-0002");
  // A wrong secret returns bytes instead of throwing, so a normal return does not prove that the
  // secret was right.
  auto wrong = EVP_Decrypt_AES256_OFB(a, other.data(), 20);
  EXPECT_EQ(wrong.size(), data.size());
  EXPECT_NE(wrong, data);
  std::vector<uint8_t> padded = secret;
  padded.push_back(0);
  EXPECT_NE(EVP_Decrypt_AES256_OFB(a, padded.data(), 21), data);
  std::vector<uint8_t> k1, iv1, k2, iv2;
  // With an empty salt on both sides, only the trailing zero byte of the secret can make the keys
  // differ.
  EVP_GetKeyIV(secret.data(), 20, {}, k1, iv1);
  EVP_GetKeyIV(padded.data(), 21, {}, k2, iv2);
  EXPECT_NE(k1, k2);
  EXPECT_EQ(k1.size(), 32u);
  EXPECT_EQ(iv1.size(), 16u);
}

TEST(SealingTest, ShortSealedArraysAreRefusedWithoutReadingPastThem) {
  const std::vector<uint8_t> secret = Bytes("s");
  // Lengths 0 to 7 cannot hold the salt; 8 is the first accepted length and means empty plaintext.
  for (size_t n = 0; n < 8; ++n) {
    // The vector holds exactly n bytes, so ASan catches any read beyond them.
    EXPECT_THROW(EVP_Decrypt_AES256_OFB(std::vector<uint8_t>(n, 7), secret.data(), 1), ECryptException) << n;
  }
}

}  // namespace
}  // namespace vq
