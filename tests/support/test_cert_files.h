// The files of the test CA set that scripts/make-test-certs makes, the check that tells a
// usable set from one to make anew, and RSA keys the tests share.
#pragma once

#include <string>

namespace vq::testing {

struct TestCerts {
  std::string dir;
  std::string ca, server_cert, server_key, client_cert, client_key;  // file paths
};

inline TestCerts TestCertsIn(const std::string& dir) {
  return {dir, dir + "/ca.pem", dir + "/server.pem", dir + "/server.key", dir + "/client.pem", dir + "/client.key"};
}

// Whether the set in c.dir can be used as it is: all six files read, both leaves signed by the
// CA, the three certificates valid for another day and each with its own key. The files come
// from disk, written by other processes: anything else is a set to make anew.
bool TestCertsUsable(const TestCerts& c);

// Whether the file holds an unencrypted PEM RSA private key of `bits` bits.
bool IsRsaKeyFile(const std::string& path, int bits);

// The path of an RSA key of `bits` bits that the openssl CLI made once for the build tree's
// tests (test cache "keys/<name>.pem", owner-only): generating one takes a good part of a
// second on a loaded machine, in every test process that needs it, and tests use such keys as
// material, not as secrets. "" and a test failure when none came.
std::string CachedRsaKey(const std::string& name, int bits);

}  // namespace vq::testing
