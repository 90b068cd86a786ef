// Where the build leaves the project's own programs (sitesim, gateway, vqclient, ...), for
// tests that run them as processes. VQ_BINARY_DIR is defined for the test programs only.
#pragma once

#include <string>

namespace vq {

inline const std::string kBin = std::string(VQ_BINARY_DIR) + "/bin/";

}  // namespace vq
