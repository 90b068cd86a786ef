// "Authorization" headers from RTSP players, read before any password is proven: reading never
// crashes, a found response compares equal to what it matches without letter case and unequal
// to anything else, and the expected response of any credentials read matches itself only.
#include <gst/rtsp/gstrtspdefs.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rtsp/rtsp_digest.h"
#include "rtsp/rtsp_request_path.h"

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  const auto digest = vq::RTSPReadDigestHeader(header);
  if (!digest) return 0;
  gchar* expected = gst_rtsp_generate_digest_auth_response(nullptr, "DESCRIBE", digest->Realm.c_str(),
                                                           digest->User.c_str(), "secret", digest->Uri.c_str(),
                                                           digest->Nonce.c_str());
  if (!expected) return 0;
  const std::string_view want(expected);
  if (!vq::RTSPDigestResponsesEqual(want, want)) std::abort();
  if (vq::RTSPDigestResponsesEqual(want, digest->Response) != (Lower(want) == Lower(digest->Response))) std::abort();
  std::string other(want);
  other.back() = other.back() == '0' ? '1' : '0';
  if (vq::RTSPDigestResponsesEqual(want, other)) std::abort();
  if (vq::RTSPDigestResponsesEqual(want, want.substr(1))) std::abort();
  g_free(expected);
  return 0;
}
