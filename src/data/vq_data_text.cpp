/*
 * Turns a document into readable text, with one line for a plain item and braces around a nested
 * one, and parses such text back. Writing recurses: WriteDocument unpacks a document and WriteItem
 * writes its items, calling WriteDocument again for a nested one. Reading is a loop over lines,
 * where a Line cuts one line into tokens and a stack of Frame holds the open blocks, the top one
 * taking the next entry. Both halves share one grammar, so a literal changed in an Append function
 * needs the matching change in Line. A # outside a literal starts a remark that the reader drops.
 */
#include "data/vq_data_text.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/text.h"
#include "data/vq_data_impl.h"
#include "data/vq_data_mem.h"

namespace vq {

namespace {

// ---- Writing -----------------------------------------------------------------------------

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendHexByte(std::string& out, uint8_t b) {
  out += kHexDigits[b >> 4];
  out += kHexDigits[b & 15];
}

// Writes the bytes 00 FF as x"00ff", the form Line::Blob reads back. With n = 0 the result is x""
// and p is not touched, so it may be null then.
void AppendBlob(std::string& out, const uint8_t* p, size_t n) {
  out += "x\"";
  // Room for two digits a byte and the closing quote, so the loop does not reallocate.
  out.reserve(out.size() + 2 * n + 1);
  for (size_t i = 0; i < n; ++i) AppendHexByte(out, p[i]);
  out += '"';
}

void AppendBlob(std::string& out, std::string_view s) {
  AppendBlob(out, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// An escape for the characters every literal escapes; false for the others.
bool AppendCommonEscape(std::string& out, uint32_t c) {
  switch (c) {
    case '"': out += "\\\""; return true;
    case '\\': out += "\\\\"; return true;
    // The line break has to be escaped: the reader splits the text into lines before it looks at
    // quotes, so a bare one would cut the literal in two.
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    default: return false;
  }
}

// An 8-bit string: UTF-8 where the code page converts both ways exactly, else \xNN for every
// byte above 0x7F. Control bytes are always escaped.
void AppendQuoted8(std::string& out, std::string_view bytes) {
  bool readable = IsAscii(bytes);
  std::string utf8;
  if (!readable) {
    utf8 = AnsiToUtf8(bytes);
    // The reader turns plain characters back with Utf8ToAnsi, so they may be used only if that
    // gives the same bytes. The search also rules out text holding U+FFFD, the replacement
    // character.
    readable = Utf8ToAnsi(utf8) == bytes && utf8.find("\xEF\xBF\xBD") == std::string::npos;
  }
  out += '"';
  // utf8 is still empty for pure ASCII input, which therefore takes the other branch; there the
  // two would write the same.
  if (readable && !utf8.empty()) {
    for (unsigned char c : utf8) {
      if (AppendCommonEscape(out, c)) continue;
      if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        AppendHexByte(out, c);
      } else {
        out += static_cast<char>(c);
      }
    }
  } else {
    for (unsigned char c : bytes) {
      if (AppendCommonEscape(out, c)) continue;
      if (c < 0x20 || c >= 0x7F) {
        out += "\\x";
        AppendHexByte(out, c);
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  out += '"';
}

// Encodes one code point in one to four bytes: U+20AC falls in the three-byte range and gives E2
// 82 AC. Surrogates are not checked here; AppendQuoted16 keeps them out.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void AppendUnitEscape(std::string& out, uint16_t u) {
  // The escape is six characters and the terminator makes seven; a 16-bit unit has at most four
  // hex digits.
  char buf[8];
  std::snprintf(buf, sizeof(buf), "\\u%04X", u);
  out += buf;
}

// A 16-bit string from its UTF-16LE bytes: UTF-8 for valid characters, \uXXXX for control
// characters and unpaired surrogates.
void AppendQuoted16(std::string& out, std::string_view le) {
  size_t n = le.size() / 2;
  // Each byte goes through uint8_t first: a char may be signed, and a byte such as 0xAC would
  // otherwise spread its sign over the high half.
  auto unit = [&](size_t i) {
    return static_cast<uint16_t>(static_cast<uint8_t>(le[2 * i]) | (static_cast<uint8_t>(le[2 * i + 1]) << 8));
  };
  out += '"';
  for (size_t i = 0; i < n; ++i) {
    uint16_t u = unit(i);
    if (AppendCommonEscape(out, u)) continue;
    if (u < 0x20 || u == 0x7F) {
      AppendUnitEscape(out, u);
    } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      // Each half of the pair carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600. The ++i below then skips the second half.
      uint32_t cp = 0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      AppendUtf8(out, cp);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // A lone surrogate has no UTF-8 form, so it is written as a code unit, which Quoted puts
      // back unchanged.
      AppendUnitEscape(out, u);
    } else {
      AppendUtf8(out, u);
    }
  }
  out += '"';
}

void AppendDouble(std::string& out, double v) {
  char buf[64];
  if (std::isfinite(v)) {
    // The shortest of 15..17 digits that reads back as the same double.
    for (int digits = 15; digits <= 17; ++digits) {
      // 0.1 is done at 15 digits, while 0.1 + 0.2 needs all 17 and comes out as
      // 0.30000000000000004. 17 digits are enough for any finite double.
      std::snprintf(buf, sizeof(buf), "%.*g", digits, v);
      if (std::strtod(buf, nullptr) == v) break;
    }
  } else {
    // Infinities and NaNs are written as their bit pattern, so a NaN keeps its payload; positive
    // infinity becomes 0x7ff0000000000000. Line::Double copies the bits back.
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    std::snprintf(buf, sizeof(buf), "0x%016llx", static_cast<unsigned long long>(bits));
  }
  out += buf;
}

void AppendTimeComment(std::string& out, double unix_seconds, int millis) {
  // Written as a negated test so that a NaN fails it too. A time outside the years 1 to 9999 just
  // gets no remark, as the value itself is already in the text.
  if (!(unix_seconds > -62135596800.0 && unix_seconds < 253402300800.0)) return;
  time_t t = static_cast<time_t>(std::floor(unix_seconds));
  struct tm tm {};
  if (!gmtime_r(&t, &tm)) return;
  char buf[64];
  std::snprintf(buf, sizeof(buf), "  # %04d-%02d-%02d %02d:%02d:%02d.%03d UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  out += buf;
}

// Declared ahead because WriteItem and WriteDocument call each other.
void WriteDocument(const TVqData& doc, std::string& out, int indent);

// Writes the indent, the type word and the quoted name, then either a block in braces or " = " and
// the value. An indent level is two spaces; the reader skips them, as only the braces carry the
// nesting.
void WriteItem(const TVqDataItem& item, std::string& out, int indent) {
  const TVqDataValue& v = item.value;
  const std::string pad(static_cast<size_t>(indent) * 2, ' ');
  out += pad;
  if (v.Type() == dtUnknown) {
    // The reader refuses the letter 0, so such an item is left out altogether and the indent
    // already written is taken back.
    if (v.UnknownTypeFlag() == 0) return void(out.resize(out.size() - pad.size()));
    out += "Unknown 0x";
    AppendHexByte(out, static_cast<uint8_t>(v.UnknownTypeFlag()));
  } else {
    out += VqDataTypeText(v.Type());
  }
  out += ' ';
  AppendQuoted8(out, item.name.View());
  switch (v.Type()) {
    case dtVqData: {
      out += " {\n";
      IVqDataPtr nested = v.VqData();
      // A null nested document still gets its braces and reads back as an empty one.
      if (nested) WriteDocument(Impl(*nested), out, indent + 1);
      out += pad + "}\n";
      return;
    }
    case dtVarArray: {
      out += " {\n";
      const TVqVarArray* va = v.VarArray();
      TVqVarArray empty;
      // A value without an array is written like an empty one, so the block still has its Block
      // line.
      if (!va) va = &empty;
      out += pad + "  Block ";
      AppendBlob(out, va->block.data(), va->block.size());
      out += '\n';
      for (const auto& s : va->strings) {
        out += pad + "  String ";
        AppendBlob(out, s);
        out += '\n';
      }
      for (size_t i = 0; i < va->elements.size(); ++i) {
        const TVqVarRec& e = va->elements[i];
        char buf[96];
        std::snprintf(buf, sizeof(buf), "  Element %u %u %u %d", e.code, e.reserved, e.kind, e.value);
        out += pad + buf;
        if (!va->IsEmpty(i)) {
          // The four numbers before this are what the reader takes. The decoded value is a remark,
          // and an element that IsEmpty reports gets none.
          out += "  # ";
          if (e.code == vtString || e.code == vtAnsiString || e.code == vtWideString || e.code == vtChar ||
              e.code == vtWideChar) {
            std::string s = va->AsString(i);
            std::string quoted;
            // Quoting escapes line breaks in the string, which would otherwise end the remark and
            // leave its rest to be parsed as an entry.
            AppendQuoted8(quoted, Utf8ToAnsi(s));
            out += quoted;
          } else if (e.code == vtExtended || e.code == vtCurrency) {
            AppendDouble(out, va->AsDouble(i));
          } else {
            out += std::to_string(va->AsInt64(i));
          }
        }
        out += '\n';
      }
      out += pad + "}\n";
      return;
    }
    default:
      break;
  }
  out += " = ";
  switch (v.Type()) {
    case dtBoolean:
      // Only the bytes 0 and 0xFF have a word. Another byte, say 1, is written as 0x01 so that the
      // reader can store that exact byte.
      if (v.BooleanByte() == 0) {
        out += "False";
      } else if (v.BooleanByte() == 0xFF) {
        out += "True";
      } else {
        out += "0x";
        AppendHexByte(out, v.BooleanByte());
      }
      break;
    case dtInt8: out += std::to_string(v.AsInt8()); break;
    case dtInt16: out += std::to_string(v.AsInt16()); break;
    case dtInteger: out += std::to_string(v.AsInteger()); break;
    case dtInt64: out += std::to_string(v.AsInt64()); break;
    case dtDouble: AppendDouble(out, v.AsDouble()); break;
    case dtDateTime: {
      double d = v.AsDouble();
      AppendDouble(out, d);
      if (std::isfinite(d)) {
        // Days become Unix seconds, with day 25569 as 1970-01-01: 25569.5 gives 43200, shown as
        // 1970-01-01 12:00:00.000. The number itself is already written, so rounding here does not
        // reach the reader.
        double secs = (d - 25569.0) * 86400.0;
        double whole = std::floor(secs);
        AppendTimeComment(out, whole, static_cast<int>(std::lround((secs - whole) * 1000.0)) % 1000);
      }
      break;
    }
    case dtUTCTime: {
      int64_t t = v.AsInt64();
      out += std::to_string(t);
      // Keeps the subtraction below from overflowing near INT64_MIN. A value outside the range is
      // written without its date.
      if (t > INT64_MIN / 2 && t < INT64_MAX / 2) {
        int64_t unix_ms = t - 11644473600000LL;
        // Division rounds toward zero, so negative times are rounded down by hand: -1 ms gives
        // second -1 and 999 ms, not second 0 and -1 ms.
        int64_t secs = unix_ms >= 0 ? unix_ms / 1000 : -((-unix_ms + 999) / 1000);
        AppendTimeComment(out, static_cast<double>(secs), static_cast<int>(unix_ms - secs * 1000));
      }
      break;
    }
    case dtString: AppendQuoted8(out, v.Bytes()); break;
    case dtText: AppendQuoted16(out, v.Bytes()); break;
    case dtGUID: out += GUIDToName(v.AsGUID()); break;
    case dtArray: {
      bool wide = v.ArrayType() == dtInt16;
      out += wide ? "Int16 [" : "Int8 [";
      const std::string& b = v.Bytes();
      size_t width = wide ? 2 : 1;
      for (size_t i = 0; i + width <= b.size(); i += width) {
        if (i) out += ", ";
        // Elements are stored low byte first, so FE FF is written as -2. The int16_t and int8_t
        // casts restore the sign.
        int value = wide ? static_cast<int16_t>(static_cast<uint8_t>(b[i]) | (static_cast<uint8_t>(b[i + 1]) << 8))
                         : static_cast<int8_t>(b[i]);
        out += std::to_string(value);
      }
      out += ']';
      break;
    }
    case dtRawData: {
      IVqMemPtr mem = v.RawData();
      AppendBlob(out, VqMemData(mem), VqMemSize(mem));
      // An empty lead is left out, and the reader takes a missing one as empty.
      if (!v.Bytes().empty()) {
        out += " lead ";
        AppendBlob(out, v.Bytes());
      }
      break;
    }
    case dtUnknown: AppendBlob(out, v.Bytes()); break;
    default: break;
  }
  out += '\n';
}

void WriteDocument(const TVqData& doc, std::string& out, int indent) {
  // Items may be listed only after this call, since a document that was read can still be in its
  // packed byte form.
  doc.EnsureUnpacked();
  for (const auto& item : doc.Items()) WriteItem(item, out, indent);
}

// ---- Reading -----------------------------------------------------------------------------

class Line {
 public:
  Line(std::string_view text, int number) : s_(text), number_(number) {}

  [[noreturn]] void Error(const std::string& what) const {
    throw EVqDataTextError("Line " + std::to_string(number_) + ": " + what);
  }
  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  // A # counts as the end only where a token could start; one inside a literal has been consumed
  // by Quoted by then.
  bool AtEnd() {
    SkipSpace();
    return pos_ >= s_.size() || s_[pos_] == '#';
  }
  bool Peek(char c) {
    SkipSpace();
    return pos_ < s_.size() && s_[pos_] == c;
  }
  void Expect(char c) {
    if (!Peek(c)) Error(std::string("'") + c + "' expected");
    ++pos_;
  }
  // Takes the longest run of word characters and fails on an empty one. Braces belong to the set
  // so that a GUID in braces is one word, which means a brace set right against a word is
  // swallowed with it. The result points into the line's text.
  std::string_view Word() {
    SkipSpace();
    size_t start = pos_;
    while (pos_ < s_.size() && IsWordChar(s_[pos_])) ++pos_;
    if (start == pos_) Error("value expected");
    return s_.substr(start, pos_ - start);
  }
  void End() {
    if (!AtEnd()) Error("unexpected text after the value");
  }

  // A quoted literal. For 8-bit strings plain characters are UTF-8 converted to the code page
  // and \xNN is a raw byte; for 16-bit strings plain characters are UTF-8 and \uXXXX is one
  // code unit. Returns the stored bytes (code page, or UTF-16LE).
  std::string Quoted(bool wide) {
    Expect('"');
    std::string out;
    std::string run;  // plain UTF-8 waiting for conversion
    // Plain characters are collected and converted together, because one character may take
    // several UTF-8 bytes and a single byte cannot be converted alone.
    auto flush = [&] {
      if (run.empty()) return;
      if (wide) {
        std::u16string w = Utf8ToUtf16(run);
        out.append(reinterpret_cast<const char*>(w.data()), w.size() * 2);
      } else {
        out += Utf8ToAnsi(run);
      }
      run.clear();
    };
    auto raw_unit = [&](uint16_t u) {
      // The waiting characters must go out first or the order would change: in a\x80b the a is
      // converted, then byte 80 is added, and b follows with the last flush.
      flush();
      if (wide) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
      } else {
        out += static_cast<char>(u);
      }
    };
    for (;;) {
      if (pos_ >= s_.size()) Error("unterminated string");
      char c = s_[pos_++];
      if (c == '"') break;
      if (c != '\\') {
        run += c;
        continue;
      }
      if (pos_ >= s_.size()) Error("unterminated escape");
      char e = s_[pos_++];
      switch (e) {
        case '"': run += '"'; break;
        case '\\': run += '\\'; break;
        case 'n': run += '\n'; break;
        case 'r': run += '\r'; break;
        case 't': run += '\t'; break;
        case 'x':
          if (wide) Error("\\x in a 16-bit string");
          raw_unit(static_cast<uint16_t>(HexDigits(2)));
          break;
        case 'u':
          if (!wide) Error("\\u in an 8-bit string");
          raw_unit(static_cast<uint16_t>(HexDigits(4)));
          break;
        default:
          Error("unknown escape");
      }
    }
    flush();
    return out;
  }

  // x"<hex>"
  std::string Blob() {
    SkipSpace();
    if (pos_ >= s_.size() || s_[pos_] != 'x') Error("x\"...\" expected");
    ++pos_;
    // Tested directly and not with Expect, which would allow spaces between the x and its quote.
    if (pos_ >= s_.size() || s_[pos_] != '"') Error("x\"...\" expected");
    ++pos_;
    size_t end = s_.find('"', pos_);
    if (end == std::string_view::npos) Error("unterminated hex");
    std::string_view hex = s_.substr(pos_, end - pos_);
    pos_ = end + 1;
    if (hex.size() % 2) Error("odd number of hex digits");
    std::string out(hex.size() / 2, '\0');
    for (size_t i = 0; i < out.size(); ++i) {
      int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
      if (hi < 0 || lo < 0) Error("bad hex digit");
      out[i] = static_cast<char>(hi * 16 + lo);
    }
    return out;
  }

  long long Integer(long long min, long long max) {
    std::string word(Word());
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(word.c_str(), &end, 10);
    // The end test refuses a word read only in part, such as 12.5, which stops at the dot. errno
    // is needed beside the limits because an overflowing number is clamped to the end of the range
    // and would pass as INT64_MAX.
    if (errno != 0 || end != word.c_str() + word.size() || v < min || v > max) Error("bad integer " + word);
    return v;
  }

  unsigned long long Hex(std::string_view word, int max_digits) {
    // Needs 0x and at least one digit. With max_digits at 16 or less the loop below cannot
    // overflow 64 bits.
    if (word.size() < 3 || word[0] != '0' || (word[1] != 'x' && word[1] != 'X') ||
        word.size() - 2 > static_cast<size_t>(max_digits)) {
      Error("bad hex value");
    }
    unsigned long long v = 0;
    for (size_t i = 2; i < word.size(); ++i) {
      int d = HexValue(word[i]);
      if (d < 0) Error("bad hex value");
      v = v * 16 + static_cast<unsigned>(d);
    }
    return v;
  }

  double Double() {
    std::string word(Word());
    // This form is a bit pattern, not a number, and must be caught before strtod, which would read
    // the same text as a hexadecimal number.
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
      uint64_t bits = Hex(word, 16);
      double d;
      std::memcpy(&d, &bits, 8);
      return d;
    }
    char* end = nullptr;
    double d = std::strtod(word.c_str(), &end);
    if (end != word.c_str() + word.size()) Error("bad number " + word);
    return d;
  }

 private:
  static bool IsWordChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.' || c == '_' ||
           c == '{' || c == '}';
  }
  static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  unsigned HexDigits(int n) {
    // pos_ is never past the end, so the subtraction cannot wrap. Exactly n digits are taken:
    // \x41B is the byte 41 followed by the letter B.
    if (s_.size() - pos_ < static_cast<size_t>(n)) Error("short escape");
    unsigned v = 0;
    for (int i = 0; i < n; ++i) {
      int d = HexValue(s_[pos_++]);
      if (d < 0) Error("bad escape");
      v = v * 16 + static_cast<unsigned>(d);
    }
    return v;
  }

  std::string_view s_;
  size_t pos_ = 0;
  int number_;
};

// Searches the same names WriteItem prints, so both directions follow VqDataTypeText.
TVqDataType TypeByText(std::string_view word) {
  for (int i = 0; i <= dtUnknown; ++i) {
    if (VqDataTypeText(i) == word) return static_cast<TVqDataType>(i);
  }
  // 0xFF marks a word that names no type; the caller has to test for it before using the result.
  return static_cast<TVqDataType>(0xFF);
}

// One open block. Exactly one of the two pointers is set, and va decides how the lines inside are
// parsed.
struct Frame {
  IVqDataPtr doc;            // a document block
  TVqVarArray* va = nullptr;  // or a variant-array block
};

}  // namespace

// A null document gives the heading alone, which the reader skips as a remark and returns as an
// empty document.
std::string VqDataToText(const IVqDataPtr& doc) {
  std::string out = "# VqData\n";
  if (doc) WriteDocument(Impl(*doc), out, 0);
  return out;
}

// Goes through the text line by line: a } closes the top block, a line inside a variant array adds
// to that array, and another line adds an item to the top document. A fault in a line throws with
// its number, so the caller gets a complete document or none.
IVqDataPtr VqDataFromText(std::string_view text) {
  IVqDataPtr root = CreateVqData();
  std::vector<Frame> stack;
  stack.push_back({root, nullptr});
  int number = 0;
  size_t pos = 0;
  // The <= lets an empty text, or one ending in a line break, pass once more with an empty last
  // line, which leaves through the break below.
  while (pos <= text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view raw = text.substr(pos, eol - pos);
    pos = eol + 1;
    ++number;
    // Accepts text with CR LF line ends.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    Line line(raw, number);
    if (line.AtEnd()) {
      if (eol == text.size()) break;
      continue;
    }
    // Comes before Word, which would take the } as part of a value.
    if (line.Peek('}')) {
      line.Expect('}');
      line.End();
      // The bottom frame is the root and must stay, as stack.back() is used for the next line.
      if (stack.size() == 1) line.Error("'}' without a block");
      stack.pop_back();
      continue;
    }
    // Not to be used after a push_back, which may move the frames; both places that open a block
    // go straight to the next line.
    Frame& top = stack.back();
    std::string_view word = line.Word();
    if (top.va) {
      TVqVarArray& va = *top.va;
      if (word == "Block") {
        std::string b = line.Blob();
        // A second Block line replaces the first, while String and Element lines append and so
        // keep the order of the text.
        va.block.assign(b.begin(), b.end());
      } else if (word == "String") {
        va.strings.push_back(line.Blob());
      } else if (word == "Element") {
        TVqVarRec e;
        e.code = static_cast<uint8_t>(line.Integer(0, 255));
        e.reserved = static_cast<uint8_t>(line.Integer(0, 255));
        e.kind = static_cast<uint16_t>(line.Integer(0, 65535));
        e.value = static_cast<int32_t>(line.Integer(INT32_MIN, INT32_MAX));
        va.elements.push_back(e);
      } else {
        line.Error("Block, String or Element expected");
      }
      line.End();
      continue;
    }
    IVqData& doc = *top.doc;
    char unknown_letter = 0;
    TVqDataType type = TypeByText(word);
    if (type == 0xFF) line.Error("unknown type " + std::string(word));
    if (type == dtUnknown) {
      unknown_letter = static_cast<char>(line.Hex(line.Word(), 2));
      if (unknown_letter == 0) line.Error("the type letter 0 ends a document");
      // Only letters the reader does not know, and "*" with an unknown element letter.
      if (unknown_letter != '*' && std::string_view("B12IQFDTSWGA*X@").find(unknown_letter) != std::string_view::npos) {
        line.Error("Unknown with the letter of a known type");
      }
    }
    std::string name = line.Quoted(false);
    if (type == dtVqData || type == dtVarArray) {
      line.Expect('{');
      line.End();
      if (type == dtVqData) {
        // The root is already on the stack, so a limit of 3 would allow three documents nested
        // below it. Variant arrays need no such test, as they cannot hold further blocks.
        if (stack.size() > static_cast<size_t>(kVqDataMaxDepth)) line.Error("nesting too deep");
        IVqDataPtr nested = Impl(doc).NewDocument();
        doc.AddSlot(name).SetVqData(nested);
        // The slot and the frame share this document: the lines that follow fill it through the
        // frame, after it has been put in its place.
        stack.push_back({nested, nullptr});
      } else {
        TVqDataValue& slot = doc.AddSlot(name);
        slot.SetVarArray(TVqVarArray{});
        // The frame points into the slot itself. No item is added to the enclosing document until
        // the } removes this frame, so the pointer is not used past an AddSlot there.
        stack.push_back({nullptr, const_cast<TVqVarArray*>(slot.VarArray())});
      }
      continue;
    }
    line.Expect('=');
    TVqDataValue& v = doc.AddSlot(name);
    switch (type) {
      case dtBoolean: {
        std::string_view b = line.Word();
        if (b == "True") {
          v.SetBoolean(true);
        } else if (b == "False") {
          v.SetBoolean(false);
        } else {
          v.SetBooleanByte(static_cast<uint8_t>(line.Hex(b, 2)));
        }
        break;
      }
      case dtInt8: v.SetInt8(static_cast<int8_t>(line.Integer(INT8_MIN, INT8_MAX))); break;
      case dtInt16: v.SetInt16(static_cast<int16_t>(line.Integer(INT16_MIN, INT16_MAX))); break;
      case dtInteger: v.SetInteger(static_cast<int32_t>(line.Integer(INT32_MIN, INT32_MAX))); break;
      case dtInt64: v.SetInt64(line.Integer(INT64_MIN, INT64_MAX)); break;
      case dtUTCTime: v.SetUTCTime(line.Integer(INT64_MIN, INT64_MAX)); break;
      case dtDouble: v.SetDouble(line.Double()); break;
      case dtDateTime: v.SetDateTime(line.Double()); break;
      case dtString: v.SetStringBytes(line.Quoted(false)); break;
      case dtText: v.SetTextBytes(line.Quoted(true)); break;
      case dtGUID: {
        TGUID g;
        if (!TryNameToGUID(line.Word(), g)) line.Error("bad GUID");
        v.SetGUID(g);
        break;
      }
      case dtArray: {
        std::string_view element = line.Word();
        bool wide = element == "Int16";
        if (!wide && element != "Int8") line.Error("Int8 or Int16 expected");
        line.Expect('[');
        std::string bytes;
        // Tested first so that an empty list, as in Int8 [], is accepted; after a comma a number
        // is required.
        if (!line.Peek(']')) {
          for (;;) {
            long long x = wide ? line.Integer(INT16_MIN, INT16_MAX) : line.Integer(INT8_MIN, INT8_MAX);
            // Low byte first, the reverse of WriteItem: -2 as Int16 adds FE and then FF.
            bytes += static_cast<char>(x & 0xFF);
            if (wide) bytes += static_cast<char>((x >> 8) & 0xFF);
            if (line.Peek(']')) break;
            line.Expect(',');
          }
        }
        line.Expect(']');
        v.SetArrayBytes(wide ? dtInt16 : dtInt8, std::move(bytes));
        break;
      }
      case dtRawData: {
        std::string data = line.Blob();
        std::string lead;
        if (!line.AtEnd()) {
          if (line.Word() != "lead") line.Error("lead expected");
          lead = line.Blob();
          bool whole = false;
          try {
            // The measured size must equal the blob's length, since a smaller one means bytes left
            // over after the document. A throw leaves whole false, so the error below still names
            // the line.
            whole = !lead.empty() && TestLoadFromStreamAndGetSize(lead.data(), lead.size()) == lead.size();
          } catch (const EVqDataException&) {
          }
          if (!whole) line.Error("the leading document is not one whole document");
          // A lead of a single byte is stored as an empty one, which the writer then leaves out.
          if (lead.size() == 1) lead.clear();
        }
        v.SetRawData(NewVqMem(data.data(), data.size()), std::move(lead));
        break;
      }
      case dtUnknown: {
        std::string bytes = line.Blob();
        // The letter check above lets "*" through because it depends on the element letter, the
        // first byte here, which is known only now.
        if (unknown_letter == '*' && (bytes.empty() || bytes[0] == '1' || bytes[0] == '2')) {
          line.Error("Unknown \"*\" holds a known element type");
        }
        v.SetUnknown(unknown_letter, std::move(bytes));
        break;
      }
      default: line.Error("unexpected type");
    }
    // Refuses anything but a remark after the value, for every type handled in the switch.
    line.End();
    if (eol == text.size()) break;
  }
  if (stack.size() != 1) throw EVqDataTextError("Line " + std::to_string(number) + ": '}' expected at the end");
  // What the text says must also be a document the byte reader accepts (variant-array slots
  // inside their block, and so on): hand back the document read from its own bytes.
  std::string bytes = root->SaveToString();
  IVqDataPtr checked = CreateVqData();
  try {
    checked->LoadFromString(bytes);
  } catch (const EVqDataException& e) {
    // No single line can be blamed at this stage, so the message carries the byte reader's reason
    // instead of a number.
    throw EVqDataTextError(std::string("The text does not describe a valid document: ") + e.what());
  }
  return checked;
}

}  // namespace vq
