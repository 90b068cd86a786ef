// The token endpoint's answer comes from the network: any status and bytes give a token only
// for a 200 answer that names one, and a reason short enough for a log line.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "push/push_token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const long status = data[0] < 128 ? 200 : 100 + data[0] * 2;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const vq::TVqPushTokenAnswer answer = vq::ParsePushTokenAnswer(status, body);
  if (!answer.AccessToken.empty() && (status != 200 || !answer.Reason.empty())) std::abort();
  // The log's cut: 64 bytes and a short "... (N bytes)" mark.
  if (answer.Reason.size() > 96) std::abort();
  return 0;
}
