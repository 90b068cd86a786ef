// One renderer for the fuzz targets that draw what they parse: the tests' memory renderer (a
// Cairo device with the marker pictures every renderer loads, no recording), made on first use
// and kept for the process.
#pragma once

#include "../../tests/support/render_host.h"

namespace vq::fuzzing {

inline TVqDirectX& FuzzRenderer() {
  static auto* host = new testing::RenderHost({.Width = 64, .Height = 48, .Record = false});
  return *host->DirectX;
}

}  // namespace vq::fuzzing
