#include "comm/transport/tcp_socket_ops.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "comm/transport/socket_errors.h"
#include "comm/transport/vq_socket.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "core/threads/tick_count.h"

namespace vq {

namespace {

int WaitSlice(uint32_t remaining_ms) {
  if (remaining_ms == kInfiniteTimeout) return -1;
  return static_cast<int>(std::min<uint32_t>(remaining_ms, INT32_MAX));
}

}  // namespace

TVqTCPSocketOps::TVqTCPSocketOps() {
  read_.socket = this;
  read_.is_read = true;
  write_.socket = this;
  write_.is_read = false;
}

TVqTCPSocketOps::~TVqTCPSocketOps() {
  // Nobody holds the socket any more, so no thread can run a completion for it: end whatever
  // is still in flight here, without routines.
  Close();
  std::lock_guard<std::recursive_mutex> lock(socket_lock_);
  for (Op* op : {&read_, &write_}) {
    if (op->pending.load()) {
      op->routine = nullptr;
      Finish(*op, MakeNotConnectedError());
    }
  }
}

void TVqTCPSocketOps::Start(Op& op, std::span<const iovec> buffers, TVqTCPSocketCompletionRoutine routine, bool some) {
  // A thread's reactor holds a descriptor of its own, made at the thread's first use of it. A
  // write without a routine takes it only if it has to wait (Pump): one that goes at once, as a
  // short answer does, needs no new descriptor, so a refusal for want of descriptors, sent from
  // a thread that never waited, still goes out.
  IoReactorPtr reactor = routine || op.is_read ? IoReactor::CurrentShared() : nullptr;
  if (op.pending.exchange(true)) throw EVqTCPSocket(op.is_read ? kAnotherReadText : kAnotherWriteText);
  std::exception_ptr error;
  size_t sent = 0;
  // The write is this thread's from here on (the pending flag), so its first send needs no lock.
  UnlockedSend unlocked_send;
  const bool sent_unlocked = !op.is_read && SendUnlocked(buffers, unlocked_send);
  TVqTCPSocketCompletionRoutine to_call;
  {
    std::lock_guard<std::recursive_mutex> lock(socket_lock_);
    if (sent_unlocked) EndSendUnlocked(unlocked_send, sent, error);
    op.buffers.clear();
    for (const iovec& b : buffers) {
      if (b.iov_len > 0) op.buffers.push_back(b);
    }
    op.first = 0;
    op.some = some;
    op.moved = 0;
    op.routine = std::move(routine);
    op.SetError(nullptr);
    op.SetReactor(std::move(reactor));
    if (sent_unlocked) op.Consume(sent);
    to_call = Pump(op, error, /*inline_start=*/true);
    if (!op.pending.load() && !op.routine && op.error) {
      // A read or write without a routine that failed at once raises right here.
      std::rethrow_exception(op.TakeError());
    }
  }
  (void)to_call;  // inline completions are posted, never called from Start
}

TVqTCPSocketCompletionRoutine TVqTCPSocketOps::Pump(Op& op, std::exception_ptr& error, bool inline_start) {
  // An error already in hand (an unlocked send's) ends the operation as one raised here would.
  Progress progress = Progress::kDone;
  if (!error) {
    try {
      progress = op.is_read ? ContinueRead(inline_start) : ContinueWrite();
    } catch (...) {
      error = std::current_exception();
      progress = Progress::kDone;
    }
  }
  if (progress == Progress::kPending && !op.reactor) {
    try {
      op.SetReactor(IoReactor::CurrentShared());
    } catch (...) {
      error = std::current_exception();
      progress = Progress::kDone;
    }
  }
  if (progress == Progress::kPending) {
    Watch(op);
    return nullptr;
  }
  // Finish lets go of the operation's reactor; the completion may still be posted to it.
  const IoReactorPtr owner = op.TakeReactor();
  TVqTCPSocketCompletionRoutine routine = Finish(op, error);
  if (!routine) return nullptr;
  routine_threads_.push_back(std::this_thread::get_id());
  if (inline_start) {
    // A completion never runs inside the call that started the operation: like every other
    // completion it waits for the owner thread's next wait.
    std::weak_ptr<TVqTCPSocketOps> weak = weak_from_this();
    std::thread::id thread = std::this_thread::get_id();
    owner->Post([routine = std::move(routine), error, weak, thread]() {
      CallRoutine(routine, error);
      if (auto self = weak.lock()) self->RoutineDone(thread);
    });
    return nullptr;
  }
  return routine;
}

TVqTCPSocketCompletionRoutine TVqTCPSocketOps::Finish(Op& op, std::exception_ptr error) {
  TVqTCPSocketCompletionRoutine routine = std::move(op.routine);
  op.routine = nullptr;
  // The thread's reactor (and its wake-up descriptor) is the thread's again: kept past the
  // operation, a link's socket held the reactors of the last threads that read and wrote it,
  // after those threads had ended, and a gateway whose links' readers came and went on many
  // threads held 5.6 such descriptors a phone (3,376 for 600 phones, against 962 threads).
  op.TakeReactor();
  if (op.is_read) last_read_count_.store(static_cast<int>(op.moved), std::memory_order_release);
  op.buffers.clear();
  op.first = 0;
  if (!routine) op.SetError(std::move(error));
  op.pending.store(false, std::memory_order_release);
  for (auto& w : waiters_) w->Wake();
  return routine;
}

void TVqTCPSocketOps::Watch(Op& op) {
  IoReactor* reactor = op.reactor.get();
  if (op.watched_on == reactor) return;
  op.watched_on = reactor;
  std::shared_ptr<IIoWatcher> self(shared_from_this(), &op);
  reactor->AddWatch(self);
}

int TVqTCPSocketOps::Op::WatchFd(short* events) {
  *events = is_read ? POLLIN : POLLOUT;
  if (!pending.load(std::memory_order_acquire)) return -1;
  return socket->Handle();
}

void TVqTCPSocketOps::Op::OnIoReady(short) noexcept {
  TVqTCPSocketCompletionRoutine routine;
  std::exception_ptr error;
  {
    std::lock_guard<std::recursive_mutex> lock(socket->socket_lock_);
    if (watched_on == &IoReactor::Current()) watched_on = nullptr;
    // Only the thread that started the operation continues it.
    if (!pending.load() || reactor.get() != &IoReactor::Current()) return;
    routine = socket->Pump(*this, error, /*inline_start=*/false);
  }
  if (routine) {
    CallRoutine(routine, error);
    socket->RoutineDone(std::this_thread::get_id());
  }
}

void TVqTCPSocketOps::RoutineDone(std::thread::id thread) {
  std::lock_guard<std::recursive_mutex> lock(socket_lock_);
  auto it = std::find(routine_threads_.begin(), routine_threads_.end(), thread);
  if (it != routine_threads_.end()) routine_threads_.erase(it);
  for (auto& w : waiters_) w->Wake();
}

bool TVqTCPSocketOps::BusyForOthers() const {
  if (read_.pending.load() || write_.pending.load()) return true;
  // A routine that runs on this very thread (Disconnect called from inside it) is not waited for.
  for (auto id : routine_threads_) {
    if (id != std::this_thread::get_id()) return true;
  }
  return false;
}

void TVqTCPSocketOps::CallRoutine(const TVqTCPSocketCompletionRoutine& routine, std::exception_ptr error) noexcept {
  try {
    routine(error);
  } catch (const std::exception& e) {
    if (!IsSocketLibraryException(e)) DebugPrintProcException(e);
  } catch (...) {
  }
}

void TVqTCPSocketOps::Op::Consume(size_t count) {
  moved += count;
  while (count > 0 && first < buffers.size()) {
    iovec& b = buffers[first];
    size_t take = std::min(count, b.iov_len);
    b.iov_base = static_cast<char*>(b.iov_base) + take;
    b.iov_len -= take;
    count -= take;
    if (b.iov_len == 0) ++first;
  }
}

bool TVqTCPSocketOps::WaitFor(Op& op, uint32_t timeout_ms) {
  // Ended already (a write that went at once): no reactor, so no descriptor, is taken for it.
  if (!op.pending.load(std::memory_order_acquire)) return TakeEndedError(op);
  TVqTimeout deadline;
  deadline.Init(static_cast<int32_t>(timeout_ms));
  IoReactorPtr me = IoReactor::CurrentShared();
  // A test's manual clock wakes the wait when it moves, so finite waits follow it.
  ClockWakeHook clock_hook(me, timeout_ms != kInfiniteTimeout);
  bool registered = false;
  auto unregister = [&] {
    if (!registered) return;
    std::lock_guard<std::recursive_mutex> lock(socket_lock_);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), me));
  };
  while (op.pending.load(std::memory_order_acquire)) {
    uint32_t remaining = 0;
    if (!deadline.GetRemaining(remaining)) {
      unregister();
      return false;
    }
    if (!registered && op.owner.load(std::memory_order_acquire) != me.get()) {
      // Someone else's operation: be woken when it ends.
      std::lock_guard<std::recursive_mutex> lock(socket_lock_);
      waiters_.push_back(me);
      registered = true;
      if (!op.pending.load()) break;
    }
    try {
      // A wait without limit for this thread's own read: one blocking receive where it can.
      if (timeout_ms == kInfiniteTimeout && op.is_read && ReceiveDirect(me)) continue;
      me->Wait(WaitSlice(remaining));
    } catch (...) {
      unregister();
      throw;
    }
  }
  unregister();
  return TakeEndedError(op);
}

bool TVqTCPSocketOps::TakeEndedError(Op& op) {
  // The end's release (Finish) comes after its error's mark, so an end seen with no mark left
  // nothing: two locks a frame of every link's reader (the header's read and the body's).
  if (!op.pending.load(std::memory_order_acquire) && !op.error_kept.load(std::memory_order_relaxed)) return true;
  std::exception_ptr error;
  {
    std::lock_guard<std::recursive_mutex> lock(socket_lock_);
    if (!op.pending.load()) error = op.TakeError();
  }
  if (error) std::rethrow_exception(error);
  return true;
}

void TVqTCPSocketOps::OnClosed() {
  std::lock_guard<std::recursive_mutex> lock(socket_lock_);
  for (Op* op : {&read_, &write_}) {
    if (op->pending.load() && op->reactor) op->reactor->Wake();
  }
}

void TVqTCPSocketOps::EndOperations() {
  IoReactorPtr me = IoReactor::CurrentShared();
  {
    std::lock_guard<std::recursive_mutex> lock(socket_lock_);
    // Operations without a routine only record their result: end them here, so a thread that
    // is not waiting at the moment cannot hold up the disconnect.
    for (Op* op : {&read_, &write_}) {
      if (op->pending.load() && !op->routine) Finish(*op, MakeNotConnectedError());
    }
    if (!BusyForOthers()) return;
    waiters_.push_back(me);
  }
  // Operations with a routine end on their own threads (or on this one, right here).
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> lock(socket_lock_);
      if (!BusyForOthers()) {
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), me));
        return;
      }
    }
    me->Wait(-1);
  }
}

}  // namespace vq
