// The one formatter of catalogue texts. It understands the directives the catalogue uses and
// checks every argument against its directive; it never reads memory an argument points to,
// so a text or an argument list from a peer can at worst make it fail, never crash it.
//
// Directives: "%%" (a percent sign) and "%" [index ":"] ["-"] [width] ["." precision] type,
// where width and precision are digits or "*" (taken from the next integer argument) and the
// type letter, in either case, is one of
//   d  a signed decimal integer (precision: at least that many digits, zero-padded)
//   u  an unsigned decimal integer (32-bit integers as unsigned 32-bit)
//   x  upper-case hexadecimal (32-bit integers as unsigned 32-bit; precision as for d)
//   s  a text or a character (precision: at most that many characters)
// Width pads with blanks on the left, or on the right after "-". Arguments are used in order
// (an index moves the position); surplus arguments are ignored.
//
// Failure is an EConvertError: a directive without an argument, an argument of a kind that
// does not fit, an unknown type letter, a directive cut short, or a width or precision above
// kMaxFormatWidth.
#pragma once

#include <string>
#include <string_view>

#include "data/messages/message_args.h"

namespace vq {

inline constexpr int kMaxFormatWidth = 4096;

// Formats `format` with `args`. Raises EConvertError as described above.
std::string FormatMessageText(std::string_view format, const TMessageArgs& args);

// As FormatMessageText; false (and `out` untouched) where that raises.
bool TryFormatMessageText(std::string_view format, const TMessageArgs& args, std::string& out);

// The text with every "%" doubled, so that formatting gives the text back unchanged. Use it
// on any outside text (a site's names, a peer's words) that becomes part of a catalogue text.
std::string EscapeFormatText(std::string_view text);

}  // namespace vq
