// The DESCRIBE request a raw RTSP player sends, with a Digest answer for a nonce when a user is
// given (a wrong password included): shared by the tests' raw player and the guess-rate bench.
// Header-only; no test framework, so a benchmark may include it.
#pragma once

#include <openssl/evp.h>

#include <string>

namespace vq::testing {

inline std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) out += {kHex[digest[i] >> 4], kHex[digest[i] & 15]};
  return out;
}

// "DESCRIBE <uri> RTSP/1.0" with its CSeq, and the Authorization header for `nonce` when
// `user` is not empty; ends with the blank line.
inline std::string DigestDescribeRequest(const std::string& uri, int cseq, const std::string& user,
                                         const std::string& password, const std::string& nonce) {
  std::string request = "DESCRIBE " + uri + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n";
  if (!user.empty()) {
    const std::string ha1 = Md5Hex(user + ":CorvaneGateway:" + password);
    const std::string ha2 = Md5Hex("DESCRIBE:" + uri);
    request += "Authorization: Digest username=\"" + user + "\", realm=\"CorvaneGateway\", nonce=\"" + nonce +
               "\", uri=\"" + uri + "\", response=\"" + Md5Hex(ha1 + ":" + nonce + ":" + ha2) + "\"\r\n";
  }
  return request + "\r\n";
}

}  // namespace vq::testing
