// The files of the test CA set that scripts/make-test-certs makes, and the check that tells a
// usable set from one to make anew.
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

}  // namespace vq::testing
