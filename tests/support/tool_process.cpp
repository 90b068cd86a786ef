/*
 * Runs sitesim and the gateway as child processes and turns their output, port files and exit
 * codes into test expectations. Each constructor hands the child a fresh port file and waits on
 * it, so on return the ports are known or the test has failed. Stop signals the child, waits for
 * its end and checks how it went; the destructors call it only if the test did not. The text
 * helpers work on output already captured.
 */
#include "support/tool_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/eventually.h"

namespace vq::testing {

namespace fs = std::filesystem;

bool HasText(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t CountText(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search resumes one character on, so overlapping matches count: "aa" is found twice in
  // "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string ReportedHost(const std::string& output, const std::string& line_part) {
  const size_t at = output.find(line_part);
  if (at == std::string::npos) return {};
  const size_t end = output.find('\n', at);
  const std::string line = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
  const size_t host = line.rfind('{');  // the host is the line's last GUID
  // `line` starts at `line_part`, so a brace inside that text is not taken for the host. 38
  // characters are a GUID's 36 with its two braces.
  return host == std::string::npos || host < line_part.size() ? std::string() : line.substr(host, 38);
}

uint64_t NumberAfterLast(const std::string& text, const std::string& marker) {
  const size_t at = text.rfind(marker);
  // With "n=5 n=12" and the marker "n=" this gives 12. std::stoull throws when no number follows
  // the marker.
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + marker.size()));
}

void ExpectNoSanitizerReport(const std::string& err) {
  EXPECT_FALSE(HasText(err, "Sanitizer") || HasText(err, "runtime error:")) << err;
}

std::string ScratchPath(const std::string& what) {
  // The process ID keeps parallel test programs apart, the atomic counter the calls and threads
  // within one.
  static std::atomic<int> counter{0};
  return (fs::temp_directory_path() /
          ("vq_" + what + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter)))
      .string();
}

std::vector<int> WaitForPortFile(ChildProcess& process, const std::string& port_file) {
  // Watching for the child's end as well saves the full wait when it dies at start; the file is
  // then looked for again, since an ended child alone is no success.
  const bool up = Eventually([&] { return fs::exists(port_file) || process.Wait(std::chrono::milliseconds(0)); });
  EXPECT_TRUE(up && fs::exists(port_file)) << "no port file\n" << process.Stdout() << process.Stderr();
  std::vector<int> ports;
  std::ifstream in(port_file);
  for (int port = 0; in >> port;) ports.push_back(port);
  return ports;
}

SiteSimProcess::SiteSimProcess(const std::string& program, const std::string& config,
                               const std::vector<std::string>& extra_args)
    : port_file_(ScratchPath("sitesim_ports")) {
  // Port 0 lets the system choose, so tests running side by side don't collide; the port file
  // tells which ports came.
  std::vector<std::string> args = {"--config", config, "--port", "0", "--port-file", port_file_};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  process_ = std::make_unique<ChildProcess>(program, args);
  ports_ = WaitForPortFile(*process_, port_file_);
}

SiteSimProcess::~SiteSimProcess() {
  if (!stopped_) Stop(SIGTERM);
}

void SiteSimProcess::Stop(int signal_number) {
  // Set before the checks, so the destructor won't signal a second time even when one of them
  // fails.
  stopped_ = true;
  process_->Signal(signal_number);
  const std::optional<int> code = process_->Wait(std::chrono::seconds(60));
  EXPECT_EQ(code, std::optional<int>(0)) << process_->Stdout() << process_->Stderr();
  EXPECT_TRUE(HasText(process_->Stdout(), "sitesim: stopped")) << process_->Stdout();
  ExpectNoSanitizerReport(process_->Stderr());
  EXPECT_FALSE(fs::exists(port_file_));
}

GatewayProcess::GatewayProcess(const std::string& program, const std::string& site_address)
    : ini_(ScratchPath("gateway_ini")), log_(ScratchPath("gateway") + ".log"), own_ini_(true), own_log_(true) {
  // The temporary stream closes at the end of this statement, so the file is complete before Start
  // launches the program that reads it.
  std::ofstream(ini_) << "[Options]\nPort = 0\n[Servers]\nfirst = " << site_address << "\n[TLS]\nLevel = off\n";
  Start(program, {});
}

GatewayProcess::GatewayProcess(const std::string& program, const GatewayRun& run)
    : ini_(run.config), log_(run.log), own_log_(run.log.empty()) {
  // own_ini_ stays false here, so the destructor leaves the test's INI file alone; a log is
  // removed only when its name was made here.
  if (own_log_) log_ = ScratchPath("gateway") + ".log";
  Start(program, run.extra_args);
}

void GatewayProcess::Start(const std::string& program, const std::vector<std::string>& extra_args) {
  const std::string port_file = ScratchPath("gateway_port");
  std::vector<std::string> args{"--config", ini_, "--log", log_, "--port-file", port_file};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  process_ = std::make_unique<ChildProcess>(program, args);
  const std::vector<int> ports = WaitForPortFile(*process_, port_file);
  EXPECT_EQ(ports.size(), 1u) << process_->Stderr();
  // Any other count leaves port_ at 0.
  if (ports.size() == 1) port_ = ports[0];
}

GatewayProcess::~GatewayProcess() {
  // The gateway has to end before its files go, as it may write to the log until then.
  if (!stopped_) Stop();
  if (own_ini_) fs::remove(ini_);
  if (own_log_) fs::remove(LogFile());
}

void GatewayProcess::Stop() {
  stopped_ = true;
  process_->Signal(SIGTERM);
  EXPECT_EQ(process_->Wait(std::chrono::seconds(60)), std::optional<int>(0)) << process_->Stdout() << process_->Stderr();
  ExpectNoSanitizerReport(process_->Stderr());
}

}  // namespace vq::testing
