// The programs built beside the benchmarks (gateway, sitesim, vqclient) run as child processes:
// where they are, the port a started one serves on, and the CPU time it used.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/quiet_child.h"

namespace vq::bench {

// The build tree's program folder (beside the benchmarks' own).
inline std::filesystem::path ProgramFolder() {
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "bin";
}

// Waits for a program's --port-file; its first port. Raises when the program ends first or
// does not serve within 3 minutes.
inline int WaitForPort(pid_t pid, const std::filesystem::path& file) {
  namespace fs = std::filesystem;
  for (int waited = 0; !fs::exists(file) || fs::file_size(file) == 0; waited += 50) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) throw std::runtime_error("a program ended before it served");
    if (waited > 180000) throw std::runtime_error("a program did not serve within 3 minutes");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::ifstream in(file);
  int port = 0;
  in >> port;
  return port;
}

// CPU seconds of another process so far (user and system, its ended threads included).
inline double ProcessCpuSecondsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // fields 3 .. 13
  unsigned long long user = 0, system = 0;
  fields >> user >> system;
  return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

// sitesim with the given configuration (a site of the user demo/demo, more sections added by
// the caller) and the gateway program in front of it, both in a folder of their own under the
// temporary folder; stopped with SIGTERM and the folder removed when destroyed. TLS is off
// unless a folder of scripts/make-test-certs material is given: then both offer it (the site
// and the gateway present server.pem) and phones may ask for it.
class SiteAndGateway {
 public:
  // extra_site_ini: sections appended to sitesim's configuration; name: the folder's prefix;
  // gateway_launcher: a command the gateway runs under (as {"taskset", "-c", "0,1"}), so that
  // what the gateway sizes by at its start (its CPUs) is what it runs on.
  SiteAndGateway(const std::string& name, const std::string& extra_site_ini, const std::string& tls_folder = "",
                 const std::vector<std::string>& gateway_launcher = {}) {
    namespace fs = std::filesystem;
    folder_ = fs::temp_directory_path() / (name + "_" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    const fs::path bin = ProgramFolder();
    std::ofstream(folder_ / "site.ini") << "[site]\nname = Bench Site\nhost = 127.0.0.1\n[users]\ndemo = plain:demo\n"
                                        << extra_site_ini;
    std::vector<std::string> site_args{(bin / "sitesim").string(), "--config", (folder_ / "site.ini").string(),
                                       "--port", "0", "--port-file", (folder_ / "site_port").string()};
    const fs::path tls(tls_folder);
    if (!tls_folder.empty()) {
      site_args.insert(site_args.end(), {"--tls", "prefer", "--ca", (tls / "ca.pem").string(), "--cert",
                                         (tls / "server.pem").string(), "--key", (tls / "server.key").string()});
    }
    site_ = SpawnQuiet(site_args);
    if (site_ == 0) throw std::runtime_error("cannot start sitesim");
    const int site_port = WaitForPort(site_, folder_ / "site_port");
    std::ofstream gateway_ini(folder_ / "gateway.ini");
    // The load tools log thousands of phones of one user in from one address: no bound on that.
    gateway_ini << "[Options]\nPort = 0\n[Servers]\nfirst = 127.0.0.1:" << site_port
                << "\n[TCP]\nMaxLoginsPerUser = 1000000\nMaxLoginsPerAddress = 1000000\n[TLS]\n";
    if (tls_folder.empty()) {
      gateway_ini << "Level = off\n";
    } else {
      gateway_ini << "Level = prefer\nRootCA = " << (tls / "ca.pem").string() << "\nCertificate = "
                  << (tls / "server.pem").string() << "\nPrivateKey = " << (tls / "server.key").string() << "\n";
    }
    gateway_ini.close();
    std::vector<std::string> gateway_args = gateway_launcher;
    gateway_args.insert(gateway_args.end(),
                        {(bin / "gateway").string(), "--config", (folder_ / "gateway.ini").string(), "--log",
                         (folder_ / "gateway.log").string(), "--state", folder_.string(), "--port-file",
                         (folder_ / "gateway_port").string()});
    gateway_ = SpawnQuiet(gateway_args);
    if (gateway_ == 0) throw std::runtime_error("cannot start the gateway");
    gateway_port_ = WaitForPort(gateway_, folder_ / "gateway_port");
  }
  ~SiteAndGateway() {
    StopQuiet(gateway_);
    StopQuiet(site_);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  SiteAndGateway(const SiteAndGateway&) = delete;
  SiteAndGateway& operator=(const SiteAndGateway&) = delete;

  pid_t gateway() const { return gateway_; }
  pid_t site() const { return site_; }
  // The folder both programs run in (the gateway's log is gateway*.log there).
  const std::filesystem::path& folder() const { return folder_; }
  int gateway_port() const { return gateway_port_; }

 private:
  std::filesystem::path folder_;
  pid_t site_ = 0, gateway_ = 0;
  int gateway_port_ = 0;
};

}  // namespace vq::bench
