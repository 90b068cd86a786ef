// The document a fuzz input decodes to, or nullptr when the bytes are not one: a target that
// fuzzes what reads documents starts from a whole one, the byte reader has targets of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/exception.h"
#include "data/vq_data.h"

namespace vq::fuzzing {

inline IVqDataPtr DocumentFromFuzzInput(const uint8_t* data, size_t size) {
  try {
    IVqDataPtr document = CreateVqDataFromBuffer(data, size);
    document->GetCount();
    return document;
  } catch (const Exception&) {
    return nullptr;
  }
}

}  // namespace vq::fuzzing
