#include "comm/transport/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "comm/transport/linger_break.h"
#include "comm/transport/net_util.h"
#include "comm/transport/socket_errors.h"
#include "core/debug_log.h"
#include "core/clock.h"
#include "core/threads/tick_count.h"

namespace vq {

namespace {

int WaitSlice(uint32_t remaining_ms) {
  if (remaining_ms == kInfiniteTimeout) return -1;
  return static_cast<int>(std::min<uint32_t>(remaining_ms, INT32_MAX));
}

constexpr size_t kSmallRead = 512;
constexpr size_t kSmallReadAhead = 8192;

}  // namespace

// ---- TVqTCPSocketBase -----------------------------------------------------------------------

TVqTCPSocketBase::~TVqTCPSocketBase() {
  int fd = fd_.exchange(-1);
  if (fd >= 0) {
    shutdown(fd, SHUT_RDWR);
    close(fd);
  }
}

void TVqTCPSocketBase::SetSocket(int fd) {
  int old;
  {
    std::lock_guard<std::recursive_mutex> lock(socket_lock_);
    if (fd == fd_.load()) return;
    old = fd_.exchange(fd);
    if (old >= 0) Release(old);
  }
  if (old >= 0) OnClosed();
}

void TVqTCPSocketBase::Close() {
  int old;
  {
    std::lock_guard<std::recursive_mutex> lock(socket_lock_);
    old = fd_.exchange(-1);
    if (old >= 0) Release(old);
  }
  if (old >= 0) OnClosed();
}

void TVqTCPSocketBase::Release(int fd) {
  // Shutting down both ways wakes every thread polling, receiving or sending on the descriptor.
  shutdown(fd, SHUT_RDWR);
  if (fd == receiving_fd_ || fd == sending_fd_ || fd == watched_fd_ || fd == room_watched_fd_) {
    close_deferred_fd_ = fd;
  } else {
    close(fd);
  }
}

int TVqTCPSocketBase::BeginUse(int& slot) {
  const int fd = fd_.load();
  if (fd >= 0) slot = fd;
  return fd;
}

void TVqTCPSocketBase::EndUse(int& slot) {
  const int fd = slot;
  slot = -1;
  if (fd >= 0 && fd == close_deferred_fd_ && fd != receiving_fd_ && fd != sending_fd_ && fd != watched_fd_ &&
      fd != room_watched_fd_) {
    close(fd);
    close_deferred_fd_ = -1;
  }
}

// ---- TVqTCPSocket ---------------------------------------------------------------------------

TVqTCPSocket::TVqTCPSocket(int fd) {
  read_.socket = this;
  read_.is_read = true;
  write_.socket = this;
  write_.is_read = false;
  if (fd >= 0) SetSocket(fd);
}

TVqTCPSocket::~TVqTCPSocket() {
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

void TVqTCPSocket::SetSocket(int fd) {
  TVqTCPSocketBase::SetSocket(fd);
  std::lock_guard<std::recursive_mutex> lock(socket_lock_);
  local_address_ = TVqNetworkAddress();
  peer_address_ = TVqNetworkAddress();
  int h = Handle();
  if (h < 0) return;
  // A blocking descriptor: the reader's wait for the next message is one receive that blocks
  // (ReceiveDirect), not a poll and then a receive; every other call passes MSG_DONTWAIT.
  int flags = fcntl(h, F_GETFL, 0);
  if (flags >= 0 && (flags & O_NONBLOCK)) fcntl(h, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  setsockopt(h, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  TVqNetworkAddress peer, local;
  if (PeerAddressOf(h, peer) && LocalAddressOf(h, local)) {
    peer_address_ = peer;
    local_address_ = local;
  }
}

TVqNetworkAddress TVqTCPSocket::GetLocalAddress() const {
  std::lock_guard<std::recursive_mutex> lock(socket_lock_);
  return local_address_;
}

TVqNetworkAddress TVqTCPSocket::GetPeerAddress() const {
  std::lock_guard<std::recursive_mutex> lock(socket_lock_);
  return peer_address_;
}

void TVqTCPSocket::Read(void* buffer, int size) {
  ReadAsync(buffer, size);
  WaitForRead(kInfiniteTimeout);
}

void TVqTCPSocket::ReadAsync(void* buffer, int size) {
  // Every frame's header and body come through here: no list on the heap for one buffer.
  const iovec one{buffer, size > 0 && buffer ? static_cast<size_t>(size) : 0};
  Start(read_, std::span<const iovec>(&one, one.iov_len > 0 ? 1 : 0), nullptr);
}

bool TVqTCPSocket::WaitForRead(uint32_t timeout_ms) { return WaitFor(read_, timeout_ms); }

bool TVqTCPSocket::WaitForWrite(uint32_t timeout_ms) { return WaitFor(write_, timeout_ms); }

bool TVqTCPSocket::TryFinishRead() {
  if (!read_.pending.load(std::memory_order_acquire)) return true;
  IoReactor::CurrentShared()->Wait(0);
  return !read_.pending.load(std::memory_order_acquire);
}

void TVqTCPSocket::Write(const void* buffer, int size) { Write(buffer, size, nullptr, 0); }

namespace {

// A frame's header and body as a gather list on the stack (every message goes out this way);
// empty parts are left out.
struct TwoParts {
  iovec iov[2];
  size_t count = 0;
  TwoParts(const void* header, int header_size, const void* data, int data_size) {
    if (header && header_size > 0) iov[count++] = iovec{const_cast<void*>(header), static_cast<size_t>(header_size)};
    if (data && data_size > 0) iov[count++] = iovec{const_cast<void*>(data), static_cast<size_t>(data_size)};
  }
  std::span<const iovec> Span() const { return {iov, count}; }
};

}  // namespace

void TVqTCPSocket::Write(const void* header, int header_size, const void* data, int data_size) {
  const TwoParts parts(header, header_size, data, data_size);
  WriteGathered(parts.Span());
}

int TVqTCPSocket::TryWrite(const void* header, int header_size, const void* data, int data_size) {
  const TwoParts parts(header, header_size, data, data_size);
  return TryWriteGathered(parts.Span());
}

void TVqTCPSocket::WriteGathered(std::span<const iovec> parts) {
  if (GatheredSize(parts) == 0) return;
  Start(write_, parts, nullptr);
  WaitFor(write_, kInfiniteTimeout);
}

int TVqTCPSocket::TryWriteGathered(std::span<const iovec> parts) {
  if (GatheredSize(parts) == 0) return 0;
  if (write_.pending.exchange(true)) return 0;
  size_t sent = 0;
  std::exception_ptr error;
  const bool tried = SendUnlocked(parts, sent, error);
  {
    // A disconnect meanwhile may have ended the flagged write with an error nobody waits for.
    std::lock_guard<std::recursive_mutex> lock(socket_lock_);
    write_.error = nullptr;
    write_.pending.store(false, std::memory_order_release);
  }
  if (!tried) std::rethrow_exception(MakeNotConnectedError());
  if (error) std::rethrow_exception(error);
  return static_cast<int>(sent);
}

void TVqTCPSocket::Read(const std::vector<iovec>& buffers) {
  ReadAsync(buffers, nullptr);
  WaitFor(read_, kInfiniteTimeout);
}

void TVqTCPSocket::Write(const std::vector<iovec>& buffers) {
  WriteAsync(buffers, nullptr);
  WaitFor(write_, kInfiniteTimeout);
}

void TVqTCPSocket::ReadAsync(const std::vector<iovec>& buffers, TVqTCPSocketCompletionRoutine routine) {
  Start(read_, buffers, std::move(routine));
}

void TVqTCPSocket::WriteAsync(const std::vector<iovec>& buffers, TVqTCPSocketCompletionRoutine routine) {
  Start(write_, buffers, std::move(routine));
}

void TVqTCPSocket::ReadSomeAsync(const std::vector<iovec>& buffers) { Start(read_, buffers, nullptr, /*some=*/true); }

void TVqTCPSocket::Start(Op& op, std::span<const iovec> buffers, TVqTCPSocketCompletionRoutine routine, bool some) {
  IoReactorPtr reactor = IoReactor::CurrentShared();
  if (op.pending.exchange(true)) throw EVqTCPSocket(op.is_read ? kAnotherReadText : kAnotherWriteText);
  std::exception_ptr error;
  size_t sent = 0;
  // The write is this thread's from here on (the pending flag), so its first send needs no lock.
  const bool sent_unlocked = !op.is_read && SendUnlocked(buffers, sent, error);
  TVqTCPSocketCompletionRoutine to_call;
  {
    std::lock_guard<std::recursive_mutex> lock(socket_lock_);
    op.buffers.clear();
    for (const iovec& b : buffers) {
      if (b.iov_len > 0) op.buffers.push_back(b);
    }
    op.first = 0;
    op.some = some;
    op.moved = 0;
    op.routine = std::move(routine);
    op.error = nullptr;
    op.reactor = std::move(reactor);
    if (sent_unlocked) op.Consume(sent);
    to_call = Pump(op, error, /*inline_start=*/true);
    if (!op.pending.load() && !op.routine && op.error) {
      // A read or write without a routine that failed at once raises right here.
      std::exception_ptr e = std::move(op.error);
      op.error = nullptr;
      std::rethrow_exception(e);
    }
  }
  (void)to_call;  // inline completions are posted, never called from Start
}

TVqTCPSocketCompletionRoutine TVqTCPSocket::Pump(Op& op, std::exception_ptr& error, bool inline_start) {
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
  if (progress == Progress::kPending) {
    Watch(op);
    return nullptr;
  }
  // Finish lets go of the operation's reactor; the completion may still be posted to it.
  const IoReactorPtr owner = std::move(op.reactor);
  TVqTCPSocketCompletionRoutine routine = Finish(op, error);
  if (!routine) return nullptr;
  routine_threads_.push_back(std::this_thread::get_id());
  if (inline_start) {
    // A completion never runs inside the call that started the operation: like every other
    // completion it waits for the owner thread's next wait.
    std::weak_ptr<TVqTCPSocket> weak = weak_from_this();
    std::thread::id thread = std::this_thread::get_id();
    owner->Post([routine = std::move(routine), error, weak, thread]() {
      CallRoutine(routine, error);
      if (auto self = weak.lock()) self->RoutineDone(thread);
    });
    return nullptr;
  }
  return routine;
}

TVqTCPSocketCompletionRoutine TVqTCPSocket::Finish(Op& op, std::exception_ptr error) {
  TVqTCPSocketCompletionRoutine routine = std::move(op.routine);
  op.routine = nullptr;
  // The thread's reactor (and its wake-up descriptor) is the thread's again: kept past the
  // operation, a link's socket held the reactors of the last threads that read and wrote it,
  // after those threads had ended, and a gateway whose links' readers came and went on many
  // threads held 5.6 such descriptors a phone (3,376 for 600 phones, against 962 threads).
  op.reactor.reset();
  if (op.is_read) last_read_count_.store(static_cast<int>(op.moved), std::memory_order_release);
  op.buffers.clear();
  op.first = 0;
  if (!routine) op.error = error;
  op.pending.store(false, std::memory_order_release);
  for (auto& w : waiters_) w->Wake();
  return routine;
}

void TVqTCPSocket::Watch(Op& op) {
  IoReactor* reactor = op.reactor.get();
  if (op.watched_on == reactor) return;
  op.watched_on = reactor;
  std::shared_ptr<IIoWatcher> self(shared_from_this(), &op);
  reactor->AddWatch(self);
}

int TVqTCPSocket::Op::WatchFd(short* events) {
  *events = is_read ? POLLIN : POLLOUT;
  if (!pending.load(std::memory_order_acquire)) return -1;
  return socket->Handle();
}

void TVqTCPSocket::Op::OnIoReady(short) noexcept {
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

void TVqTCPSocket::RoutineDone(std::thread::id thread) {
  std::lock_guard<std::recursive_mutex> lock(socket_lock_);
  auto it = std::find(routine_threads_.begin(), routine_threads_.end(), thread);
  if (it != routine_threads_.end()) routine_threads_.erase(it);
  for (auto& w : waiters_) w->Wake();
}

bool TVqTCPSocket::BusyForOthers() const {
  if (read_.pending.load() || write_.pending.load()) return true;
  // A routine that runs on this very thread (Disconnect called from inside it) is not waited for.
  for (auto id : routine_threads_) {
    if (id != std::this_thread::get_id()) return true;
  }
  return false;
}

void TVqTCPSocket::CallRoutine(const TVqTCPSocketCompletionRoutine& routine, std::exception_ptr error) noexcept {
  try {
    routine(error);
  } catch (const std::exception& e) {
    if (!IsSocketLibraryException(e)) DebugPrintProcException(e);
  } catch (...) {
  }
}

void TVqTCPSocket::Op::Consume(size_t count) {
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

size_t TVqTCPSocket::ReadAheadBuffer::Extract(void* to, size_t count) {
  size_t n = std::min(count, static_cast<size_t>(size));
  std::memcpy(to, bytes.data() + head, n);
  head += static_cast<int>(n);
  size -= static_cast<int>(n);
  if (size == 0) head = 0;
  return n;
}

size_t TVqTCPSocket::PrepareReceive(Receive& r) {
  Op& op = read_;
  // One receive fills the caller's buffers first and puts what follows into the read-ahead,
  // so small reads cost no system call each and large bodies are not copied twice.
  r.count = 0;
  r.wanted = 0;
  for (size_t i = op.first; i < op.buffers.size() && r.count < Receive::kMaxBuffers; ++i) {
    r.iov[r.count++] = op.buffers[i];
    r.wanted += op.buffers[i].iov_len;
  }
  // Small reads (a frame header) take a moderate read-ahead: enough for a run of small frames,
  // while a large body that follows is received straight into its own buffer, not copied.
  // A read that takes any amount needs none: what does not fit stays in the socket.
  r.offered = r.wanted;
  if (!op.some) {
    const size_t ahead = r.wanted < kSmallRead ? kSmallReadAhead : read_ahead_.bytes.size();
    r.iov[r.count++] = iovec{read_ahead_.bytes.data(), ahead};
    r.offered += ahead;
  }
  return r.offered;
}

void TVqTCPSocket::TakeReceived(const Receive& r, size_t n) {
  if (n == 0) throw EIdConnClosedGracefully(kConnClosedGracefullyText);
  size_t to_user = std::min(n, r.wanted);
  read_.Consume(to_user);
  read_ahead_.head = 0;
  read_ahead_.size = static_cast<int>(n - to_user);
  // A receive that filled everything offered may have left more behind: a stream, where the
  // next read tries at once. One that took less emptied the socket, so the next read (say,
  // the next frame's header after a body that came with its header) would only find nothing.
  read_usually_waits_ = n < r.offered;
}

TVqTCPSocket::Progress TVqTCPSocket::ContinueRead(bool first_attempt) {
  Op& op = read_;
  if (first_attempt && read_usually_waits_ && !woken_for_input_ && read_ahead_.size == 0 && !op.Done() &&
      Handle() >= 0) {
    input_since_ms_.store(0, std::memory_order_relaxed);
    return Progress::kPending;
  }
  while (!op.Done() && !(op.some && op.moved > 0)) {
    if (read_ahead_.size > 0) {
      iovec& b = op.buffers[op.first];
      op.Consume(read_ahead_.Extract(b.iov_base, b.iov_len));
      continue;
    }
    int fd = Handle();
    if (fd < 0) RaiseNotConnected();
    Receive r;
    PrepareReceive(r);
    msghdr msg{};
    msg.msg_iov = r.iov;
    msg.msg_iovlen = static_cast<size_t>(r.count);
    // The descriptor blocks (for the direct receive); every other call asks not to.
    ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
    woken_for_input_ = false;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (first_attempt) read_usually_waits_ = true;
        // The reader waits for the peer: what comes now comes while it is there.
        input_since_ms_.store(0, std::memory_order_relaxed);
        return Progress::kPending;
      }
      if (errno == EINTR) continue;
      RaiseLastSocketError();
    }
    TakeReceived(r, static_cast<size_t>(n));
  }
  return Progress::kDone;
}

bool TVqTCPSocket::ReceiveDirect(const IoReactorPtr& me) {
  Op& op = read_;
  std::unique_lock<std::recursive_mutex> lock(socket_lock_);
  // Only the owner's own wait without a routine, with nothing else for its reactor to do, and
  // with nothing the read-ahead could serve.
  if (!op.pending.load() || op.routine || op.reactor != me || read_ahead_.size > 0 || op.Done()) return false;
  // Without a descriptor the poll reports the read's end.
  if (Handle() < 0 || !me->TakeSoleWatch(&op)) return false;
  if (op.watched_on == me.get()) op.watched_on = nullptr;
  Receive r;
  PrepareReceive(r);
  const int fd = BeginBlockingReceive();
  // Waits never run under the lock (completions are called outside it), so this lets it go.
  lock.unlock();
  msghdr msg{};
  msg.msg_iov = r.iov;
  msg.msg_iovlen = static_cast<size_t>(r.count);
  const ssize_t n = recvmsg(fd, &msg, 0);
  const int error = errno;
  lock.lock();
  woken_for_input_ = false;
  const bool closed = Handle() != fd;
  EndBlockingReceive();
  // Ended meanwhile (a disconnect on another thread): the result goes nowhere.
  if (!op.pending.load()) return true;
  std::exception_ptr failure;
  try {
    if (n < 0) {
      if (error != EINTR && error != EAGAIN && error != EWOULDBLOCK) RaiseSocketError(error);
    } else {
      // Our own close ended the receive: the read fails as on a closed socket, not as a peer's end.
      if (n == 0 && closed) RaiseNotConnected();
      TakeReceived(r, static_cast<size_t>(n));
    }
    if (!op.Done() && !(op.some && op.moved > 0)) {
      // Still to wait: the read is watched again, so a wait that polls (new work came for the
      // thread meanwhile) still sees it.
      Watch(op);
      return true;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  Finish(op, failure);
  return true;
}

TVqTCPSocket::Progress TVqTCPSocket::ContinueWrite() {
  Op& op = write_;
  while (!op.Done()) {
    int fd = Handle();
    if (fd < 0) RaiseNotConnected();
    msghdr msg{};
    msg.msg_iov = op.buffers.data() + op.first;
    msg.msg_iovlen = std::min<size_t>(op.buffers.size() - op.first, IOV_MAX);
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Progress::kPending;
      if (errno == EINTR) continue;
      RaiseLastSocketError();
    }
    op.Consume(static_cast<size_t>(n));
  }
  return Progress::kDone;
}

bool TVqTCPSocket::SendUnlocked(std::span<const iovec> buffers, size_t& sent, std::exception_ptr& error) {
  int fd;
  {
    std::lock_guard<std::recursive_mutex> lock(socket_lock_);
    fd = BeginUnlockedSend();
  }
  if (fd < 0) return false;
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(buffers.data());
  msg.msg_iovlen = std::min<size_t>(buffers.size(), IOV_MAX);
  ssize_t n;
  do {
    n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  const int send_error = errno;
  bool closed;
  {
    std::lock_guard<std::recursive_mutex> lock(socket_lock_);
    closed = Handle() != fd;
    EndUnlockedSend();
  }
  if (n >= 0) {
    sent = static_cast<size_t>(n);
  } else if (closed) {
    // Our own close ended the send: the write fails as on a closed socket.
    error = MakeNotConnectedError();
  } else if (send_error != EAGAIN && send_error != EWOULDBLOCK) {
    try {
      RaiseSocketError(send_error);
    } catch (...) {
      error = std::current_exception();
    }
  }
  return true;
}

bool TVqTCPSocket::WaitFor(Op& op, uint32_t timeout_ms) {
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
    if (!registered && op.reactor != me) {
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
  std::exception_ptr error;
  {
    std::lock_guard<std::recursive_mutex> lock(socket_lock_);
    if (!op.pending.load()) {
      error = std::move(op.error);
      op.error = nullptr;
    }
  }
  if (error) std::rethrow_exception(error);
  return true;
}

void TVqTCPSocket::OnClosed() {
  std::lock_guard<std::recursive_mutex> lock(socket_lock_);
  for (Op* op : {&read_, &write_}) {
    if (op->pending.load() && op->reactor) op->reactor->Wake();
  }
}

void TVqTCPSocket::Disconnect() {
  Close();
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

void TVqTCPSocket::SetSendStallLimit(uint32_t limit_ms) {
  std::lock_guard<std::recursive_mutex> lock(socket_lock_);
  const int fd = Handle();
  if (fd < 0) return;
  // The kernel ends the connection (ETIMEDOUT) once sent data stays unacknowledged, or its
  // window probes keep finding the peer's window closed, for that long: a write waiting for
  // room then fails instead of waiting for ever.
  const unsigned int value = limit_ms;
  if (setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &value, sizeof value) != 0) RaiseLastSocketError();
}

void TVqTCPSocket::SetSendBacklogLimit(uint32_t bytes) {
  std::lock_guard<std::recursive_mutex> lock(socket_lock_);
  const int fd = Handle();
  if (fd < 0) return;
  // The kernel's own queue of unsent bytes stays below this: a poll reports room, and a send
  // takes bytes, only while less is waiting. (0 asks for the system's default back.)
  const unsigned int value = bytes > 0 ? bytes : UINT_MAX;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof value) != 0) RaiseLastSocketError();
}

int TVqTCPSocket::GetReadableCount() {
  std::lock_guard<std::recursive_mutex> lock(socket_lock_);
  int fd = Handle();
  if (fd < 0) RaiseNotConnected();
  int count = 0;
  if (ioctl(fd, FIONREAD, &count) < 0) RaiseLastSocketError();
  return count + read_ahead_.size;
}

bool TVqTCPSocket::HasInput(uint32_t wait_us) {
  int fd;
  {
    std::lock_guard<std::recursive_mutex> lock(socket_lock_);
    fd = Handle();
    // Closed: a read says so at once. A read in flight is its thread's to finish.
    if (fd < 0 || read_ahead_.size > 0 || ReadPending() || woken_for_input_) return true;
    // The last receive took less than it offered: the socket was empty then, and bytes that
    // came since fire a park's watch at once (level-triggered). A poll to learn only that cost
    // a system call a frame on every video link, which parks after each frame.
    if (wait_us == 0 && read_usually_waits_) return false;
    // A linger goes straight to its wait, which ends at once on bytes already there: a look
    // first cost a call link a system call a message. Only a poller's stamp (bytes that waited
    // for a thread) needs the look, as the wait forgets it and bytes already there came by it.
    const bool stamped = input_since_ms_.load(std::memory_order_relaxed) != 0;
    if (wait_us == 0 || stamped) {
      pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
      const int now = poll(&p, 1, 0);
      if (now != 0 || wait_us == 0) return now != 0;
    }
    input_since_ms_.store(0, std::memory_order_relaxed);
    // The wait runs without the lock, which writers of the link need; the descriptor is kept
    // this link's meanwhile, and a close shuts it down, which ends the wait.
    fd = BeginWatch();
  }
  // Other links of this thread's set that have input end the wait, unless another thread of
  // the set looks for them: the link then parks and the thread serves them.
  TVqLingerBreak& linger_break = CurrentLingerBreak();
  const bool breakable = linger_break.fd >= 0 && !(linger_break.others_look &&
                                                   linger_break.others_look->load(std::memory_order_acquire));
  pollfd p[2] = {{fd, static_cast<short>(POLLIN | POLLRDHUP), 0}, {linger_break.fd, POLLIN, 0}};
  const timespec wait{0, static_cast<long>(std::min<uint32_t>(wait_us, 999999)) * 1000};
  const int ready = ppoll(p, breakable ? 2 : 1, &wait, nullptr);
  std::lock_guard<std::recursive_mutex> lock(socket_lock_);
  EndWatch();
  if (ready > 0 && p[0].revents == 0) {
    linger_break.broke = true;
    return false;
  }
  return ready > 0;
}

int TVqTCPSocket::BeginIdleWatch() {
  std::lock_guard<std::recursive_mutex> lock(socket_lock_);
  input_since_ms_.store(0, std::memory_order_relaxed);
  return BeginWatch();
}

void TVqTCPSocket::EndIdleWatch(bool fired, uint64_t fired_ms) {
  std::lock_guard<std::recursive_mutex> lock(socket_lock_);
  EndWatch();
  woken_for_input_ = fired;
  input_since_ms_.store(fired ? fired_ms : 0, std::memory_order_relaxed);
}

int TVqTCPSocket::BeginRoomWatch() {
  std::lock_guard<std::recursive_mutex> lock(socket_lock_);
  return BeginRoomUse();
}

void TVqTCPSocket::EndRoomWatch() {
  std::lock_guard<std::recursive_mutex> lock(socket_lock_);
  EndRoomUse();
}

IVqTCPSocketPtr CreateTCPSocket(int fd) { return std::make_shared<TVqTCPSocket>(fd); }

}  // namespace vq
