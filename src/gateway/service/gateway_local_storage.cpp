/*
 * Picks between loading the gateway's settings file and starting an empty configuration bound to
 * the same path, so whichever branch returns, the caller gets a non-null object.
 */
#include "gateway/service/gateway_local_storage.h"

#include <filesystem>

#include "core/debug_log.h"

namespace vq {

std::unique_ptr<TVqConfig> OpenGatewayLocalStorage(const std::string& state_dir) {
  const std::string file = (std::filesystem::path(state_dir) / kGatewayLocalStorageFile).string();
  if (!TVqConfig::AnyFileExists(file)) {
    DebugPrintFmt("Local storage %s does not exist yet: a new one is made with the first change", file.c_str());
    return std::make_unique<TVqConfig>("Local configuration", "Configuration file for local settings", file);
  }
  // A std::exception from the load is logged and control falls through to the last return.
  try {
    return std::make_unique<TVqConfig>(file);
  } catch (const std::exception& e) {
    DebugPrintExceptionFmt(e, "Local storage %s not loaded, a new one is used: ", file.c_str());
  }
  return std::make_unique<TVqConfig>("Local configuration", "Configuration file for local settings", file);
}

}  // namespace vq
