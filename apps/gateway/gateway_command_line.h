// The gateway program's command line.
#pragma once

#include <string>
#include <vector>

namespace vq::apps {

struct GatewayCommandLine {
  std::string config_file;  // empty: "CorvaneGateway.ini" next to the executable
  std::string log_file;     // empty: the executable's path with ".log"
  std::string port_file;    // written with the listening port once started
  std::string state_dir;    // empty: $STATE_DIRECTORY (systemd), else the executable's folder
  bool verbose = false;     // log lines also to stderr
  bool help = false;
};

// Raises std::invalid_argument naming what is wrong.
GatewayCommandLine ParseGatewayCommandLine(const std::vector<std::string>& args);
std::string GatewayUsage();

}  // namespace vq::apps
