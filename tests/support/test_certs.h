// TLS test material for end-to-end tests: a CA and a server and a client certificate by
// scripts/make-test-certs, kept in the build tree for every test of the build (each test is a
// process of its own, and the script's openssl runs cost seconds under a loaded machine), and
// two self-signed certificates that no CA vouches for, as two unrelated installations have,
// made into a temporary folder of this test process (removed at exit).
// Header-only: it needs VQ_SOURCE_DIR, which only test executables are given.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/test_cache.h"
#include "support/test_cert_files.h"

namespace vq::testing {

inline std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

namespace test_certs_detail {
// Removes a folder of material when the process exits.
struct FolderCleanup {
  std::string dir;
  ~FolderCleanup() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

inline std::string ProcessFolder(const std::string& name) {
  return (std::filesystem::temp_directory_path() / (name + "_" + std::to_string(getpid()))).string();
}
}  // namespace test_certs_detail

// The shared set, checked once per process; made (or made anew) by the script, which takes a
// lock, checks again and moves a new set in place, so tests that start together wait for one
// another rather than read half a set. ADD_FAILURE and empty paths when no usable set came.
inline const TestCerts& GetTestCerts() {
  static const TestCerts certs = [] {
    const std::string dir = TestCacheFolder() + "/test-certs";
    const TestCerts c = TestCertsIn(dir);
    if (TestCertsUsable(c)) return c;
    const std::string command = std::string("'") + VQ_SOURCE_DIR + "/scripts/make-test-certs' '" + dir + "' >/dev/null";
    if (std::system(command.c_str()) != 0) {
      ADD_FAILURE() << "scripts/make-test-certs failed";
      return TestCerts{};
    }
    if (!TestCertsUsable(c)) {
      ADD_FAILURE() << "scripts/make-test-certs made no usable set in " << dir;
      return TestCerts{};
    }
    return c;
  }();
  return certs;
}

// Two self-signed RSA certificates for CN=localhost with their keys, as PEM texts and as files
// in `dir` (cert.pem, key.pem, cert2.pem, key2.pem), and the first key encrypted with the pass
// phrase "secret" (enc.pem).
struct SelfSignedCerts {
  std::string dir;
  std::string cert, key, other_cert, other_key, encrypted_key;
};

// Made once per process with the openssl CLI, over the two keys the build tree's tests share;
// ADD_FAILURE and empty texts when it fails.
inline const SelfSignedCerts& GetSelfSignedCerts() {
  static const SelfSignedCerts certs = [] {
    SelfSignedCerts c;
    c.dir = test_certs_detail::ProcessFolder("vq_self_signed");
    std::filesystem::create_directories(c.dir);
    const std::string keys[] = {CachedRsaKey("self-signed-1", 2048), CachedRsaKey("self-signed-2", 2048)};
    if (keys[0].empty() || keys[1].empty()) return c;
    std::filesystem::copy_file(keys[0], c.dir + "/key.pem");
    std::filesystem::copy_file(keys[1], c.dir + "/key2.pem");
    const std::string d = "'" + c.dir + "'";
    const std::string subject = " -subj /CN=localhost -days 2 2>/dev/null";
    const std::string commands[] = {
        "openssl req -x509 -new -key " + d + "/key.pem -out " + d + "/cert.pem" + subject,
        "openssl req -x509 -new -key " + d + "/key2.pem -out " + d + "/cert2.pem" + subject,
        "openssl pkey -in " + d + "/key.pem -aes256 -passout pass:secret -out " + d + "/enc.pem 2>/dev/null",
    };
    for (const std::string& command : commands) {
      if (std::system(command.c_str()) != 0) ADD_FAILURE() << "failed: " << command;
    }
    c.cert = ReadTextFile(c.dir + "/cert.pem");
    c.key = ReadTextFile(c.dir + "/key.pem");
    c.other_cert = ReadTextFile(c.dir + "/cert2.pem");
    c.other_key = ReadTextFile(c.dir + "/key2.pem");
    c.encrypted_key = ReadTextFile(c.dir + "/enc.pem");
    return c;
  }();
  static const test_certs_detail::FolderCleanup cleanup{certs.dir};
  return certs;
}

}  // namespace vq::testing
