// The kernel's view of the links a server of this process accepted, for tests whose peer stops
// reading: the moment a sender first finds no room comes before the link is really full (the
// system goes on moving what the peer's window still allows, and a sender woken for it takes
// more), so a test that steps its clock from then on can see a take after the step.
#pragma once

#include <dirent.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>

namespace vq::testing {

// Whether a link that this process accepted on `server_port` can take nothing more until its
// peer reads: the peer's window is closed and the system holds enough unsent for the link to
// report no room. From then on nothing a sender writes is taken.
inline bool AnAcceptedLinkIsFull(int server_port) {
  DIR* fds = opendir("/proc/self/fd");
  if (!fds) return false;
  bool full = false;
  for (dirent* entry = readdir(fds); entry != nullptr && !full; entry = readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == dirfd(fds)) continue;
    struct stat st {};
    if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != server_port ||
        getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      continue;
    }
    tcp_info info{};
    socklen_t info_len = sizeof info;
    if (getsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_INFO, &info, &info_len) != 0) continue;
    pollfd room{static_cast<int>(fd), POLLOUT, 0};
    full = info.tcpi_snd_wnd == 0 && info.tcpi_notsent_bytes > 0 && poll(&room, 1, 0) == 0;
  }
  closedir(fds);
  return full;
}

}  // namespace vq::testing
