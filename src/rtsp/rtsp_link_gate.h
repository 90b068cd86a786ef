// The accepting side of the RTSP ports, in front of GStreamer. Anyone can open a link to them,
// and GStreamer reads a request a byte at a time with no bound on a line or on the header
// block, so what a link may cost before its player proves a password is bounded here, with
// the phone port's listen queue and its watch of links not yet logged in
// (comm/manager/prelogin_watch.h):
// - the listen queue is the system's deepest: a video wall that starts, or players that come
//   back after a network blip, arrive as one burst;
// - at most MaxWaiting links wait for their authentication at once, and MaxWaitingPerAddress
//   of them from one address; a link beyond either is closed at once;
// - a link must authenticate within AuthMs of its accept (on the process clock), and may send
//   at most MaxBytesBeforeAuth bytes before it does, so no request line or header block of a
//   stranger is longer; a link past either is cut, whatever the thread reading it is doing.
// Refusals and cuts are logged at most once a second each, with their counts.
//
// Ownership: the library server owns the gate; each handed-over link is owned by its client,
// which tells it when it authenticated or ended. Threading: one accepting thread per port hands
// its links over on that thread; a link's calls come from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/manager/prelogin_watch.h"
#include "comm/server/tcp_server_socket.h"
#include "comm/transport/tcp_listener.h"
#include "core/rate_limited_line.h"

namespace vq {

struct TRTSPLinkLimits {
  uint32_t AuthMs = 10000;
  uint32_t MaxBytesBeforeAuth = 16384;
  uint32_t MaxWaiting = 1000;
  uint32_t MaxWaitingPerAddress = 100;
};

// One accepted link until its player authenticated or it ended. It keeps a descriptor of its
// own on the socket, so a cut never reaches another socket that took over a closed number.
class TRTSPLink final : public IVqTCPServerClientSocket {
 public:
  TRTSPLink(int fd, std::string peer_ip, std::shared_ptr<TVqPreLoginWatch> watch);
  ~TRTSPLink() override { Release(); }

  // The player proved a password, or the link ended: it leaves the watch. Any number of times.
  void Release();
  bool Released() const;
  // Bytes the link received so far; 0 once released.
  uint64_t BytesReceived() const;
  const std::string& PeerIP() const { return peer_ip_; }

  IVqTCPSocketPtr GetSocket() const override { return nullptr; }
  IVqTCPServerSocketPtr GetTCPServer() const override { return nullptr; }
  // Cuts the link: the socket is reset and its unread bytes dropped, so a reader in the middle
  // of a request sees the end at once. Nothing once released or cut.
  void Disconnect() override;

 private:
  mutable std::mutex mutex_;
  int fd_;  // -1 once cut or released (or when it could not be had: the link cannot be cut)
  bool released_ = false;
  const std::string peer_ip_;
  const std::shared_ptr<TVqPreLoginWatch> watch_;
};
using TRTSPLinkPtr = std::shared_ptr<TRTSPLink>;

class TRTSPLinkGate {
 public:
  // Takes the accepted descriptor (non-blocking) and the link that watches it; it must not
  // raise.
  using Handover = std::function<void(int fd, const std::string& ip, int port, const TRTSPLinkPtr& link)>;

  explicit TRTSPLinkGate(TRTSPLinkLimits limits);
  ~TRTSPLinkGate() { Stop(); }
  TRTSPLinkGate(const TRTSPLinkGate&) = delete;
  TRTSPLinkGate& operator=(const TRTSPLinkGate&) = delete;

  // Binds a port (0: a free one) on the IPv4 address, whose links go to `handover`; the bound
  // port. Raises the socket error.
  int Listen(const std::string& address, int port, Handover handover);
  // Starts accepting on every port listened on.
  void Start();
  // Closes the ports and ends the accepting threads and the watch; links handed over are left
  // to their owners. Any number of times.
  void Stop();

 private:
  struct Port {
    TcpListener listener;
    Handover handover;
    std::thread thread;
  };
  void Accept(Port& port);
  void CutLinksPastTheirBytes(std::vector<std::weak_ptr<TRTSPLink>>& links);

  const TRTSPLinkLimits limits_;
  const std::shared_ptr<TVqPreLoginWatch> watch_ = std::make_shared<TVqPreLoginWatch>();
  std::vector<std::unique_ptr<Port>> ports_;
  std::mutex log_mutex_;
  TRateLimitedLine cut_line_;
};

}  // namespace vq
