/*
 * Turns accepted sockets into links that cost a bounded amount until they are released. The
 * accepting thread wraps each socket in a TRTSPLink and asks the shared watch to admit it; an
 * admitted link goes to the port's handover, while the thread keeps a weak reference and polls its
 * byte count. Listen must come before Start, which makes threads just for the ports it finds.
 */
#include "rtsp/rtsp_link_gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "comm/transport/net_util.h"
#include "core/clock.h"
#include "core/debug_log.h"

namespace vq {
namespace {

// How often the accepting threads look at what their waiting links received.
constexpr uint32_t kByteCheckIntervalMs = 100;

}  // namespace

TRTSPLink::TRTSPLink(int fd, std::string peer_ip, std::shared_ptr<TVqPreLoginWatch> watch)
    : fd_(fcntl(fd, F_DUPFD_CLOEXEC, 0)), peer_ip_(std::move(peer_ip)), watch_(std::move(watch)) {}

void TRTSPLink::Release() {
  {
    std::lock_guard lock(mutex_);
    if (released_) return;
    released_ = true;
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Called with mutex_ let go, so the link never holds its own lock while it enters the watch.
  watch_->Forget(this);
}

bool TRTSPLink::Released() const {
  std::lock_guard lock(mutex_);
  return released_;
}

uint64_t TRTSPLink::BytesReceived() const {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return 0;
  tcp_info info{};
  socklen_t size = sizeof info;
  // The kernel counts what arrived, read or not, so a slow reader hides nothing. A failed query
  // gives 0, which never cuts a link.
  if (getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
  return info.tcpi_bytes_received;
}

void TRTSPLink::Disconnect() {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return;
  // Dissolving the association resets the peer and drops what is queued unread; a shutdown
  // alone would leave a reader with megabytes still to read.
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  // Both calls act on the socket itself, so the client's own descriptor sees the end too; closing
  // fd_ alone would leave that one working.
  shutdown(fd_, SHUT_RDWR);
  connect(fd_, &unspecified, sizeof unspecified);
  close(fd_);
  fd_ = -1;
}

TRTSPLinkGate::TRTSPLinkGate(TRTSPLinkLimits limits) : limits_(limits) {
  TVqPreLoginLimits watch;
  watch.HandshakeMs = limits.AuthMs;
  watch.MaxWaiting = limits.MaxWaiting;
  watch.MaxWaitingPerAddress = limits.MaxWaitingPerAddress;
  watch_->SetLimits(watch);
}

int TRTSPLinkGate::Listen(const std::string& address, int port, Handover handover) {
  auto entry = std::make_unique<Port>();
  entry->handover = std::move(handover);
  // Players that arrive together (a video wall, a network blip) must not lose their SYNs to a
  // short queue; links that wait for their authentication are bounded by the watch.
  entry->listener.Open(port, SystemMaxListenBacklog(), address);
  // Read after Open, so a request for port 0 yields the port really bound. If Open raises, ports_
  // stays as it was.
  const int bound = entry->listener.Port();
  ports_.push_back(std::move(entry));
  return bound;
}

void TRTSPLinkGate::Start() {
  for (auto& port : ports_) {
    Port* p = port.get();
    p->thread = std::thread([this, p] { Accept(*p); });
  }
}

void TRTSPLinkGate::Stop() {
  // All listeners close before the first join, since an accepting thread leaves its loop once its
  // port is closed. The watch stops last because those threads still call Admit.
  for (auto& port : ports_) port->listener.Close();
  for (auto& port : ports_) {
    if (port->thread.joinable()) port->thread.join();
  }
  watch_->Stop();
}

void TRTSPLinkGate::Accept(Port& port) {
  SetCurrentThreadName("TRTSPLinkGate");
  std::vector<std::weak_ptr<TRTSPLink>> waiting;
  uint64_t last_check = Clock().TickMs();
  while (port.listener.IsOpen()) {
    int fd = -1;
    try {
      // Woken for the byte check only while links wait for their authentication.
      fd = port.listener.AcceptFd(waiting.empty() ? kInfiniteTimeout : kByteCheckIntervalMs);
    } catch (const std::exception& e) {
      DebugPrintException("RTSP port", e);
      return;
    }
    if (fd >= 0) {
      sockaddr_in peer{};
      socklen_t size = sizeof peer;
      char ip[INET_ADDRSTRLEN] = "?";
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0)
        inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
      auto link = std::make_shared<TRTSPLink>(fd, ip, watch_);
      if (!watch_->Admit(link, ip)) {
        // The link's duplicate and the accepted descriptor must both be closed, or the refused
        // connection would stay open.
        link->Release();
        close(fd);
      } else {
        waiting.push_back(link);
        port.handover(fd, ip, ntohs(peer.sin_port), link);
      }
    }
    const uint64_t now = Clock().TickMs();
    // Elapsed time decides, not the accept time-out, so a steady stream of new links cannot put
    // the check off: with accepts 30, 60 and 110 ms after the last check, it runs at 110.
    if (now - last_check >= kByteCheckIntervalMs) {
      last_check = now;
      CutLinksPastTheirBytes(waiting);
    }
  }
}

void TRTSPLinkGate::CutLinksPastTheirBytes(std::vector<std::weak_ptr<TRTSPLink>>& links) {
  std::erase_if(links, [&](const std::weak_ptr<TRTSPLink>& weak) {
    TRTSPLinkPtr link = weak.lock();
    if (!link || link->Released()) return true;
    const uint64_t received = link->BytesReceived();
    // The limit itself is allowed: with 16384, a link that sent 16384 bytes stays and one that
    // sent 16385 is cut.
    if (received <= limits_.MaxBytesBeforeAuth) return false;
    // Disconnect must come first: Release closes the descriptor, after which there is nothing left
    // to cut with.
    link->Disconnect();
    link->Release();
    uint64_t cuts = 0;
    {
      // The accepting threads of all ports share cut_line_. When no line is due the link still
      // leaves the list, as it is already cut.
      std::lock_guard lock(log_mutex_);
      if (!cut_line_.Due(1, cuts)) return true;
    }
    DebugPrintFmt("RTSP link from %s cut: it sent %llu bytes without authenticating (at most %u); %llu cut since "
                  "the last such line",
                  link->PeerIP().c_str(), static_cast<unsigned long long>(received), limits_.MaxBytesBeforeAuth,
                  static_cast<unsigned long long>(cuts));
    return true;
  });
}

}  // namespace vq
