#include "comm/tls/tls_socket.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "comm/tls/openssl_buffer_bio.h"
#include "comm/tls/openssl_utils.h"
#include "comm/tls/ssl_session_cache.h"
#include "comm/transport/socket_errors.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "data/messages/comm_errors.h"

namespace vq {

namespace {

// A TLS handshake is a read before login: it may not hold a link task for longer than the
// other handshake reads.
constexpr uint32_t kSSLHandshakeTimeoutMs = 5000;
constexpr int kCipherChunk = 16384;

// Plain forwarding until SSLAccept / SSLConnect; then every byte goes through OpenSSL, whose
// ciphertext moves between two ring BIOs and the plain socket. OpenSSL calls run under
// ssl_lock_; ciphertext leaves in the order OpenSSL produced it (out_lock_ is taken before
// ssl_lock_ is let go). Reads keep the plain socket's rule: one thread reads, and a read cut
// short by a time-out stays in flight for the next wait on that thread.
class TVqSSLSocket final : public IVqSSLSocket {
 public:
  explicit TVqSSLSocket(IVqTCPSocketPtr socket) : socket_(std::move(socket)) {}

  ~TVqSSLSocket() override {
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
    if (read_pending_) throw EVqTCPSocket("Another Read operation in progress");
    if (!socket_->GetConnected()) RaiseNotConnected();
    read_buffer_ = static_cast<uint8_t*>(buffer);
    read_want_ = size > 0 ? size : 0;
    read_got_ = 0;
    read_pending_ = read_want_ > 0;
  }

  bool WaitForRead(uint32_t timeout_ms) override {
    if (!secure_) return socket_->WaitForRead(timeout_ms);
    if (!read_pending_) return true;
    const uint64_t deadline = Deadline(timeout_ms);
    try {
      for (;;) {
        int n = 0;
        int error = SSL_ERROR_NONE;
        {
          std::unique_lock<std::mutex> g(ssl_lock_);
          n = SSL_read(ssl_, read_buffer_ + read_got_, read_want_ - read_got_);
          if (n <= 0) error = SSL_get_error(ssl_, n);
          FlushLocked(g);
        }
        if (n > 0) {
          read_got_ += n;
          if (read_got_ >= read_want_) {
            read_pending_ = false;
            return true;
          }
          continue;
        }
        if (error == SSL_ERROR_ZERO_RETURN) throw EIdConnClosedGracefully(kConnClosedGracefullyText);
        if (error != SSL_ERROR_WANT_READ) RaiseSSLError();
        if (!FetchCipherText(deadline)) return false;
      }
    } catch (...) {
      read_pending_ = false;
      throw;
    }
  }

  void Write(const void* buffer, int size) override {
    if (!secure_) return socket_->Write(buffer, size);
    std::lock_guard<std::mutex> writer(write_lock_);
    WriteLocked(buffer, size);
  }

  // One writer at a time, so that one caller's bytes are not cut into by another's records.
  void WriteLocked(const void* buffer, int size) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    int done = 0;
    while (done < size) {
      std::unique_lock<std::mutex> g(ssl_lock_);
      if (!ssl_) RaiseNotConnected();
      const int n = SSL_write(ssl_, p + done, size - done);
      if (n <= 0) {
        const int error = SSL_get_error(ssl_, n);
        FlushLocked(g);
        if (error == SSL_ERROR_WANT_WRITE) continue;  // output drained above
        RaiseSSLError();
      }
      done += n;
      FlushLocked(g);
    }
  }

  void Write(const void* header, int header_size, const void* data, int data_size) override {
    if (!secure_) return socket_->Write(header, header_size, data, data_size);
    // One record stream: join the two parts so a frame is not split across writers.
    std::vector<uint8_t> joined;
    if (header && header_size > 0) joined.insert(joined.end(), static_cast<const uint8_t*>(header),
                                                 static_cast<const uint8_t*>(header) + header_size);
    if (data && data_size > 0)
      joined.insert(joined.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + data_size);
    std::lock_guard<std::mutex> writer(write_lock_);
    WriteLocked(joined.data(), static_cast<int>(joined.size()));
  }

  void Disconnect() override { socket_->Disconnect(); }

  void SSLAccept(SSL_CTX* ctx) override { Handshake(ctx, true, nullptr, {}); }

  void SSLConnect(SSL_CTX* ctx, const IVqSSLSessionCachePtr& cache, const TVqNetworkAddress& peer) override {
    Handshake(ctx, false, cache, peer);
  }

 private:
  static uint64_t Deadline(uint32_t timeout_ms) {
    if (timeout_ms == kInfiniteTimeout) return UINT64_MAX;
    return Clock().TickMs() + timeout_ms;
  }

  [[noreturn]] static void RaiseSSLError() {
    const std::string text = OpenSSLErrorText();
    if (!text.empty()) DebugPrintProcMsg("TLS error: " + text);
    RaiseVqCommSSLCertificateError();
  }

  void Handshake(SSL_CTX* ctx, bool server, const IVqSSLSessionCachePtr& cache, const TVqNetworkAddress& peer) {
    if (!ctx) RaiseVqCommSSLCertificateError();
    {
      std::lock_guard<std::mutex> g(ssl_lock_);
      if (ssl_) RaiseVqCommAlreadyConnected();
      in_ = std::make_unique<TVqOpenSSLBufferBio>();
      out_ = std::make_unique<TVqOpenSSLBufferBio>();
      ssl_ = SSL_new(ctx);
      if (!ssl_) RaiseSSLError();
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
        FlushLocked(g);
      }
      if (rc == 1) break;
      if (error != SSL_ERROR_WANT_READ) RaiseSSLError();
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

  // Moves what OpenSSL wrote to the plain socket. Entered with ssl_lock_ held; the lock is
  // let go once the bytes are taken and the send order is fixed.
  void FlushLocked(std::unique_lock<std::mutex>& ssl_guard) {
    std::vector<uint8_t> bytes;
    if (out_) {
      int32_t n;
      while ((n = out_->GetReadableCount()) > 0) {
        const size_t at = bytes.size();
        bytes.resize(at + static_cast<size_t>(n));
        out_->Read(bytes.data() + at, n);
      }
    }
    std::unique_lock<std::mutex> out(out_lock_);
    ssl_guard.unlock();
    if (!bytes.empty()) socket_->Write(bytes.data(), static_cast<int>(bytes.size()));
    out.unlock();
    ssl_guard.lock();
  }

  // Reads at least one byte of ciphertext into the input BIO before the deadline; false on
  // time-out (the plain read stays in flight and the next call finishes it).
  bool FetchCipherText(uint64_t deadline) {
    if (!cipher_pending_) {
      int readable = 0;
      try {
        readable = socket_->GetReadableCount();
      } catch (const std::exception&) {
        readable = 0;
      }
      const int free_space = in_->GetWritableCount();
      cipher_size_ = std::max(1, std::min({readable, kCipherChunk, free_space}));
      cipher_.resize(static_cast<size_t>(cipher_size_));
      socket_->ReadAsync(cipher_.data(), cipher_size_);
      cipher_pending_ = true;
    }
    uint32_t wait = kInfiniteTimeout;
    if (deadline != UINT64_MAX) {
      const uint64_t now = Clock().TickMs();
      wait = now >= deadline ? 0 : static_cast<uint32_t>(std::min<uint64_t>(deadline - now, 0xFFFFFFFEu));
    }
    bool done;
    try {
      done = socket_->WaitForRead(wait);
    } catch (...) {
      cipher_pending_ = false;
      throw;
    }
    if (!done) return false;
    cipher_pending_ = false;
    std::lock_guard<std::mutex> g(ssl_lock_);
    in_->Write(cipher_.data(), cipher_size_);
    return true;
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

  // Reader-thread state.
  uint8_t* read_buffer_ = nullptr;
  int read_want_ = 0;
  int read_got_ = 0;
  bool read_pending_ = false;
  std::vector<uint8_t> cipher_;
  int cipher_size_ = 0;
  bool cipher_pending_ = false;
};

}  // namespace

IVqSSLSocketPtr CreateSSLSocket(IVqTCPSocketPtr socket) { return std::make_shared<TVqSSLSocket>(std::move(socket)); }

}  // namespace vq
