// TLS test material for end-to-end tests, made by scripts/make-test-certs into a temporary
// folder of this test process (removed at exit): a CA and a server and a client certificate.
// Header-only: it needs VQ_SOURCE_DIR, which only test executables are given.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace vq::testing {

struct TestCerts {
  std::string dir;
  std::string ca, server_cert, server_key, client_cert, client_key;  // file paths
};

// Made once per process; ADD_FAILURE and empty paths when the script fails.
inline const TestCerts& GetTestCerts() {
  static const TestCerts certs = [] {
    TestCerts c;
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("vq_test_certs_" + std::to_string(getpid()))).string();
    const std::string command = std::string("'") + VQ_SOURCE_DIR + "/scripts/make-test-certs' '" + dir + "' >/dev/null";
    if (std::system(command.c_str()) != 0) {
      ADD_FAILURE() << "scripts/make-test-certs failed";
      return c;
    }
    c.dir = dir;
    c.ca = dir + "/ca.pem";
    c.server_cert = dir + "/server.pem";
    c.server_key = dir + "/server.key";
    c.client_cert = dir + "/client.pem";
    c.client_key = dir + "/client.key";
    return c;
  }();
  static const struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
  } cleanup{certs.dir};
  return certs;
}

}  // namespace vq::testing
