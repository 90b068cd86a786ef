// GUID text from peers and files: parsing never crashes, and whatever parses prints back
// to the same text (upper-case).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/guid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto g = vq::TryStringToGUID(text)) {
    std::string upper(text);
    for (char& c : upper) {
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    if (vq::GUIDToString(*g) != upper) std::abort();
    if (vq::TGUID::FromBytes(g->Bytes().data()) != *g) std::abort();
  }
  return 0;
}
