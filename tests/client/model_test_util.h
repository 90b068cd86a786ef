// What the tests of the monitor-module, live-view, audio-source and map managers share.
#pragma once

#include <cstdio>

#include "core/guid.h"

namespace vq::testing {

// "{A0D10000-0000-4000-8000-<n as 12 hex digits>}": the IDs of the model fixtures.
inline TGUID ModelId(int n) {
  char text[64];
  std::snprintf(text, sizeof(text), "{A0D10000-0000-4000-8000-%012X}", n);
  return StringToGUID(text);
}

}  // namespace vq::testing
