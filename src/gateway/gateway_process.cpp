/*
 * Lists the process's other threads from Linux's /proc/self/task, which holds one folder per
 * thread ID.
 */
#include "gateway/gateway_process.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace vq {

std::vector<std::string> TVqGatewayProcess::OtherThreads() {
  const std::string own = std::to_string(::syscall(SYS_gettid));
  std::vector<std::string> names;
  std::error_code ec;
  // With ec, a folder that cannot be opened gives no iterations instead of an exception.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::string id = task.path().filename().string();
    if (id == own) continue;
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    // A thread may end after it is listed; its name then reads empty and the bare ID stands in.
    names.push_back(name.empty() ? id : name + " (" + id + ")");
  }
  return names;
}

}  // namespace vq
