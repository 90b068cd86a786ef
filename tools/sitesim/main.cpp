// sitesim: a simulated site server (see site_options.cpp for the command line).
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "core/debug_log.h"
#include "core/runtime.h"
#include "core/threads/delayed_process_thread.h"
#include "data/messages/messages_handler.h"
#include "diag/diagnostics.h"
#include "platform/durable_file.h"
#include "sitesim/activity_log.h"
#include "sitesim/site_cluster.h"
#include "sitesim/site_options.h"
#include "sitesim/site_server.h"
#include "sitesim/user_store.h"

namespace {

using namespace vq::tools;

// Written under another name first, so a reader never sees half a number.
void WritePortFile(const std::string& path, const std::vector<int32_t>& ports) {
  std::string text;
  for (int32_t port : ports) text += std::to_string(port) + "\n";
  const vq::platform::FileWriteResult result = vq::platform::WriteFileAtomically(
      path, path + ".tmp", text.data(), text.size(), vq::platform::FileInstall::kReplace);
  if (!result) throw std::runtime_error("cannot write " + path + ": " + std::strerror(result.error));
}

// Our own failures read as plain sentences; the system's exceptions keep their class name.
std::string Describe(const std::exception& e) {
  if (dynamic_cast<const vq::Exception*>(&e)) return vq::ExceptionMsg(e);
  return e.what();
}

int HashPassword() {
  std::string password;
  std::getline(std::cin, password);
  std::printf("%s\n", MakePasswordVerifier(password).c_str());
  return 0;
}

int Run(const SiteCommandLine& cl, const sigset_t& stop_signals) {
  SiteClusterOptions options;
  options.base = cl.server;
  options.base.config = cl.config_file.empty() ? DefaultSiteConfig() : LoadSiteConfig(cl.config_file);
  if (!cl.fixtures_dir.empty()) options.base.config.fixtures_dir = cl.fixtures_dir;
  options.servers = cl.servers ? cl.servers : options.base.config.servers;
  options.allow_control = cl.allow_control;
  options.request_log = cl.request_log;
  options.clip_folder = cl.clip_folder;

  SiteCluster site(std::move(options));
  site.Start();
  std::string ports;
  for (int32_t port : site.Ports()) ports += (ports.empty() ? "" : ", ") + std::to_string(port);
  Report(std::string(site.Ports().size() > 1 ? "listening on ports " : "listening on port ") + ports +
         (cl.server.bind_address.empty() ? std::string() : " of " + cl.server.bind_address) + ", TLS " +
         TlsLevelName(cl.server.tls_level) + ", " + std::to_string(site.FixtureCount()) + " fixtures, site " +
         vq::GUIDToString(site.Identity().site_id));
  if (!cl.port_file.empty()) WritePortFile(cl.port_file, site.Ports());

  int signal_number = 0;
  for (;;) {
    sigwait(&stop_signals, &signal_number);
    if (signal_number != SIGUSR1) break;
    site.StartStoppedServers();
  }
  Report(std::string("stopping (") + (signal_number == SIGINT ? "SIGINT" : "SIGTERM") + ")");
  site.Stop();
  if (!cl.port_file.empty()) std::filesystem::remove(cl.port_file);
  Report("stopped");
  return 0;
}

// A site started by a test (its process helper puts its own process ID in kParentEnv) ends
// with its parent: SIGTERM, the clean stop, when the process that started it goes, even when it
// crashed. False when the named process is gone already (it died before the request took).
constexpr char kParentEnv[] = "VQ_EXIT_WITH_PARENT";
bool FollowParent() {
  const char* parent = std::getenv(kParentEnv);
  if (parent == nullptr || *parent == '\0') return true;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  const long pid = std::strtol(parent, nullptr, 10);
  return pid <= 0 || getppid() == pid || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace

int main(int argc, char** argv) {
  // Every thread inherits the blocked stop signals; only the main thread takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGUSR1);  // starts every stopped server again
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  if (!FollowParent()) return 1;

  SiteCommandLine cl;
  try {
    cl = ParseSiteCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sitesim: %s\n%s", e.what(), SiteUsage().c_str());
    return 2;
  }
  if (cl.help) {
    std::printf("%s", SiteUsage().c_str());
    return 0;
  }
  if (cl.hash_password) return HashPassword();

  vq::SetSendOutputDebugString(cl.verbose);
  vq::SetProgramVersionInfo("Simulated site server", vq::tools::kSiteSimVersion);
  vq::SysUtilsInit(vq::ptServer);
  vq::InitDiagnostics();
  if (!cl.log_file.empty()) {
    vq::TVqDebugLogSettings settings;
    settings.Enabled = true;
    settings.FileName = std::filesystem::absolute(cl.log_file).string();
    vq::StartDebugLog(settings);
  }
  vq::InitMessages();

  int rc = 1;
  try {
    rc = Run(cl, stop_signals);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sitesim: %s\n", Describe(e).c_str());
    rc = 1;
  }
  vq::SysUtilsDone();
  vq::StopRuntimeThreads();  // the links are down
  return rc;
}
