// Accepted links that have not logged in yet: anyone can open them, so what they cost is
// bounded before any user is known.
//
// - Time: a link must finish its handshake within HandshakeMs of its accept, and log in within
//   LoginMs after that. One watcher thread per manager closes an overdue link itself, on the
//   injectable clock, whatever the link's task is doing (or whether it has a thread yet), so
//   the bound holds under any load.
// - Number: at most MaxWaiting links wait at once, and at most MaxWaitingPerAddress of them
//   from one IP address. A link beyond either cap is closed at once. Each waiting link holds
//   its task's thread, so the caps also bound the threads strangers can make the process start.
// - A link leaves the watch for good when it logs in (a "Connection" link's first login, a
//   "Session" link's admission) or ends; logged-in links never count.
//
// Refusals and closes are logged at most once a second each, with how many there were.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "comm/manager/prelogin_limits.h"
#include "comm/server/tcp_server_socket.h"
#include "comm/transport/tcp_connection.h"
#include "core/rate_limited_line.h"

namespace vq {

class TVqPreLoginWatch {
 public:
  TVqPreLoginWatch() = default;
  ~TVqPreLoginWatch() { Stop(); }
  TVqPreLoginWatch(const TVqPreLoginWatch&) = delete;
  TVqPreLoginWatch& operator=(const TVqPreLoginWatch&) = delete;

  // A link just accepted from peer_ip: watched from now on, or false when a cap is full (the
  // caller closes it). Also false once stopped.
  bool Admit(const IVqTCPServerClientSocketPtr& link, const std::string& peer_ip);
  // The link finished its handshake: it now has LoginMs to log in. connection (may be null)
  // identifies it to LoggedIn; frames get the connection-link frame limit at the login.
  void HandshakeDone(const IVqTCPServerClientSocket* link, const void* connection,
                     const IVqTCPConnectionPtr& frames);
  // The connection's first login: its link leaves the watch and may now send frames up to the
  // connection-link limit. Nothing for a connection not watched.
  void LoggedIn(const void* connection);
  // The link logged in (a session admitted) or ended: it leaves the watch.
  void Forget(const IVqTCPServerClientSocket* link);

  size_t Waiting() const;
  // Whether the link is watched still: it has neither logged in nor ended.
  bool Watching(const IVqTCPServerClientSocket* link) const;
  // Read at every accept and by the watcher, so new limits hold from the next link on. Any
  // thread.
  void SetLimits(const TVqPreLoginLimits& limits);
  TVqPreLoginLimits GetLimits() const;
  // Ends the watcher thread; later Admits are refused. Links still watched are left to their
  // owner, which closes them on its own way down.
  void Stop();

 private:
  struct Entry {
    std::weak_ptr<IVqTCPServerClientSocket> Link;
    std::string PeerIP;
    std::multimap<int64_t, const IVqTCPServerClientSocket*>::iterator Due;
    const void* Connection = nullptr;
    std::weak_ptr<IVqTCPConnection> Frames;
  };

  void Run();
  void RemoveLocked(std::unordered_map<const IVqTCPServerClientSocket*, Entry>::iterator it);
  void RescheduleLocked(Entry& entry, const IVqTCPServerClientSocket* key, int64_t due);

  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::unordered_map<const IVqTCPServerClientSocket*, Entry> links_;
  std::multimap<int64_t, const IVqTCPServerClientSocket*> due_;
  std::unordered_map<std::string, uint32_t> per_address_;
  TVqPreLoginLimits limits_;
  std::unordered_map<const void*, const IVqTCPServerClientSocket*> by_connection_;
  TRateLimitedLine refused_line_;
  TRateLimitedLine overdue_line_;
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace vq
