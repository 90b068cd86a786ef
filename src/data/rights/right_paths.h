// Right-path matching. Rights are paths of names joined by "/" below the root "AllAccess"; a
// granted right covers every right below it, and a query ending in "/*" asks whether anything
// at or below its path is granted. Comparisons are byte-exact (case-sensitive).
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vq {

// True when one of the granted rights grants ARightID. Pure function; any thread.
bool CheckRightListContainsID(std::span<const std::string> AGranted, std::string_view ARightID);

// The same over a locked list (anything with GetItems(), such as IVqStringList): the items
// are copied under the list's own lock first.
template <class TList>
  requires requires(TList& l) { l.GetItems(); }
bool CheckRightListContainsID(TList& ARightList, std::string_view ARightID) {
  const auto items = ARightList.GetItems();
  return CheckRightListContainsID(std::span<const std::string>(items.data(), items.size()), ARightID);
}

}  // namespace vq
