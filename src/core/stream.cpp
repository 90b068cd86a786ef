/*
 * Supplies the exact-length and copying operations of the stream base, built on the virtual Read,
 * Write and Seek, and the memory streams beneath them. Both growing streams share the same read
 * and write templates, while the fixed buffer has its own versions that refuse to grow. Every
 * memory stream moves through one clamping seek, which keeps its position within 0..size, and the
 * bounds arithmetic of reads and writes relies on that.
 */
#include "core/stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace vq {

// ---- TStream ----

int64_t TStream::GetSize() {
  // The position is taken first because the seek to the end loses it; the last seek puts it back.
  const int64_t position = Seek(0, soCurrent);
  const int64_t size = Seek(0, soEnd);
  Seek(position, soBeginning);
  return size;
}

void TStream::ReadBuffer(void* buffer, size_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  // Read may give fewer bytes than asked, so the loop goes on until count is met, and only a 0
  // counts as the end. When it raises, the bytes already read stay in buffer and the position
  // stays advanced.
  while (done < count) {
    const size_t n = Read(out + done, count - done);
    if (n == 0) throw EReadError("Stream read error");
    done += n;
  }
}

void TStream::WriteBuffer(const void* buffer, size_t count) {
  const auto* in = static_cast<const uint8_t*>(buffer);
  size_t done = 0;
  while (done < count) {
    const size_t n = Write(in + done, count - done);
    if (n == 0) throw EWriteError("Stream write error");
    done += n;
  }
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  // The rewind comes before GetSize, which by default returns to the position it found, so the
  // copy starts at 0. An empty source leaves count at 0 and nothing is copied.
  if (count == 0) {
    source.SetPosition(0);
    count = source.GetSize();
  }
  if (count < 0) throw EReadError("Stream read error");
  uint8_t chunk[64 * 1024];
  int64_t left = count;
  while (left > 0) {
    // A count of 150000 goes as chunks of 65536, 65536 and 18928 bytes. Chunks already written
    // remain if a later read raises.
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(sizeof chunk)));
    source.ReadBuffer(chunk, n);
    WriteBuffer(chunk, n);
    left -= static_cast<int64_t>(n);
  }
  return count;
}

// With size 10 and position 4, offsets from the current position give: -6 the start (0), 6 the end
// (10), 3 position 7. An unknown origin leaves the position as it was.
int64_t ClampedSeek(int64_t position, int64_t size, int64_t offset, TSeekOrigin origin) noexcept {
  int64_t base;
  switch (origin) {
    case soBeginning: base = 0; break;
    case soCurrent: base = position; break;
    case soEnd: base = size; break;
    default: return position;
  }
  // Both base and size lie in 0..INT64_MAX, so clamp before adding to rule out overflow.
  if (offset <= -base) return 0;
  if (offset >= size - base) return size;
  return base + offset;
}

namespace {

// The new end of a write of count bytes at position, refusing what cannot be represented.
size_t WriteEnd(size_t position, size_t count) {
  // Subtracting from the limit avoids the wrap that position + count could have. The limit is that
  // of int64_t, the type in which sizes and positions are reported.
  if (count > static_cast<size_t>(std::numeric_limits<int64_t>::max()) - position) {
    throw EWriteError("Stream write error");
  }
  return position + count;
}

size_t CheckedNewSize(int64_t new_size) {
  // Checked before the cast, which would turn a negative size into a huge one.
  if (new_size < 0) throw EStreamError("Invalid stream size (" + std::to_string(new_size) + ")");
  return static_cast<size_t>(new_size);
}

template <class Container>
size_t ReadFrom(const Container& data, size_t& position, void* buffer, size_t count) {
  // Also keeps the subtraction below from wrapping. With 10 bytes held and position 8, a request
  // for 5 copies 2.
  if (position >= data.size()) return 0;
  const size_t n = std::min(count, data.size() - position);
  if (n > 0) {
    std::memcpy(buffer, data.data() + position, n);
    position += n;
  }
  return n;
}

template <class Container>
size_t WriteTo(Container& data, size_t& position, const void* buffer, size_t count) {
  if (count == 0) return 0;
  const size_t end = WriteEnd(position, count);
  // Four bytes written at position 8 of 10 grow the data to 12. The resize may move the storage,
  // so data() is taken after it, and position changes last, so a failed resize leaves it alone.
  if (end > data.size()) data.resize(end);
  std::memcpy(data.data() + position, buffer, count);
  position = end;
  return count;
}

}  // namespace

// ---- TVqStaticBufferStream ----

void TVqStaticBufferStream::SetBuffer(void* buffer, size_t size) {
  data_ = static_cast<uint8_t*>(buffer);
  // A null buffer counts as empty whatever size is given, so reads return 0 and no write can reach
  // it.
  size_ = buffer ? size : 0;
  position_ = 0;
  read_only_ = false;
}

void TVqStaticBufferStream::SetBuffer(const void* buffer, size_t size) {
  SetBuffer(const_cast<void*>(buffer), size);
  // Set after the call, since the writable overload clears the flag.
  read_only_ = true;
}

size_t TVqStaticBufferStream::Read(void* buffer, size_t count) {
  if (position_ >= size_) return 0;
  const size_t n = std::min(count, size_ - position_);
  if (n > 0) {
    std::memcpy(buffer, data_ + position_, n);
    position_ += n;
  }
  return n;
}

size_t TVqStaticBufferStream::Write(const void* buffer, size_t count) {
  if (count == 0) return 0;
  // The position test precedes the subtraction, which would otherwise wrap. A write that does not
  // fit whole is refused, not shortened.
  if (read_only_ || position_ > size_ || count > size_ - position_) {
    throw EVqStaticBufferStream("Static buffer overwrite");
  }
  std::memcpy(data_ + position_, buffer, count);
  position_ += count;
  return count;
}

int64_t TVqStaticBufferStream::Seek(int64_t offset, TSeekOrigin origin) {
  position_ = static_cast<size_t>(
      ClampedSeek(static_cast<int64_t>(position_), static_cast<int64_t>(size_), offset, origin));
  return static_cast<int64_t>(position_);
}

void TVqStaticBufferStream::SetSize(int64_t) { throw EVqStaticBufferStream("Invalid operation: SetSize"); }

// ---- TVqStringStream ----

size_t TVqStringStream::Read(void* buffer, size_t count) { return ReadFrom(data_, position_, buffer, count); }

size_t TVqStringStream::Write(const void* buffer, size_t count) { return WriteTo(data_, position_, buffer, count); }

int64_t TVqStringStream::Seek(int64_t offset, TSeekOrigin origin) {
  position_ = static_cast<size_t>(
      ClampedSeek(static_cast<int64_t>(position_), static_cast<int64_t>(data_.size()), offset, origin));
  return static_cast<int64_t>(position_);
}

void TVqStringStream::SetSize(int64_t new_size) {
  data_.resize(CheckedNewSize(new_size));
  // Shrinking from 10 to 6 with the position at 8 moves it to 6; growing leaves it and fills the
  // new bytes with zeros.
  position_ = std::min(position_, data_.size());
}

void TVqStringStream::SaveToStream(TStream& stream) const {
  if (!data_.empty()) stream.WriteBuffer(data_.data(), data_.size());
}

// ---- TVqByteStream ----

size_t TVqByteStream::Read(void* buffer, size_t count) { return ReadFrom(bytes_, position_, buffer, count); }

size_t TVqByteStream::Write(const void* buffer, size_t count) { return WriteTo(bytes_, position_, buffer, count); }

int64_t TVqByteStream::Seek(int64_t offset, TSeekOrigin origin) {
  position_ = static_cast<size_t>(
      ClampedSeek(static_cast<int64_t>(position_), static_cast<int64_t>(bytes_.size()), offset, origin));
  return static_cast<int64_t>(position_);
}

void TVqByteStream::SetSize(int64_t new_size) {
  bytes_.resize(CheckedNewSize(new_size));
  position_ = std::min(position_, bytes_.size());
}

// Takes the bytes from the array rather than through Read, so position_ is neither used nor moved.
void TVqByteStream::SaveToStream(TStream& stream) const {
  if (!bytes_.empty()) stream.WriteBuffer(bytes_.data(), bytes_.size());
}

}  // namespace vq
