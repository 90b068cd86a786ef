#include "core/text.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/exception.h"

namespace vq {
namespace {

TEST(TextTest, Windows1252RoundTrips) {
  struct Case {
    const char* utf8;
    const char* ansi;
  };
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"", ""},
      {"Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC", "Gr\xFC\xDF" "e \x80"},          // Grüße €
      {"\xE2\x80\x9Cq\xE2\x80\x9D \xC5\xA0", "\x93q\x94 \x8A"},                // “q” Š
      {"nul\0inside", "nul\0inside"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8ToAnsi(c.utf8), c.ansi) << c.utf8;
    EXPECT_EQ(AnsiToUtf8(c.ansi), c.utf8) << c.utf8;
  }
  const std::string with_nul("a\0b", 3);
  EXPECT_EQ(Utf8ToAnsi(with_nul), with_nul);
}

TEST(TextTest, WhatTheTargetCannotHoldBecomesAQuestionMarkAndBadBytesAReplacement) {
  EXPECT_EQ(Utf8ToAnsi("\xE6\x97\xA5\xE6\x9C\xAC x"), "?? x");   // 日本 has no cp1252 form
  EXPECT_EQ(Utf8ToAnsi("a\xFF" "b"), "a?b");                         // not UTF-8 at all
  EXPECT_EQ(Utf8ToAnsi("a\xC3"), "a?");                               // cut-off sequence
  EXPECT_EQ(AnsiToUtf8("a\x81" "b"), "a\xEF\xBF\xBD" "b");            // a hole of cp1252
  // An encoded surrogate is three bad bytes (Unicode's "maximal subpart" practice).
  EXPECT_EQ(Utf8ToUtf16("a\xED\xA0\x80" "b"), u"a\uFFFD\uFFFD\uFFFDb");
  EXPECT_EQ(Utf16ToUtf8(std::u16string(u"a") + char16_t(0xD800) + u"b"), "a\xEF\xBF\xBD" "b");
}

TEST(TextTest, Utf16CoversTheWholeRange) {
  const std::string utf8 = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // A é € 😀
  const std::u16string utf16 = u"A\u00E9\u20AC\U0001F600";
  EXPECT_EQ(Utf8ToUtf16(utf8), utf16);
  EXPECT_EQ(Utf16ToUtf8(utf16), utf8);
  EXPECT_EQ(Utf16ToAnsi(u"\u20AC\U0001F600"), "\x80?");
  EXPECT_EQ(AnsiToUtf16("\x80"), u"\u20AC");
  EXPECT_EQ(Utf8ToUtf16(""), u"");
}

TEST(TextTest, CodePageCanBeChangedAndUnknownNamesAreRefused) {
  ASSERT_EQ(GetAnsiCodePage(), "WINDOWS-1252");
  SetAnsiCodePage("CP1250");
  EXPECT_EQ(Utf8ToAnsi("\xC5\x91"), "\xF5");  // ő
  EXPECT_EQ(AnsiToUtf8("\x8A"), "\xC5\xA0");  // Š, the same byte as in 1252 here
  EXPECT_THROW(SetAnsiCodePage("NO-SUCH-CODE-PAGE"), EConvertError);
  EXPECT_EQ(GetAnsiCodePage(), "CP1250");
  SetAnsiCodePage("WINDOWS-1252");
  EXPECT_EQ(Utf8ToAnsi("\xC5\x91"), "?");
}

TEST(TextTest, ThreadsConvertConcurrently) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (AnsiToUtf8(Utf8ToAnsi("Gr\xC3\xBC\xC3\x9F" "e")) != "Gr\xC3\xBC\xC3\x9F" "e") ++failures;
        if (Utf16ToUtf8(Utf8ToUtf16("\xE2\x82\xAC")) != "\xE2\x82\xAC") ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// A thread-local's destructor can convert text after the thread's own converters are gone (a
// late log line of a stopping service, say); it gets the right text and leaves no converter
// open behind it (LeakSanitizer fails the program otherwise).
struct ConvertsWhenDestroyed {
  std::string* result = nullptr;
  ~ConvertsWhenDestroyed() {
    if (result) *result = Utf16ToUtf8(Utf8ToUtf16("caf\xC3\xA9 late"));
  }
};

TEST(TextTest, ConvertingAfterTheThreadsConvertersAreGoneStillWorks) {
  std::string late;
  std::thread([&late] {
    thread_local ConvertsWhenDestroyed converts_late;  // destroyed after the converters
    converts_late.result = &late;
    EXPECT_EQ(Utf8ToUtf16("\xC3\xA9"), u"\u00E9");  // the thread's converters now exist
  }).join();
  EXPECT_EQ(late, "caf\xC3\xA9 late");
}

TEST(TextTest, AsciiCheck) {
  EXPECT_TRUE(IsAscii(""));
  EXPECT_TRUE(IsAscii("0123456789abcdefghij"));
  EXPECT_FALSE(IsAscii("0123456789abcdef\x80"));
  EXPECT_FALSE(IsAscii("\xC3\xA9"));
}

}  // namespace
}  // namespace vq
