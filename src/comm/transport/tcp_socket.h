// The plain TCP socket of every link: non-blocking, driven by the owning thread's IoReactor.
//
// TVqTCPSocketBase holds the descriptor under a lock and closes it; TVqTCPSocket adds reads
// and writes (IVqTCPSocket). The outbound socket (tcp_client_socket.h), the accepted sockets
// of the listener and the TLS socket build on it. Sockets are always held by shared_ptr (make
// them through the factories), because a pending operation's watch refers back to its socket.
#pragma once

#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "comm/transport/io_reactor.h"
#include "comm/transport/vq_socket.h"

namespace vq {

// Called once when an asynchronous read or write is over, on the thread that started it and
// only while that thread waits (IoReactor::Wait, WaitForRead, a blocking write, Disconnect):
// with nullptr on success, else the error. It may start the next operation.
using TVqTCPSocketCompletionRoutine = std::function<void(std::exception_ptr error)>;

class IVqTCPSocket : public IVqSocket {
 public:
  using IVqSocket::Read;
  using IVqSocket::ReadAsync;
  using IVqSocket::Write;

  // Bytes readable at once: what the system holds for the socket plus the read-ahead.
  // Raises "Socket is not connected." without a handle.
  virtual int GetReadableCount() = 0;
  // Fills every buffer completely, in order; blocks (alertably) until done.
  virtual void Read(const std::vector<iovec>& buffers) = 0;
  // Sends every buffer completely, in order; blocks until done.
  virtual void Write(const std::vector<iovec>& buffers) = 0;
  // Starts filling (sending) every buffer; the routine is called when done. Without a routine
  // the operation is finished by WaitForRead (reads) or by the blocking forms (writes). The
  // buffers' memory must stay valid until then; the descriptor list is copied.
  virtual void ReadAsync(const std::vector<iovec>& buffers, TVqTCPSocketCompletionRoutine routine) = 0;
  virtual void WriteAsync(const std::vector<iovec>& buffers, TVqTCPSocketCompletionRoutine routine) = 0;
  // Waits for the write in flight like WaitForRead.
  virtual bool WaitForWrite(uint32_t timeout_ms) = 0;
  // Starts a read into the buffers that is done as soon as any bytes arrived (at most their
  // total size), finished by WaitForRead like ReadAsync; GetLastReadCount then tells how many.
  // For a caller that takes whatever the peer sent so far without asking how much it is.
  virtual void ReadSomeAsync(const std::vector<iovec>& buffers) = 0;
  // Bytes moved by the last read that ended (any form). Reader thread.
  virtual int GetLastReadCount() const = 0;
  // One look, without waiting, whether the read in flight can end now: this thread's reactor
  // polls once (running what is ready, as any of its waits does). True when no read is in
  // flight any more: WaitForRead then returns (or raises the read's failure) at once. False
  // while it waits for the peer. The read's thread; for a caller that watches briefly for
  // bytes it knows are on their way.
  virtual bool TryFinishRead() = 0;
};
using IVqTCPSocketPtr = std::shared_ptr<IVqTCPSocket>;

// Owns one descriptor (-1: none) under a reentrant lock that also covers every system call on it.
class TVqTCPSocketBase {
 public:
  TVqTCPSocketBase() = default;
  virtual ~TVqTCPSocketBase();
  TVqTCPSocketBase(const TVqTCPSocketBase&) = delete;
  TVqTCPSocketBase& operator=(const TVqTCPSocketBase&) = delete;

  // Takes over a descriptor; the one held before (when different) is closed.
  virtual void SetSocket(int fd);
  // Closes the descriptor (shut down both ways, then close); later calls do nothing.
  void Close();
  bool Connected() const { return fd_.load(std::memory_order_acquire) >= 0; }
  // The descriptor, or -1. Use only under SocketLock() for system calls.
  int Handle() const { return fd_.load(std::memory_order_acquire); }
  std::recursive_mutex& SocketLock() const { return socket_lock_; }

 protected:
  // Runs after a descriptor was closed, outside the lock (wakes threads waiting on it).
  virtual void OnClosed() {}

  // A blocking receive and a send run without the lock, so the descriptor they use must not
  // be closed (and its number given to another file) under them: Begin marks the descriptor as
  // in use and returns it (-1: none); a close meanwhile only shuts it down, which ends the
  // receive or send, and the last End closes it. All with the lock held.
  int BeginBlockingReceive() { return BeginUse(receiving_fd_); }
  void EndBlockingReceive() { EndUse(receiving_fd_); }
  int BeginUnlockedSend() { return BeginUse(sending_fd_); }
  void EndUnlockedSend() { EndUse(sending_fd_); }
  // The same for a descriptor a poller watches while the link's reader is parked.
  int BeginWatch() { return BeginUse(watched_fd_); }
  void EndWatch() { EndUse(watched_fd_); }
  // And for one a writer's room poller watches while the link has no room.
  int BeginRoomUse() { return BeginUse(room_watched_fd_); }
  void EndRoomUse() { EndUse(room_watched_fd_); }

  mutable std::recursive_mutex socket_lock_;
  std::atomic<int> fd_{-1};

 private:
  // Shuts the descriptor down and closes it, or leaves the close to the last End. Lock held.
  void Release(int fd);
  int BeginUse(int& slot);
  void EndUse(int& slot);

  // The descriptors a blocking receive and a send use now (under lock), and one closed while
  // in use, which the last of them closes.
  int receiving_fd_ = -1;
  int sending_fd_ = -1;
  int watched_fd_ = -1;
  int room_watched_fd_ = -1;
  int close_deferred_fd_ = -1;
};

class TVqTCPSocket : public TVqTCPSocketBase,
                     public IVqTCPSocket,
                     public std::enable_shared_from_this<TVqTCPSocket> {
 public:
  static constexpr int kReadAheadSize = 32768;

  // Takes over fd (an accepted socket) or starts without one (-1).
  explicit TVqTCPSocket(int fd = -1);
  ~TVqTCPSocket() override;

  void SetSocket(int fd) override;

  // IVqSocket
  TVqNetworkAddress GetLocalAddress() const override;
  TVqNetworkAddress GetPeerAddress() const override;
  bool GetConnected() const override { return Connected(); }
  bool GetIsSecure() const override { return false; }
  void Read(void* buffer, int size) override;
  void ReadAsync(void* buffer, int size) override;
  bool WaitForRead(uint32_t timeout_ms) override;
  void Write(const void* buffer, int size) override;
  void Write(const void* header, int header_size, const void* data, int data_size) override;
  int TryWrite(const void* header, int header_size, const void* data, int data_size) override;
  void WriteGathered(std::span<const iovec> parts) override;
  int TryWriteGathered(std::span<const iovec> parts) override;
  void Disconnect() override;
  void SetSendStallLimit(uint32_t limit_ms) override;
  void SetSendBacklogLimit(uint32_t bytes) override;
  bool HasInput(uint32_t wait_us) override;
  int BeginIdleWatch() override;
  void EndIdleWatch(bool fired = false, uint64_t fired_ms = 0) override;
  uint64_t GetInputSinceMs() const override { return input_since_ms_.load(std::memory_order_relaxed); }
  int BeginRoomWatch() override;
  void EndRoomWatch() override;

  // IVqTCPSocket
  int GetReadableCount() override;
  void Read(const std::vector<iovec>& buffers) override;
  void Write(const std::vector<iovec>& buffers) override;
  void ReadAsync(const std::vector<iovec>& buffers, TVqTCPSocketCompletionRoutine routine) override;
  void WriteAsync(const std::vector<iovec>& buffers, TVqTCPSocketCompletionRoutine routine) override;
  bool WaitForWrite(uint32_t timeout_ms) override;
  void ReadSomeAsync(const std::vector<iovec>& buffers) override;
  int GetLastReadCount() const override { return last_read_count_.load(std::memory_order_acquire); }
  bool TryFinishRead() override;

  bool ReadPending() const { return read_.pending.load(std::memory_order_acquire); }
  bool WritePending() const { return write_.pending.load(std::memory_order_acquire); }

 protected:
  void OnClosed() override;

 private:
  // One direction's operation in flight; watched on its owner thread's reactor.
  struct Op final : IIoWatcher {
    TVqTCPSocket* socket = nullptr;
    bool is_read = false;
    std::atomic<bool> pending{false};
    std::vector<iovec> buffers;  // what is still to be done
    size_t first = 0;            // index of the first unfinished descriptor
    bool some = false;           // done once any bytes moved (reads only)
    size_t moved = 0;            // bytes moved so far
    TVqTCPSocketCompletionRoutine routine;
    std::exception_ptr error;    // kept for the waiter when there is no routine
    IoReactorPtr reactor;        // the owner thread's reactor while pending, none after
    IoReactor* watched_on = nullptr;

    int WatchFd(short* events) override;
    void OnIoReady(short revents) noexcept override;
    bool Done() const { return first >= buffers.size(); }
    void Consume(size_t count);
  };

  struct ReadAheadBuffer {
    std::array<char, kReadAheadSize> bytes;
    int head = 0;
    int size = 0;
    size_t Extract(void* to, size_t count);
  };

  enum class Progress { kDone, kPending };

  // One receive's buffers: the caller's still unfilled ones, then (unless the read takes any
  // amount) the read-ahead.
  struct Receive {
    static constexpr int kMaxBuffers = 64;
    iovec iov[kMaxBuffers + 1];
    int count = 0;
    size_t wanted = 0;   // bytes for the caller's buffers
    size_t offered = 0;  // wanted plus the read-ahead offered
  };

  void Start(Op& op, std::span<const iovec> buffers, TVqTCPSocketCompletionRoutine routine, bool some = false);
  // Both with socket_lock_ held; raise on failure.
  Progress ContinueRead(bool first_attempt);
  // The read's receive: PrepareReceive fills r from the read in flight (lock held); TakeReceived
  // books n received bytes (lock held; raises EIdConnClosedGracefully for 0).
  size_t PrepareReceive(Receive& r);
  void TakeReceived(const Receive& r, size_t n);
  // The owner's wait without limit for its own read, when its reactor has nothing else to
  // watch: one blocking receive with the lock let go (a disconnect on another thread shuts the
  // descriptor down, which ends it). False when that does not apply (the caller polls).
  bool ReceiveDirect(const IoReactorPtr& me);
  Progress ContinueWrite();
  // A write's first send, made without the lock, so a reader of the link coming back from its
  // receive does not sleep on the lock while the kernel delivers the bytes (on loopback the
  // send runs the peer's receive path and wakes it). False when there is no descriptor; else
  // sent and error tell how far it got.
  bool SendUnlocked(std::span<const iovec> buffers, size_t& sent, std::exception_ptr& error);
  // Continues op on its owner thread (lock held); returns the routine to call, if any.
  TVqTCPSocketCompletionRoutine Pump(Op& op, std::exception_ptr& error, bool inline_start);
  // Ends op (lock held): clears the flag, keeps or hands over the error, wakes waiters.
  TVqTCPSocketCompletionRoutine Finish(Op& op, std::exception_ptr error);
  void Watch(Op& op);
  bool WaitFor(Op& op, uint32_t timeout_ms);
  static void CallRoutine(const TVqTCPSocketCompletionRoutine& routine, std::exception_ptr error) noexcept;
  void RoutineDone(std::thread::id thread);
  bool BusyForOthers() const;  // lock held

  TVqNetworkAddress local_address_;
  TVqNetworkAddress peer_address_;
  Op read_;
  Op write_;
  ReadAheadBuffer read_ahead_;
  // The last receive emptied the socket or found nothing (request/answer traffic): the next
  // read waits for readiness first instead of trying a receive that would only find nothing.
  bool read_usually_waits_ = false;
  // The link's poller found the descriptor readable (EndIdleWatch) and nothing has been read
  // since: HasInput says so and the next read tries a receive at once, without asking the
  // system first (two polls a message of a video link that parks after each frame).
  bool woken_for_input_ = false;
  // The poller's report the bytes waiting came by (EndIdleWatch), until the reader waits for
  // the peer (GetInputSinceMs). Written by the reader's thread alone.
  std::atomic<uint64_t> input_since_ms_{0};
  std::atomic<int> last_read_count_{0};
  std::vector<IoReactorPtr> waiters_;  // threads waiting for an operation to end (under lock)
  // Threads that are about to call, or are calling, a completion routine (under lock):
  // Disconnect returns only after them.
  std::vector<std::thread::id> routine_threads_;
};
using TVqTCPSocketPtr = std::shared_ptr<TVqTCPSocket>;

// A socket over an accepted (connected) descriptor.
IVqTCPSocketPtr CreateTCPSocket(int fd);

}  // namespace vq
