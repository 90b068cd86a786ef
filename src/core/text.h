// Text conversions at the system's edges. Program text is UTF-8 (std::string); the system's
// 8-bit strings on the wire, in files and in the log are in one process-wide code page
// (Windows-1252 unless configured); 16-bit strings are UTF-16 (std::u16string).
//
// All routines are thread-safe and never fail on bad input: bytes that do not decode become
// U+FFFD, characters the target cannot hold become '?' (the system's default character).
// Pure ASCII text takes a copy-only fast path.
#pragma once

#include <string>
#include <string_view>

namespace vq {

// The code page of the system's 8-bit strings, by its iconv name ("WINDOWS-1252", "CP1250",
// "ISO-8859-2", ...). Raises EConvertError for a name iconv does not know and keeps the old
// one. Meant to be set once at start, before other threads convert text.
void SetAnsiCodePage(std::string_view iconv_name);
std::string GetAnsiCodePage();

// True when every byte is below 0x80 (the text is the same in every supported encoding).
bool IsAscii(std::string_view text) noexcept;

// UTF-8 <-> the system's 8-bit code page.
std::string Utf8ToAnsi(std::string_view utf8);
std::string AnsiToUtf8(std::string_view ansi);

// UTF-8 <-> UTF-16 (host byte order code units).
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// Appends one code point as UTF-8; a surrogate or a value above U+10FFFF becomes U+FFFD.
void AppendUtf8(std::string& out, char32_t code_point);

// UTF-16 <-> the system's 8-bit code page.
std::string Utf16ToAnsi(std::u16string_view utf16);
std::u16string AnsiToUtf16(std::string_view ansi);

// The text without leading and trailing blanks and control characters (bytes up to ' '),
// as the system trims addresses and settings. A view into `text`.
std::string_view Trim(std::string_view text) noexcept;

}  // namespace vq
