// The socket of a link that may be switched to TLS in place. Its parts, one job each: the
// record layer (tls_record_layer: the session, its rings, records out and ciphertext in), the
// handshake (tls_handshake), the read slot and the shutdown (tls_shutdown). This file is the
// socket's own I/O: what a caller's read, write and disconnect do, plain or secure.
#include "comm/tls/tls_socket.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include "comm/tls/tls_shutdown.h"
#include "core/clock.h"
#include "core/debug_log.h"

namespace vq {

namespace {

// A read of fewer bytes than this (a frame's header, a small body) asks OpenSSL for up to
// kPlainReadAhead into the reader's own buffer, and the reads that follow take their bytes from
// there: a small message costs one SSL_read, not one per piece the frame layer asks for. Larger
// reads go straight into the caller's buffer, so a large body is not copied twice.
constexpr int kSmallPlainRead = 512;
constexpr int kPlainReadAhead = 8192;

// The socket itself: plain forwarding until SSLAccept / SSLConnect; then every byte goes
// through the record layer, reads through the read slot, and Disconnect runs the shutdown.
class TVqSSLSocket final : public IVqSSLSocket, private TVqTLSShutdown {
 public:
  explicit TVqSSLSocket(IVqTCPSocketPtr socket) : TVqTLSShutdown(std::move(socket)) {}

  ~TVqSSLSocket() override {
    if (secure_.load() && !shutdown_started_.load()) {
      try {
        Shutdown(/*from_destructor=*/true);
      } catch (...) {
      }
    }
    if (cipher_pending_) {
      // A plain read cut short (a handshake that timed out) still fills the input ring, which
      // goes with this object: end it, even when others hold the plain socket.
      try {
        socket_->Disconnect();
      } catch (...) {
      }
    }
    // The record layer frees the session once the shutdown is over.
  }

  TVqNetworkAddress GetLocalAddress() const override { return socket_->GetLocalAddress(); }
  TVqNetworkAddress GetPeerAddress() const override { return socket_->GetPeerAddress(); }
  bool GetConnected() const override { return socket_->GetConnected(); }
  bool GetIsSecure() const override { return secure_.load(); }
  IVqTCPSocketPtr GetTCPSocket() const override { return socket_; }

  void Read(void* buffer, int size) override {
    if (!secure_) return socket_->Read(buffer, size);
    ReadAsync(buffer, size);
    WaitForRead(kInfiniteTimeout);
  }

  void ReadAsync(void* buffer, int size) override {
    if (!secure_) return socket_->ReadAsync(buffer, size);
    // Named before the slot is taken, so a shutdown that sees the slot taken sees its owner.
    read_thread_.store(std::this_thread::get_id());
    int expected = kReadNone;
    if (!read_state_.compare_exchange_strong(expected, kReadUser)) {
      if (expected == kReadUser) throw EVqTCPSocket(kAnotherReadText);
      throw EIdConnClosedGracefully(kConnClosedGracefullyText);
    }
    if (shutdown_started_.load()) {
      ReleaseReadSlot();
      throw EIdConnClosedGracefully(kConnClosedGracefullyText);
    }
    if (!socket_->GetConnected()) {
      ReleaseReadSlot();
      RaiseNotConnected();
    }
    read_error_ = nullptr;
    read_buffer_ = static_cast<uint8_t*>(buffer);
    read_want_ = size > 0 ? size : 0;
    read_got_ = 0;
    TakePlainAhead();
    if (read_got_ >= read_want_) ReleaseReadSlot();
  }

  bool WaitForRead(uint32_t timeout_ms) override {
    if (!secure_) return socket_->WaitForRead(timeout_ms);
    if (read_state_.load() != kReadUser) {
      // No read in flight; a read that the shutdown took over ends here.
      if (read_error_) std::rethrow_exception(std::exchange(read_error_, nullptr));
      return true;
    }
    const uint64_t deadline = Deadline(timeout_ms);
    try {
      for (;;) {
        const int want = read_want_ - read_got_;
        const bool ahead = want < kSmallPlainRead;
        if (ahead && !plain_ahead_) plain_ahead_ = std::make_unique<uint8_t[]>(kPlainReadAhead);
        int n = 0;
        int error = SSL_ERROR_NONE;
        {
          std::unique_lock<std::mutex> g(ssl_lock_);
          const int64_t produced = out_->BioWriteTotalCount();
          n = ahead ? SSL_read(ssl_, plain_ahead_.get(), kPlainReadAhead)
                    : SSL_read(ssl_, read_buffer_ + read_got_, want);
          if (n <= 0) error = SSL_get_error(ssl_, n);
          // Only a read that produced output (a post-handshake answer) sends: the reader never
          // queues behind a writer's long TCP write for nothing.
          if (out_->BioWriteTotalCount() != produced) FlushAndRelease(g);
        }
        if (n > 0) {
          if (ahead) {
            plain_head_ = 0;
            plain_size_ = n;
            TakePlainAhead();
          } else {
            read_got_ += n;
          }
          if (read_got_ >= read_want_) {
            ReleaseReadSlot();
            return true;
          }
          continue;
        }
        if (error == SSL_ERROR_ZERO_RETURN) throw EIdConnClosedGracefully(kConnClosedGracefullyText);
        if (error != SSL_ERROR_WANT_READ) RaiseSSLError(error);
        if (!FetchCipherText(deadline, LargeReadInFlight())) return false;
        NoteReadProgress();
      }
    } catch (...) {
      // The peer's close_notify or a broken link: the shutdown need not wait for more.
      read_ended_.store(true);
      ReleaseReadSlot();
      throw;
    }
  }

  void Write(const void* buffer, int size) override {
    if (!secure_) return socket_->Write(buffer, size);
    const iovec part = Part(buffer, size);
    WriteParts({&part, 1});
  }

  void Write(const void* header, int header_size, const void* data, int data_size) override {
    if (!secure_) return socket_->Write(header, header_size, data, data_size);
    const iovec parts[2] = {Part(header, header_size), Part(data, data_size)};
    WriteParts(parts);
  }
  int TryWrite(const void* header, int header_size, const void* data, int data_size) override {
    if (!secure_) return socket_->TryWrite(header, header_size, data, data_size);
    const iovec parts[2] = {Part(header, header_size), Part(data, data_size)};
    return TryWriteParts(parts);
  }
  void WriteGathered(std::span<const iovec> parts) override {
    if (!secure_) return socket_->WriteGathered(parts);
    WriteParts(parts);
  }
  int TryWriteGathered(std::span<const iovec> parts) override {
    if (!secure_) return socket_->TryWriteGathered(parts);
    return TryWriteParts(parts);
  }

  bool TryFlush() override {
    if (!secure_) return socket_->TryFlush();
    std::unique_lock<std::mutex> g(ssl_lock_);
    return TryFlushLocked(g);
  }

  void Disconnect() override {
    if (!secure_) return socket_->Disconnect();
    Shutdown(/*from_destructor=*/false);
  }

  // Records travel on the plain socket, whose kernel link the limit is about.
  void SetSendStallLimit(uint32_t limit_ms) override { socket_->SetSendStallLimit(limit_ms); }
  // Its records wait in the plain socket's queue; the output ring adds at most 64 KiB.
  void SetSendBacklogLimit(uint32_t bytes) override { socket_->SetSendBacklogLimit(bytes); }
  // Over TLS the plain socket's reads take any amount and cannot see where a record ends, so
  // they keep the kernel's own pace; a link that stays plain reads records as before.
  void SetDelayedAcks(bool on) override { socket_->SetDelayedAcks(on); }

  bool HasInput(uint32_t wait_us) override {
    if (!secure_) return socket_->HasInput(wait_us);
    // The slot holder's state is looked at only while holding the read slot, as a read does: a
    // shutdown on another thread reads through the slot whenever no read holds it. Taken, it
    // is a read in flight or the shutdown, and the reader's next read learns which.
    read_thread_.store(std::this_thread::get_id());
    int expected = kReadNone;
    if (!read_state_.compare_exchange_strong(expected, kReadUser)) return true;
    struct SlotRelease {
      TVqSSLSocket* socket;
      ~SlotRelease() { socket->ReleaseReadSlot(); }
    } release{this};
    if (shutdown_started_.load() || cipher_pending_ || plain_size_ > 0 || HasDecryptedData()) return true;
    if (!socket_->HasInput(wait_us)) return false;
    // Ciphertext waits in the system. It may carry no data at all (the session tickets a server
    // sends after the handshake): take it in and look, so that a reader does not wait on its
    // thread for data that may be long in coming.
    bool fetched = false;
    try {
      fetched = FetchCipherText(Clock().TickMs(), LargeReadInFlight());
    } catch (...) {
      return true;  // the read that follows meets the failure
    }
    // Not fetched: the plain read stays in flight, and this thread's next read finishes it.
    return !fetched || HasDecryptedData() || socket_->HasInput(0);
  }
  int BeginIdleWatch() override { return socket_->BeginIdleWatch(); }
  // While not secure (a plain link, or one before its handshake) every byte goes through the
  // plain socket, whose key tells the truth; once secure, records may wait decrypted or half
  // read here, and the poller asks the system.
  TIdleWatchKey GetIdleWatchKey() override { return secure_ ? TIdleWatchKey{} : socket_->GetIdleWatchKey(); }
  void EndIdleWatch(bool fired = false, uint64_t fired_ms = 0) override { socket_->EndIdleWatch(fired, fired_ms); }
  uint64_t GetInputSinceMs() const override { return socket_->GetInputSinceMs(); }
  int BeginRoomWatch() override { return socket_->BeginRoomWatch(); }
  void EndRoomWatch() override { socket_->EndRoomWatch(); }

  void SSLAccept(SSL_CTX* ctx) override { Handshake(ctx, true, nullptr, {}); }

  void SSLConnect(SSL_CTX* ctx, const IVqSSLSessionCachePtr& cache, const TVqNetworkAddress& peer) override {
    Handshake(ctx, false, cache, peer);
  }

 private:
  // Runs the shutdown on this thread, or waits for the one another thread runs.
  void Shutdown(bool from_destructor) {
    IoReactorPtr me = IoReactor::CurrentShared();
    {
      std::unique_lock<std::mutex> g(shutdown_mutex_);
      if (shutdown_state_ != kShutdownNone) {
        // Called again from inside this thread's own shutdown (a completion run by its wait):
        // the outer call finishes the work.
        if (shutdown_state_ == kShutdownRunning && shutdown_thread_ == std::this_thread::get_id()) return;
        done_waiters_.push_back(me);
        while (shutdown_state_ != kShutdownDone) {
          g.unlock();
          me->Wait(-1);
          g.lock();
        }
        done_waiters_.erase(std::find(done_waiters_.begin(), done_waiters_.end(), me));
        return;
      }
      shutdown_state_ = kShutdownRunning;
      shutdown_thread_ = std::this_thread::get_id();
      shutdown_waiter_ = me;
    }
    shutdown_started_.store(true);
    try {
      RunShutdown(me, from_destructor);
    } catch (const std::exception& e) {
      if (!IsSocketLibraryException(e)) DebugPrintProcException(e);
    } catch (...) {
    }
    try {
      socket_->Disconnect();
    } catch (...) {
    }
    std::lock_guard<std::mutex> g(shutdown_mutex_);
    shutdown_state_ = kShutdownDone;
    shutdown_waiter_.reset();
    for (const IoReactorPtr& w : done_waiters_) w->Wake();
  }

  // Moves what the read-ahead holds into the read in flight, as far as it wants. Slot holder.
  void TakePlainAhead() {
    const int n = std::min(plain_size_, read_want_ - read_got_);
    if (n <= 0) return;
    std::memcpy(read_buffer_ + read_got_, plain_ahead_.get() + plain_head_, static_cast<size_t>(n));
    read_got_ += n;
    plain_head_ += n;
    plain_size_ -= n;
  }
};

}  // namespace

IVqSSLSocketPtr CreateSSLSocket(IVqTCPSocketPtr socket) { return std::make_shared<TVqSSLSocket>(std::move(socket)); }

}  // namespace vq
