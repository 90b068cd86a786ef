#include "comm/transport/tcp_read_side.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "comm/transport/linger_break.h"
#include "comm/transport/socket_errors.h"

namespace vq {

namespace {

constexpr size_t kSmallRead = 512;
constexpr size_t kSmallReadAhead = 8192;
// With delayed acknowledgements the system forgets the hold only when its delayed timer sends
// one (a link quiet for longer than the timer), so asking again every so many receives keeps
// it at one system call for that many records, and after a quiet spell at most that many are
// acknowledged one by one.
constexpr int kReceivesPerHold = 4;

}  // namespace

size_t TVqTCPReadSide::ReadAheadBuffer::Extract(void* to, size_t count) {
  size_t n = std::min(count, static_cast<size_t>(size));
  std::memcpy(to, bytes.data() + head, n);
  head += static_cast<int>(n);
  size -= static_cast<int>(n);
  if (size == 0) head = 0;
  return n;
}

size_t TVqTCPReadSide::PrepareReceive(Receive& r) {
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

void TVqTCPReadSide::TakeReceived(const Receive& r, size_t n) {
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

void TVqTCPReadSide::HoldAcksNowAndThen(int fd) {
  if (--receives_to_hold_ > 0) return;
  receives_to_hold_ = kReceivesPerHold;
  // Linux keeps a link that both sends and receives in this mode itself: the acknowledgement
  // waits for the delayed timer, the second small segment, or a send it can ride on.
  const int hold = 0;
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &hold, sizeof hold);
}

void TVqTCPReadSide::SendHeldAck(int fd) {
  // An even non-zero value sends the acknowledgement pending now and keeps holding later ones.
  const int send_now_and_hold = 2;
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &send_now_and_hold, sizeof send_now_and_hold);
}

bool TVqTCPReadSide::TakeFromReadAhead(void* buffer, size_t size) {
  // A record's header and a small body mostly came with the receive before them: two locks a
  // frame of every link were spent on reads that never reach the system.
  if (size == 0 || static_cast<size_t>(read_ahead_.size) < size) return false;
  if (read_.pending.load(std::memory_order_acquire) || read_.error_kept.load(std::memory_order_relaxed)) return false;
  read_ahead_.Extract(buffer, size);
  last_read_count_.store(static_cast<int>(size), std::memory_order_release);
  return true;
}

TVqTCPReadSide::Progress TVqTCPReadSide::ContinueRead(bool first_attempt) {
  Op& op = read_;
  if (first_attempt && read_usually_waits_ && !woken_for_input_ && read_ahead_.size == 0 && !op.Done() &&
      Handle() >= 0) {
    input_since_ms_.store(0, std::memory_order_relaxed);
    return Progress::kPending;
  }
  // A read that takes any amount knows nothing of records, so it keeps the system's own pace.
  const bool delayed_acks = delayed_acks_.load(std::memory_order_relaxed) && !op.some;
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
    if (delayed_acks) HoldAcksNowAndThen(fd);
    // The descriptor blocks (for the direct receive); every other call asks not to.
    ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
    woken_for_input_ = false;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Waiting inside a record, or woken for nothing: a peer may be holding its next
        // bytes until it hears that its last ones came.
        if (delayed_acks) SendHeldAck(fd);
        if (first_attempt) read_usually_waits_ = true;
        // The reader waits for the peer: what comes now comes while it is there.
        input_since_ms_.store(0, std::memory_order_relaxed);
        return Progress::kPending;
      }
      if (errno == EINTR) continue;
      RaiseLastSocketError();
    }
    TakeReceived(r, static_cast<size_t>(n));
    // A small read (a record's header) that took exactly its bytes and nothing after them: its
    // sender split the record, and the rest may wait for the acknowledgement, while the next
    // read goes to wait for readiness without a receive that would have found out.
    if (delayed_acks && static_cast<size_t>(n) == r.wanted && r.wanted < kSmallRead) SendHeldAck(fd);
  }
  return Progress::kDone;
}

bool TVqTCPReadSide::ReceiveDirect(const IoReactorPtr& me) {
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
  const bool delayed_acks = delayed_acks_.load(std::memory_order_relaxed) && !op.some;
  if (delayed_acks) HoldAcksNowAndThen(fd);
  const ssize_t n = recvmsg(fd, &msg, 0);
  const int error = errno;
  // The reader goes on waiting inside a record (its read is short, or was a header that came
  // alone): see ContinueRead. The descriptor is still this receive's until it ends.
  if (delayed_acks && n > 0 &&
      (static_cast<size_t>(n) < r.wanted || (static_cast<size_t>(n) == r.wanted && r.wanted < kSmallRead)))
    SendHeldAck(fd);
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

int TVqTCPReadSide::ReadableCount() {
  std::lock_guard<std::recursive_mutex> lock(socket_lock_);
  int fd = Handle();
  if (fd < 0) RaiseNotConnected();
  int count = 0;
  if (ioctl(fd, FIONREAD, &count) < 0) RaiseLastSocketError();
  return count + read_ahead_.size;
}

bool TVqTCPReadSide::Linger(uint32_t wait_us) {
  // The answers from the reader's own state need no lock: only the reader's thread writes it
  // (its receives, and the idle watch's end before the poller hands it the link), and a link
  // asks twice a frame, after the frame it was woken for and before it parks.
  if (Handle() < 0 || read_ahead_.size > 0 || ReadPending() || woken_for_input_) return true;
  if (wait_us == 0 && read_usually_waits_) return false;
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

IVqSocket::TIdleWatchKey TVqTCPReadSide::IdleWatchKeyLocked() const {
  if (Handle() < 0) return {};
  // A receive that took less than it offered emptied the socket; a report since (woken) or
  // bytes kept back (read-ahead) say the reader has not caught up with it.
  return {DescriptorKey(), read_usually_waits_ && !woken_for_input_ && read_ahead_.size == 0 && !ReadPending()};
}

int TVqTCPReadSide::BeginIdle() {
  std::lock_guard<std::recursive_mutex> lock(socket_lock_);
  input_since_ms_.store(0, std::memory_order_relaxed);
  const int fd = BeginWatch();
  // The key the poller asks for next, taken in the same section: the reader is parked from
  // here, so what it tells cannot change until the watch ends.
  idle_key_ = fd >= 0 ? IdleWatchKeyLocked() : IVqSocket::TIdleWatchKey{};
  return fd;
}

IVqSocket::TIdleWatchKey TVqTCPReadSide::IdleWatchKey() {
  // Between BeginIdle and the watch's end (the reader's thread, parking): the key taken then,
  // unless the descriptor was closed since.
  if (idle_key_.descriptor != 0) return Handle() >= 0 ? idle_key_ : IVqSocket::TIdleWatchKey{};
  std::lock_guard<std::recursive_mutex> lock(socket_lock_);
  return IdleWatchKeyLocked();
}

void TVqTCPReadSide::EndIdle(bool fired, uint64_t fired_ms) {
  std::lock_guard<std::recursive_mutex> lock(socket_lock_);
  EndWatch();
  idle_key_ = {};
  woken_for_input_ = fired;
  input_since_ms_.store(fired ? fired_ms : 0, std::memory_order_relaxed);
  // A watch that ended without the system's word on input (refused, or a report that may
  // predate the park) leaves the socket's state unknown: the next look asks the system.
  if (!fired) read_usually_waits_ = false;
}

}  // namespace vq
