#include "comm/tls/tls_socket.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "comm/tls/openssl_buffer_bio.h"
#include "comm/tls/openssl_utils.h"
#include "comm/tls/ssl_session_cache.h"
#include "comm/transport/io_reactor.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "core/threads/adaptive_spin.h"
#include "data/messages/comm_errors.h"

namespace vq {

namespace {

// A TLS handshake is a read before login: it may not hold a link task for longer than the
// other handshake reads.
constexpr uint32_t kSSLHandshakeTimeoutMs = 5000;
// The most plaintext one TLS record carries, and the most ciphertext it takes (TLS 1.3: the
// plaintext, its content type, a 16-byte tag, a 5-byte header, with room to spare).
constexpr int kMaxRecordPlain = 16384;
constexpr int kMaxRecordCipher = kMaxRecordPlain + 256;
// The room in the output ring a write without waiting needs to begin a record: two records'
// worth, so OpenSSL never finds too little and asks for the same write again.
constexpr int kTryRecordRoom = 2 * kMaxRecordCipher;
// The most one call hands OpenSSL of a part's records at a time (whole records, within an int).
constexpr size_t kMaxEncryptRun = size_t{kMaxRecordPlain} * 8192;
// A read that still wants more than a record's plaintext (a large body on its way) watches the
// link busily for the next ciphertext, as long as such waits have lately been short, before it
// sleeps in the system: on loopback the peer's next send came within tens of microseconds, and
// a reader asleep by then cost both sides a wake-up each time (the sender's system call woke it).
// One reader of the process at a time; a slow network's waits end the spinning.
constexpr auto kCipherSpinCeiling = std::chrono::microseconds(50);
TVqSpinGate cipher_spin{kCipherSpinCeiling, 1};
// A read of fewer bytes than this (a frame's header, a small body) asks OpenSSL for up to
// kPlainReadAhead into the reader's own buffer, and the reads that follow take their bytes from
// there: a small message costs one SSL_read, not one per piece the frame layer asks for. Larger
// reads go straight into the caller's buffer, so a large body is not copied twice.
constexpr int kSmallPlainRead = 512;
constexpr int kPlainReadAhead = 8192;
// What the shutdown reads at a time while it throws away data that came before the peer's
// close_notify.
constexpr int kShutdownDrainSize = 32768;
// The longest single wait of the shutdown between two looks at its state: wake-ups are sent,
// this only bounds the cost of one that got lost.
constexpr uint32_t kShutdownPollMs = 100;

enum ReadState : int { kReadNone, kReadUser, kReadShutdown };
enum ShutdownState : int { kShutdownNone, kShutdownRunning, kShutdownDone };

// Plain forwarding until SSLAccept / SSLConnect; then every byte goes through OpenSSL, whose
// ciphertext moves between two ring BIOs and the plain socket. OpenSSL calls run under
// ssl_lock_; ciphertext leaves in the order OpenSSL produced it (out_lock_ is taken before
// ssl_lock_ is let go, and whoever holds out_lock_ is the output ring's only reader). Reads
// keep the plain socket's rule: one thread reads, and a read cut short by a time-out stays in
// flight for the next wait on that thread. The read slot (read_state_) is shared with the
// shutdown, which reads through it when no caller's read is in flight.
class TVqSSLSocket final : public IVqSSLSocket {
 public:
  explicit TVqSSLSocket(IVqTCPSocketPtr socket) : socket_(std::move(socket)) {}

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
    std::lock_guard<std::mutex> g(ssl_lock_);
    if (ssl_) {
      if (cache_) cache_->AfterSSLShutdown(ssl_);
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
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
        if (!FetchCipherText(deadline)) return false;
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
      fetched = FetchCipherText(Clock().TickMs());
    } catch (...) {
      return true;  // the read that follows meets the failure
    }
    // Not fetched: the plain read stays in flight, and this thread's next read finishes it.
    return !fetched || HasDecryptedData() || socket_->HasInput(0);
  }
  int BeginIdleWatch() override { return socket_->BeginIdleWatch(); }
  void EndIdleWatch(bool fired = false, uint64_t fired_ms = 0) override { socket_->EndIdleWatch(fired, fired_ms); }
  uint64_t GetInputSinceMs() const override { return socket_->GetInputSinceMs(); }
  int BeginRoomWatch() override { return socket_->BeginRoomWatch(); }
  void EndRoomWatch() override { socket_->EndRoomWatch(); }

  void SSLAccept(SSL_CTX* ctx) override { Handshake(ctx, true, nullptr, {}); }

  void SSLConnect(SSL_CTX* ctx, const IVqSSLSessionCachePtr& cache, const TVqNetworkAddress& peer) override {
    Handshake(ctx, false, cache, peer);
  }

 private:
  static uint64_t Deadline(uint32_t timeout_ms) {
    if (timeout_ms == kInfiniteTimeout) return UINT64_MAX;
    return Clock().TickMs() + timeout_ms;
  }

  static uint64_t IdleDeadline() { return Clock().TickMs() + kSSLShutdownIdleMs; }

  // A hard OpenSSL error: no close_notify follows on this link.
  [[noreturn]] void RaiseSSLError(int error) {
    ssl_failed_.store(true);
    std::string text = OpenSSLErrorText();
    throw EVqSSLSocketException("SSL error " + std::to_string(error) + ": " + text);
  }

  void Handshake(SSL_CTX* ctx, bool server, const IVqSSLSessionCachePtr& cache, const TVqNetworkAddress& peer) {
    if (!ctx) RaiseVqCommSSLCertificateError();
    {
      std::lock_guard<std::mutex> g(ssl_lock_);
      if (ssl_) RaiseVqCommAlreadyConnected();
      in_ = std::make_unique<TVqOpenSSLBufferBio>();
      out_ = std::make_unique<TVqOpenSSLBufferBio>();
      ssl_ = SSL_new(ctx);
      if (!ssl_) RaiseSSLError(SSL_ERROR_SSL);
      BIO_up_ref(in_->Bio());
      BIO_up_ref(out_->Bio());
      SSL_set_bio(ssl_, in_->Bio(), out_->Bio());
      if (server) {
        SSL_set_accept_state(ssl_);
      } else {
        cache_ = cache;
        if (cache_) cache_->BeforeSSLConnect(ssl_, peer);
        SSL_set_connect_state(ssl_);
      }
    }
    const uint64_t deadline = Deadline(kSSLHandshakeTimeoutMs);
    for (;;) {
      int rc;
      int error = SSL_ERROR_NONE;
      {
        std::unique_lock<std::mutex> g(ssl_lock_);
        rc = SSL_do_handshake(ssl_);
        if (rc != 1) error = SSL_get_error(ssl_, rc);
        FlushAndRelease(g);
      }
      if (rc == 1) break;
      if (error != SSL_ERROR_WANT_READ) RaiseSSLError(error);
      if (!FetchCipherText(deadline)) RaiseVqCommTimeout();
    }
    CheckPeerCertificate();
    secure_ = true;
  }

  void CheckPeerCertificate() {
    std::lock_guard<std::mutex> g(ssl_lock_);
    if ((SSL_get_verify_mode(ssl_) & SSL_VERIFY_PEER) == 0) return;
    X509* cert = SSL_get1_peer_certificate(ssl_);
    const bool ok = cert && SSL_get_verify_result(ssl_) == X509_V_OK;
    if (cert) X509_free(cert);
    if (!ok) RaiseVqCommSSLCertificateError();
  }

  // ---- Writing -------------------------------------------------------------------------------

  // Lets a waiting shutdown go on once a writer lets go of write_lock_.
  struct WakeShutdownOnExit {
    TVqSSLSocket* self;
    std::unique_lock<std::mutex>& writer;
    ~WakeShutdownOnExit() {
      if (writer.owns_lock()) writer.unlock();
      self->WakeShutdown();
    }
  };

  static iovec Part(const void* p, int size) {
    return iovec{const_cast<void*>(p), p && size > 0 ? static_cast<size_t>(size) : 0};
  }

  // A writer's place in the parts of one write: the records are cut from their bytes as if
  // they were one buffer.
  class PartsCursor {
   public:
    explicit PartsCursor(std::span<const iovec> parts) : parts_(parts), total_(GatheredSize(parts)) { SkipEmpty(); }
    size_t Left() const { return total_ - done_; }
    // The bytes left in the current part, from Here() on.
    size_t LeftInPart() const { return parts_[index_].iov_len - offset_; }
    const uint8_t* Here() const { return static_cast<const uint8_t*>(parts_[index_].iov_base) + offset_; }
    void Advance(size_t n) {
      done_ += n;
      while (n > 0) {
        const size_t step = std::min(n, LeftInPart());
        offset_ += step;
        n -= step;
        SkipEmpty();
      }
    }
    // The next n bytes (across parts) copied to `to`; the cursor stays.
    void CopyTo(uint8_t* to, size_t n) const {
      size_t index = index_, offset = offset_;
      while (n > 0) {
        const size_t step = std::min(n, parts_[index].iov_len - offset);
        std::memcpy(to, static_cast<const uint8_t*>(parts_[index].iov_base) + offset, step);
        to += step;
        n -= step;
        ++index;
        offset = 0;
      }
    }

   private:
    void SkipEmpty() {
      while (index_ < parts_.size() && offset_ >= parts_[index_].iov_len) {
        ++index_;
        offset_ = 0;
      }
    }
    std::span<const iovec> parts_;
    size_t total_;
    size_t done_ = 0;
    size_t index_ = 0;
    size_t offset_ = 0;
  };

  // The next record's plaintext: n bytes at the cursor, in place when one part holds them,
  // else joined in joined_ (a frame's header with the start of its body, the end of a large
  // body part with what follows it). write_lock_ held.
  const uint8_t* RecordPlain(const PartsCursor& at, size_t n) {
    if (at.LeftInPart() >= n) return at.Here();
    joined_.resize(n);
    at.CopyTo(joined_.data(), n);
    return joined_.data();
  }

  // One writer at a time, so that one caller's bytes are not cut into by another's records.
  // The parts are cut into records as one buffer would be (every record but the last holds
  // kMaxRecordPlain bytes, as OpenSSL cuts a long write): a record within one part is encrypted
  // from the caller's bytes, and only one that spans parts (a frame's header with the start of
  // its body) is joined first, so at most a record's worth is copied a boundary. All of it
  // leaves in as few TCP writes as the output ring allows, behind what a write without waiting
  // left in the ring. A write of no bytes sends just that.
  void WriteParts(std::span<const iovec> parts) {
    std::unique_lock<std::mutex> writer(write_lock_);
    WakeShutdownOnExit wake{this, writer};
    PartsCursor at(parts);
    std::unique_lock<std::mutex> g(ssl_lock_);
    if (!ssl_) RaiseNotConnected();
    while (at.Left() > 0) {
      const size_t in_part = at.LeftInPart();
      if (in_part >= at.Left() || in_part >= static_cast<size_t>(kMaxRecordPlain)) {
        // The whole records this part holds, or all that is left when it is the last.
        size_t n = in_part >= at.Left() ? at.Left() : in_part - in_part % kMaxRecordPlain;
        n = std::min<size_t>(n, kMaxEncryptRun);
        EncryptLocked(g, at.Here(), static_cast<int>(n));
        at.Advance(n);
      } else {
        const size_t n = std::min<size_t>(kMaxRecordPlain, at.Left());
        EncryptLocked(g, RecordPlain(at, n), static_cast<int>(n));
        at.Advance(n);
      }
    }
    FlushAndRelease(g);
  }

  // WriteParts without waiting: the records that fit in the output ring, behind what it held
  // already, which goes first; the ring is sent as far as the system takes it. Returns the
  // bytes of the parts taken into records (0 while the ring has no room, or another writer is
  // at work); records of them that found no room on the link stay in the ring, for TryFlush or
  // the next write. A record is only begun with room in the ring for all of it, so OpenSSL
  // never asks to repeat a write the caller could not repeat.
  int TryWriteParts(std::span<const iovec> parts) {
    std::unique_lock<std::mutex> writer(write_lock_, std::try_to_lock);
    if (!writer.owns_lock()) return 0;
    WakeShutdownOnExit wake{this, writer};
    PartsCursor at(parts);
    std::unique_lock<std::mutex> g(ssl_lock_);
    if (!ssl_) RaiseNotConnected();
    TryFlushLocked(g);
    size_t taken = 0;
    while (at.Left() > 0 && taken < static_cast<size_t>(INT_MAX - kMaxRecordPlain)) {
      if (shutdown_started_.load()) {
        if (taken > 0) break;
        RaiseNotConnected();
      }
      if (out_->GetWritableCount() < kTryRecordRoom) {
        TryFlushLocked(g);
        if (out_->GetWritableCount() < kTryRecordRoom) break;
      }
      const int n = static_cast<int>(std::min<size_t>(kMaxRecordPlain, at.Left()));
      const uint8_t* p = RecordPlain(at, static_cast<size_t>(n));
      int written = SSL_write(ssl_, p, n);
      while (written <= 0) {
        const int error = SSL_get_error(ssl_, written);
        if (error != SSL_ERROR_WANT_WRITE) RaiseSSLError(error);
        // The ring had room for two records; should OpenSSL still want more, the call must be
        // repeated, so this one waits for the link, as a blocking write does.
        FlushLocked(g);
        written = SSL_write(ssl_, p, n);
      }
      at.Advance(static_cast<size_t>(written));
      taken += static_cast<size_t>(written);
    }
    TryFlushLocked(g);
    return static_cast<int>(taken);
  }

  // The output ring sent as far as the system takes it now, entered with ssl_lock_ held, which
  // is held again on return: true when the ring is empty. False without a try while another
  // flush holds the ring. When it raises, the lock may stay let go (its guard knows).
  bool TryFlushLocked(std::unique_lock<std::mutex>& ssl_guard) {
    if (!out_ || out_->GetReadableCount() == 0) return true;
    std::unique_lock<std::mutex> out(out_lock_, std::try_to_lock);
    if (!out.owns_lock()) return false;
    ssl_guard.unlock();
    bool empty = false;
    for (;;) {
      const int32_t n = out_->GetReadableCount();
      if (n == 0) {
        empty = true;
        break;
      }
      out_->LockReadBuffer(n, out_parts_);
      const iovec first = out_parts_[0];
      const iovec second = out_parts_.size() > 1 ? out_parts_[1] : iovec{nullptr, 0};
      int sent = 0;
      try {
        sent = socket_->TryWrite(first.iov_base, static_cast<int>(first.iov_len), second.iov_base,
                                 static_cast<int>(second.iov_len));
      } catch (...) {
        // The bytes of a failed send leave the ring all the same, as a blocking flush's do.
        out_->UnlockReadBuffer(n);
        throw;
      }
      if (sent <= 0) break;
      out_->UnlockReadBuffer(sent);
      if (sent < n) break;
    }
    out.unlock();
    ssl_guard.lock();
    return empty;
  }

  // Hands all bytes to OpenSSL; the output ring is sent whenever it cannot take another full
  // record. Once the shutdown has begun no new record is started: what is encrypted already
  // still goes out.
  void EncryptLocked(std::unique_lock<std::mutex>& g, const uint8_t* p, int size) {
    int done = 0;
    while (done < size) {
      if (shutdown_started_.load()) {
        FlushAndRelease(g);
        RaiseNotConnected();
      }
      // A retry after want-write must repeat the same call, so it runs before another look
      // at the shutdown.
      for (;;) {
        const int n = SSL_write(ssl_, p + done, size - done);
        if (n > 0) {
          done += n;
          break;
        }
        const int error = SSL_get_error(ssl_, n);
        if (error != SSL_ERROR_WANT_WRITE) RaiseSSLError(error);
        FlushLocked(g);
      }
      if (done < size && out_->GetWritableCount() < kMaxRecordCipher) FlushLocked(g);
    }
  }

  // Moves what OpenSSL wrote to the plain socket straight from the output ring, for a caller
  // that goes on encrypting: ssl_lock_ is held again on return. When it raises, the lock may
  // stay let go (its guard knows); every caller's error leaves the write anyway.
  void FlushLocked(std::unique_lock<std::mutex>& ssl_guard) {
    FlushAndRelease(ssl_guard);
    if (!ssl_guard.owns_lock()) ssl_guard.lock();
  }

  // The flush itself, for a caller that is done with OpenSSL: entered with ssl_lock_ held, which
  // is let go once out_lock_ fixes the send order and may stay so on return. With a deadline
  // (the shutdown) a write that makes no progress by then closes the TCP socket and fails. The
  // bytes of a failed write leave the ring all the same.
  void FlushAndRelease(std::unique_lock<std::mutex>& ssl_guard, uint64_t deadline = UINT64_MAX) {
    if (!out_ || out_->GetReadableCount() == 0) return;
    std::unique_lock<std::mutex> out(out_lock_);
    ssl_guard.unlock();
    int32_t n;
    while ((n = out_->GetReadableCount()) > 0) {
      out_->LockReadBuffer(n, out_parts_);
      try {
        SendCipherText(out_parts_, deadline);
      } catch (...) {
        out_->UnlockReadBuffer(n);
        throw;
      }
      out_->UnlockReadBuffer(n);
    }
  }

  void SendCipherText(const std::vector<iovec>& parts, uint64_t deadline) {
    if (deadline == UINT64_MAX) return socket_->Write(parts);
    socket_->WriteAsync(parts, nullptr);
    for (;;) {
      const uint64_t now = Clock().TickMs();
      if (now >= deadline) {
        // Closing ends the write with an error, raised by the wait below.
        socket_->Disconnect();
        socket_->WaitForWrite(kInfiniteTimeout);
        RaiseNotConnected();
      }
      if (socket_->WaitForWrite(static_cast<uint32_t>(std::min<uint64_t>(deadline - now, 0xFFFFFFFEu)))) return;
    }
  }

  // ---- Reading -------------------------------------------------------------------------------

  // Reads ciphertext straight into the input ring before the deadline: whatever has arrived,
  // up to the ring's free space, in one receive (no question first how much it is). OpenSSL
  // asks again when a record is still incomplete. False on time-out (the plain read stays in
  // flight and the next call finishes it). Only the holder of the read slot (or the
  // handshake) calls it.
  bool FetchCipherText(uint64_t deadline) {
    if (!cipher_pending_) {
      int free_space;
      {
        std::lock_guard<std::mutex> g(ssl_lock_);
        free_space = in_->GetWritableCount();
      }
      if (free_space <= 0) RaiseNotConnected();  // the ring was closed at its end
      in_->LockWriteBuffer(free_space, in_parts_);
      socket_->ReadSomeAsync(in_parts_);
      cipher_pending_ = true;
    }
    uint32_t wait = kInfiniteTimeout;
    if (deadline != UINT64_MAX) {
      const uint64_t now = Clock().TickMs();
      wait = now >= deadline ? 0 : static_cast<uint32_t>(std::min<uint64_t>(deadline - now, 0xFFFFFFFEu));
    }
    bool done;
    try {
      const bool spin = wait != 0 && read_state_.load() == kReadUser && read_want_ - read_got_ > kMaxRecordPlain;
      const auto start = spin ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
      if (spin) {
        // The gate counts its spinner until the spin returns: a failure of the look waits for
        // the end of it, and the wait below finishes the read either way.
        std::exception_ptr failure;
        cipher_spin.Spin([&] {
          try {
            return socket_->TryFinishRead();
          } catch (...) {
            failure = std::current_exception();
            return true;
          }
        });
        if (failure) std::rethrow_exception(failure);
      }
      done = socket_->WaitForRead(wait);
      if (spin) cipher_spin.Record(std::chrono::steady_clock::now() - start);
    } catch (...) {
      cipher_pending_ = false;
      throw;
    }
    if (!done) return false;
    cipher_pending_ = false;
    // The ring's writer side belongs to the slot's holder; OpenSSL reads behind it.
    in_->UnlockWriteBuffer(socket_->GetLastReadCount());
    return true;
  }

  // Whether a read would get data (or the peer's close_notify, or a failure) from what is
  // already taken in, without more ciphertext: decrypted bytes, or whole records in the input
  // ring. A ring of records without data (session tickets) is processed and counts as none.
  // Reader thread, no read in flight.
  bool HasDecryptedData() {
    std::unique_lock<std::mutex> g(ssl_lock_);
    if (SSL_pending(ssl_) > 0) return true;
    if (in_->GetReadableCount() <= 0) return false;
    const int64_t produced = out_->BioWriteTotalCount();
    uint8_t byte = 0;
    const int n = SSL_peek(ssl_, &byte, 1);
    const int error = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
    if (out_->BioWriteTotalCount() != produced) FlushAndRelease(g);
    return error != SSL_ERROR_WANT_READ;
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

  void ReleaseReadSlot() {
    read_state_.store(kReadNone);
    NoteReadProgress();
  }

  void NoteReadProgress() {
    read_progress_.fetch_add(1);
    WakeShutdown();
  }

  // ---- Shutdown ------------------------------------------------------------------------------

  // Lets a waiting shutdown look again (a read moved, ended, or a write let go of the link).
  void WakeShutdown() {
    if (!shutdown_started_.load()) return;
    std::lock_guard<std::mutex> g(shutdown_mutex_);
    if (shutdown_waiter_) shutdown_waiter_->Wake();
  }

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

  // One alertable wait of the shutdown thread, at most until the deadline; false once it has
  // passed (the caller then gives up on the peer).
  static bool WaitIdle(const IoReactorPtr& me, uint64_t deadline) {
    const uint64_t now = Clock().TickMs();
    if (now >= deadline) return false;
    ClockWakeHook hook(me, true);
    me->Wait(static_cast<int>(std::min<uint64_t>({deadline - now, kShutdownPollMs, INT_MAX})));
    return true;
  }

  void RunShutdown(const IoReactorPtr& me, bool from_destructor) {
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
  void DrainToCloseNotify(const IoReactorPtr&) {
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
        if (!FetchCipherText(idle)) {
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

  IVqTCPSocketPtr socket_;
  std::atomic<bool> secure_{false};
  std::mutex ssl_lock_;
  std::mutex out_lock_;
  std::mutex write_lock_;
  SSL* ssl_ = nullptr;
  std::unique_ptr<TVqOpenSSLBufferBio> in_;
  std::unique_ptr<TVqOpenSSLBufferBio> out_;
  IVqSSLSessionCachePtr cache_;
  std::atomic<bool> ssl_failed_{false};

  // The read slot and what the shutdown watches of reads.
  std::atomic<int> read_state_{kReadNone};
  std::atomic<std::thread::id> read_thread_{};
  std::atomic<uint64_t> read_progress_{0};
  std::atomic<bool> read_ended_{false};  // a read ended with an error (the close_notify too)

  std::vector<uint8_t> joined_;  // a header with the start of its data (under write_lock_)
  std::vector<iovec> out_parts_;  // the output ring's regions being sent (under out_lock_)

  // State of the slot's holder.
  std::vector<iovec> in_parts_;  // the input ring's free regions a plain read fills
  std::unique_ptr<uint8_t[]> plain_ahead_;  // plaintext read beyond a small read (kPlainReadAhead)
  int plain_head_ = 0;
  int plain_size_ = 0;
  uint8_t* read_buffer_ = nullptr;
  int read_want_ = 0;
  int read_got_ = 0;
  std::exception_ptr read_error_;  // a read the shutdown ended on its own thread
  bool cipher_pending_ = false;

  // Shutdown.
  std::atomic<bool> shutdown_started_{false};
  std::mutex shutdown_mutex_;
  int shutdown_state_ = kShutdownNone;
  std::thread::id shutdown_thread_;
  IoReactorPtr shutdown_waiter_;
  std::vector<IoReactorPtr> done_waiters_;
};

}  // namespace

IVqSSLSocketPtr CreateSSLSocket(IVqTCPSocketPtr socket) { return std::make_shared<TVqSSLSocket>(std::move(socket)); }

}  // namespace vq
