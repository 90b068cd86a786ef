// This process's own TCP links as the kernel sees them, found by port in /proc/self/fd, for tests
// that read a link's state (acknowledgements, window, queued bytes) at the other end of what the
// code under test opened.
#pragma once

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <utility>

namespace vq::testing {

// This process's IPv4 TCP links whose local port is `local_port` (and whose peer's is
// `peer_port`, unless that is 0), as (descriptor, peer port) pairs.
inline std::set<std::pair<int, int>> LinksAt(int local_port, int peer_port = 0) {
  std::set<std::pair<int, int>> links;
  DIR* fds = opendir("/proc/self/fd");
  if (!fds) return links;
  for (dirent* entry = readdir(fds); entry != nullptr; entry = readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == dirfd(fds)) continue;
    struct stat st {};
    if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != local_port ||
        getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
        (peer_port != 0 && ntohs(peer.sin_port) != peer_port)) {
      continue;
    }
    links.emplace(static_cast<int>(fd), ntohs(peer.sin_port));
  }
  closedir(fds);
  return links;
}

}  // namespace vq::testing
