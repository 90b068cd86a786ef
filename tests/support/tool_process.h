// The project's own programs (sitesim, gateway, vqclient) as real processes in end-to-end
// tests: looking for text in what they wrote, scratch file names, the ports a server writes
// to its --port-file, and one sitesim that is stopped and checked for a clean end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace vq::testing {

bool HasText(const std::string& text, const std::string& part);
size_t CountText(const std::string& text, const std::string& part);
// The host ID that ends the first line holding `line_part` (sitesim's lines of video and events
// started, the gateway's "Host ID: " line); empty when there is none.
std::string ReportedHost(const std::string& output, const std::string& line_part);
// The whole number right after the last `marker` in text (a program's running count), or 0
// without one.
uint64_t NumberAfterLast(const std::string& text, const std::string& marker);

// The programs end without the exit-time phase, where sanitizers would turn a report into an
// exit code, so their reports are looked for in what they wrote.
void ExpectNoSanitizerReport(const std::string& err);

// A fresh path in the temporary folder, unique to this process and call; nothing is made.
std::string ScratchPath(const std::string& what);

// Waits until `process` has written its port file (or ended) and returns the ports in it;
// a test failure and no ports when it never came.
std::vector<int> WaitForPortFile(ChildProcess& process, const std::string& port_file);

// One sitesim on free ports, stopped with SIGTERM at the end unless stopped before; a stop
// expects exit code 0, the "sitesim: stopped" line, no sanitizer report and the port file gone.
class SiteSimProcess {
 public:
  SiteSimProcess(const std::string& program, const std::string& config, const std::vector<std::string>& extra_args);
  ~SiteSimProcess();
  SiteSimProcess(const SiteSimProcess&) = delete;
  SiteSimProcess& operator=(const SiteSimProcess&) = delete;

  void Stop(int signal_number);
  int Port(size_t server = 0) const { return server < ports_.size() ? ports_[server] : 0; }
  size_t Servers() const { return ports_.size(); }
  std::string Address(size_t server = 0) const { return "127.0.0.1:" + std::to_string(Port(server)); }
  std::string Output() const { return process_->Stdout(); }
  pid_t Pid() const { return process_->Pid(); }

 private:
  std::string port_file_;
  std::unique_ptr<ChildProcess> process_;
  std::vector<int> ports_;
  bool stopped_ = false;
};

// A gateway run on an INI file of the test's own: a log name that may be the test's own too
// (kept across runs and left for the test to remove), and more command-line arguments.
struct GatewayRun {
  std::string config;  // the INI file, left for the test to remove
  std::string log;     // empty: a scratch name, its file removed at the end
  std::vector<std::string> extra_args;
};

// The gateway program, by default in front of one site server with TLS off, its configuration
// and log in scratch files; stopped with SIGTERM at the end unless stopped before. A stop
// expects exit code 0 within 60 s and no sanitizer report. Port() is 0 (and the test has
// failed) when it never served.
class GatewayProcess {
 public:
  GatewayProcess(const std::string& program, const std::string& site_address);
  GatewayProcess(const std::string& program, const GatewayRun& run);
  ~GatewayProcess();
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  void Stop();
  int Port() const { return port_; }
  // The file the log writes: its name with "0" before ".log".
  std::string LogFile() const { return log_.substr(0, log_.size() - 4) + "0.log"; }
  std::string Stdout() const { return process_->Stdout(); }
  std::string Stderr() const { return process_->Stderr(); }
  pid_t Pid() const { return process_->Pid(); }

 private:
  void Start(const std::string& program, const std::vector<std::string>& extra_args);

  std::string ini_, log_;
  bool own_ini_ = false, own_log_ = false;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
  bool stopped_ = false;
};

}  // namespace vq::testing
