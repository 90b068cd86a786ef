// The INI files of the service, read as the platform's own INI reader reads them: section and
// key names in any letter case, blanks around names and values dropped, a line that is not a
// section, a "key = value" pair, a comment or blank skipped (and reported, never fatal).
//
// A line is one of:
//   [Section]            a section; the names of the lines below it belong to it
//   key = value          split at the first "=", both sides trimmed; the value may be empty
//   ; text   or   # text a comment (after blanks)
//   blank                nothing
// Anything else (a line without "=", "= value" with no key, text before the first section) is
// skipped and named in Skipped by its line number. A value is all that follows the "=": there
// are no comments after a value ("Port = 53560 ; the default" is the value "53560 ; the
// default"). Lines end at LF, CR LF or CR; a UTF-8 byte-order mark in front of the text is
// dropped. Lines have no length limit and never continue onto the next one: an indented line
// is a line of its own. A key given twice in a section (also in a section whose header comes
// again) counts with its first value, as the platform's reader takes it: the later lines are
// left out of Entries and named in Repeats.
//
// Pure functions of the text: nothing is logged here, the caller reports what was skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::platform {

struct TIniEntry {
  std::string Section;  // as written in its header, trimmed
  std::string Key;      // trimmed, never empty
  std::string Value;    // trimmed, may be empty
  int Line = 0;         // from 1
};

// A key line left out because the key came earlier in its section.
struct TIniRepeat {
  TIniEntry Entry;     // the line left out
  int FirstLine = 0;   // the line whose value counts
};

struct TIniText {
  std::vector<TIniEntry> Entries;   // in the order of the file, each section's key once
  std::vector<int> Skipped;         // line numbers of the lines that are none of the forms above
  std::vector<TIniRepeat> Repeats;  // in the order of the file
};

TIniText ParseIniText(std::string_view text);

// Section and key names compare without regard to ASCII letter case.
bool IniNameEquals(std::string_view a, std::string_view b);

// A whole 32-bit integer as the platform's INI reader takes one: decimal with an optional sign,
// or hexadecimal after "$" or "0x" (up to eight digits, read as the 32-bit pattern);
// surrounding blanks are ignored. nullopt for anything else (empty, a fraction, out of range).
std::optional<int32_t> ParseIniInteger(std::string_view text);

}  // namespace vq::platform
