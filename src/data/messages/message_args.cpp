/*
 * Sorts argument kinds into the groups that text and integer placeholders accept, and renders a
 * list for the log.
 */
#include "data/messages/message_args.h"

#include <string>

namespace vq {

bool TMessageArg::IsText() const {
  switch (kind) {
    case TMessageArgKind::vtChar:
    case TMessageArgKind::vtString:
    case TMessageArgKind::vtPChar:
    case TMessageArgKind::vtWideChar:
    case TMessageArgKind::vtPWideChar:
    case TMessageArgKind::vtAnsiString:
    case TMessageArgKind::vtWideString:
    case TMessageArgKind::vtUnicodeString:
      return true;
    default:
      return false;
  }
}

// Booleans, characters and currency also keep their value in `integer` but do not count as
// integers here.
bool TMessageArg::IsInteger() const {
  return kind == TMessageArgKind::vtInteger || kind == TMessageArgKind::vtInt64;
}

std::string DescribeMessageArgs(const TMessageArgs& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    const TMessageArg& a = args[i];
    if (i) out += ", ";
    out += std::to_string(static_cast<int>(a.kind));
    out += ':';
    if (a.kind == TMessageArgKind::vtExtended) {
      // std::to_string prints six decimals, so 1.5 appears as 3:1.500000.
      out += std::to_string(a.real);
    } else if (a.IsText() && a.kind != TMessageArgKind::vtChar && a.kind != TMessageArgKind::vtWideChar) {
      out += '"';
      out += a.text;
      out += '"';
    } else {
      // Characters land here although IsText accepts them, since their value is a code point and
      // `text` is empty: Char('A') prints as 2:65.
      out += std::to_string(a.integer);
    }
  }
  out += ']';
  return out;
}

}  // namespace vq
