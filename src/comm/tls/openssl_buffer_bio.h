// A fixed-size ring buffer that OpenSSL reads ciphertext from (or writes it into) through a
// custom BIO method, so the TLS socket, not OpenSSL, moves bytes to and from TCP. Free and
// filled regions are handed out as iovecs for zero-copy readv/writev.
//
// Threading: single producer, single consumer. One thread may read while another writes; two
// readers or two writers at once are not supported. The TLS socket serialises OpenSSL's own
// calls (which run the callbacks) under its lock.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/exception.h"

typedef struct bio_st BIO;

namespace vq {

VQ_DECLARE_EXCEPTION(EVqOpenSSLBufferBIO, Exception);

class TVqOpenSSLBufferBio {
 public:
  // The ring holds at most buffer_size - 1 bytes: equal indices mean empty.
  explicit TVqOpenSSLBufferBio(int32_t buffer_size = 65536);
  ~TVqOpenSSLBufferBio();
  TVqOpenSSLBufferBio(const TVqOpenSSLBufferBio&) = delete;
  TVqOpenSSLBufferBio& operator=(const TVqOpenSSLBufferBio&) = delete;

  // The OpenSSL object; take a reference with BIO_up_ref before giving it to SSL_set_bio.
  BIO* Bio() const { return bio_; }
  int32_t BufferSize() const { return buffer_size_; }

  int32_t GetReadableCount() const;
  // 0 once the end-of-stream mark is set.
  int32_t GetWritableCount() const;
  // True while the end mark is set and unread bytes remain.
  bool GetEOF() const;
  bool EOFMarked() const { return eof_.load(std::memory_order_acquire); }

  // Copies up to count bytes out; returns how many.
  int32_t Read(void* data, int32_t count);
  // Copies up to count bytes in; returns how many. Raises EVqOpenSSLBufferBIO after the end
  // mark while unread bytes remain.
  int32_t Write(const void* data, int32_t count);
  // No more bytes will be written.
  void WriteEOF();

  // Describes up to size readable bytes (one or two regions); nothing moves until
  // UnlockReadBuffer commits a count. The forms that fill `regions` (emptied first) reuse its
  // storage, so a link that sends and receives records allocates no list per record.
  std::vector<iovec> LockReadBuffer(int32_t size) const;
  void LockReadBuffer(int32_t size, std::vector<iovec>& regions) const;
  void UnlockReadBuffer(int32_t transferred);
  // Describes up to size free bytes (one or two regions). Raises like Write.
  std::vector<iovec> LockWriteBuffer(int32_t size) const;
  void LockWriteBuffer(int32_t size, std::vector<iovec>& regions) const;
  void UnlockWriteBuffer(int32_t transferred);

  // What OpenSSL last asked for and did not get (0 after success or at end of stream), and
  // what it moved in total. The TLS socket reads these to size its TCP reads and to see
  // whether an SSL call produced output.
  int32_t BioReadRequestedCount() const { return bio_read_requested_; }
  int32_t BioWriteRequestedCount() const { return bio_write_requested_; }
  int64_t BioReadTotalCount() const { return bio_read_total_; }
  int64_t BioWriteTotalCount() const { return bio_write_total_; }

 private:
  friend struct BufferBioCallbacks;

  void Describe(int32_t start, int32_t count, std::vector<iovec>& out) const;
  int32_t Advance(int32_t index, int32_t count) const;
  void CheckWritable() const;

  BIO* bio_ = nullptr;
  const int32_t buffer_size_;
  std::unique_ptr<uint8_t[]> buffer_;
  std::atomic<int32_t> read_index_{0};
  std::atomic<int32_t> write_index_{0};
  std::atomic<bool> eof_{false};
  int32_t bio_read_requested_ = 0;
  int32_t bio_write_requested_ = 0;
  int64_t bio_read_total_ = 0;
  int64_t bio_write_total_ = 0;
};

}  // namespace vq
