// Reading a document's text form (see vq_data_text.h for the form itself). Every line is
// checked as it is read, and the finished document must also be one the byte reader accepts.
#include "data/vq_data_text.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/text.h"
#include "data/vq_data_impl.h"
#include "data/vq_data_mem.h"

namespace vq {

namespace {

// One line of the text, read left to right; every failure names the line.
class Line {
 public:
  Line(std::string_view text, int number) : s_(text), number_(number) {}

  // Marked noreturn so that callers can treat a failed check as the end of the path and need no
  // return value after it.
  [[noreturn]] void Error(const std::string& what) const {
    throw EVqDataTextError("Line " + std::to_string(number_) + ": " + what);
  }
  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  // A '#' ends the line only when it is met between tokens; one inside quotes has already been
  // consumed by Quoted.
  bool AtEnd() {
    SkipSpace();
    return pos_ >= s_.size() || s_[pos_] == '#';
  }
  // Skips blanks but does not consume the character, so callers can choose between two forms
  // before committing to one.
  bool Peek(char c) {
    SkipSpace();
    return pos_ < s_.size() && s_[pos_] == c;
  }
  void Expect(char c) {
    if (!Peek(c)) Error(std::string("'") + c + "' expected");
    ++pos_;
  }
  // Returns a view into the line and stops at the first non-word character, so "Int16[1" gives
  // "Int16" even without a blank. Braces count as word characters, which lets a GUID be read as
  // one word.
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
    // A UTF-8 character may span several bytes, so plain bytes are collected here and converted
    // together rather than one at a time.
    std::string run;  // plain UTF-8 waiting for conversion
    auto flush = [&] {
      if (run.empty()) return;
      if (wide) {
        std::u16string w = Utf8ToUtf16(run);
        // Copies the code units in memory order, which is UTF-16LE on a little-endian machine.
        out.append(reinterpret_cast<const char*>(w.data()), w.size() * 2);
      } else {
        out += Utf8ToAnsi(run);
      }
      run.clear();
    };
    auto raw_unit = [&](uint16_t u) {
      flush();
      if (wide) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
      } else {
        // Only \xNN gets here for an 8-bit string, so the value is at most 255 and the cast loses
        // nothing.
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
    // Converts the text after the last raw escape, or the whole string when it has none.
    flush();
    return out;
  }

  // x"<hex>"
  std::string Blob() {
    // The x and the quote must touch, and blanks between digits are rejected. x"01fe" gives the
    // two bytes 01 FE, and x"" gives an empty string.
    SkipSpace();
    if (pos_ >= s_.size() || s_[pos_] != 'x') Error("x\"...\" expected");
    ++pos_;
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
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(word.c_str(), &end, 10);
    // strtoll stops at the first character it cannot use, so the end check rejects "12a" and
    // "1.5". On overflow it returns the nearest 64-bit limit, which would pass an Int64 range
    // check; only errno reveals that case.
    if (errno != 0 || end != word.c_str() + word.size() || v < min || v > max) Error("bad integer " + word);
    return v;
  }

  // Takes a word that has already been read, with the 0x prefix and at least one digit. Callers
  // pass at most 16 digits, so the sum cannot overflow 64 bits.
  unsigned long long Hex(std::string_view word, int max_digits) {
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
    // Tested before strtod, which would read 0x as a hexadecimal number and not as a bit pattern.
    // 0x3FE0000000000000 becomes 0.5 here.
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
    // The cast matters: isalnum is undefined for negative values, which bytes of UTF-8 text can be
    // where char is signed.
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
    // pos_ is never past the end here, so the unsigned subtraction cannot wrap.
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

// Searches the names given by VqDataTypeText. The result 0xFF means no match, and the caller must
// test for it before using the type.
TVqDataType TypeByText(std::string_view word) {
  for (int i = 0; i <= dtUnknown; ++i) {
    if (VqDataTypeText(i) == word) return static_cast<TVqDataType>(i);
  }
  return static_cast<TVqDataType>(0xFF);
}

// Just one of the two members is set. va points into a slot of the document in the frame below;
// while the block is open its lines go only to va, so no slot is added to that document in the
// meantime.
struct Frame {
  IVqDataPtr doc;            // a document block
  TVqVarArray* va = nullptr;  // or a variant-array block
};

// A line inside a variant-array block.
void ReadVarArrayLine(Line& line, std::string_view word, TVqVarArray& va) {
  if (word == "Block") {
    std::string b = line.Blob();
    // A second Block line replaces the first, while String and Element lines append in the order
    // read.
    va.block.assign(b.begin(), b.end());
  } else if (word == "String") {
    va.strings.push_back(line.Blob());
  } else if (word == "Element") {
    TVqVarRec e;
    // Each range equals the width of its field, so the casts drop nothing.
    e.code = static_cast<uint8_t>(line.Integer(0, 255));
    e.reserved = static_cast<uint8_t>(line.Integer(0, 255));
    e.kind = static_cast<uint16_t>(line.Integer(0, 65535));
    e.value = static_cast<int32_t>(line.Integer(INT32_MIN, INT32_MAX));
    va.elements.push_back(e);
  } else {
    line.Error("Block, String or Element expected");
  }
  line.End();
}

// The type letter after "Unknown": only letters the reader does not know, and "*" with an
// unknown element letter.
char ReadUnknownLetter(Line& line) {
  const char letter = static_cast<char>(line.Hex(line.Word(), 2));
  if (letter == 0) line.Error("the type letter 0 ends a document");
  // '*' passes here because its element letter is the first byte of the value; ReadValue checks
  // that once the blob is read.
  if (letter != '*' && std::string_view("B12IQFDTSWGA*X@").find(letter) != std::string_view::npos) {
    line.Error("Unknown with the letter of a known type");
  }
  return letter;
}

// Stores the elements as little-endian two's complement bytes: Int16 [1, -2] becomes 01 00 FE FF.
// An empty [] is allowed, but a trailing comma fails because Integer then finds no word.
void ReadArray(Line& line, TVqDataValue& v) {
  std::string_view element = line.Word();
  bool wide = element == "Int16";
  if (!wide && element != "Int8") line.Error("Int8 or Int16 expected");
  line.Expect('[');
  std::string bytes;
  if (!line.Peek(']')) {
    for (;;) {
      long long x = wide ? line.Integer(INT16_MIN, INT16_MAX) : line.Integer(INT8_MIN, INT8_MAX);
      bytes += static_cast<char>(x & 0xFF);
      if (wide) bytes += static_cast<char>((x >> 8) & 0xFF);
      if (line.Peek(']')) break;
      line.Expect(',');
    }
  }
  line.Expect(']');
  v.SetArrayBytes(wide ? dtInt16 : dtInt8, std::move(bytes));
}

void ReadRawData(Line& line, TVqDataValue& v) {
  std::string data = line.Blob();
  std::string lead;
  if (!line.AtEnd()) {
    if (line.Word() != "lead") line.Error("lead expected");
    lead = line.Blob();
    bool whole = false;
    try {
      // The size must match exactly, so bytes left over after the document are refused too. A
      // parse exception leaves whole false, and the failure is then reported with its line number.
      whole = !lead.empty() && TestLoadFromStreamAndGetSize(lead.data(), lead.size()) == lead.size();
    } catch (const EVqDataException&) {
    }
    if (!whole) line.Error("the leading document is not one whole document");
    // A lead of one byte that passed the check is stored as if no lead had been given.
    if (lead.size() == 1) lead.clear();
  }
  v.SetRawData(NewVqMem(data.data(), data.size()), std::move(lead));
}

// The value after " = " into the item's slot.
void ReadValue(Line& line, TVqDataType type, char unknown_letter, TVqDataValue& v) {
  switch (type) {
    case dtBoolean: {
      std::string_view b = line.Word();
      if (b == "True") {
        v.SetBoolean(true);
      } else if (b == "False") {
        v.SetBoolean(false);
      } else {
        // Uses the word already taken above, since reading again would move past it.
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
    case dtArray: ReadArray(line, v); break;
    case dtRawData: ReadRawData(line, v); break;
    case dtUnknown: {
      std::string bytes = line.Blob();
      // An empty value has no element letter at all, so it is refused along with the known letters
      // '1' and '2'.
      if (unknown_letter == '*' && (bytes.empty() || bytes[0] == '1' || bytes[0] == '2')) {
        line.Error("Unknown \"*\" holds a known element type");
      }
      v.SetUnknown(unknown_letter, std::move(bytes));
      break;
    }
    default: line.Error("unexpected type");
  }
  // Shared by all the cases above, so none of them needs its own check for trailing text.
  line.End();
}

// An item line of a document block: a value, or the opening of a nested block (pushed).
void ReadItemLine(Line& line, std::string_view word, std::vector<Frame>& stack) {
  IVqData& doc = *stack.back().doc;
  char unknown_letter = 0;
  TVqDataType type = TypeByText(word);
  if (type == 0xFF) line.Error("unknown type " + std::string(word));
  // The letter stands between the type word and the name, so it has to be read before the name.
  if (type == dtUnknown) unknown_letter = ReadUnknownLetter(line);
  std::string name = line.Quoted(false);
  if (type == dtVqData || type == dtVarArray) {
    line.Expect('{');
    // The brace must end the line apart from a comment; even an empty block needs its '}' on a
    // later line.
    line.End();
    if (type == dtVqData) {
      // The stack also counts the root, so at most kVqDataMaxDepth nested documents can be open
      // below it.
      if (stack.size() > static_cast<size_t>(kVqDataMaxDepth)) line.Error("nesting too deep");
      IVqDataPtr nested = Impl(doc).NewDocument();
      doc.AddSlot(name).SetVqData(nested);
      stack.push_back({nested, nullptr});
    } else {
      TVqDataValue& slot = doc.AddSlot(name);
      slot.SetVarArray(TVqVarArray{});
      // The empty array is stored first and then filled in place by the block's lines; the cast is
      // needed because VarArray() gives a const pointer.
      stack.push_back({nullptr, const_cast<TVqVarArray*>(slot.VarArray())});
    }
    return;
  }
  line.Expect('=');
  // The slot is added before its value is parsed. A bad value leaves it half made, but the
  // exception abandons the whole document.
  ReadValue(line, type, unknown_letter, doc.AddSlot(name));
}

// What the text says must also be a document the byte reader accepts (variant-array slots
// inside their block, and so on): hand back the document read from its own bytes.
IVqDataPtr CheckedByByteReader(const IVqDataPtr& root) {
  // The caller gets the reread document, not the one built from the lines. A failure here concerns
  // the document as a whole, so its message has no line number.
  std::string bytes = root->SaveToString();
  IVqDataPtr checked = CreateVqData();
  try {
    checked->LoadFromString(bytes);
  } catch (const EVqDataException& e) {
    throw EVqDataTextError(std::string("The text does not describe a valid document: ") + e.what());
  }
  return checked;
}

}  // namespace

IVqDataPtr VqDataFromText(std::string_view text) {
  IVqDataPtr root = CreateVqData();
  std::vector<Frame> stack;
  stack.push_back({root, nullptr});
  int number = 0;
  size_t pos = 0;
  // With <=, empty text still gives one blank line and so an empty document. After the last line
  // pos is size + 1, which also ends the loop for branches that continue without testing eol.
  while (pos <= text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view raw = text.substr(pos, eol - pos);
    pos = eol + 1;
    ++number;
    // SkipSpace does not skip '\r', so without this each line of a CRLF text would seem to have
    // extra text at its end.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    Line line(raw, number);
    if (line.AtEnd()) {
      if (eol == text.size()) break;
      continue;
    }
    // Must come before Word, which would accept '}' as part of a word. One '}' closes either kind
    // of block.
    if (line.Peek('}')) {
      line.Expect('}');
      line.End();
      // The root frame is never popped, so stack.back() stays valid for the following lines.
      if (stack.size() == 1) line.Error("'}' without a block");
      stack.pop_back();
      continue;
    }
    std::string_view word = line.Word();
    if (stack.back().va) {
      ReadVarArrayLine(line, word, *stack.back().va);
      continue;
    }
    ReadItemLine(line, word, stack);
    if (eol == text.size()) break;
  }
  // More than one frame left means a block was never closed; the number reported is that of the
  // last line read.
  if (stack.size() != 1) throw EVqDataTextError("Line " + std::to_string(number) + ": '}' expected at the end");
  return CheckedByByteReader(root);
}

}  // namespace vq
