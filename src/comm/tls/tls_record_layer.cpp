#include "comm/tls/tls_record_layer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <exception>
#include <string>

#include "comm/tls/openssl_utils.h"
#include "core/clock.h"
#include "core/threads/adaptive_spin.h"

namespace vq {

namespace {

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

}  // namespace

TVqTLSRecordLayer::~TVqTLSRecordLayer() {
  std::lock_guard<std::mutex> g(ssl_lock_);
  if (ssl_) {
    if (cache_) cache_->AfterSSLShutdown(ssl_);
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
}

uint64_t TVqTLSRecordLayer::Deadline(uint32_t timeout_ms) {
  if (timeout_ms == kInfiniteTimeout) return UINT64_MAX;
  return Clock().TickMs() + timeout_ms;
}

// A hard OpenSSL error: no close_notify follows on this link.
void TVqTLSRecordLayer::RaiseSSLError(int error) {
  ssl_failed_.store(true);
  std::string text = OpenSSLErrorText();
  throw EVqSSLSocketException("SSL error " + std::to_string(error) + ": " + text);
}

iovec TVqTLSRecordLayer::Part(const void* p, int size) {
  return iovec{const_cast<void*>(p), p && size > 0 ? static_cast<size_t>(size) : 0};
}

// A writer's place in the parts of one write: the records are cut from their bytes as if
// they were one buffer.
class TVqTLSRecordLayer::PartsCursor {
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
const uint8_t* TVqTLSRecordLayer::RecordPlain(const PartsCursor& at, size_t n) {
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
void TVqTLSRecordLayer::WriteParts(std::span<const iovec> parts) {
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
int TVqTLSRecordLayer::TryWriteParts(std::span<const iovec> parts) {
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
bool TVqTLSRecordLayer::TryFlushLocked(std::unique_lock<std::mutex>& ssl_guard) {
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
void TVqTLSRecordLayer::EncryptLocked(std::unique_lock<std::mutex>& g, const uint8_t* p, int size) {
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
void TVqTLSRecordLayer::FlushLocked(std::unique_lock<std::mutex>& ssl_guard) {
  FlushAndRelease(ssl_guard);
  if (!ssl_guard.owns_lock()) ssl_guard.lock();
}

// The flush itself, for a caller that is done with OpenSSL: entered with ssl_lock_ held, which
// is let go once out_lock_ fixes the send order and may stay so on return. With a deadline
// (the shutdown) a write that makes no progress by then closes the TCP socket and fails. The
// bytes of a failed write leave the ring all the same.
void TVqTLSRecordLayer::FlushAndRelease(std::unique_lock<std::mutex>& ssl_guard, uint64_t deadline) {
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

void TVqTLSRecordLayer::SendCipherText(const std::vector<iovec>& parts, uint64_t deadline) {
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

bool TVqTLSRecordLayer::FetchCipherText(uint64_t deadline, bool large_read) {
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
    const bool spin = wait != 0 && large_read;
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

bool TVqTLSRecordLayer::HasDecryptedData() {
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

}  // namespace vq
