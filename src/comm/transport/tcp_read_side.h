// The read side of a plain TCP socket: the receives that fill the read in flight, the
// read-ahead that catches what follows a small read, the blocking receive of the owner's wait,
// and what a link's linger and poller learn of waiting input (HasInput, the idle watch).
//
// Ownership: the read-ahead buffer and the read's guesses (whether the next read waits for
// readiness first, whether a poller saw input, since when bytes waited). Threading: the
// reader's thread (the read's owner), which alone writes that state (under socket_lock_), so
// its own looks at it (HasInput without a wait, a read the read-ahead holds) need no lock; the
// poller's idle watch and GetReadableCount take socket_lock_ like the rest. Failures: a
// receive's error raises the socket error, the peer's end EIdConnClosedGracefully, our own
// close EIdNotConnected; the read in flight then ends with that error.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "comm/transport/tcp_socket_ops.h"
#include "comm/transport/vq_socket.h"

namespace vq {

class TVqTCPReadSide : public TVqTCPSocketOps {
 public:
  static constexpr int kReadAheadSize = 32768;

 protected:
  Progress ContinueRead(bool first_attempt) final;
  // The owner's wait without limit for its own read, when its reactor has nothing else to
  // watch: one blocking receive with the lock let go (a disconnect on another thread shuts the
  // descriptor down, which ends it). False when that does not apply (the caller polls).
  bool ReceiveDirect(const IoReactorPtr& me) final;

  // A read of one buffer that the read-ahead holds whole, done at once on the reader's thread
  // without the lock (the state it touches is the reader's alone): false, and nothing done,
  // when it does not apply (a read in flight, an error kept for the waiter, too few bytes).
  // What follows sees the read as one that ended: WaitForRead returns, GetLastReadCount tells.
  bool TakeFromReadAhead(void* buffer, size_t size);
  // The bodies of IVqSocket::HasInput, IVqTCPSocket::GetReadableCount and the idle watch.
  bool Linger(uint32_t wait_us);
  int ReadableCount();
  int BeginIdle();
  void EndIdle(bool fired, uint64_t fired_ms);
  IVqSocket::TIdleWatchKey IdleWatchKey();

  // The poller's report the bytes waiting came by (EndIdleWatch), until the reader waits for
  // the peer (GetInputSinceMs). Written by the reader's thread alone.
  std::atomic<uint64_t> input_since_ms_{0};
  // IVqSocket::SetDelayedAcks. Any thread writes it; the reader's receives read it.
  std::atomic<bool> delayed_acks_{false};

 private:
  struct ReadAheadBuffer {
    std::array<char, kReadAheadSize> bytes;
    int head = 0;
    int size = 0;
    size_t Extract(void* to, size_t count);
  };

  // One receive's buffers: the caller's still unfilled ones, then (unless the read takes any
  // amount) the read-ahead.
  struct Receive {
    static constexpr int kMaxBuffers = 64;
    iovec iov[kMaxBuffers + 1];
    int count = 0;
    size_t wanted = 0;   // bytes for the caller's buffers
    size_t offered = 0;  // wanted plus the read-ahead offered
  };

  // The read's receive: PrepareReceive fills r from the read in flight (lock held); TakeReceived
  // books n received bytes (lock held; raises EIdConnClosedGracefully for 0).
  size_t PrepareReceive(Receive& r);
  void TakeReceived(const Receive& r, size_t n);
  // With delayed acknowledgements: before a receive now and then, the system is asked to hold
  // its acknowledgements; where the reader must wait inside a record, what it holds goes out
  // now.
  void HoldAcksNowAndThen(int fd);
  static void SendHeldAck(int fd);

  ReadAheadBuffer read_ahead_;
  // The last receive emptied the socket or found nothing (request/answer traffic): the next
  // read waits for readiness first instead of trying a receive that would only find nothing.
  bool read_usually_waits_ = false;
  // The link's poller found the descriptor readable (EndIdleWatch) and nothing has been read
  // since: HasInput says so and the next read tries a receive at once, without asking the
  // system first (two polls a message of a video link that parks after each frame).
  bool woken_for_input_ = false;
  // Receives until the next hold of acknowledgements is asked for (delayed acknowledgements).
  int receives_to_hold_ = 0;
  // The idle watch's key, taken by BeginIdle and let go by EndIdle (descriptor 0: none taken).
  IVqSocket::TIdleWatchKey idle_key_;
  IVqSocket::TIdleWatchKey IdleWatchKeyLocked() const;
};

}  // namespace vq
