// The kernel's view of a listening TCP port of this machine, for tests that wait until a server
// has taken every link that reached it.
#pragma once

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace vq::testing {

// Links the kernel completed on the IPv4 listening port and the server has not accepted yet;
// nothing when no socket listens there.
inline std::optional<unsigned> PendingAccepts(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    unsigned local_port = 0, tx = 0, rx = 0;
    if (state != "0A" || std::sscanf(local.c_str(), "%*x:%x", &local_port) != 1) continue;
    if (static_cast<int>(local_port) != port || std::sscanf(queues.c_str(), "%x:%x", &tx, &rx) != 2) continue;
    return rx;  // a listening socket's receive queue is its accept queue
  }
  return std::nullopt;
}

}  // namespace vq::testing
