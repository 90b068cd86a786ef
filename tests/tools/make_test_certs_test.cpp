// scripts/make-test-certs: makes a verifying set, leaves a valid set alone and remakes one
// that no longer verifies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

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

}  // namespace
