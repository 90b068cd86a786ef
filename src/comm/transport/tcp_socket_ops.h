// The operations in flight on a plain TCP socket: one read and one write at most, each owned by
// the thread that started it and watched on that thread's IoReactor, with the waits that finish
// them, their completion routines, and their end when the socket closes. How a direction moves
// its bytes is the layers' above (tcp_read_side.h, tcp_write_side.h), through the four hooks.
//
// Ownership: the two operations (their buffer lists, routines and kept errors), the threads
// waiting for one to end, and the threads calling a routine. Sockets are held by shared_ptr: a
// watch refers back to its socket, and a posted completion holds it weakly.
// Threading: an operation makes progress and completes only on its owner thread, inside one of
// that thread's waits; any thread may wait for another's operation, and EndOperations (a
// disconnect) runs on any thread. Everything is under socket_lock_, which completions are never
// called under. Failures: a second operation of a direction raises EVqTCPSocket; a failed
// operation hands its error to its routine, or keeps it for the waiter, who raises it; a
// routine's own exception is logged (unless it is the socket library's) and dropped.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "comm/transport/io_reactor.h"
#include "comm/transport/tcp_descriptor.h"

namespace vq {

// Called once when an asynchronous read or write is over, on the thread that started it and
// only while that thread waits (IoReactor::Wait, WaitForRead, a blocking write, Disconnect):
// with nullptr on success, else the error. It may start the next operation.
using TVqTCPSocketCompletionRoutine = std::function<void(std::exception_ptr error)>;

class TVqTCPSocketOps : public TVqTCPSocketBase, public std::enable_shared_from_this<TVqTCPSocketOps> {
 public:
  TVqTCPSocketOps();
  // Nobody holds the socket any more: closes it and ends what is still in flight, without routines.
  ~TVqTCPSocketOps() override;

  bool ReadPending() const { return read_.pending.load(std::memory_order_acquire); }
  bool WritePending() const { return write_.pending.load(std::memory_order_acquire); }

 protected:
  // One direction's operation in flight; watched on its owner thread's reactor.
  struct Op final : IIoWatcher {
    TVqTCPSocketOps* socket = nullptr;
    bool is_read = false;
    std::atomic<bool> pending{false};
    std::vector<iovec> buffers;  // what is still to be done
    size_t first = 0;            // index of the first unfinished descriptor
    bool some = false;           // done once any bytes moved (reads only)
    size_t moved = 0;            // bytes moved so far
    TVqTCPSocketCompletionRoutine routine;
    std::exception_ptr error;    // kept for the waiter when there is no routine (SetError)
    // Whether error holds one, written with it under the lock and before the operation's end is
    // published (pending): a waiter that sees the end and no error has nothing to take, and
    // needs no lock to learn it (every read and write of a link ends that way).
    std::atomic<bool> error_kept{false};
    IoReactorPtr reactor;        // the owner thread's reactor while pending, none after (SetReactor)
    // reactor's object, for a waiter that asks without the lock whether the operation is its own.
    std::atomic<const IoReactor*> owner{nullptr};
    IoReactor* watched_on = nullptr;

    int WatchFd(short* events) override;
    void OnIoReady(short revents) noexcept override;
    bool Done() const { return first >= buffers.size(); }
    // Lock held.
    void SetReactor(IoReactorPtr r) {
      reactor = std::move(r);
      owner.store(reactor.get(), std::memory_order_release);
    }
    IoReactorPtr TakeReactor() {
      owner.store(nullptr, std::memory_order_release);
      return std::move(reactor);
    }
    void SetError(std::exception_ptr e) {
      error = std::move(e);
      error_kept.store(error != nullptr, std::memory_order_relaxed);
    }
    std::exception_ptr TakeError() {
      error_kept.store(false, std::memory_order_relaxed);
      return std::exchange(error, nullptr);
    }
    void Consume(size_t count);
  };

  enum class Progress { kDone, kPending };

  // The hooks: moving the bytes of the read (the write) in flight, with socket_lock_ held;
  // both raise on failure. `first_attempt`: the call that starts the read.
  virtual Progress ContinueRead(bool first_attempt) = 0;
  virtual Progress ContinueWrite() = 0;
  // A write's first send, without the lock (the descriptor marked in use for it): false when
  // there is no descriptor. The caller then ends it with EndSendUnlocked in its next section
  // under the lock, which tells how far it got in sent and error.
  struct UnlockedSend {
    int fd = -1;
    ssize_t result = 0;
    int send_error = 0;
  };
  virtual bool SendUnlocked(std::span<const iovec> buffers, UnlockedSend& send) = 0;
  virtual void EndSendUnlocked(const UnlockedSend& send, size_t& sent, std::exception_ptr& error) = 0;
  // The owner's wait without limit for its own read, when its reactor has nothing else to
  // watch; false when that does not apply (the caller polls).
  virtual bool ReceiveDirect(const IoReactorPtr& me) = 0;

  void Start(Op& op, std::span<const iovec> buffers, TVqTCPSocketCompletionRoutine routine, bool some = false);
  // Continues op on its owner thread (lock held); returns the routine to call, if any.
  TVqTCPSocketCompletionRoutine Pump(Op& op, std::exception_ptr& error, bool inline_start);
  // Ends op (lock held): clears the flag, keeps or hands over the error, wakes waiters.
  TVqTCPSocketCompletionRoutine Finish(Op& op, std::exception_ptr error);
  void Watch(Op& op);
  bool WaitFor(Op& op, uint32_t timeout_ms);
  // For an op that has ended: raises the error it left for its waiter, if any; else true.
  bool TakeEndedError(Op& op);
  // Disconnect's part after the close: ends the operations without a routine at once, and
  // waits until those with one have ended on their threads (or on this one).
  void EndOperations();
  void OnClosed() override;

  Op read_;
  Op write_;
  std::atomic<int> last_read_count_{0};

 private:
  static void CallRoutine(const TVqTCPSocketCompletionRoutine& routine, std::exception_ptr error) noexcept;
  void RoutineDone(std::thread::id thread);
  bool BusyForOthers() const;  // lock held

  std::vector<IoReactorPtr> waiters_;  // threads waiting for an operation to end (under lock)
  // Threads that are about to call, or are calling, a completion routine (under lock):
  // Disconnect returns only after them.
  std::vector<std::thread::id> routine_threads_;
};

}  // namespace vq
