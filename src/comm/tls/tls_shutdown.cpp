#include "comm/tls/tls_shutdown.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <climits>

#include "core/clock.h"

namespace vq {

namespace {

// What the shutdown reads at a time while it throws away data that came before the peer's
// close_notify.
constexpr int kShutdownDrainSize = 32768;
// The longest single wait of the shutdown between two looks at its state: wake-ups are sent,
// this only bounds the cost of one that got lost.
constexpr uint32_t kShutdownPollMs = 100;

}  // namespace

void TVqTLSShutdown::ReleaseReadSlot() {
  read_state_.store(kReadNone);
  NoteReadProgress();
}

void TVqTLSShutdown::NoteReadProgress() {
  read_progress_.fetch_add(1);
  WakeShutdown();
}

bool TVqTLSShutdown::LargeReadInFlight() const {
  return read_state_.load() == kReadUser && read_want_ - read_got_ > kMaxRecordPlain;
}

// Lets a waiting shutdown look again (a read moved, ended, or a write let go of the link).
void TVqTLSShutdown::WakeShutdown() {
  if (!shutdown_started_.load()) return;
  std::lock_guard<std::mutex> g(shutdown_mutex_);
  if (shutdown_waiter_) shutdown_waiter_->Wake();
}

uint64_t TVqTLSShutdown::IdleDeadline() { return Clock().TickMs() + kSSLShutdownIdleMs; }

// One alertable wait of the shutdown thread, at most until the deadline; false once it has
// passed (the caller then gives up on the peer).
bool TVqTLSShutdown::WaitIdle(const IoReactorPtr& me, uint64_t deadline) {
  const uint64_t now = Clock().TickMs();
  if (now >= deadline) return false;
  ClockWakeHook hook(me, true);
  me->Wait(static_cast<int>(std::min<uint64_t>({deadline - now, kShutdownPollMs, INT_MAX})));
  return true;
}

void TVqTLSShutdown::RunShutdown(const IoReactorPtr& me, bool from_destructor) {
  // A write in progress finishes its record first (new ones are refused now).
  std::unique_lock<std::mutex> writer(write_lock_, std::defer_lock);
  uint64_t idle = IdleDeadline();
  while (!writer.try_lock()) {
    if (!WaitIdle(me, idle)) return;  // the caller closes TCP, which fails that write
  }
  if (ssl_failed_.load() || !socket_->GetConnected()) return;
  int rc;
  {
    std::unique_lock<std::mutex> g(ssl_lock_);
    if (!ssl_) return;
    rc = SSL_shutdown(ssl_);
    if (rc < 0) {
      const int error = SSL_get_error(ssl_, rc);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) RaiseSSLError(error);
    }
    FlushAndRelease(g, IdleDeadline());
  }
  writer.unlock();
  // rc 1: the peer's close_notify came before ours.
  if (rc == 1 || read_ended_.load()) return;

  uint64_t progress = read_progress_.load();
  idle = IdleDeadline();
  for (;;) {
    if (read_ended_.load()) return;
    int expected = kReadNone;
    if (read_state_.compare_exchange_strong(expected, kReadShutdown)) return DrainToCloseNotify(me);
    if (expected == kReadUser && read_thread_.load() == std::this_thread::get_id()) {
      // This thread's own read waits for data that will not be asked for any more: it ends
      // with the close, and its plain read in flight goes on as the shutdown's.
      read_error_ = std::make_exception_ptr(EIdConnClosedGracefully(kConnClosedGracefullyText));
      read_state_.store(kReadShutdown);
      return DrainToCloseNotify(me);
    }
    // A destroyed socket has no reader coming back for its read.
    if (from_destructor) return;
    const uint64_t now_progress = read_progress_.load();
    if (now_progress != progress) {
      progress = now_progress;
      idle = IdleDeadline();
    }
    if (!WaitIdle(me, idle)) return;
  }
}

// Holds the read slot: reads and throws away what comes before the peer's close_notify.
void TVqTLSShutdown::DrainToCloseNotify(const IoReactorPtr&) {
  plain_size_ = 0;
  std::vector<uint8_t> sink(kShutdownDrainSize);
  uint64_t idle = IdleDeadline();
  try {
    for (;;) {
      int n;
      int error = SSL_ERROR_NONE;
      {
        std::unique_lock<std::mutex> g(ssl_lock_);
        n = SSL_read(ssl_, sink.data(), static_cast<int>(sink.size()));
        if (n <= 0) error = SSL_get_error(ssl_, n);
      }
      if (n > 0) continue;
      if (error == SSL_ERROR_ZERO_RETURN) break;
      if (error != SSL_ERROR_WANT_READ) RaiseSSLError(error);
      if (!FetchCipherText(idle, /*large_read=*/false)) {
        // No progress: the caller closes TCP, which ends the plain read in flight.
        socket_->Disconnect();
        try {
          socket_->WaitForRead(0);
        } catch (...) {
        }
        cipher_pending_ = false;
        break;
      }
      idle = IdleDeadline();
    }
  } catch (...) {
    read_ended_.store(true);
    throw;
  }
  read_ended_.store(true);
}

}  // namespace vq
