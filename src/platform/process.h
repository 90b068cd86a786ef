// Facts about the running program that the platform gives.
#pragma once

#include <string>

namespace vq::platform {

// Full path of the running executable (/proc/self/exe resolved); empty when unreadable.
// Read once and cached; thread-safe.
const std::string& ExecutablePath();

// The folder of ExecutablePath() with a trailing '/'; "./" when the path is unknown.
std::string ExecutableFolder();

// A folder for per-user application data, standing in for the Windows APPDATA folder:
// $XDG_CONFIG_HOME, else $HOME/.config, else the executable's folder; trailing '/'.
std::string UserAppDataFolder();

}  // namespace vq::platform
