/*
 * Moves TLS records between OpenSSL and a fixed ring of bytes, so that OpenSSL reads and writes
 * memory while another party does the network transfer. OpenSSL enters through the callbacks,
 * which copy by Read and Write; the other side takes regions from a Lock call, fills or drains
 * them, and commits the count with the matching Unlock call. Both sides meet in two atomic
 * indices: the consumer advances the read index, the producer the write index, and each publishes
 * its step with a release store. The end mark stops further writing while bytes already in the
 * ring stay readable.
 */
#include "comm/tls/openssl_buffer_bio.h"

#include <openssl/bio.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace vq {
namespace {
constexpr const char* kEOFMessage = "Cannot write after EOF. Bio closed for further writing.";
}  // namespace

// The C entry points OpenSSL calls, each finding its ring through the BIO's data pointer.
// Returning 0 with retry flags means "try again later"; returning 0 without them means the end or
// a hard failure, so the flags are cleared at the start of both transfers.
struct BufferBioCallbacks {
  static int ReadEx(BIO* bio, char* data, size_t dlen, size_t* readbytes) {
    auto* self = static_cast<TVqOpenSSLBufferBio*>(BIO_get_data(bio));
    BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    // The clamp comes before the narrowing: a dlen beyond int32_t would otherwise turn into a
    // wrong or negative count.
    const int32_t want = static_cast<int32_t>(std::min<size_t>(dlen, static_cast<size_t>(self->buffer_size_)));
    const int32_t n = self->Read(data, want);
    if (readbytes) *readbytes = static_cast<size_t>(n);
    if (n > 0) {
      self->bio_read_total_ += n;
      self->bio_read_requested_ = 0;
      return 1;
    }
    // An empty ring with the end mark set leaves the retry flags clear, so OpenSSL takes it as end
    // of stream instead of waiting for more.
    if (self->EOFMarked()) {
      self->bio_read_requested_ = 0;
      return 0;
    }
    BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
    self->bio_read_requested_ = want;
    return 0;
  }

  static int WriteEx(BIO* bio, const char* data, size_t dlen, size_t* written) {
    auto* self = static_cast<TVqOpenSSLBufferBio*>(BIO_get_data(bio));
    BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    const int32_t want = static_cast<int32_t>(std::min<size_t>(dlen, static_cast<size_t>(self->buffer_size_)));
    int32_t n = 0;
    try {
      n = self->Write(data, want);
    } catch (const EVqOpenSSLBufferBIO&) {
      // An exception must not cross OpenSSL's C frames: report a hard write failure instead.
      if (written) *written = 0;
      return 0;
    }
    if (written) *written = static_cast<size_t>(n);
    if (n > 0) {
      self->bio_write_total_ += n;
      self->bio_write_requested_ = 0;
      return 1;
    }
    // A full ring asks OpenSSL to retry once bytes were drained. After the end mark no room will
    // come, so the failure is final.
    if (!self->EOFMarked()) {
      BIO_set_flags(bio, BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY);
      self->bio_write_requested_ = want;
    }
    return 0;
  }

  static long Ctrl(BIO* bio, int cmd, long, void*) {
    auto* self = static_cast<TVqOpenSSLBufferBio*>(BIO_get_data(bio));
    switch (cmd) {
      case BIO_CTRL_EOF:
        // BIO_ctrl does not look at the init mark the destructor clears, so a call through a
        // reference that outlives the ring arrives here with a null self.
        return self && self->EOFMarked() ? 1 : 0;
      case BIO_CTRL_FLUSH:
        // Nothing is held back outside the ring, so a flush has no work; it must still report
        // success, or the handshake would stop on it.
        return 1;
      default:
        // 0, not -1: OpenSSL 3 reads -1 from some queries (kernel TLS) as "yes".
        return 0;
    }
  }

  // Built once for the process and shared by every ring; the static's initialisation is
  // thread-safe.
  static BIO_METHOD* Method() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "VqOpenSSLBufferBio");
      BIO_meth_set_ctrl(m, Ctrl);
      BIO_meth_set_read_ex(m, ReadEx);
      BIO_meth_set_write_ex(m, WriteEx);
      return m;
    }();
    return method;
  }
};

// The floor of 2 leaves room for one byte, since one slot stays empty to tell full from empty.
TVqOpenSSLBufferBio::TVqOpenSSLBufferBio(int32_t buffer_size)
    : buffer_size_(std::max<int32_t>(buffer_size, 2)), buffer_(new uint8_t[static_cast<size_t>(buffer_size_)]) {
  bio_ = BIO_new(BufferBioCallbacks::Method());
  if (!bio_) throw EVqOpenSSLBufferBIO("Cannot create the TLS buffer BIO.");
  BIO_set_init(bio_, 1);
  BIO_set_data(bio_, this);
  BIO_clear_flags(bio_, ~0);
}

TVqOpenSSLBufferBio::~TVqOpenSSLBufferBio() {
  if (bio_) {
    // The SSL object may hold its own reference; make sure it can no longer reach us.
    BIO_set_data(bio_, nullptr);
    BIO_set_init(bio_, 0);
    BIO_free(bio_);
  }
}

int32_t TVqOpenSSLBufferBio::GetReadableCount() const {
  // A negative difference means the writer has wrapped and the reader has not: with size 8, write
  // index 2 and read index 6, -4 + 8 gives 4 readable bytes.
  int32_t n = write_index_.load(std::memory_order_acquire) - read_index_.load(std::memory_order_acquire);
  return n < 0 ? n + buffer_size_ : n;
}

int32_t TVqOpenSSLBufferBio::GetWritableCount() const {
  if (EOFMarked()) return 0;
  return buffer_size_ - GetReadableCount() - 1;
}

bool TVqOpenSSLBufferBio::GetEOF() const { return EOFMarked() && GetReadableCount() > 0; }

int32_t TVqOpenSSLBufferBio::Advance(int32_t index, int32_t count) const {
  index += count;
  // One subtraction is enough because count is at most buffer_size_ and index is below it.
  return index >= buffer_size_ ? index - buffer_size_ : index;
}

void TVqOpenSSLBufferBio::Describe(int32_t start, int32_t count, std::vector<iovec>& out) const {
  out.clear();
  while (count > 0) {
    // With size 8, start 6 and count 4, this yields two bytes at 6, then two at 0.
    const int32_t c = std::min(count, buffer_size_ - start);
    out.push_back(iovec{buffer_.get() + start, static_cast<size_t>(c)});
    count -= c;
    start = Advance(start, c);
  }
}

int32_t TVqOpenSSLBufferBio::Read(void* data, int32_t count) {
  const int32_t n = std::min(std::max(count, 0), GetReadableCount());
  if (n == 0) return 0;
  const int32_t p = read_index_.load(std::memory_order_relaxed);
  // At most two pieces: up to the ring's end, then from its start (no list on this hot path).
  const int32_t first = std::min(n, buffer_size_ - p);
  auto* dst = static_cast<uint8_t*>(data);
  std::memcpy(dst, buffer_.get() + p, static_cast<size_t>(first));
  if (n > first) std::memcpy(dst + first, buffer_.get(), static_cast<size_t>(n - first));
  // Stored after the copy: the producer may overwrite these slots as soon as it sees the new
  // index.
  read_index_.store(Advance(p, n), std::memory_order_release);
  return n;
}

void TVqOpenSSLBufferBio::CheckWritable() const {
  // Raises while unread bytes remain behind the mark; once they are drained, a write just moves 0
  // bytes.
  if (GetEOF()) throw EVqOpenSSLBufferBIO(kEOFMessage);
}

int32_t TVqOpenSSLBufferBio::Write(const void* data, int32_t count) {
  CheckWritable();
  const int32_t n = std::min(std::max(count, 0), GetWritableCount());
  if (n == 0) return 0;
  const int32_t p = write_index_.load(std::memory_order_relaxed);
  const int32_t first = std::min(n, buffer_size_ - p);
  const auto* src = static_cast<const uint8_t*>(data);
  std::memcpy(buffer_.get() + p, src, static_cast<size_t>(first));
  if (n > first) std::memcpy(buffer_.get(), src + first, static_cast<size_t>(n - first));
  // The release store makes the copied bytes visible before the index that announces them.
  write_index_.store(Advance(p, n), std::memory_order_release);
  return n;
}

void TVqOpenSSLBufferBio::WriteEOF() { eof_.store(true, std::memory_order_release); }

std::vector<iovec> TVqOpenSSLBufferBio::LockReadBuffer(int32_t size) const {
  std::vector<iovec> regions;
  LockReadBuffer(size, regions);
  return regions;
}

void TVqOpenSSLBufferBio::LockReadBuffer(int32_t size, std::vector<iovec>& regions) const {
  Describe(read_index_.load(std::memory_order_relaxed), std::min(std::max(size, 0), GetReadableCount()), regions);
}

void TVqOpenSSLBufferBio::UnlockReadBuffer(int32_t transferred) {
  // A negative count, as from a failed system call, commits nothing.
  transferred = std::clamp(transferred, 0, GetReadableCount());
  read_index_.store(Advance(read_index_.load(std::memory_order_relaxed), transferred), std::memory_order_release);
}

std::vector<iovec> TVqOpenSSLBufferBio::LockWriteBuffer(int32_t size) const {
  std::vector<iovec> regions;
  LockWriteBuffer(size, regions);
  return regions;
}

void TVqOpenSSLBufferBio::LockWriteBuffer(int32_t size, std::vector<iovec>& regions) const {
  CheckWritable();
  Describe(write_index_.load(std::memory_order_relaxed), std::min(std::max(size, 0), GetWritableCount()), regions);
}

void TVqOpenSSLBufferBio::UnlockWriteBuffer(int32_t transferred) {
  // The end mark makes the writable count 0, so received bytes must be committed before WriteEOF
  // or they are dropped.
  transferred = std::clamp(transferred, 0, GetWritableCount());
  write_index_.store(Advance(write_index_.load(std::memory_order_relaxed), transferred), std::memory_order_release);
}

}  // namespace vq
