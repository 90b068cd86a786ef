// The text-form reader on hostile text: it either refuses with its error or builds a
// document whose own text form builds the same bytes again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "data/vq_data.h"
#include "data/vq_data_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vq::IVqDataPtr doc;
  try {
    doc = vq::VqDataFromText(text);
  } catch (const vq::EVqDataException&) {
    return 0;
  }
  std::string bytes = doc->SaveToString();
  vq::IVqDataPtr again = vq::CreateVqData();
  if (again->LoadFromString(bytes) != bytes.size() || again->SaveToString() != bytes ||
      vq::VqDataFromText(vq::VqDataToText(doc))->SaveToString() != bytes) {
    std::fprintf(stderr, "text form does not round-trip\n");
    std::abort();
  }
  return 0;
}
