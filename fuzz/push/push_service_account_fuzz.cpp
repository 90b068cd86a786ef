// The push service account file is JSON an operator puts in place: any bytes must give an
// account whose endpoints are https URLs and whose project ID cannot change the send path, or
// a refusal with EVqPush. The key's own text is checked later, by the signer.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "push/push_errors.h"
#include "push/push_service_account.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const vq::TVqPushServiceAccount account = vq::ParsePushServiceAccount(text);
    for (const std::string* url : {&account.TokenUri, &account.SendEndpoint, &account.Scope}) {
      if (url->rfind("https://", 0) != 0) std::abort();
    }
    if (account.ProjectID.empty() || account.ProjectID.find('/') != std::string::npos ||
        account.ProjectID.find("..") != std::string::npos || account.ProjectID == ".") {
      std::abort();
    }
    if (account.ClientEmail.empty()) std::abort();
  } catch (const vq::EVqPush&) {
    // Refused with a message: the expected end for most inputs.
  }
  return 0;
}
