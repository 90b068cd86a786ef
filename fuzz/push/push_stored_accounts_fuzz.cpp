// The push accounts read back from the local storage at start: a damaged or foreign store must
// give readable accounts (each with a login name) or skip records, never raise or crash. The
// first byte picks the form of the rest: the document's text form (the seeds) or its stream
// form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "data/vq_data.h"
#include "data/vq_data_text.h"
#include "push/push_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  vq::IVqDataPtr store;
  try {
    if (data[0] % 2 == 0) {
      store = vq::VqDataFromText(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    } else {
      store = vq::CreateVqData();
      store->LoadFromBuffer(data + 1, size - 1);
    }
  } catch (const std::exception&) {
    return 0;  // not a document: the storage layer's refusal, not the reader's
  }
  for (const vq::TVqStoredPushAccount& account : vq::ReadPushAccounts(*store)) {
    if (account.LoginName.empty()) std::abort();
    for (const vq::IVqDataPtr& device : account.Devices) {
      if (!device) std::abort();
    }
  }
  return 0;
}
