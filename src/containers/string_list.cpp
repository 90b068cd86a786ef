/*
 * Replaces a list's content from strings of the other width by converting them all into a
 * temporary vector, then passing that to the base list in one call.
 */
#include "containers/string_list.h"

#include <vector>

#include "core/text.h"

namespace vq {

// Conversion finishes before the base call, so an exception while converting leaves the list as it
// was.
void TVqStringList::SetItems(std::span<const std::u16string> items) {
  std::vector<std::string> converted;
  converted.reserve(items.size());
  for (const std::u16string& s : items) converted.push_back(Utf16ToAnsi(s));
  TVqList<std::string>::SetItems(std::span<const std::string>(converted));
}

// Same order as above: the list is untouched until every string is converted.
void TVqTextList::SetItems(std::span<const std::string> items) {
  std::vector<std::u16string> converted;
  converted.reserve(items.size());
  for (const std::string& s : items) converted.push_back(AnsiToUtf16(s));
  TVqList<std::u16string>::SetItems(std::span<const std::u16string>(converted));
}

}  // namespace vq
