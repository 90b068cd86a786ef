// The listening end of inbound links: an IPv4 socket bound to a port of every address or of
// one, with address reuse so that start, stop, start on one port works at once. The listener of
// the communication manager and the RTSP server's are built on it.
//
// Errors are per link: a connection that fails while it is accepted (reset by its peer, out of
// descriptors, ...) is skipped and only reported to the caller's counter; only a failure of the
// listening socket itself raises. Out of descriptors, the listener has the links queued accepted
// and closed at once (their peers learn of the refusal at once instead of waiting out their
// handshake), then backs off from 10 ms up to 1 s while the shortage lasts. The refusals run on
// a thread of the listener's with a file table of its own, holding only the listening socket:
// it has free slots when the process has none, and no other thread can take them (a spare
// descriptor given up for the accepts was taken by another thread's next descriptor, and the
// listener refused nothing after that). Failed accepts are logged at most once a second.
// Given a refusal (SetLinkRefusal), a link accepted with fewer than kAcceptHeadroom descriptors
// left is passed to that thread too (its task could not start), and the thread tells each
// refused link why in the link's own
// protocol before it closes it, instead of closing it unanswered: up to kMostRefusing links at
// once (and half the descriptor limit), each for at most kRefusalMs; with the room full, a new
// link takes the place of one that has stayed silent for half a second, or is closed at once as
// without a refusal.
//
// A wait for the next link never blocks for longer than a second at a time, so a wake-up that
// does not come costs at most that; and the listener tells any thread how many links the
// kernel holds for it, how many it has taken off that queue and where its accepting thread is,
// so that a watcher on another thread can see an accept that stopped, wherever it stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <functional>
#include <span>

#include "comm/transport/io_reactor.h"
#include "comm/transport/tcp_socket.h"
#include "core/bytes.h"
#include "core/rate_limited_line.h"

namespace vq {

// What a link the listener refuses for lack of descriptors is told, in the link's protocol.
// Fed the peer's bytes as they come, it answers with bytes to send. It runs on the listener's
// refusing thread, whose file table is its own: it makes no descriptor and writes no log line
// (the log may open a file, which would go to that table). It may raise: the link is closed.
class IVqLinkRefusal {
 public:
  virtual ~IVqLinkRefusal() = default;
  // The peer's next bytes; appends to `reply` what to send. True once the refusal is said (or
  // the peer is none of the protocol): the link closes once `reply` has gone.
  virtual bool Take(std::span<const uint8_t> received, TBytes& reply) = 0;
  // The refusal itself is in what Take gave to send (not only the protocol's steps before it).
  virtual bool Said() const = 0;
};
// Makes one link's refusal; null: the link is closed unanswered. Called on the refusing thread.
using TVqLinkRefusalFactory = std::function<std::unique_ptr<IVqLinkRefusal>()>;

class TcpListener {
 public:
  TcpListener() = default;
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Binds and listens on port (0: a free port the system picks) with a queue of backlog
  // links, on every address or on the one IPv4 address given in dotted form. Raises the socket
  // error (e.g. the port is in use, EINVAL for an address that is none); the listener is then
  // not open.
  void Open(int port, int backlog = 128, const std::string& address = {});
  // What links refused for lack of descriptors are told from the next Open on; none: they are
  // closed unanswered.
  void SetLinkRefusal(TVqLinkRefusalFactory make) { refusal_ = std::move(make); }
  // Closes the listening socket and wakes a thread blocked in Accept. Any thread.
  void Close();
  bool IsOpen() const { return fd_.load() >= 0; }
  // The port actually bound (useful after Open(0)).
  int Port() const { return port_; }

  // Waits up to timeout_ms (kInfiniteTimeout: no limit) for one connection and returns it as a
  // connected socket; nullptr on time-out or after Close. Connections that fail while being
  // accepted are skipped (counted in FailedAccepts). One thread accepts at a time.
  IVqTCPSocketPtr Accept(uint32_t timeout_ms);
  // The raw form: the accepted descriptor, or -1 on time-out / Close.
  int AcceptFd(uint32_t timeout_ms);

  // Where the accepting thread is: outside Accept (the caller has the last link), waiting for
  // the socket to become readable, or taking a link off the queue.
  enum class Phase { kOutside, kWaiting, kAccepting };
  Phase AcceptPhase() const { return phase_.load(std::memory_order_relaxed); }
  // Links the kernel has completed for this listener and not yet handed over; 0 when closed.
  // Any thread; one system call, no allocation.
  uint32_t QueuedLinks() const;
  // Links taken off the queue so far, whatever became of them (accepted, failed, refused).
  uint64_t Dequeued() const { return dequeued_.load(std::memory_order_relaxed); }

  uint64_t FailedAccepts() const { return failed_accepts_.load(); }
  // Links accepted and closed at once for lack of descriptors.
  uint64_t RefusedAccepts() const { return refused_accepts_.load(); }
  // Of those, the links told why before they were closed (a refusal was said to them).
  uint64_t AnsweredRefusals() const { return answered_refusals_.load(); }

  // Refused links answered at once, and how long each may take to hear its answer.
  static constexpr size_t kMostRefusing = 256;
  static constexpr uint64_t kRefusalMs = 5000;
  // With a refusal, a link taken while fewer descriptors than this are left is refused too:
  // its task needs some of its own (its thread's waiting point) before it could say a word.
  static constexpr unsigned kAcceptHeadroom = 16;

 private:
  static constexpr int kFirstBackoffMs = 10;
  static constexpr int kLongestBackoffMs = 1000;
  static constexpr uint64_t kFailureLineIntervalMs = 1000;
  static constexpr int kLongestPollMs = 1000;

  class Refuser;

  void RefuseWaiting();
  static bool NearDescriptorLimit(int fd);
  bool PassToRefuser(int fd);
  void LogFailedAccept(int err);
  void LogNearLimitRefusal();

  std::atomic<int> fd_{-1};
  int port_ = 0;
  int wake_fd_ = -1;
  std::atomic<uint64_t> failed_accepts_{0};
  std::atomic<uint64_t> refused_accepts_{0};
  std::atomic<uint64_t> answered_refusals_{0};
  std::atomic<uint64_t> dequeued_{0};
  std::atomic<Phase> phase_{Phase::kOutside};
  mutable std::mutex refuser_lock_;
  std::shared_ptr<Refuser> refuser_;  // the open socket's; under refuser_lock_
  TVqLinkRefusalFactory refusal_;
  // Kept by the accepting thread only.
  int backoff_ms_ = 0;
  TRateLimitedLine failure_line_{kFailureLineIntervalMs};
  TRateLimitedLine near_limit_line_{kFailureLineIntervalMs};
};

}  // namespace vq
