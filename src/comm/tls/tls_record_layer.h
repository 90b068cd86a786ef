// The record layer under a TLS link: the OpenSSL session, its two ring BIOs, and the moves of
// ciphertext between them and the plain socket. Plaintext is cut into records and encrypted
// (WriteParts, TryWriteParts), what OpenSSL wrote leaves on the plain socket in the order it
// was produced, and ciphertext that arrives is read straight into the input ring
// (FetchCipherText) for OpenSSL to decrypt.
//
// Ownership: it holds the plain socket, the SSL object (freed with it, after the session
// cache's look at it) and the rings.
// Threading: OpenSSL calls run under ssl_lock_. Ciphertext leaves in the order OpenSSL produced
// it: out_lock_ is taken before ssl_lock_ is let go, and whoever holds out_lock_ is the output
// ring's only reader. write_lock_ lets one writer at a time cut records, so one caller's bytes
// are not cut into by another's. Only the holder of the read slot (or the handshake) fetches
// ciphertext. Once records_closed_ is set (the shutdown has begun) no new record is begun.
// Failures: a hard OpenSSL error raises EVqSSLSocketException and marks the session failed (no
// close_notify follows); the plain socket's errors pass through, and the bytes of a failed send
// leave the output ring all the same.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "comm/tls/openssl_buffer_bio.h"
#include "comm/tls/ssl_session_cache.h"
#include "comm/tls/tls_socket_terms.h"
#include "comm/transport/tcp_socket.h"

typedef struct ssl_st SSL;

namespace vq {

// The most plaintext one TLS record carries, and the most ciphertext it takes (TLS 1.3: the
// plaintext, its content type, a 16-byte tag, a 5-byte header, with room to spare).
inline constexpr int kMaxRecordPlain = 16384;
inline constexpr int kMaxRecordCipher = kMaxRecordPlain + 256;

class TVqTLSRecordLayer {
 public:
  explicit TVqTLSRecordLayer(IVqTCPSocketPtr socket) : socket_(std::move(socket)) {}
  virtual ~TVqTLSRecordLayer();
  TVqTLSRecordLayer(const TVqTLSRecordLayer&) = delete;
  TVqTLSRecordLayer& operator=(const TVqTLSRecordLayer&) = delete;

 protected:
  // Lets a waiting shutdown look again: a writer let go of the link.
  virtual void WakeShutdown() = 0;

  static uint64_t Deadline(uint32_t timeout_ms);
  // A hard OpenSSL error: no close_notify follows on this link.
  [[noreturn]] void RaiseSSLError(int error);

  static iovec Part(const void* p, int size);
  void WriteParts(std::span<const iovec> parts);
  int TryWriteParts(std::span<const iovec> parts);
  bool TryFlushLocked(std::unique_lock<std::mutex>& ssl_guard);
  void FlushLocked(std::unique_lock<std::mutex>& ssl_guard);
  void FlushAndRelease(std::unique_lock<std::mutex>& ssl_guard, uint64_t deadline = UINT64_MAX);

  // Reads ciphertext straight into the input ring before the deadline: whatever has arrived,
  // up to the ring's free space, in one receive (no question first how much it is). OpenSSL
  // asks again when a record is still incomplete. False on time-out (the plain read stays in
  // flight and the next call finishes it). Only the holder of the read slot (or the
  // handshake) calls it; `large_read`: the slot's read still wants more than a record's
  // plaintext, and may watch the link busily for a moment before it sleeps.
  bool FetchCipherText(uint64_t deadline, bool large_read);
  // Whether a read would get data (or the peer's close_notify, or a failure) from what is
  // already taken in, without more ciphertext: decrypted bytes, or whole records in the input
  // ring. A ring of records without data (session tickets) is processed and counts as none.
  // Reader thread, no read in flight.
  bool HasDecryptedData();

  IVqTCPSocketPtr socket_;
  std::mutex ssl_lock_;
  std::mutex out_lock_;
  std::mutex write_lock_;
  SSL* ssl_ = nullptr;
  std::unique_ptr<TVqOpenSSLBufferBio> in_;
  std::unique_ptr<TVqOpenSSLBufferBio> out_;
  IVqSSLSessionCachePtr cache_;
  std::atomic<bool> ssl_failed_{false};
  // The shutdown has begun: writes raise, and no new record is begun.
  std::atomic<bool> shutdown_started_{false};
  // A plain read of ciphertext is in flight (slot holder's).
  bool cipher_pending_ = false;

 private:
  // Lets a waiting shutdown go on once a writer lets go of write_lock_.
  struct WakeShutdownOnExit {
    TVqTLSRecordLayer* self;
    std::unique_lock<std::mutex>& writer;
    ~WakeShutdownOnExit() {
      if (writer.owns_lock()) writer.unlock();
      self->WakeShutdown();
    }
  };
  class PartsCursor;

  const uint8_t* RecordPlain(const PartsCursor& at, size_t n);
  void EncryptLocked(std::unique_lock<std::mutex>& g, const uint8_t* p, int size);
  void SendCipherText(const std::vector<iovec>& parts, uint64_t deadline);

  std::vector<uint8_t> joined_;  // a header with the start of its data (under write_lock_)
  std::vector<iovec> out_parts_;  // the output ring's regions being sent (under out_lock_)
  std::vector<iovec> in_parts_;   // the input ring's free regions a plain read fills (slot holder's)
};

}  // namespace vq
