// Writing a document's text form (see vq_data_text.h for the form itself).
#include "data/vq_data_text.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/text.h"
#include "data/vq_data_impl.h"
#include "data/vq_data_mem.h"

namespace vq {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendHexByte(std::string& out, uint8_t b) {
  out += kHexDigits[b >> 4];
  out += kHexDigits[b & 15];
}

void AppendBlob(std::string& out, const uint8_t* p, size_t n) {
  out += "x\"";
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
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    default: return false;
  }
}

// An 8-bit string: UTF-8 where the code page converts both ways exactly, else \xNN for every
// byte above 0x7F. Control bytes are always escaped.
void AppendQuoted8(std::string& out, std::string_view bytes) {
  // Plain ASCII needs no conversion, so utf8 stays empty and the second loop below writes straight
  // from the stored bytes.
  bool readable = IsAscii(bytes);
  std::string utf8;
  if (!readable) {
    utf8 = AnsiToUtf8(bytes);
    // Both tests must hold: converting back has to give the same bytes, and the text must not
    // contain U+FFFD (EF BF BD), the replacement character, which can stand for a byte the code
    // page could not map.
    readable = Utf8ToAnsi(utf8) == bytes && utf8.find("\xEF\xBF\xBD") == std::string::npos;
  }
  out += '"';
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

void AppendUnitEscape(std::string& out, uint16_t u) {
  char buf[8];
  std::snprintf(buf, sizeof(buf), "\\u%04X", u);
  out += buf;
}

// A 16-bit string from its UTF-16LE bytes: UTF-8 for valid characters, \uXXXX for control
// characters and unpaired surrogates.
void AppendQuoted16(std::string& out, std::string_view le) {
  size_t n = le.size() / 2;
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
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The i +
      // 1 < n test in the condition keeps unit() from reading past the end when a high half is the
      // last unit, and the extra ++i stops the low half from being written again.
      uint32_t cp = 0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      AppendUtf8(out, cp);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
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
      // 0.1 stops at 15 digits as "0.1", while the sum 0.1 + 0.2 needs 17 and prints
      // 0.30000000000000004.
      std::snprintf(buf, sizeof(buf), "%.*g", digits, v);
      if (std::strtod(buf, nullptr) == v) break;
    }
  } else {
    // Infinities and NaNs are written as their bit pattern, which keeps a NaN's sign and payload;
    // positive infinity gives 0x7ff0000000000000.
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    std::snprintf(buf, sizeof(buf), "0x%016llx", static_cast<unsigned long long>(bits));
  }
  out += buf;
}

void AppendTimeComment(std::string& out, double unix_seconds, int millis) {
  // The bounds keep the year within 1 to 9999, which fits %04d. The condition is a negated
  // conjunction so that NaN returns as well; callers have already written the value itself, so
  // just the comment is left out.
  if (!(unix_seconds > -62135596800.0 && unix_seconds < 253402300800.0)) return;
  time_t t = static_cast<time_t>(std::floor(unix_seconds));
  struct tm tm {};
  if (!gmtime_r(&t, &tm)) return;
  char buf[64];
  std::snprintf(buf, sizeof(buf), "  # %04d-%02d-%02d %02d:%02d:%02d.%03d UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  out += buf;
}

void WriteDocument(const TVqData& doc, std::string& out, int indent);

// A variant array's block, string table and elements, each element with its value as a
// comment after it.
void WriteVarArray(const TVqVarArray* va, std::string& out, const std::string& pad) {
  // A missing array is written like an empty one: an empty Block line and the closing brace. The
  // caller has already written the opening brace.
  TVqVarArray empty;
  if (!va) va = &empty;
  out += pad + "  Block ";
  AppendBlob(out, va->block.data(), va->block.size());
  out += '\n';
  // Table order matters: an element of kind vkString holds an index into this list.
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
      out += "  # ";
      if (e.code == vtString || e.code == vtAnsiString || e.code == vtWideString || e.code == vtChar ||
          e.code == vtWideChar) {
        std::string s = va->AsString(i);
        std::string quoted;
        // AppendQuoted8 expects code-page bytes, so the UTF-8 from AsString is converted first.
        // Its escaping of line breaks keeps the comment on one line.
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
}

void AppendDateTime(std::string& out, double d) {
  AppendDouble(out, d);
  if (std::isfinite(d)) {
    // Days become seconds from the Unix epoch, with day 25569 as 1970-01-01: 25569.5 gives 43200,
    // shown as 1970-01-01 12:00:00.000 UTC.
    double secs = (d - 25569.0) * 86400.0;
    double whole = std::floor(secs);
    AppendTimeComment(out, whole, static_cast<int>(std::lround((secs - whole) * 1000.0)) % 1000);
  }
}

void AppendUTCTime(std::string& out, int64_t t) {
  out += std::to_string(t);
  // Keeps the subtraction below from overflowing; a value outside these bounds still has its
  // number written, without a time comment.
  if (t > INT64_MIN / 2 && t < INT64_MAX / 2) {
    int64_t unix_ms = t - 11644473600000LL;
    // Rounds down before 1970 too, so the milliseconds stay in 0..999: unix_ms = -1 gives secs =
    // -1 and 999 ms, where plain division would give 0 and -1.
    int64_t secs = unix_ms >= 0 ? unix_ms / 1000 : -((-unix_ms + 999) / 1000);
    AppendTimeComment(out, static_cast<double>(secs), static_cast<int>(unix_ms - secs * 1000));
  }
}

void AppendArray(std::string& out, const TVqDataValue& v) {
  bool wide = v.ArrayType() == dtInt16;
  out += wide ? "Int16 [" : "Int8 [";
  const std::string& b = v.Bytes();
  size_t width = wide ? 2 : 1;
  for (size_t i = 0; i + width <= b.size(); i += width) {
    if (i) out += ", ";
    // The casts restore the sign: bytes FE FF print as -2 for Int16, and as -2, -1 for Int8.
    int value = wide ? static_cast<int16_t>(static_cast<uint8_t>(b[i]) | (static_cast<uint8_t>(b[i + 1]) << 8))
                     : static_cast<int8_t>(b[i]);
    out += std::to_string(value);
  }
  out += ']';
}

// The value after " = " of an item that is not a block.
void AppendValue(std::string& out, const TVqDataValue& v) {
  switch (v.Type()) {
    case dtBoolean:
      // Just 0x00 and 0xFF have a word; another byte, such as 0x01, is written in hex so that its
      // exact value is not lost.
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
    case dtDateTime: AppendDateTime(out, v.AsDouble()); break;
    case dtUTCTime: AppendUTCTime(out, v.AsInt64()); break;
    case dtString: AppendQuoted8(out, v.Bytes()); break;
    case dtText: AppendQuoted16(out, v.Bytes()); break;
    case dtGUID: out += GUIDToName(v.AsGUID()); break;
    case dtArray: AppendArray(out, v); break;
    case dtRawData: {
      IVqMemPtr mem = v.RawData();
      AppendBlob(out, VqMemData(mem), VqMemSize(mem));
      if (!v.Bytes().empty()) {
        out += " lead ";
        AppendBlob(out, v.Bytes());
      }
      break;
    }
    case dtUnknown: AppendBlob(out, v.Bytes()); break;
    // VarArray and VqData do not get here: WriteItem writes them as blocks and returns first.
    default: break;
  }
}

void WriteItem(const TVqDataItem& item, std::string& out, int indent) {
  const TVqDataValue& v = item.value;
  const std::string pad(static_cast<size_t>(indent) * 2, ' ');
  out += pad;
  if (v.Type() == dtUnknown) {
    // Letter 0 marks a value that is never written, so the indentation just added is taken off
    // again and the item leaves no trace.
    if (v.UnknownTypeFlag() == 0) return void(out.resize(out.size() - pad.size()));
    out += "Unknown 0x";
    AppendHexByte(out, static_cast<uint8_t>(v.UnknownTypeFlag()));
  } else {
    out += VqDataTypeText(v.Type());
  }
  out += ' ';
  AppendQuoted8(out, item.name.View());
  if (v.Type() == dtVqData) {
    out += " {\n";
    IVqDataPtr nested = v.VqData();
    // A null nested document gives an empty pair of braces.
    if (nested) WriteDocument(Impl(*nested), out, indent + 1);
    out += pad + "}\n";
    return;
  }
  if (v.Type() == dtVarArray) {
    out += " {\n";
    WriteVarArray(v.VarArray(), out, pad);
    return;
  }
  out += " = ";
  AppendValue(out, v);
  out += '\n';
}

void WriteDocument(const TVqData& doc, std::string& out, int indent) {
  // Comes before Items() is walked, and applies at each level because nested documents also pass
  // through here.
  doc.EnsureUnpacked();
  for (const auto& item : doc.Items()) WriteItem(item, out, indent);
}

}  // namespace

// A null document yields just the header line.
std::string VqDataToText(const IVqDataPtr& doc) {
  std::string out = "# VqData\n";
  if (doc) WriteDocument(Impl(*doc), out, 0);
  return out;
}

}  // namespace vq
