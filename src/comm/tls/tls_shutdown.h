// The read slot of a TLS link and the shutdown that shares it. Reads keep the plain socket's
// rule: one thread reads, and a read cut short by a time-out stays in flight for the next wait
// on that thread. The slot (read_state_) is taken by a caller's read or by the shutdown, which
// reads through it when no caller's read is in flight.
//
// The shutdown (Disconnect of a secure link, or the destructor of one never disconnected; the
// socket decides who runs it and who waits) lets a write in progress finish its record, sends
// our close_notify and waits for the peer's: a read in flight on another thread takes it, else
// the shutdown reads by itself and throws away what comes before it. A peer that shows no
// progress for kSSLShutdownIdleMs (process clock) has its TCP socket closed, which ends the
// wait and every pending operation.
//
// Ownership: the read-ahead buffer and the slot holder's state are the slot's; the shutdown's
// waiters are the threads' own reactors. Threading: one shutdown runs, on the calling thread
// (any thread); a second call waits until it is over, a call from inside it (a completion its
// wait ran) returns at once. Readers and writers wake the waiting shutdown whenever they move.
// Failures: RunShutdown raises what fails in it (a hard OpenSSL error, the plain socket's end);
// the socket's Disconnect logs it unless it is the socket library's own end of a link, and
// closes TCP either way. A read the shutdown ended on its reader's own thread raises
// EIdConnClosedGracefully at that thread's next wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "comm/tls/tls_handshake.h"
#include "comm/transport/io_reactor.h"

namespace vq {

class TVqTLSShutdown : public TVqTLSHandshake {
 public:
  using TVqTLSHandshake::TVqTLSHandshake;

 protected:
  enum ReadState : int { kReadNone, kReadUser, kReadShutdown };

  void ReleaseReadSlot();
  void NoteReadProgress();
  // The slot's read still wants more than a record's plaintext.
  bool LargeReadInFlight() const;
  // Lets a waiting shutdown look again (a read moved, ended, or a write let go of the link).
  void WakeShutdown() final;
  // The shutdown's work once it is this thread's to run; the caller closes TCP after it.
  void RunShutdown(const IoReactorPtr& me, bool from_destructor);

  // The read slot and what the shutdown watches of reads.
  std::atomic<int> read_state_{kReadNone};
  std::atomic<std::thread::id> read_thread_{};
  std::atomic<uint64_t> read_progress_{0};
  std::atomic<bool> read_ended_{false};  // a read ended with an error (the close_notify too)

  // State of the slot's holder.
  std::unique_ptr<uint8_t[]> plain_ahead_;  // plaintext read beyond a small read (kPlainReadAhead)
  int plain_head_ = 0;
  int plain_size_ = 0;
  uint8_t* read_buffer_ = nullptr;
  int read_want_ = 0;
  int read_got_ = 0;
  std::exception_ptr read_error_;  // a read the shutdown ended on its own thread

 protected:
  enum ShutdownState : int { kShutdownNone, kShutdownRunning, kShutdownDone };

  // Who runs the shutdown and who waits for it to end (under shutdown_mutex_).
  std::mutex shutdown_mutex_;
  int shutdown_state_ = kShutdownNone;
  std::thread::id shutdown_thread_;
  IoReactorPtr shutdown_waiter_;
  std::vector<IoReactorPtr> done_waiters_;

 private:
  static uint64_t IdleDeadline();
  static bool WaitIdle(const IoReactorPtr& me, uint64_t deadline);
  void DrainToCloseNotify(const IoReactorPtr&);
};

}  // namespace vq
