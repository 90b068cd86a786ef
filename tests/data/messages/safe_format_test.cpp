#include "data/messages/safe_format.h"

#include <gtest/gtest.h>

#include <string>

#include "core/exception.h"

namespace vq {
namespace {

// Row shared by both tables. The refusal table leaves expected null because no output exists
// there, so its loop must not compare against it: std::string compared with a null char pointer is
// undefined.
struct FormatCase {
  const char* format;
  TMessageArgs args;
  const char* expected;
};

// An index also moves the point from which later plain directives continue. With a and b, %1:s
// %0:s %s prints b, then a, and the last %s goes on with index 1, giving b again. The argument
// kind sets the hex width of a negative number: -1 gives eight Fs as a 32-bit integer and sixteen
// as an Int64.
TEST(SafeFormatTest, DirectivesTheCatalogueUses) {
  const FormatCase cases[] = {
      {"Connection failed to host %s:%d.", MessageArgs("srv", 53540), "Connection failed to host srv:53540."},
      {"[Unknown message (%.8x)]", MessageArgs(0xF0004), "[Unknown message (000F0004)]"},
      {"%.8x", MessageArgs(-1), "FFFFFFFF"},
      {"%x", {TMessageArg::Int64(-1)}, "FFFFFFFFFFFFFFFF"},
      {"%x", MessageArgs(255), "FF"},
      {"%d", MessageArgs(-42), "-42"},
      {"%d", {TMessageArg::Int64(INT64_MIN)}, "-9223372036854775808"},
      {"%.5d", MessageArgs(-42), "-00042"},
      {"%u", MessageArgs(-1), "4294967295"},
      {"100%% done", {}, "100% done"},
      {"%5s|%-5s|", MessageArgs("ab", "cd"), "   ab|cd   |"},
      {"%*d", MessageArgs(4, 7), "   7"},
      {"%.2s", MessageArgs("abcdef"), "ab"},
      {"%.1s", MessageArgs("\xC3\xA9t\xC3\xA9"), "\xC3\xA9"},  // never cuts a character
      {"%3s", MessageArgs("\xC3\xA9"), "  \xC3\xA9"},          // widths count characters
      {"%1:s %0:s %s", MessageArgs("a", "b"), "b a b"},
      {"%S/%D/%X", MessageArgs("t", 1, 26), "t/1/1A"},
      {"%s", {TMessageArg::AnsiText("eight-bit")}, "eight-bit"},
      {"%s%s", {TMessageArg::Char('x'), TMessageArg::WideChar(0x20AC)}, "x\xE2\x82\xAC"},
      {"No placeholders", MessageArgs("surplus", 1), "No placeholders"},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatMessageText(c.format, c.args), c.expected) << c.format;
  }
}

TEST(SafeFormatTest, MismatchesFailWithoutTouchingArguments) {
  const FormatCase cases[] = {
      {"%s:%d", MessageArgs("srv"), nullptr},          // missing argument
      {"%d", MessageArgs("text"), nullptr},            // text for an integer
      {"%s", MessageArgs(5), nullptr},                 // integer for a text
      {"%x", MessageArgs(1.5), nullptr},               // float: no directive here takes it
      {"%f", MessageArgs(1.5), nullptr},               // directive outside the subset
      {"%p", {TMessageArg::Raw(TMessageArgKind::vtPointer, 0x1234, 0, {})}, nullptr},
      {"%s", {TMessageArg::Raw(TMessageArgKind::vtPointer, 0x1234, 0, {})}, nullptr},
      {"%s", {TMessageArg::Raw(TMessageArgKind::vtObject, 0x1234, 0, {})}, nullptr},
      {"%d", {TMessageArg::Raw(TMessageArgKind::vtVariant, 0, 0, {})}, nullptr},
      {"%d", {TMessageArg::Raw(TMessageArgKind::vtCurrency, 10000, 0, {})}, nullptr},
      {"trailing %", {}, nullptr},
      {"%.", MessageArgs(1), nullptr},
      {"%5", MessageArgs(1), nullptr},
      {"%9:s", MessageArgs("a"), nullptr},             // index past the arguments
      {"%99999s", MessageArgs("a"), nullptr},          // width beyond the cap
      {"%*s", MessageArgs(-3, "a"), nullptr},
      {"%*s", MessageArgs("x", "a"), nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(FormatMessageText(c.format, c.args), EConvertError) << c.format;
    // Preset so that a partial result would show. For %s:%d with only srv, the text srv: could be
    // built before the missing argument is noticed.
    std::string out = "kept";
    EXPECT_FALSE(TryFormatMessageText(c.format, c.args, out)) << c.format;
    EXPECT_EQ(out, "kept");
  }
}

TEST(SafeFormatTest, EscapedOutsideTextFormatsBackToItself) {
  for (const char* text : {"100%", "%s%d%n%x", "%%", "plain", "", "%.99999999s", "a%"}) {
    const std::string escaped = EscapeFormatText(text);
    EXPECT_EQ(FormatMessageText(escaped, {}), text);
    // Surplus arguments are ignored, so the escaped text must come out the same with a list as
    // without one; a directive left unescaped would consume x or 1 here.
    EXPECT_EQ(FormatMessageText(escaped, MessageArgs("x", 1)), text);
  }
}

TEST(SafeFormatTest, ArgumentBuilderPicksTheKinds) {
  const TMessageArgs args = MessageArgs(1, int64_t{2}, 3u, 0xFFFFFFFFu, true, 1.5, "t", std::string("u"));
  ASSERT_EQ(args.size(), 8u);
  EXPECT_EQ(args[0].kind, TMessageArgKind::vtInteger);
  EXPECT_EQ(args[1].kind, TMessageArgKind::vtInt64);
  EXPECT_EQ(args[2].kind, TMessageArgKind::vtInteger);
  // 0xFFFFFFFF does not fit a signed 32-bit integer, where it would turn into -1, so the builder
  // widens it to Int64. The 3u before it fits and stays vtInteger.
  EXPECT_EQ(args[3].kind, TMessageArgKind::vtInt64);
  EXPECT_EQ(args[3].integer, 0xFFFFFFFFll);
  EXPECT_EQ(args[4].kind, TMessageArgKind::vtBoolean);
  EXPECT_EQ(args[5].kind, TMessageArgKind::vtExtended);
  EXPECT_EQ(args[6].kind, TMessageArgKind::vtUnicodeString);
  EXPECT_EQ(args[7].text, "u");
  EXPECT_EQ(FormatMessageText("%s%s", MessageArgs('a', u'\u00e9')), "a\xC3\xA9");
}

}  // namespace
}  // namespace vq
