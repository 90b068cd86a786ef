// Real processes for end-to-end tests: start a built program with arguments, extra
// environment and a given stdin, collect its stdout and stderr in files, wait for it with a
// time-out, signal it. A process still running when its object goes is killed and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vq::testing {

struct ProcessOptions {
  std::map<std::string, std::string> env;  // added to (or replacing in) this process's environment
  std::string stdin_text;                   // what the program reads on stdin (then end of file)
};

// How many descriptors the process has open now (its /proc fd entries; 0 once it is gone).
size_t OpenDescriptorsOf(pid_t pid);

class ChildProcess {
 public:
  // Raises std::runtime_error when the program cannot be started.
  ChildProcess(const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // The exit code once the process has ended within the time (128 + N for signal N), else
  // nullopt. Polls; safe to call again after a time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Signal(int signal_number);
  // What the process has written so far.
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::string dir_;
};

struct ProcessResult {
  int exit_code = -1;  // -1: still running at the time-out (then killed)
  std::string out;
  std::string err;
};

// The program `name` in a folder of PATH, as a shell would find it; nullopt when none has it.
std::optional<std::string> FindOnPath(const std::string& name);

// Runs a program to its end (at most `timeout`, then it is killed).
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(120));

}  // namespace vq::testing
