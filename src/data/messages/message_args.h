// The argument list of a coded message: one tagged value per placeholder of the code's text,
// in order. The tags are the element codes of the system's variant arrays, so a list travels
// unchanged in an error document ("MessageArgs").
//
// A value never refers to memory outside itself: texts are owned copies (UTF-8 program text),
// and the pointer kinds keep only an opaque number that nothing ever dereferences.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vq {

enum class TMessageArgKind : uint8_t {
  vtInteger = 0,        // 32-bit signed integer
  vtBoolean = 1,
  vtChar = 2,           // 8-bit character (code point in `integer`)
  vtExtended = 3,       // floating point
  vtString = 4,         // short string (at most 255 bytes)
  vtPointer = 5,        // opaque
  vtPChar = 6,          // zero-terminated 8-bit text, held as an owned copy
  vtObject = 7,         // opaque
  vtClass = 8,          // opaque
  vtWideChar = 9,       // 16-bit character (code point in `integer`)
  vtPWideChar = 10,     // zero-terminated 16-bit text, held as an owned copy
  vtAnsiString = 11,    // 8-bit string
  vtCurrency = 12,      // 64-bit fixed point, four decimals (scaled value in `integer`)
  vtVariant = 13,       // not carried
  vtInterface = 14,     // not carried
  vtWideString = 15,    // 16-bit string
  vtInt64 = 16,
  vtUnicodeString = 17  // 16-bit string of the native string type
};

struct TMessageArg {
  TMessageArgKind kind = TMessageArgKind::vtInteger;
  int64_t integer = 0;  // integers, Boolean (0/1), characters, currency, opaque pointers
  double real = 0.0;    // vtExtended
  std::string text;     // the text kinds, UTF-8

  bool IsText() const;     // a kind that "%s" accepts (texts and characters)
  bool IsInteger() const;  // a kind that "%d", "%u" and "%x" accept

  static TMessageArg Integer(int32_t v) { return {TMessageArgKind::vtInteger, v, 0.0, {}}; }
  static TMessageArg Int64(int64_t v) { return {TMessageArgKind::vtInt64, v, 0.0, {}}; }
  static TMessageArg Boolean(bool v) { return {TMessageArgKind::vtBoolean, v ? 1 : 0, 0.0, {}}; }
  static TMessageArg Double(double v) { return {TMessageArgKind::vtExtended, 0, v, {}}; }
  // A 16-bit text argument (the default kind of text arguments).
  static TMessageArg Text(std::string v) { return {TMessageArgKind::vtUnicodeString, 0, 0.0, std::move(v)}; }
  // An 8-bit text argument.
  static TMessageArg AnsiText(std::string v) { return {TMessageArgKind::vtAnsiString, 0, 0.0, std::move(v)}; }
  static TMessageArg Char(char32_t c) { return {TMessageArgKind::vtChar, static_cast<int64_t>(c), 0.0, {}}; }
  static TMessageArg WideChar(char32_t c) {
    return {TMessageArgKind::vtWideChar, static_cast<int64_t>(c), 0.0, {}};
  }
  // Any kind with raw parts, e.g. what a peer's document carried.
  static TMessageArg Raw(TMessageArgKind kind, int64_t integer, double real, std::string text) {
    return {kind, integer, real, std::move(text)};
  }

  friend bool operator==(const TMessageArg&, const TMessageArg&) = default;
};

using TMessageArgs = std::vector<TMessageArg>;

// One argument from a plain C++ value: 32-bit integers become vtInteger, wider ones vtInt64,
// bool vtBoolean, char vtChar, char16_t/char32_t vtWideChar, floating point vtExtended,
// texts vtUnicodeString.
template <typename T>
TMessageArg MakeMessageArg(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, TMessageArg>) {
    return v;
  } else if constexpr (std::is_same_v<D, bool>) {
    return TMessageArg::Boolean(v);
  } else if constexpr (std::is_same_v<D, char>) {
    return TMessageArg::Char(static_cast<unsigned char>(v));
  } else if constexpr (std::is_same_v<D, char16_t> || std::is_same_v<D, char32_t>) {
    return TMessageArg::WideChar(v);
  } else if constexpr (std::is_integral_v<D>) {
    if constexpr (sizeof(D) < 4 || (sizeof(D) == 4 && std::is_signed_v<D>)) {
      return TMessageArg::Integer(static_cast<int32_t>(v));
    } else if constexpr (std::is_unsigned_v<D>) {
      if (v <= static_cast<D>(INT32_MAX)) return TMessageArg::Integer(static_cast<int32_t>(v));
      return TMessageArg::Int64(static_cast<int64_t>(v));
    } else {
      return TMessageArg::Int64(static_cast<int64_t>(v));
    }
  } else if constexpr (std::is_floating_point_v<D>) {
    return TMessageArg::Double(static_cast<double>(v));
  } else {
    static_assert(std::is_convertible_v<const T&, std::string_view>, "unsupported message argument");
    return TMessageArg::Text(std::string(std::string_view(v)));
  }
}

// MessageArgs("srv", 53540) == {Text("srv"), Integer(53540)}.
template <typename... Ts>
TMessageArgs MessageArgs(const Ts&... values) {
  TMessageArgs args;
  args.reserve(sizeof...(values));
  (args.push_back(MakeMessageArg(values)), ...);
  return args;
}

// A short description of a list for log lines, e.g. [17:"srv", 0:53540].
std::string DescribeMessageArgs(const TMessageArgs& args);

}  // namespace vq
