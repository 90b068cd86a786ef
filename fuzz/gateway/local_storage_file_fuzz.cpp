// The gateway's local storage file (the push accounts among its storages) as the service
// opens it at start: the encrypted container under the built-in key, its fall-back to the
// plain file form, and the configuration's framing of named storages. Any bytes must open or
// be refused with the storage's error, never crash. The first byte picks what the rest is:
// 0, the file as it stands; 1, a document's text form (the seeds) and 2, its stream form,
// each sealed as the service seals its file, so the framing behind the container is reached.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "data/config/config_storage.h"
#include "data/container/encrypted_container.h"
#include "data/crypto/vq_keys.h"
#include "data/vq_data.h"
#include "data/vq_data_text.h"
#include "push/push_store.h"

namespace local_storage_fuzz {

std::vector<uint8_t> FileBytes(const uint8_t* data, size_t size) {
  const uint8_t mode = data[0] % 3;
  std::vector<uint8_t> rest(data + 1, data + size);
  if (mode == 0) return rest;
  vq::IVqDataPtr doc;
  try {
    if (mode == 1) {
      doc = vq::VqDataFromText(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
    } else {
      doc = vq::CreateVqData();
      doc->LoadFromBuffer(rest.data(), rest.size());
    }
  } catch (const std::exception&) {
    return rest;
  }
  return vq::SaveToEncryptedBytes(*doc, vq::BuiltInKeys2048());
}

}  // namespace local_storage_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::vector<uint8_t> bytes = local_storage_fuzz::FileBytes(data, size);
  char dir[] = "/tmp/vq_local_storage_fuzz_XXXXXX";
  if (!::mkdtemp(dir)) return 0;
  const std::string file = std::string(dir) + "/local.vqe";
  FILE* f = std::fopen(file.c_str(), "wb");
  const bool written = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (f) std::fclose(f);
  if (written) {
    try {
      vq::TVqConfig config(file);
      for (const std::string& name : config.StorageNames()) {
        vq::IVqDataPtr storage = config.LockRead(name);
        if (name == "PushMessageManager") (void)vq::ReadPushAccounts(*storage);
        config.UnlockRead(name);
      }
    } catch (const vq::EVqConfigStorage&) {
      // Refused with the storage's own error: the expected end for most inputs.
    }
  }
  // The open may have written the main file and its copies from what it read.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
