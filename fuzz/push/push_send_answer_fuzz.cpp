// The push service's answer to a send comes from the network: any status and bytes must give
// one of the outcomes, and an error code that reaches the log holds only a code's characters.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "push/push_sender.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const long status = 100 + (data[0] | (data[1] << 8)) % 500;
  const std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
  const vq::TVqPushSendResult result = vq::ClassifyPushSendAnswer(status, body);
  if (result.ErrorCode.size() > 40) std::abort();
  if (result.ErrorCode.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") != std::string::npos) std::abort();
  if ((status >= 200 && status < 300) != (result.Outcome == vq::TVqPushSendOutcome::Delivered)) std::abort();
  return 0;
}
