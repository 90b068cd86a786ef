// The kernel's view of the links a server of this process accepted, for tests whose peer stops
// reading: the moment a sender first finds no room comes before the link is really full (the
// system goes on moving what the peer's window still allows, and a sender woken for it takes
// more), so a test that steps its clock from then on can see a take after the step.
#pragma once

#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "support/process_links.h"

namespace vq::testing {

// Whether a link that this process accepted on `server_port` can take nothing more until its
// peer reads: the peer's window is closed and the system holds enough unsent for the link to
// report no room. From then on nothing a sender writes is taken.
inline bool AnAcceptedLinkIsFull(int server_port) {
  for (const auto& [fd, peer_port] : LinksAt(server_port)) {
    tcp_info info{};
    socklen_t info_len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_len) != 0) continue;
    pollfd room{fd, POLLOUT, 0};
    if (info.tcpi_snd_wnd == 0 && info.tcpi_notsent_bytes > 0 && poll(&room, 1, 0) == 0) return true;
  }
  return false;
}

}  // namespace vq::testing
