// A child process for benchmarks (a server or a player beside the measured one), with its
// output sent to /dev/null so its log lines do not bury the comparison lines.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace vq::bench {

// Starts `args` (args[0] a path, or a name found on PATH); the child's ID, or 0 when it could not
// be started. The child is told this process's ID (VQ_EXIT_WITH_PARENT, which sitesim follows),
// so a site does not outlive a bench that was stopped or crashed before it could stop the site.
inline pid_t SpawnQuiet(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  constexpr std::string_view kParentEntry = "VQ_EXIT_WITH_PARENT=";
  std::string parent = std::string(kParentEntry) + std::to_string(::getpid());
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with(kParentEntry)) continue;
    envp.push_back(*e);
  }
  envp.push_back(parent.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Ends a child of SpawnQuiet with SIGTERM and waits for it; 0 is ignored.
inline void StopQuiet(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

}  // namespace vq::bench
