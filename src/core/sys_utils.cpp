/*
 * Implements the common helpers for GUID arrays, text splitting, integer parsing, random bytes,
 * checksums and clock and host queries. GUID arrays are searched from the front, so comparing or
 * merging two of them costs the product of their lengths. StrToInt and StrToIntDef both rest on
 * TryStrToInt and differ only in what they do when it fails. The one piece of state kept between
 * calls is the termination flag, which is atomic.
 */
#include "core/sys_utils.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>

#include "core/text.h"

namespace vq {
namespace {

std::atomic<bool> g_application_terminated{false};

}  // namespace

// ---- GUIDs -----------------------------------------------------------------------------------

TGUID CreateNewGUID() { return CreateGUID(); }

bool TryStrToGUID(std::string_view text, TGUID& guid) {
  // 38 is 32 hex digits, 4 hyphens and 2 braces. On failure guid keeps its old value.
  if (text.size() != 38) return false;
  const auto parsed = TryStringToGUID(text);
  if (!parsed) return false;
  guid = *parsed;
  return true;
}

bool TryStrToGUID(std::u16string_view text, TGUID& guid) {
  if (text.size() != 38) return false;
  // The copy below cuts each unit to 8 bits, so other characters must be refused first: U+0141
  // would turn into 0x41, the letter A, and pass as a hex digit.
  for (char16_t c : text) {
    if (c >= 0x80) return false;
  }
  return TryStrToGUID(std::string(text.begin(), text.end()), guid);
}

std::string GUIDToAnsiString(const TGUID& g) { return GUIDToString(g); }
std::string GUIDToText(const TGUID& g) { return GUIDToString(g); }

bool IsGUIDInGUIDArray(const TGUIDArray& array, const TGUID& g) noexcept {
  return std::find(array.begin(), array.end(), g) != array.end();
}

bool IsGUIDArrayInGUIDArray(const TGUIDArray& a, const TGUIDArray& b) noexcept {
  return std::all_of(a.begin(), a.end(), [&](const TGUID& g) { return IsGUIDInGUIDArray(b, g); });
}

bool IsEqualGUIDArrays(const TGUIDArray& a, const TGUIDArray& b) noexcept {
  // The test runs one way, so swapping the arguments can change the answer: [X, X] against [X, Y]
  // is true, [X, Y] against [X, X] is false.
  return a.size() == b.size() && IsGUIDArrayInGUIDArray(a, b);
}

int GetGUIDIndexInGUIDArray(const TGUIDArray& array, const TGUID& g) noexcept {
  const auto it = std::find(array.begin(), array.end(), g);
  return it == array.end() ? -1 : static_cast<int>(it - array.begin());
}

int AddGUIDToGUIDArray(TGUIDArray& array, const TGUID& g) {
  array.push_back(g);
  return static_cast<int>(array.size()) - 1;
}

void AddGUIDToGUIDArrayDistinct(TGUIDArray& array, const TGUID& g) {
  if (!IsGUIDInGUIDArray(array, g)) array.push_back(g);
}

void AddGUIDArrayToGUIDArrayDistinct(TGUIDArray& target, const TGUIDArray& source) {
  for (const TGUID& g : source) AddGUIDToGUIDArrayDistinct(target, g);
}

void RemoveGUIDFromGUIDArray(TGUIDArray& array, int index) {
  if (index < 0 || static_cast<size_t>(index) >= array.size()) {
    throw EVqSysUtils("RemoveGUIDFromGUIDArray: Index out of bound (" + std::to_string(index) + ")");
  }
  array.erase(array.begin() + index);
}

int RemoveGUIDFromGUIDArray(TGUIDArray& array, const TGUID& g) {
  const int index = GetGUIDIndexInGUIDArray(array, g);
  if (index >= 0) array.erase(array.begin() + index);
  return index;
}

// ---- Texts and numbers -----------------------------------------------------------------------

std::vector<std::string> SplitString(std::string_view text, char delimiter) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  size_t start = 0;
  for (;;) {
    const size_t pos = text.find(delimiter, start);
    if (pos == std::string_view::npos) {
      // After a trailing delimiter start equals the text's length, which substr accepts and
      // answers with the empty last part; for "a," start is 2.
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string GetFirstPartOfID(std::string& path) {
  const size_t slash = path.find('/');
  std::string first;
  if (slash == std::string::npos) {
    first.swap(path);
    return first;
  }
  // "a/b/c" returns "a" and leaves "b/c"; "/b" returns an empty text and leaves "b", so an empty
  // result does not mean that the path is used up.
  first = path.substr(0, slash);
  path.erase(0, slash + 1);
  return first;
}

int AddStringToStringArray(std::vector<std::string>& array, std::string text) {
  array.push_back(std::move(text));
  return static_cast<int>(array.size()) - 1;
}

std::string IntToAnsiStr(int64_t value) { return std::to_string(value); }

bool TryStrToInt(std::string_view text, int32_t& value) noexcept {
  // Leading spaces, then a sign, then a hex prefix are taken off in that order, so "-$10" is -16
  // while "$-10" fails. value is written only on success.
  std::string_view s = text;
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (!s.empty() && s.front() == '$') {
    base = 16;
    s.remove_prefix(1);
  } else if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  // Catches texts with no digits left, such as "", "-", "$" and "0x".
  if (s.empty()) return false;
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // from_chars must consume everything, so "12a" and "12 " fail. A second sign fails too, because
  // it takes no minus for an unsigned type and no plus at all.
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  // Unsigned hex is read as a 32-bit pattern, so $80000000 gives INT32_MIN, while the same number
  // in decimal, 2147483648, is refused further down.
  if (base == 16 && !negative && magnitude <= UINT32_MAX) {
    value = static_cast<int32_t>(static_cast<uint32_t>(magnitude));  // $FFFFFFFF is -1
    return true;
  }
  // 2147483648 must pass here because with a minus sign it is INT32_MIN; without one the next
  // range test refuses it. The limit also keeps the cast to int64_t from overflowing.
  if (magnitude > static_cast<uint64_t>(INT32_MAX) + 1) return false;
  const int64_t v = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  if (v < INT32_MIN || v > INT32_MAX) return false;
  value = static_cast<int32_t>(v);
  return true;
}

int32_t StrToInt(std::string_view text) {
  int32_t value = 0;
  if (!TryStrToInt(text, value)) {
    throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
  }
  return value;
}

int32_t StrToIntDef(std::string_view text, int32_t default_value) noexcept {
  int32_t value = 0;
  return TryStrToInt(text, value) ? value : default_value;
}

std::string IPToString(uint32_t address_network_order) {
  // Network order puts the first octet at the lowest address, so reading the bytes as they lie in
  // memory needs no swap on any host.
  const auto* b = reinterpret_cast<const uint8_t*>(&address_network_order);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

int GetTextLineCount(std::string_view text) noexcept {
  int count = 1;
  for (size_t pos = text.find("\r\n"); pos != std::string_view::npos; pos = text.find("\r\n", pos + 2)) {
    ++count;
  }
  // A closing CR LF ends the last line and does not start another: "a", CR LF, "b", CR LF counts
  // to 3 and comes back as 2.
  if (text.size() >= 2 && text.substr(text.size() - 2) == "\r\n") --count;
  return count;
}

// ---- Random bytes, checksums -----------------------------------------------------------------

void GenerateRandomBytes(void* buffer, size_t length) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from where it stopped. After an exception the buffer may be partly filled.
    const ssize_t n = ::getrandom(p, length, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EVqSysUtils("GenerateRandomBytes failed. Error code: " + std::to_string(errno));
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
}

TBytes GenerateRandomBytes(size_t length) {
  TBytes bytes(length);
  GenerateRandomBytes(bytes.data(), length);
  return bytes;
}

uint32_t CalculateCheckSum(const void* data, size_t length) noexcept {
  // 1 is the Adler-32 value of no bytes; returning here also means data may be null when length is
  // 0.
  if (length == 0) return 1;
  // adler32_z takes a size_t length, where plain adler32 takes an unsigned int and would cut
  // lengths of 4 GiB and more.
  return static_cast<uint32_t>(::adler32_z(1, static_cast<const Bytef*>(data), length));
}

// ---- Platform probes -------------------------------------------------------------------------

int64_t GetPerformanceCounter() noexcept {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // The cast comes first so that the product is computed in 64 bits. The clock's starting point is
  // arbitrary, so only differences between two readings mean anything.
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t GetPerformanceFrequency() noexcept { return 1'000'000'000; }

std::string GetLocalHostName() {
  char name[256] = {};
  // The last byte is held back and stays zero, because gethostname need not terminate a name it
  // had to cut.
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

bool ApplicationTerminated() noexcept { return g_application_terminated.load(); }
void SetApplicationTerminated(bool terminated) noexcept { g_application_terminated.store(terminated); }

}  // namespace vq
