/*
 * Converts text between UTF-8, UTF-16 and one configurable 8-bit code page by means of iconv. The
 * public conversions copy ASCII text directly and hand the rest to Convert, which uses the calling
 * thread's cached iconv descriptors and puts a replacement where a character cannot be converted.
 * SetAnsiCodePage stores the new name under a mutex and raises a generation counter; each thread
 * compares that counter at its next conversion and reopens its descriptors if it moved.
 */
#include "core/text.h"

#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/exception.h"
#include "core/thread_local_or_gone.h"

namespace vq {
namespace {

constexpr const char* kUtf8 = "UTF-8";
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// The byte order is spelled out because for plain "UTF-16" iconv may write a byte order mark,
// which would end up as an extra character in the result.
constexpr const char* kUtf16 = "UTF-16LE";
#else
constexpr const char* kUtf16 = "UTF-16BE";
#endif

// The code page name and a generation counter, so each thread's cached converters notice a
// change without taking the lock on every conversion.
std::mutex g_code_page_mutex;
std::string g_code_page = "WINDOWS-1252";
std::atomic<uint64_t> g_code_page_generation{1};

// The values 0 to 2 are used as indexes into ThreadConverters::handles, so another encoding also
// needs a larger kCount and a new row factor.
enum class Encoding { kUtf8, kUtf16, kAnsi };

std::string CurrentCodePage() {
  std::lock_guard<std::mutex> lock(g_code_page_mutex);
  return g_code_page;
}

// iconv descriptors are not thread-safe; every thread keeps its own set.
struct ThreadConverters {
  static constexpr int kCount = 9;
  iconv_t handles[kCount];
  // Starts below the global counter's first value, 1, so the first Get takes over the current
  // generation.
  uint64_t generation = 0;

  ThreadConverters() {
    // -1 is also what iconv_open returns on failure, so a failed open leaves its slot marked empty
    // and the next call tries again.
    for (auto& h : handles) h = reinterpret_cast<iconv_t>(-1);
  }
  ~ThreadConverters() { CloseAll(); }
  void CloseAll() {
    for (auto& h : handles) {
      if (h != reinterpret_cast<iconv_t>(-1)) iconv_close(h);
      h = reinterpret_cast<iconv_t>(-1);
    }
  }
  iconv_t Get(Encoding from, Encoding to) {
    // Read before the page name. If the page changes in between, the new name is filed under the
    // old number and the next call merely reopens it; the other order could keep an old name under
    // the new number.
    const uint64_t gen = g_code_page_generation.load(std::memory_order_acquire);
    if (gen != generation) {
      CloseAll();
      generation = gen;
    }
    // The row is the source and the column the target: UTF-16 to the code page is 1 * 3 + 2 = 5.
    iconv_t& h = handles[static_cast<int>(from) * 3 + static_cast<int>(to)];
    if (h == reinterpret_cast<iconv_t>(-1)) {
      const std::string page = CurrentCodePage();
      auto name = [&](Encoding e) {
        return e == Encoding::kUtf8 ? kUtf8 : e == Encoding::kUtf16 ? kUtf16 : page.c_str();
      };
      h = iconv_open(name(to), name(from));
      if (h == reinterpret_cast<iconv_t>(-1)) {
        throw EConvertError("Cannot convert text from " + std::string(name(from)) + " to " +
                            name(to));
      }
    } else {
      iconv(h, nullptr, nullptr, nullptr, nullptr);  // back to the initial shift state
    }
    return h;
  }
};


// Length of the valid UTF-8 sequence at p (1..4), or 0 when it is not one.
size_t Utf8SequenceLength(const unsigned char* p, size_t left) {
  const unsigned char c = p[0];
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  // C0 and C1 could only begin overlong forms of ASCII, and bytes from F5 up would lead past
  // U+10FFFF, so none of them starts a sequence.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (left < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC, the euro
    // sign.
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Refuses overlong forms such as E0 80 80 and values past the Unicode range such as F4 90 80 80.
  // Two-byte forms need no test, as C2 80 already gives 0x80.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

// Bytes of the input unit to skip at an undecodable or unconvertible position, and whether
// the input there was well formed (then the target merely cannot hold the character).
size_t SkipLength(Encoding from, const char* p, size_t left, bool* well_formed) {
  *well_formed = false;
  switch (from) {
    case Encoding::kAnsi:
      return 1;
    case Encoding::kUtf8: {
      const size_t n = Utf8SequenceLength(reinterpret_cast<const unsigned char*>(p), left);
      *well_formed = n > 0;
      // A malformed sequence costs only its first byte, so valid text right after it survives: C3
      // 41 becomes U+FFFD and "A".
      return n > 0 ? n : 1;
    }
    case Encoding::kUtf16: {
      if (left < 2) return left;
      char16_t u;
      std::memcpy(&u, p, 2);
      // A valid pair is skipped as one character, so U+1F600 (D83D DE00) becomes a single '?' in
      // the code page and not two.
      if (u >= 0xD800 && u <= 0xDBFF && left >= 4) {
        char16_t low;
        std::memcpy(&low, p + 2, 2);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          *well_formed = true;
          return 4;
        }
      }
      *well_formed = !(u >= 0xD800 && u <= 0xDFFF);
      return 2;
    }
  }
  return 1;
}

std::string_view Replacement(Encoding to, bool unmappable) {
  switch (to) {
    case Encoding::kUtf8:
      return unmappable ? std::string_view("?") : std::string_view("\xEF\xBF\xBD");
    case Encoding::kUtf16: {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      // The lengths are given because one of these literals contains a zero byte, where a
      // string_view built from the literal alone would end.
      return unmappable ? std::string_view("?\0", 2) : std::string_view("\xFD\xFF", 2);
#else
      return unmappable ? std::string_view("\0?", 2) : std::string_view("\xFF\xFD", 2);
#endif
    }
    case Encoding::kAnsi:
      // An 8-bit page cannot be counted on to hold U+FFFD, so both cases give '?'.
      return "?";
  }
  return "?";
}

// Converts bytes between two encodings into out (bytes of the target encoding).
void Convert(Encoding from, Encoding to, const char* data, size_t size, std::string& out) {
  // A conversion while the thread ends (a thread-local's destructor that logs) comes after the
  // thread's own converters are gone: it uses a set of its own, closed when it returns.
  std::optional<ThreadConverters> late;
  ThreadConverters* converters = TVqThreadLocalOrGone<ThreadConverters>::Get();
  if (converters == nullptr) converters = &late.emplace();
  iconv_t cd = converters->Get(from, to);
  // A first guess, not a bound: euro signs in Windows-1252 grow from one byte to three in UTF-8,
  // so 100 of them need 300 bytes, overflow the first 216 and are finished after a doubling to
  // 432.
  out.resize(size * 2 + 16);
  char* in = const_cast<char*>(data);
  size_t in_left = size;
  size_t used = 0;
  while (in_left > 0) {
    // Computed anew on each pass, since a resize may have moved the buffer.
    char* dst = out.data() + used;
    size_t dst_left = out.size() - used;
    const size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
    // iconv advances its pointers past what it did convert even when it fails, so this must come
    // before the error is handled and before out changes size.
    used = out.size() - dst_left;
    if (rc != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    // EILSEQ (bad or unconvertible input) or EINVAL (incomplete sequence at the end).
    bool well_formed = false;
    // in now points at the sequence iconv refused. The skip is at least one byte, so the loop
    // comes to an end on any input.
    size_t skip = SkipLength(from, in, in_left, &well_formed);
    if (skip > in_left) skip = in_left;
    in += skip;
    in_left -= skip;
    const std::string_view rep = Replacement(to, well_formed);
    if (out.size() - used < rep.size()) out.resize(out.size() * 2 + rep.size());
    std::memcpy(out.data() + used, rep.data(), rep.size());
    used += rep.size();
    // in was moved by hand, so the descriptor is put back to its initial state before it goes on.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  out.resize(used);
}

std::u16string BytesToU16(const std::string& bytes) {
  std::u16string result(bytes.size() / 2, u'\0');
  // Copied, not cast, because a byte buffer need not be aligned for char16_t.
  if (!result.empty()) std::memcpy(result.data(), bytes.data(), result.size() * 2);
  return result;
}

bool IsAscii16(std::u16string_view text) noexcept {
  for (char16_t c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

void SetAnsiCodePage(std::string_view iconv_name) {
  const std::string name(iconv_name);
  iconv_t probe = iconv_open(name.c_str(), kUtf8);
  if (probe == reinterpret_cast<iconv_t>(-1)) {
    throw EConvertError("Unknown code page: " + name);
  }
  iconv_close(probe);
  std::lock_guard<std::mutex> lock(g_code_page_mutex);
  // The name is set before the counter rises, so a thread that sees the new generation also reads
  // the new name. A conversion already running finishes with the old page.
  g_code_page = name;
  g_code_page_generation.fetch_add(1, std::memory_order_acq_rel);
}

std::string GetAnsiCodePage() { return CurrentCodePage(); }

bool IsAscii(std::string_view text) noexcept {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  // Eight bytes at a time: the text is ASCII when no byte has its top bit set.
  while (n >= 8) {
    uint64_t word;
    // memcpy can read at any alignment, and the byte order does not matter because the mask is the
    // same for each byte.
    std::memcpy(&word, p, 8);
    if (word & 0x8080808080808080ull) return false;
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    if (*p & 0x80) return false;
    ++p;
    --n;
  }
  return true;
}

std::string Utf8ToAnsi(std::string_view utf8) {
  if (IsAscii(utf8)) return std::string(utf8);
  std::string out;
  Convert(Encoding::kUtf8, Encoding::kAnsi, utf8.data(), utf8.size(), out);
  return out;
}

std::string AnsiToUtf8(std::string_view ansi) {
  if (IsAscii(ansi)) return std::string(ansi);
  std::string out;
  Convert(Encoding::kAnsi, Encoding::kUtf8, ansi.data(), ansi.size(), out);
  return out;
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  // Widening unit by unit is right only for ASCII: where char is signed, 0xE9 would become 0xFFE9.
  if (IsAscii(utf8)) return std::u16string(utf8.begin(), utf8.end());
  std::string out;
  Convert(Encoding::kUtf8, Encoding::kUtf16, utf8.data(), utf8.size(), out);
  return BytesToU16(out);
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    // U+1F600 gives F0 9F 98 80: three bits in the lead byte, then three groups of six.
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  if (IsAscii16(utf16)) return std::string(utf16.begin(), utf16.end());
  std::string out;
  // Convert counts bytes, hence twice the number of units.
  Convert(Encoding::kUtf16, Encoding::kUtf8, reinterpret_cast<const char*>(utf16.data()),
          utf16.size() * 2, out);
  return out;
}

std::string Utf16ToAnsi(std::u16string_view utf16) {
  if (IsAscii16(utf16)) return std::string(utf16.begin(), utf16.end());
  std::string out;
  Convert(Encoding::kUtf16, Encoding::kAnsi, reinterpret_cast<const char*>(utf16.data()),
          utf16.size() * 2, out);
  return out;
}

std::u16string AnsiToUtf16(std::string_view ansi) {
  if (IsAscii(ansi)) return std::u16string(ansi.begin(), ansi.end());
  std::string out;
  Convert(Encoding::kAnsi, Encoding::kUtf16, ansi.data(), ansi.size(), out);
  return BytesToU16(out);
}

std::string_view Trim(std::string_view text) noexcept {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  // Both loops compare as unsigned char; as a signed char, a UTF-8 byte such as 0xC3 would be
  // negative, count as a blank and be cut off.
  return text;
}

}  // namespace vq
