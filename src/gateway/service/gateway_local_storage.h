// The gateway's local storage: the configuration file "GatewayLocalConfig.vqe" in its state
// folder, in which the push notifications keep their accounts and devices. It is opened once
// per start; a missing file (a new installation: one plain log line) or an unreadable one
// (corrupt, every fallback gone) gives a new empty storage for the same file, which is written
// on its first change.
#pragma once

#include <memory>
#include <string>

#include "data/config/config_storage.h"

namespace vq {

inline constexpr char kGatewayLocalStorageFile[] = "GatewayLocalConfig.vqe";

// Never raises for the file's content; the storage's own log lines say what was read.
std::unique_ptr<TVqConfig> OpenGatewayLocalStorage(const std::string& state_dir);

}  // namespace vq
