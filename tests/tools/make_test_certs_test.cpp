// scripts/make-test-certs: makes a verifying set, leaves a valid set alone and remakes one
// that no longer verifies; the tests' check of the shared set refuses what the script would
// remake.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/test_cert_files.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

TEST(MakeTestCertsTest, IdempotentAndRepairing) {
  const fs::path dir = fs::temp_directory_path() / ("vq_make_test_certs_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const std::string script = std::string("'") + VQ_SOURCE_DIR + "/scripts/make-test-certs' '" + dir.string() + "'";
  const std::string verify = "openssl verify -CAfile '" + (dir / "ca.pem").string() + "' '" +
                             (dir / "server.pem").string() + "' '" + (dir / "client.pem").string() + "'";

  ASSERT_EQ(Shell(script), 0);
  EXPECT_EQ(Shell(verify), 0);
  for (const char* f : {"ca.pem", "ca.key", "server.pem", "server.key", "client.pem", "client.key"}) {
    EXPECT_TRUE(fs::exists(dir / f)) << f;
  }
  EXPECT_EQ(fs::status(dir / "server.key").permissions() & fs::perms::others_read, fs::perms::none);
  const std::string ca = ReadFile(dir / "ca.pem");

  ASSERT_EQ(Shell(script), 0);
  EXPECT_EQ(ReadFile(dir / "ca.pem"), ca);  // a valid set is left alone

  {
    std::ofstream out(dir / "server.pem", std::ios::trunc);
    out << "not a certificate\n";
  }
  ASSERT_EQ(Shell(script), 0);
  EXPECT_EQ(Shell(verify), 0);
  fs::remove_all(dir);
}

// The test programs' check of the set they share: a fresh set passes; a broken or missing
// file, a key of the other leaf, a leaf the CA did not sign and one that ends within a day do
// not (the script then makes the set anew, as the test above shows).
TEST(MakeTestCertsTest, TheSharedSetCheckRefusesWhatTheScriptRemakes) {
  const fs::path dir = fs::temp_directory_path() / ("vq_shared_certs_" + std::to_string(::getpid()));
  const fs::path pristine = fs::temp_directory_path() / ("vq_pristine_certs_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::remove_all(pristine);
  ASSERT_EQ(Shell(std::string("'") + VQ_SOURCE_DIR + "/scripts/make-test-certs' '" + dir.string() + "'"), 0);
  const vq::testing::TestCerts set = vq::testing::TestCertsIn(dir.string());
  ASSERT_TRUE(vq::testing::TestCertsUsable(set));

  const std::string d = "'" + dir.string() + "/";
  const struct {
    const char* what;
    std::string damage;
  } cases[] = {
      {"truncated certificate", "head -c 200 " + d + "server.pem' > " + d + "cut' && mv " + d + "cut' " + d + "server.pem'"},
      {"not a key", "echo 'not a key' > " + d + "client.key'"},
      {"missing CA key", "rm " + d + "ca.key'"},
      {"the other leaf's key", "cp " + d + "client.key' " + d + "server.key'"},
      {"a leaf the CA did not sign",
       "openssl req -x509 -new -key " + d + "server.key' -subj /CN=corvane-test-server -days 30 -out " + d + "server.pem'"},
      {"a leaf that ends within a day",
       "openssl req -new -key " + d + "server.key' -subj /CN=short | openssl x509 -req -CA " + d + "ca.pem' -CAkey " +
           d + "ca.key' -days 1 -out " + d + "server.pem'"},
  };
  fs::copy(dir, pristine);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::copy(pristine, dir, fs::copy_options::overwrite_existing | fs::copy_options::recursive);
    ASSERT_TRUE(vq::testing::TestCertsUsable(set));
    ASSERT_EQ(Shell(c.damage), 0);
    EXPECT_FALSE(vq::testing::TestCertsUsable(set));
  }
  fs::remove_all(dir);
  fs::remove_all(pristine);
}

}  // namespace
