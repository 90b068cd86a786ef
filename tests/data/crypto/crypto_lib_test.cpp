/*
 * Checks the wrappers for HMAC-SHA-1, the SOBER-128 stream cipher, RSA and secure random numbers.
 * Expected values come from published vectors, the openssl command line or direct libtomcrypt
 * calls; where no fixed answer exists, the tests use round trips, comparisons and the errors
 * thrown for bad input. The RSA fixture tests share one 2048-bit key and build public-only copies
 * or separate 1024-bit objects beside it.
 */
#include "data/crypto/crypto_lib.h"

#define LTM_DESC
#include <tomcrypt.h>

#include <gtest/gtest.h>

#include <thread>

#include "crypto_test_util.h"
#include "data/crypto/secure_random.h"
#include "support/expect_raise.h"

namespace vq {
namespace {

using namespace testing_crypto;

// RFC 2202, section 3 (HMAC-SHA-1).
TEST(HMACTest, Rfc2202Vectors) {
  struct Case {
    std::vector<uint8_t> key, data;
    const char* mac;
  };
  // The expected values are full 20-byte MACs, even for the vector whose text speaks of
  // truncation.
  const std::vector<Case> cases = {
      {std::vector<uint8_t>(20, 0x0b), Bytes("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
      {Bytes("Jefe"), Bytes("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::vector<uint8_t>(50, 0xcd),
       "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {std::vector<uint8_t>(20, 0x0c), Bytes("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {std::vector<uint8_t>(80, 0xaa), Bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {std::vector<uint8_t>(80, 0xaa),
       Bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (const auto& c : cases) {
    TVqHMAC20 one_shot;
    TVqHMAC::Process(c.key.data(), static_cast<uint32_t>(c.key.size()), c.data.data(), c.data.size(), one_shot);
    EXPECT_EQ(ToHex(one_shot), c.mac);
    // Fed in pieces, the result is the same.
    TVqHMAC mac(c.key);
    // The split needs at least 3 bytes of data, or size() - 3 would wrap round to a huge count;
    // the shortest vector here has 8.
    mac.Process(c.data.data(), 3);
    mac.Process(c.data.data() + 3, c.data.size() - 3);
    TVqHMAC20 pieces;
    mac.Done(pieces);
    EXPECT_EQ(ToHex(pieces), c.mac);
  }
}

TEST(HMACTest, AgreesWithOpensslCli) {
  TempDir dir;
  std::vector<uint8_t> key = SecureRandomBytes(32);
  std::vector<uint8_t> data = SecureRandomBytes(100000);
  WriteFile(dir.file("data"), data);
  int rc = -1;
  std::string out = RunCommand("openssl dgst -sha1 -mac HMAC -macopt hexkey:" + ToHex(key) + " -r " + dir.file("data"), &rc);
  ASSERT_EQ(rc, 0) << out;
  TVqHMAC20 mac;
  TVqHMAC::Process(key.data(), 32, data.data(), data.size(), mac);
  // With -r the digest comes first on the output line, and its 20 bytes take 40 hex digits.
  EXPECT_EQ(out.substr(0, 40), ToHex(mac));
}

TEST(HMACTest, FinishedMacRefusesMoreData) {
  TVqHMAC mac(Bytes("k"));
  TVqHMAC20 out;
  mac.Done(out);
  EXPECT_THROW(mac.Process(Bytes("x")), EHMACException);
  EXPECT_THROW(mac.Done(out), EHMACException);
}

TEST(Sober128Test, LibraryKnownAnswer) {
  Init_CryptoLib();
  // libtomcrypt returns CRYPT_NOP here when it was built without its self-tests, so this line also
  // requires a build that includes them.
  ASSERT_EQ(sober128_stream_test(), CRYPT_OK);
  // The library's own vector: key "test key 128bits", a 4-byte zero nonce.
  const std::string key = "test key 128bits";
  const uint8_t nonce[4] = {0, 0, 0, 0};
  TVqSober128 s(Bytes(key));
  s.ChangeKeyWithNonce(key.data(), 16, nonce, 4);
  std::vector<uint8_t> buf(20, 0);
  // Read XORs the keystream into the buffer, so a buffer of zeros comes back as the keystream
  // itself.
  s.Read(buf.data(), buf.size());
  EXPECT_EQ(ToHex(buf), "43500ccf89919f1daa377495f4b458c240378bbb");
}

TEST(Sober128Test, KeystreamWithoutNonceIsTheLibrarysKeyOnlyStream) {
  // The system's files key the generator with the key words alone.
  std::vector<uint8_t> key = SecureRandomBytes(32);
  sober128_state st;
  ASSERT_EQ(sober128_stream_setup(&st, key.data(), key.size()), CRYPT_OK);
  std::vector<uint8_t> expected(1000, 0);
  // No sober128_stream_setiv call comes between setup and crypt, which is what makes this the
  // key-only stream.
  ASSERT_EQ(sober128_stream_crypt(&st, expected.data(), expected.size(), expected.data()), CRYPT_OK);
  TVqSober128 s(key);
  std::vector<uint8_t> got(1000, 0);
  s.Read(got.data(), got.size());
  EXPECT_EQ(got, expected);
}

TEST(Sober128Test, StreamRunsOnAcrossUnevenReads) {
  std::vector<uint8_t> key = SecureRandomBytes(20);
  std::vector<uint8_t> data = SecureRandomBytes(2054);
  std::vector<uint8_t> whole = data, split = data;
  TVqSober128 a(key), b(key);
  a.Read(whole.data(), whole.size());
  // The reads add up to 2 + 0 + 2048 + 1 + 3 = 2054 bytes. SOBER-128 produces 4-byte words and the
  // long read starts at offset 2, so the unused half of a word must carry over to the next read,
  // and the empty read must use up nothing.
  b.Read(split.data(), 2);
  b.Read(split.data() + 2, 0);
  b.Read(split.data() + 2, 2048);
  b.Read(split.data() + 2050, 1);
  b.Read(split.data() + 2051, 3);
  EXPECT_EQ(whole, split);
  EXPECT_NE(whole, data);
  TVqSober128 c(key);  // same key, same stream: XOR twice gives the data back
  c.Read(whole.data(), whole.size());
  EXPECT_EQ(whole, data);
}

TEST(Sober128Test, KeyMustBeWholeWords) {
  // Length 0 is a multiple of 4 but is still refused, since a key needs at least one word; 21 is
  // five words and one byte over.
  for (size_t len : {0, 1, 2, 3, 5, 21}) {
    EXPECT_THROW(TVqSober128{std::vector<uint8_t>(len, 1)}, ESoberException) << len;
  }
  EXPECT_NO_THROW(TVqSober128{std::vector<uint8_t>(4, 1)});
  EXPECT_TRUE(testing::Raises<ESoberException>([] { TVqSober128 s(std::vector<uint8_t>(3, 1)); },
                                              [](const ESoberException& e) { EXPECT_STREQ(e.what(), "Error with Sober"); }));
}

// No digest is taken, despite the name: the characters themselves fill a 20-byte block. "abc"
// becomes 61 62 63 and 17 zero bytes, and 25 letters are cut to 20.
TEST(CreateHashFromStringTest, ShortStringsAreZeroPadded) {
  EXPECT_EQ(ToHex(CreateHashFromString("abc")), "6162630000000000000000000000000000000000");
  std::string twenty_x;
  for (int i = 0; i < 20; ++i) twenty_x += "78";
  EXPECT_EQ(ToHex(CreateHashFromString(std::string(25, 'x'))), twenty_x);
}

// The key in big_ is made once before the first test of the suite and deleted after the last.
// Tests share it, so none may generate a new key in it.
class RSATest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    big_ = new TVqRSA(false);
    big_->GenerateKeyBits(2048);
  }
  static void TearDownTestSuite() { delete big_; }
  static TVqRSA* big_;
};
TVqRSA* RSATest::big_ = nullptr;

TEST_F(RSATest, WrapsAndUnwrapsSessionKeys) {
  TVqRSA pub(big_->GetPublicKey());
  EXPECT_FALSE(pub.IsPrivate());
  std::vector<uint8_t> key = SecureRandomBytes(32);
  std::vector<uint8_t> wrapped = pub.EncrypKey(key);
  ASSERT_EQ(wrapped.size(), 256u);  // damaged at byte 100 below
  EXPECT_NE(pub.EncrypKey(key), wrapped);  // OAEP is randomised
  EXPECT_EQ(big_->DecrypKey(wrapped), key);
  // The OAEP limit is the modulus minus 42 bytes.
  EXPECT_NO_THROW(pub.EncrypKey(std::vector<uint8_t>(214, 1)));
  // The 42 bytes are two SHA-1 digests of 20 plus 2, so a 256-byte modulus leaves 256 - 42 = 214
  // for the key.
  EXPECT_THROW(pub.EncrypKey(std::vector<uint8_t>(215, 1)), ERSAException);
  // A damaged wrap, or one for another key, never hands back a key silently.
  wrapped[100] ^= 1;
  EXPECT_THROW(big_->DecrypKey(wrapped), ERSAException);
  TVqRSA other(false);
  EXPECT_EQ(other.ModulusSize(), 128u);
  // The wrap is 256 bytes while this modulus has 128, so the size is wrong as well as the key.
  EXPECT_THROW(other.DecrypKey(pub.EncrypKey(key)), ERSAException);
}

TEST_F(RSATest, ExportImportAndErrors) {
  TVqRSA pub(big_->GetPublicKey());
  EXPECT_THROW(pub.GetPrivateKey(), ERSAException);
  TVqRSA priv(big_->GetPrivateKey());
  EXPECT_EQ(priv.GetPublicKey(), big_->GetPublicKey());
  EXPECT_THROW(TVqRSA(std::vector<uint8_t>{1, 2, 3}), ERSAException);
  EXPECT_THROW(TVqRSA(std::vector<uint8_t>{}), ERSAException);
}

TEST_F(RSATest, SignsAndVerifiesHashes) {
  std::vector<uint8_t> hash = SecureRandomBytes(20), sig;
  big_->SignHash(hash, sig);
  EXPECT_EQ(sig.size(), 256u);
  TVqRSA pub(big_->GetPublicKey());
  EXPECT_TRUE(pub.VerifyHash(hash, sig));
  std::vector<uint8_t> changed = hash;
  changed[0] ^= 1;
  EXPECT_FALSE(pub.VerifyHash(changed, sig));
  TVqRSA other(false);
  std::vector<uint8_t> other_sig;
  other.SignHash(hash, other_sig);
  // This signature comes from a 1024-bit key and is shorter than the 256 bytes of the matching
  // one. A foreign or empty signature gives false, not an exception.
  EXPECT_FALSE(pub.VerifyHash(hash, other_sig));
  EXPECT_FALSE(pub.VerifyHash(hash, {}));
  // Comes after the verifications because the failed call empties sig, which held a valid
  // signature until now.
  EXPECT_THROW(pub.SignHash(hash, sig), ERSAException);
  EXPECT_TRUE(sig.empty());
}

TEST(GlobalRSATest, OneKeyForEveryBorrowerEvenUnderRace) {
  std::vector<std::vector<uint8_t>> keys(4);
  std::vector<std::thread> threads;
  // Each thread writes to its own element of a vector sized beforehand, so the vector needs no
  // lock. The joins must finish before the keys are compared.
  for (auto& k : keys) threads.emplace_back([&k] { k = TVqRSA(true).GetPublicKey(); });
  for (auto& t : threads) t.join();
  for (auto& k : keys) EXPECT_EQ(k, keys[0]);
  EXPECT_NE(TVqRSA(false).GetPublicKey(), TVqRSA(false).GetPublicKey());
}

TEST(SecureRandomTest, BoundsAndVariety) {
  for (int i = 0; i < 1000; ++i) EXPECT_LT(SecureRandomBelow(7), 7u);
  EXPECT_EQ(SecureRandomBelow(1), 0u);
  // Two equal draws of 16 bytes would be a chance of one in 2^128, so a match means a broken
  // generator.
  EXPECT_NE(SecureRandomBytes(16), SecureRandomBytes(16));
}

}  // namespace
}  // namespace vq
