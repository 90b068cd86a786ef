/*
 * Covers how RSA key pairs are created, stored and found again in a keys folder. A first request
 * generates a pair and writes it as a .key and a .pub file; later requests read those files, also
 * when several threads ask at once. The folder is a process-wide setting that the built-in key
 * functions use, while LoadOrCreateKeyPair takes its folder as an argument.
 */
#include "data/crypto/vq_keys.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "crypto_test_util.h"
#include "data/crypto/crypto_lib.h"
#include "data/crypto/key_files.h"

namespace vq {
namespace {

using namespace testing_crypto;

// Returns only the permission bits. The struct starts zeroed, so a failed stat gives 0 and the
// comparison fails instead of reading garbage.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(KeySettingsTest, GeneratedOnceThenReadBackFromTheKeysFolder) {
  TempDir dir;
  const std::string folder = dir.file("nested/keys");
  SetKeysFolder(folder);
  EXPECT_EQ(GetKeysFolder(), folder + "/");
  TVqCrypKey first = BuiltInKeys2048();
  // The modulus size is in bytes: 2048 / 8 = 256.
  EXPECT_EQ(TVqRSA(first.FPublic).ModulusSize(), 256u);
  EXPECT_EQ(ModeOf(folder + "/document-rsa2048.key"), 0600u);
  EXPECT_EQ(ModeOf(folder), 0700u);

  // Another process (here: a forgetful one) pointed at the same folder gets the same pair.
  SetKeysFolder(folder);
  TVqCrypKey again = BuiltInKeys2048();
  EXPECT_EQ(again.FPublic, first.FPublic);
  EXPECT_EQ(again.FPrivate, first.FPrivate);
  EXPECT_EQ(LoadCrypKeyFromFile(folder + "/document-rsa2048.key").FPublic, first.FPublic);

  // The files are standard PKCS #1 DER: the openssl CLI reads them.
  int rc = -1;
  std::string out = RunCommand("openssl rsa -inform DER -in " + folder + "/document-rsa2048.key -noout -text 2>&1", &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("2048 bit"), std::string::npos);

  TVqCrypKey spare = BuiltInKeys1024();
  EXPECT_EQ(TVqRSA(spare.FPublic).ModulusSize(), 128u);
  SetKeysFolder(dir.file("unused"));
}

TEST(KeySettingsTest, MismatchedHalvesAreRefusedAndAPublicHalfAloneOnlyWrites) {
  TempDir dir;
  TVqCrypKey a = LoadOrCreateKeyPair(dir.path(), "a", 1024);
  TVqCrypKey b = LoadOrCreateKeyPair(dir.path(), "b", 1024);
  ::unlink(dir.file("a.pub").c_str());
  // Now a.key belongs to one pair and a.pub to another, which must be refused rather than silently
  // repaired.
  WriteFile(dir.file("a.pub"), b.FPublic);
  EXPECT_THROW(LoadOrCreateKeyPair(dir.path(), "a", 1024), ECryptException);

  ::unlink(dir.file("b.key").c_str());
  // With only b.pub left, the stored public key comes back with an empty private half; no new pair
  // is generated in its place.
  TVqCrypKey writer = LoadOrCreateKeyPair(dir.path(), "b", 1024);
  EXPECT_EQ(writer.FPublic, b.FPublic);
  EXPECT_TRUE(writer.FPrivate.empty());

  WriteFile(dir.file("c.key"), {1, 2, 3});
  EXPECT_THROW(LoadOrCreateKeyPair(dir.path(), "c", 1024), ERSAException);
}

TEST(KeySettingsTest, RacingFirstStartsAgreeOnOneKey) {
  TempDir dir;
  // Sized before the threads start, so each one writes its own element and nothing is reallocated
  // under them.
  std::vector<TVqCrypKey> keys(3);
  std::vector<std::thread> threads;
  for (auto& k : keys) threads.emplace_back([&] { k = LoadOrCreateKeyPair(dir.path(), "race", 1024); });
  for (auto& t : threads) t.join();
  for (auto& k : keys) EXPECT_EQ(k.FPrivate, keys[0].FPrivate);
  // Comparing with the file shows that the threads which lost the race took over the stored key
  // and did not keep their own.
  EXPECT_EQ(ReadFile(dir.file("race.key")), keys[0].FPrivate);
}

TEST(KeyFilesTest, ExclusiveCreateNeverReplaces) {
  TempDir dir;
  EXPECT_TRUE(CreateKeyFileExclusive(dir.file("f"), {1, 2}, 0600));
  EXPECT_FALSE(CreateKeyFileExclusive(dir.file("f"), {3}, 0600));
  EXPECT_EQ(*ReadKeyFile(dir.file("f")), (std::vector<uint8_t>{1, 2}));
  EXPECT_FALSE(ReadKeyFile(dir.file("missing")).has_value());
}

}  // namespace
}  // namespace vq
