#include "platform/process.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace vq::platform {

const std::string& ExecutablePath() {
  static const std::string path = [] {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
  }();
  return path;
}

std::string ExecutableFolder() {
  const std::string& exe = ExecutablePath();
  const auto slash = exe.rfind('/');
  if (slash == std::string::npos) return "./";
  return exe.substr(0, slash + 1);
}

std::string UserAppDataFolder() {
  auto with_slash = [](std::string s) {
    if (!s.empty() && s.back() != '/') s += '/';
    return s;
  };
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return with_slash(xdg);
  if (const char* home = std::getenv("HOME"); home && *home) {
    return with_slash(std::string(home) + "/.config");
  }
  return ExecutableFolder();
}

}  // namespace vq::platform
