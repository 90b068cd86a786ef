// The stream form of a document: reader, writer, size scan and the file form.
//
// Every length that comes from outside is checked against the bytes that remain before
// anything is allocated; nesting is limited to kVqDataMaxDepth; nothing read from the wire is
// ever used as an address.
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/debug_log.h"
#include "core/stream.h"
#include "data/vq_data_impl.h"
#include "data/vq_data_mem.h"
#include "platform/write_all.h"

namespace vq {

namespace {

constexpr const char* kLoadError = "TVqData.LoadFromStream: Invalid stream format";
constexpr const char* kScanError = "TVqData.TestLoadFromStreamAndGetSize: Invalid stream format";
constexpr const char* kVarArrayError = "TVarRecDynArrayVariantType.LoadFromStream: Invalid stream format";

[[noreturn]] void Fail(const char* message) { throw EVqDataException(message); }

// A bounded cursor over the input; every read is checked.
class Cursor {
 public:
  Cursor(const uint8_t* data, size_t size, const char* error) : p_(data), size_(size), error_(error) {}

  size_t Pos() const noexcept { return pos_; }
  size_t Remaining() const noexcept { return size_ - pos_; }
  const uint8_t* Here() const noexcept { return p_ + pos_; }
  [[noreturn]] void Error() const { Fail(error_); }

  uint8_t U8() {
    if (pos_ >= size_) Error();
    return p_[pos_++];
  }
  int32_t I32() {
    if (Remaining() < 4) Error();
    int32_t v;
    std::memcpy(&v, p_ + pos_, 4);
    pos_ += 4;
    return v;
  }
  const uint8_t* Take(size_t n) {
    if (n > Remaining()) Error();
    const uint8_t* at = p_ + pos_;
    pos_ += n;
    return at;
  }

 private:
  const uint8_t* p_;
  size_t size_;
  size_t pos_ = 0;
  const char* error_;
};

// Structure-only scan of one document; returns its size. Depth-limited.
size_t ScanDocument(const uint8_t* data, size_t size, int depth) {
  if (depth > kVqDataMaxDepth) Fail(kScanError);
  Cursor c(data, size, kScanError);
  for (;;) {
    uint8_t letter = c.U8();
    if (letter == 0) return c.Pos();
    uint8_t n = c.U8();
    c.Take(n);
    int32_t len = c.I32();
    if (len < 0 || static_cast<size_t>(len) > c.Remaining()) c.Error();
    if (letter == '@') {
      size_t nested = ScanDocument(c.Here(), static_cast<size_t>(len), depth + 1);
      if (nested != static_cast<size_t>(len)) c.Error();
    }
    c.Take(static_cast<size_t>(len));
  }
}

// The number of items at the top level from `p` on, by skipping payloads (no checks: the
// parse makes them); stops early at anything malformed. Lets the reader size the item array
// once.
size_t CountItems(const uint8_t* p, size_t size) {
  size_t pos = 0, count = 0;
  while (pos < size && p[pos] != 0 && count < static_cast<size_t>(kVqDataMaxCount)) {
    if (size - pos < 2) break;
    size_t name = p[pos + 1];
    if (size - pos - 2 < name + 4) break;
    int32_t len;
    std::memcpy(&len, p + pos + 2 + name, 4);
    size_t at = pos + 6 + name;
    if (len < 0 || static_cast<size_t>(len) > size - at) break;
    pos = at + static_cast<size_t>(len);
    ++count;
  }
  return count;
}

// The item type of each wire letter (dtUnknown for letters this system does not know), one
// load per item.
struct LetterTable {
  TVqDataType type[256];
  constexpr LetterTable() : type() {
    constexpr char kLetters[] = "B12IQFDTSWG*AX@";  // in type order, as VqDataTypeLetter
    for (auto& t : type) t = dtUnknown;
    for (int i = 0; i < dtUnknown; ++i) type[static_cast<uint8_t>(kLetters[i])] = static_cast<TVqDataType>(i);
  }
};
constexpr LetterTable kLetterTable;

inline TVqDataType TypeOfLetter(uint8_t letter) { return kLetterTable.type[letter]; }

void ReadVarArray(const uint8_t* data, size_t size, TVqVarArray& out) {
  Cursor c(data, size, kVarArrayError);
  int32_t block = c.I32();
  if (block < 0 || static_cast<size_t>(block) > c.Remaining()) c.Error();
  const uint8_t* b = c.Take(static_cast<size_t>(block));
  out.block.assign(b, b + block);
  int32_t strings = c.I32();
  // Every string takes at least its 4-byte length.
  if (strings < 0 || static_cast<size_t>(strings) > c.Remaining() / 4) c.Error();
  out.strings.reserve(static_cast<size_t>(strings));
  for (int32_t i = 0; i < strings; ++i) {
    int32_t len = c.I32();
    if (len < 0 || static_cast<size_t>(len) > c.Remaining()) c.Error();
    const uint8_t* s = c.Take(static_cast<size_t>(len));
    out.strings.emplace_back(reinterpret_cast<const char*>(s), static_cast<size_t>(len));
  }
  int32_t count = c.I32();
  if (count < 0 || static_cast<size_t>(count) > c.Remaining() / 8) c.Error();
  out.elements.resize(static_cast<size_t>(count));
  for (auto& e : out.elements) {
    const uint8_t* r = c.Take(8);
    e.code = r[0];
    e.reserved = r[1];
    std::memcpy(&e.kind, r + 2, 2);
    std::memcpy(&e.value, r + 4, 4);
    uint64_t v = static_cast<uint32_t>(e.value);
    if (e.kind == vkSlot) {
      // The whole slot must lie in the block, not just its first byte.
      uint64_t slot = e.code == vtString ? 256 : (e.code == vtExtended || e.code == vtCurrency || e.code == vtInt64) ? 8 : 1;
      if (v + slot > static_cast<uint64_t>(block)) c.Error();
    } else if (e.kind == vkString) {
      if (v >= static_cast<uint64_t>(strings)) c.Error();
    }
  }
  if (c.Remaining() != 0) Fail(kLoadError);
}

// The buffer a load may share large raw payloads with: a hand-off from LoadFromVqMem (which sets
// it, on request, for the load's length) to the value readers below it, which the document's
// nested loads reach without a parameter for it.
struct ShareSource {
  const IVqMemPtr* mem = nullptr;
  const uint8_t* base = nullptr;
  size_t size = 0;
};
thread_local ShareSource t_share;
constexpr size_t kShareMinBytes = 4096;
// A value that is most of the buffer it is read from (a small camera frame in the message
// that carries it) is shared from this size on: the view pins little that the value does not
// fill itself, and a copy would cost the frame a buffer of its own.
constexpr size_t kShareMostMinBytes = 512;

// Shares large raw values (and large packed documents) of the loads inside its lifetime with
// mem, on this thread.
struct ShareScope {
  explicit ShareScope(const IVqMemPtr& mem) { t_share = ShareSource{&mem, VqMemData(mem), VqMemSize(mem)}; }
  ~ShareScope() { t_share = saved; }
  ShareScope(const ShareScope&) = delete;
  ShareScope& operator=(const ShareScope&) = delete;
  ShareSource saved = t_share;
};

IVqMemPtr RawPayload(const uint8_t* p, size_t n) {
  const bool worth_a_view = n >= kShareMinBytes || (n >= kShareMostMinBytes && n >= t_share.size / 2);
  if (t_share.mem && worth_a_view && p >= t_share.base && p + n <= t_share.base + t_share.size) {
    return NewVqMemView(*t_share.mem, static_cast<size_t>(p - t_share.base), n);
  }
  return NewVqMem(p, n);
}

// The filter of nested documents read in full (constant-initialized: no start-up work).
const TVqDataLoadFromStreamPackedFilter kNoFilter;

bool FilterNames(const TVqDataLoadFromStreamPackedFilter& filter, int level, std::string_view name) {
  if (level < 0 || static_cast<size_t>(level) >= filter.size()) return false;
  const std::string& entry = filter[static_cast<size_t>(level)];
  return entry == "?" || entry == name;
}

// One item as it lies in the input: header read and checked, payload not yet looked at.
struct WireItem {
  uint8_t letter;
  TVqDataType type;
  const char* name;
  size_t name_len;
  const uint8_t* payload;
  const char* bytes;  // the payload as characters
  size_t len;
  size_t readable;    // bytes readable from payload on: the payload and everything after it
};

size_t ParseDocument(TVqData& doc, const uint8_t* data, size_t size, bool leave_packed,
                     const TVqDataLoadFromStreamPackedFilter& filter, int level, int depth);

// Appends one item to `doc`, built in place from the input (name, and bytes where the value
// has them). Called from one place only, so it is inlined into the read loop.
inline void AppendWireItem(TVqData& doc, const WireItem& w, bool leave_packed,
                           const TVqDataLoadFromStreamPackedFilter& filter, int level, int depth) {
  switch (w.type) {
    case dtString:
    case dtText:
      doc.AppendItem(w.name, w.name_len, w.type, w.bytes, w.len, dtBoolean, '\0');
      break;
    case dtArray: {
      uint8_t element = w.payload[0];
      if (element == '1' || element == '2') {
        doc.AppendItem(w.name, w.name_len, dtArray, w.bytes + 1, w.len - 1, element == '1' ? dtInt8 : dtInt16, '\0');
        if (element == '2' && ((w.len - 1) & 1) != 0) Fail(kLoadError);
      } else {
        // An element type this system does not know travels on unchanged.
        doc.AppendItem(w.name, w.name_len, dtUnknown, w.bytes, w.len, dtBoolean, '*');
      }
      break;
    }
    case dtVarArray: {
      TVqDataItem& item = doc.AppendItem(w.name, w.name_len);
      TVqVarArray va;
      ReadVarArray(w.payload, w.len, va);
      item.value.SetVarArray(std::move(va));
      break;
    }
    case dtRawData: {
      TVqDataItem& item = doc.AppendItem(w.name, w.name_len);
      // The leading document is almost always empty (its end byte alone).
      size_t lead = w.len > 0 && w.payload[0] == 0 && depth < kVqDataMaxDepth ? 1 : ScanDocument(w.payload, w.len, depth + 1);
      std::string leading;
      if (lead != 1) leading.assign(w.bytes, lead);
      item.value.SetRawData(RawPayload(w.payload + lead, w.len - lead), std::move(leading));
      break;
    }
    case dtVqData: {
      TVqDataItem& item = doc.AppendItem(w.name, w.name_len);
      IVqDataPtr nested = doc.NewDocument();
      TVqData& target = Impl(*nested);
      item.value.SetVqData(std::move(nested));  // the item holds it from here on
      bool pass = leave_packed && FilterNames(filter, level, std::string_view(w.name, w.name_len));
      // A reference either way: a conditional with a temporary on one side copied the filter
      // (a vector of strings) for every nested document a datagram's filter passed.
      size_t used = ParseDocument(target, w.payload, w.len, pass, pass ? filter : kNoFilter,
                                  pass ? level + 1 : 0, depth + 1);
      if (used != w.len) Fail(kLoadError);
      break;
    }
    case dtUnknown:
      doc.AppendItem(w.name, w.name_len, dtUnknown, w.bytes, w.len, dtBoolean, static_cast<char>(w.letter));
      break;
    default: {
      TVqDataItem& item = doc.AppendItem(w.name, w.name_len);
      if (w.readable >= 16) {
        item.value.SetFixedBytesFrom16(w.type, w.payload);
      } else {
        item.value.SetFixedBytes(w.type, w.payload);
      }
      break;
    }
  }
}

// Parses one document into `doc` (already cleared). Returns the bytes consumed.
size_t ParseDocument(TVqData& doc, const uint8_t* data, size_t size, bool leave_packed,
                     const TVqDataLoadFromStreamPackedFilter& filter, int level, int depth) {
  if (depth > kVqDataMaxDepth) Fail(kLoadError);
  if (leave_packed && static_cast<size_t>(level) == filter.size()) {
    size_t n = ScanDocument(data, size, depth);
    doc.SetPacked(RawPayload(data, n));
    return n;
  }
  // The position is a local whose address never escapes (no cursor object, errors through a
  // free function): the item stores are byte stores, which could otherwise alias it and make
  // every step reload it from memory.
  size_t pos = 0;
  for (;;) {
    const size_t item_at = pos;
    if (size - pos < 2) {
      if (pos < size && data[pos] == 0) return pos + 1;
      Fail(kLoadError);
    }
    const uint8_t letter = data[pos];
    if (letter == 0) return pos + 1;
    const size_t n = data[pos + 1];
    pos += 2;
    if (size - pos < n + 4) Fail(kLoadError);
    const uint8_t* name = data + pos;
    pos += n;
    int32_t len32;
    std::memcpy(&len32, data + pos, 4);
    pos += 4;
    if (len32 < 0 || static_cast<size_t>(len32) > size - pos) Fail(kLoadError);
    const size_t len = static_cast<size_t>(len32);
    const uint8_t* payload = data + pos;
    pos += len;
    const TVqDataType type = TypeOfLetter(letter);

    const int fixed = VqDataFixedSize(type);
    if (fixed != 0 && len != static_cast<size_t>(fixed)) Fail(kLoadError);
    if (type == dtText && (len & 1) != 0) Fail(kLoadError);
    if (type == dtArray && len == 0) Fail(kLoadError);

    // A pooled document usually has room already; when it has not, the items still ahead
    // are counted once so that the array grows in one step instead of many.
    if (doc.Items().size() == doc.Items().capacity()) doc.Reserve(CountItems(data + item_at, size - item_at));
    AppendWireItem(doc,
                   WireItem{letter, type, reinterpret_cast<const char*>(name), n, payload,
                            reinterpret_cast<const char*>(payload), len, size - pos + len},
                   leave_packed, filter, level, depth);
  }
}

// ---- Writer ---------------------------------------------------------------------------------

inline uint8_t* Put(uint8_t* out, const void* p, size_t n) {
  if (n) std::memcpy(out, p, n);
  return out + n;
}
inline uint8_t* PutI32(uint8_t* out, int32_t v) { return Put(out, &v, 4); }

uint8_t* WriteVarArray(uint8_t* out, const TVqVarArray& va) {
  out = PutI32(out, static_cast<int32_t>(va.block.size()));
  out = Put(out, va.block.data(), va.block.size());
  out = PutI32(out, static_cast<int32_t>(va.strings.size()));
  for (const auto& s : va.strings) {
    out = PutI32(out, static_cast<int32_t>(s.size()));
    out = Put(out, s.data(), s.size());
  }
  out = PutI32(out, static_cast<int32_t>(va.elements.size()));
  for (const auto& e : va.elements) {
    *out++ = e.code;
    *out++ = e.reserved;
    out = Put(out, &e.kind, 2);
    out = PutI32(out, e.value);
  }
  return out;
}

}  // namespace

// Where a writer that leaves large raw values out of its bytes lists them (null for one that
// writes them all): `base` is where its bytes begin, so a value's place is its offset there.
struct TVqDataLeaveOut {
  uint8_t* base;
  size_t min_size;
  std::vector<TVqDataLeftOut>* left_out;
  size_t skipped = 0;  // bytes of the values left out so far
};

namespace {

using TLeaveOut = TVqDataLeaveOut;

uint8_t* WriteDocument(const TVqData& doc, uint8_t* out, TLeaveOut* leave);
uint8_t* WriteNested(const IVqData& doc, uint8_t* out, TLeaveOut* leave);

uint8_t* WriteItem(const TVqDataItem& item, uint8_t* out, TLeaveOut* leave) {
  const TVqDataValue& v = item.value;
  TVqDataType type = v.Type();
  uint8_t letter = type == dtUnknown ? static_cast<uint8_t>(v.UnknownTypeFlag())
                                     : static_cast<uint8_t>(VqDataTypeLetter(type));
  if (letter == 0) return out;  // an unknown value without its letter is never written
  *out++ = letter;
  size_t n = std::min<size_t>(item.name.Length(), 255);
  *out++ = static_cast<uint8_t>(n);
  out = Put(out, item.name.Data(), n);
  int fixed = VqDataFixedSize(type);
  if (fixed != 0) {
    out = PutI32(out, fixed);
    return Put(out, v.FixedBytes(), static_cast<size_t>(fixed));
  }
  uint8_t* len_at = out;
  out += 4;
  // A value's length counts the bytes left out of it as well.
  const size_t skipped_before = leave ? leave->skipped : 0;
  switch (type) {
    case dtString:
    case dtText:
    case dtUnknown:
      out = Put(out, v.Bytes().data(), v.Bytes().size());
      break;
    case dtArray:
      *out++ = v.ArrayType() == dtInt16 ? '2' : '1';
      out = Put(out, v.Bytes().data(), v.Bytes().size());
      break;
    case dtVarArray:
      if (const TVqVarArray* va = v.VarArray()) {
        out = WriteVarArray(out, *va);
      } else {
        out = WriteVarArray(out, TVqVarArray{});
      }
      break;
    case dtRawData: {
      if (v.Bytes().empty()) {
        *out++ = 0;
      } else {
        out = Put(out, v.Bytes().data(), v.Bytes().size());
      }
      const IVqMem* mem = v.RawDataPtr();
      const size_t size = VqMemSize(mem);
      if (leave && size >= leave->min_size && size > 0) {
        leave->left_out->push_back(TVqDataLeftOut{static_cast<size_t>(out - leave->base), VqMemData(mem), size});
        leave->skipped += size;
      } else {
        out = Put(out, VqMemData(mem), size);
      }
      break;
    }
    case dtVqData: {
      IVqDataPtr nested = v.VqData();
      if (nested) {
        out = leave ? WriteNested(*nested, out, leave) : out + nested->SaveToBuffer(out);
      } else {
        *out++ = 0;
      }
      break;
    }
    default:
      DebugPrintFmt("Unknown data type (%d)", static_cast<int>(type));
      break;
  }
  const size_t skipped = leave ? leave->skipped - skipped_before : 0;
  int32_t len = static_cast<int32_t>(static_cast<size_t>(out - len_at - 4) + skipped);
  std::memcpy(len_at, &len, 4);
  return out;
}

uint8_t* WriteDocument(const TVqData& doc, uint8_t* out, TLeaveOut* leave) {
  for (const auto& item : doc.Items()) out = WriteItem(item, out, leave);
  *out++ = 0;
  return out;
}

// A nested document, its large values left out. A packed one is copied whole (its block is
// its bytes); one that another reader unpacks meanwhile writes no more than its block.
// TVqData is the one document class, as the parser takes it too.
uint8_t* WriteNested(const IVqData& doc, uint8_t* out, TLeaveOut* leave) {
  return out + Impl(doc).SaveToBufferLeavingOut(out, leave);
}

// The bytes WriteNested writes for a document.
int64_t SizeLeavingOut(const IVqData& doc, size_t min_size) { return Impl(doc).GetStreamSizeLeavingOut(min_size); }

}  // namespace

size_t TestLoadFromStreamAndGetSize(const void* data, size_t size) {
  return ScanDocument(static_cast<const uint8_t*>(data), size, 0);
}

size_t TVqData::LoadFromBuffer(const void* data, size_t size, bool leave_packed,
                               const TVqDataLoadFromStreamPackedFilter& filter, int filter_level) {
  Clear();
  try {
    return ParseDocument(*this, static_cast<const uint8_t*>(data), size, leave_packed, filter, filter_level, 0);
  } catch (...) {
    Clear();
    throw;
  }
}

size_t TVqData::SaveToBuffer(uint8_t* out) const { return SaveToBufferLeavingOut(out, nullptr); }

size_t TVqData::SaveToBufferLeavingOut(uint8_t* out, TVqDataLeaveOut* leave) const {
  if (packed_.load(std::memory_order_acquire)) {
    std::lock_guard<std::recursive_mutex> lock(pack_lock_);
    if (packed_.load(std::memory_order_relaxed)) {
      const size_t n = VqMemSize(packed_bytes_);
      if (n > 0) std::memcpy(out, VqMemData(packed_bytes_), n);
      return n;
    }
  }
  return static_cast<size_t>(WriteDocument(*this, out, leave) - out);
}

void SaveToBytesLeavingOut(const IVqData& doc, size_t min_size, TBytes& out, std::vector<TVqDataLeftOut>& left_out) {
  const size_t at = out.size();
  const size_t first = left_out.size();
  out.resize(at + static_cast<size_t>(SizeLeavingOut(doc, min_size)));
  TVqDataLeaveOut leave{out.data() + at, min_size, &left_out};
  const size_t n = static_cast<size_t>(WriteNested(doc, out.data() + at, &leave) - (out.data() + at));
  out.resize(at + n);
  // Places in `out`, not in the document's own bytes.
  for (size_t i = first; i < left_out.size(); ++i) left_out[i].at += at;
}

// ---- Conveniences over the two primitives ------------------------------------------------

void IVqData::AppendTo(std::vector<uint8_t>& out) const {
  size_t at = out.size();
  out.resize(at + static_cast<size_t>(GetStreamSize()));
  size_t n = SaveToBuffer(out.data() + at);
  out.resize(at + n);
}

void IVqData::AppendTo(std::string& out) const {
  size_t at = out.size();
  out.resize(at + static_cast<size_t>(GetStreamSize()));
  size_t n = SaveToBuffer(reinterpret_cast<uint8_t*>(out.data()) + at);
  out.resize(at + n);
}

std::vector<uint8_t> IVqData::SaveToBytes() const {
  std::vector<uint8_t> out;
  AppendTo(out);
  return out;
}

std::string IVqData::SaveToString() const {
  std::string out;
  AppendTo(out);
  return out;
}

IVqMemPtr IVqData::SaveToVqMem() const {
  uint8_t* bytes = nullptr;
  size_t size = static_cast<size_t>(GetStreamSize());
  IVqMemPtr mem = NewVqMemOfSize(size, &bytes);
  SaveToBuffer(bytes);
  return mem;
}

void IVqData::LoadFromVqMem(const IVqMemPtr& mem, bool share_large_raw) {
  if (!share_large_raw || !mem) {
    LoadFromBuffer(VqMemData(mem), VqMemSize(mem));
    return;
  }
  ShareScope scope(mem);
  LoadFromBuffer(t_share.base, t_share.size);
}

void IVqData::LoadFromStream(TStream& stream, bool leave_packed, const TVqDataLoadFromStreamPackedFilter& filter,
                             int filter_level) {
  int64_t start = stream.GetPosition();
  int64_t size = stream.GetSize();
  size_t remaining = size > start ? static_cast<size_t>(size - start) : 0;
  size_t used;
  if (auto* fixed = dynamic_cast<TVqStaticBufferStream*>(&stream)) {
    used = LoadFromBuffer(fixed->Data() + start, remaining, leave_packed, filter, filter_level);
  } else {
    std::vector<uint8_t> bytes(remaining);
    size_t got = remaining ? stream.Read(bytes.data(), remaining) : 0;
    used = LoadFromBuffer(bytes.data(), got, leave_packed, filter, filter_level);
  }
  stream.SetPosition(start + static_cast<int64_t>(used));
}

void IVqData::SaveToStream(TStream& stream) const {
  std::vector<uint8_t> bytes = SaveToBytes();
  stream.WriteBuffer(bytes.data(), bytes.size());
}

// ---- File form ------------------------------------------------------------------------------

namespace {

uint32_t Adler32(const uint8_t* data, size_t size) {
  uLong a = adler32(0L, Z_NULL, 0);
  while (size > 0) {
    uInt chunk = size > (1u << 30) ? (1u << 30) : static_cast<uInt>(size);
    a = adler32(a, data, chunk);
    data += chunk;
    size -= chunk;
  }
  return static_cast<uint32_t>(a);
}

std::vector<uint8_t> ReadWholeFile(const std::string& file_name) {
  int fd = ::open(file_name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw EFOpenError("Cannot open file \"" + file_name + "\". " + std::strerror(errno));
  }
  std::vector<uint8_t> bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw EReadError("Reading file " + file_name + " failed. " + std::strerror(err));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  ::close(fd);
  return bytes;
}

void WriteWholeFile(const std::string& file_name, const uint8_t* data, size_t size, bool write_through) {
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (write_through ? O_DSYNC : 0);
  int fd = ::open(file_name.c_str(), flags, 0644);
  if (fd < 0) {
    throw EFCreateError("Creating file " + file_name + " failed. Error code: " + std::to_string(errno));
  }
  if (const int err = platform::WriteAll(fd, data, size); err != 0) {
    ::close(fd);
    throw EWriteError("Writing file " + file_name + " failed. Error code: " + std::to_string(err));
  }
  ::close(fd);
}

}  // namespace

void IVqData::LoadFromFile(const std::string& file_name) {
  std::vector<uint8_t> bytes = ReadWholeFile(file_name);
  if (bytes.size() < 4) throw EVqDataException("TVqData.LoadFromFile: Invalid stream format");
  size_t body = bytes.size() - 4;
  uint32_t stored;
  std::memcpy(&stored, bytes.data() + body, 4);
  if (Adler32(bytes.data(), body) != stored) throw EVqDataException("TVqData.LoadFromFile: CRC error");
  LoadFromBuffer(bytes.data(), body);
}

void IVqData::SaveToFile(const std::string& file_name, bool write_through) const {
  size_t size = static_cast<size_t>(GetStreamSize());
  std::vector<uint8_t> bytes(size + 4);
  size_t n = SaveToBuffer(bytes.data());
  uint32_t sum = Adler32(bytes.data(), n);
  std::memcpy(bytes.data() + n, &sum, 4);
  WriteWholeFile(file_name, bytes.data(), n + 4, write_through);
}

std::string IVqData::Dump(const std::string& file_name) const {
  std::string name = file_name;
  if (name.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "VqDXXXXXX.vqd").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    int fd = ::mkstemps(buf.data(), 4);
    if (fd < 0) throw EFCreateError("Creating file " + pattern + " failed. Error code: " + std::to_string(errno));
    ::close(fd);
    name = buf.data();
  }
  SaveToFile(name, false);
  return name;
}

// ---- Creation from bytes --------------------------------------------------------------------

IVqDataPtr CreateVqDataFromBuffer(const void* data, size_t size, const IVqDataPoolPtr& pool, bool leave_packed,
                                  const TVqDataLoadFromStreamPackedFilter& filter) {
  IVqDataPtr doc = CreateVqDataFromPool(pool);
  doc->LoadFromBuffer(data, size, leave_packed, filter, 0);
  return doc;
}

IVqDataPtr CreateVqDataFromVqMem(const IVqMemPtr& mem, size_t offset, const IVqDataPoolPtr& pool, bool leave_packed,
                                 const TVqDataLoadFromStreamPackedFilter& filter) {
  IVqDataPtr doc = CreateVqDataFromPool(pool);
  ShareScope scope(mem);
  if (offset > t_share.size) Fail(kLoadError);
  doc->LoadFromBuffer(t_share.base + offset, t_share.size - offset, leave_packed, filter, 0);
  return doc;
}

IVqDataPtr CreateVqDataFromBytes(std::span<const uint8_t> bytes) {
  return CreateVqDataFromBuffer(bytes.data(), bytes.size());
}

IVqDataPtr CreateVqDataFromFile(const std::string& file_name) {
  IVqDataPtr doc = CreateVqData();
  doc->LoadFromFile(file_name);
  return doc;
}

IVqDataPtr CreateVqDataFromStream(TStream& stream, const IVqDataPoolPtr& pool, bool leave_packed,
                                  const TVqDataLoadFromStreamPackedFilter& filter) {
  IVqDataPtr doc = CreateVqDataFromPool(pool);
  doc->LoadFromStream(stream, leave_packed, filter, 0);
  return doc;
}

}  // namespace vq
