/*
 * Expands catalogue texts with typed arguments, without the C printf family. Formatter copies
 * plain text up to each percent sign, then Directive reads index, sign and width, and Rest reads
 * precision and type and appends the padded field. Both return the position after what they read,
 * and Run goes on from there. The argument position next_ is shared by fields and "*" sizes, so
 * the order in which the parts are read decides which argument each one gets.
 */
#include "data/messages/safe_format.h"

#include <cstdint>
#include <string>

#include "core/exception.h"
#include "core/text.h"

namespace vq {
namespace {

[[noreturn]] void RaiseInvalid(std::string_view format) {
  throw EConvertError("Format '" + std::string(format) + "' invalid or incompatible with argument");
}

[[noreturn]] void RaiseMissing(std::string_view format) {
  throw EConvertError("No argument for format '" + std::string(format) + "'");
}

// Characters of UTF-8 text (continuation bytes not counted).
size_t CharCount(std::string_view s) {
  size_t n = 0;
  // Continuation bytes have the form 10xxxxxx, so a two-byte letter adds one to the count.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The first `chars` characters of UTF-8 text, never cutting a character in two.
std::string_view FirstChars(std::string_view s, size_t chars) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Cuts at the first byte of the character after the last wanted one, so the continuation
      // bytes of the last one are kept.
      if (seen == chars) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

std::string Digits(uint64_t v, unsigned base) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Room enough: a 64-bit value has at most 20 decimal or 16 hexadecimal digits. They are produced
  // lowest first and copied out backwards; do-while makes zero give "0".
  char buf[24];
  size_t n = 0;
  do {
    buf[n++] = kDigits[v % base];
    v /= base;
  } while (v);
  std::string out;
  out.reserve(n);
  while (n) out += buf[--n];
  return out;
}

// Serves a single Run, since next_ is not reset. It keeps a view and a reference, so the format
// and the arguments must outlive it.
class Formatter {
 public:
  Formatter(std::string_view format, const TMessageArgs& args) : format_(format), args_(args) {}

  std::string Run() {
    std::string out;
    out.reserve(format_.size() + 16);
    size_t i = 0;
    while (i < format_.size()) {
      const size_t pct = format_.find('%', i);
      if (pct == std::string_view::npos) {
        out.append(format_.substr(i));
        break;
      }
      out.append(format_.substr(i, pct - i));
      i = pct + 1;
      if (i >= format_.size()) RaiseInvalid(format_);
      if (format_[i] == '%') {
        out += '%';
        ++i;
        continue;
      }
      i = Directive(i, out);
    }
    return out;
  }

 private:
  const TMessageArg& NextArg() {
    if (next_ >= args_.size()) RaiseMissing(format_);
    return args_[next_++];
  }

  // Digits or "*"; -1 when neither is there.
  int Number(size_t& i) {
    if (i < format_.size() && format_[i] == '*') {
      ++i;
      const TMessageArg& a = NextArg();
      if (!a.IsInteger()) RaiseInvalid(format_);
      // A negative "*" value is refused; it does not mean left alignment as it does in C printf.
      if (a.integer < 0 || a.integer > kMaxFormatWidth) RaiseInvalid(format_);
      return static_cast<int>(a.integer);
    }
    if (i >= format_.size() || format_[i] < '0' || format_[i] > '9') return -1;
    int64_t v = 0;
    while (i < format_.size() && format_[i] >= '0' && format_[i] <= '9') {
      v = v * 10 + (format_[i] - '0');
      // Tested after each digit, so v stays small however long the digit run is.
      if (v > kMaxFormatWidth) RaiseInvalid(format_);
      ++i;
    }
    return static_cast<int>(v);
  }

  size_t Directive(size_t i, std::string& out) {
    // An index ("%1:s") is digits followed by a colon; it moves the argument position.
    size_t j = i;
    size_t index = 0;
    // Stops once index exceeds the argument count, which keeps it from overflowing. Digits not
    // followed by a colon are no index: i has not moved, and Number reads them again as the width.
    while (j < format_.size() && format_[j] >= '0' && format_[j] <= '9' && index <= args_.size()) {
      index = index * 10 + static_cast<size_t>(format_[j] - '0');
      ++j;
    }
    if (j > i && j < format_.size() && format_[j] == ':') {
      if (index >= args_.size()) RaiseMissing(format_);
      // Later directives go on from here: after "%1:s" a plain "%s" takes argument 2, counting
      // from 0.
      next_ = index;
      i = j + 1;
    }
    bool left = false;
    if (i < format_.size() && format_[i] == '-') {
      left = true;
      ++i;
    }
    const int width = Number(i);
    return Rest(i, width, left, out);
  }

  size_t Rest(size_t i, int width, bool left, std::string& out) {
    int precision = -1;
    if (i < format_.size() && format_[i] == '.') {
      ++i;
      precision = Number(i);
      if (precision < 0) RaiseInvalid(format_);
    }
    if (i >= format_.size()) RaiseInvalid(format_);
    // Clearing bit 0x20 turns a lower-case ASCII letter into upper case, so "d" and "D" share a
    // case.
    const char type = static_cast<char>(format_[i] & ~0x20);
    ++i;
    std::string field;
    switch (type) {
      case 'D':
      case 'U':
      case 'X': {
        const TMessageArg& a = NextArg();
        if (!a.IsInteger()) RaiseInvalid(format_);
        const bool is32 = a.kind == TMessageArgKind::vtInteger;
        bool negative = false;
        uint64_t magnitude;
        if (type == 'D') {
          negative = a.integer < 0;
          // Negating in unsigned arithmetic also works for the lowest int64, whose positive value
          // does not fit in the signed type.
          magnitude = negative ? 0 - static_cast<uint64_t>(a.integer) : static_cast<uint64_t>(a.integer);
        } else {
          // Going through uint32_t drops the sign extension: a 32-bit -1 gives FFFFFFFF, not
          // sixteen Fs.
          magnitude = is32 ? static_cast<uint32_t>(a.integer) : static_cast<uint64_t>(a.integer);
        }
        std::string digits = Digits(magnitude, type == 'X' ? 16 : 10);
        if (precision > 0 && digits.size() < static_cast<size_t>(precision)) {
          // Zeros go in before the sign is added, so the sign is not counted in the precision: -5
          // with "%.3d" gives "-005".
          digits.insert(0, static_cast<size_t>(precision) - digits.size(), '0');
        }
        if (negative) field += '-';
        field += digits;
        break;
      }
      case 'S': {
        const TMessageArg& a = NextArg();
        if (!a.IsText()) RaiseInvalid(format_);
        if (a.kind == TMessageArgKind::vtChar || a.kind == TMessageArgKind::vtWideChar) {
          AppendUtf8(field, static_cast<char32_t>(static_cast<uint32_t>(a.integer)));
        } else {
          field = a.text;
        }
        if (precision >= 0) field = std::string(FirstChars(field, static_cast<size_t>(precision)));
        break;
      }
      default:
        RaiseInvalid(format_);
    }
    // Width counts characters, not bytes, so texts with multi-byte letters still line up. A longer
    // field is not cut.
    const size_t chars = CharCount(field);
    if (width > 0 && chars < static_cast<size_t>(width)) {
      const size_t pad = static_cast<size_t>(width) - chars;
      if (left) {
        out += field;
        out.append(pad, ' ');
        return i;
      }
      out.append(pad, ' ');
    }
    out += field;
    return i;
  }

  std::string_view format_;
  const TMessageArgs& args_;
  size_t next_ = 0;
};

}  // namespace

std::string FormatMessageText(std::string_view format, const TMessageArgs& args) {
  return Formatter(format, args).Run();
}

bool TryFormatMessageText(std::string_view format, const TMessageArgs& args, std::string& out) {
  try {
    out = FormatMessageText(format, args);
    return true;
  } catch (const EConvertError&) {
    // Only formatting failures become false; other exceptions, such as std::bad_alloc, reach the
    // caller.
    return false;
  }
}

std::string EscapeFormatText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

}  // namespace vq
