// The simulated site's command line.
#pragma once

#include <string>
#include <vector>

#include "sitesim/site_server.h"

namespace vq::tools {

struct SiteCommandLine {
  SiteServerOptions server;
  std::string config_file;
  std::string fixtures_dir;  // overrides the configuration's folder when set
  std::string port_file;
  std::string log_file;
  std::string request_log;
  std::string clip_folder;
  int servers = 0;  // 0: the configuration's count
  bool allow_control = false;
  bool verbose = false;
  bool hash_password = false;
  bool help = false;
};

// Raises std::invalid_argument with a one-line reason for a command line it cannot use.
SiteCommandLine ParseSiteCommandLine(const std::vector<std::string>& args);
std::string SiteUsage();

}  // namespace vq::tools
