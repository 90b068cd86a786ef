#include "data/rights/right_paths.h"

namespace vq {

namespace {

// E equals P, or E lies on P's path with a "/" right after it ("A/B" covers "A/B/C" but not
// "A/BC").
bool CoversOrEquals(std::string_view ancestor, std::string_view path) {
  if (path.size() > ancestor.size())
    return path[ancestor.size()] == '/' && path.compare(0, ancestor.size(), ancestor) == 0;
  return path == ancestor;
}

}  // namespace

bool CheckRightListContainsID(std::span<const std::string> AGranted, std::string_view ARightID) {
  for (const std::string& granted : AGranted) {
    if (CoversOrEquals(granted, ARightID)) return true;
  }
  if (ARightID.size() < 2 || ARightID.substr(ARightID.size() - 2) != "/*") return false;
  // "P/*": something granted at or below P.
  const std::string_view prefix = ARightID.substr(0, ARightID.size() - 2);
  for (const std::string& granted : AGranted) {
    if (CoversOrEquals(prefix, granted)) return true;
  }
  return false;
}

}  // namespace vq
