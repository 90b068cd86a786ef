/*
 * Throws the errors of the list classes from one place; the three bounds errors carry the rejected
 * value in their text.
 */
#include "containers/list_types.h"

#include <string>

namespace vq {

namespace {
// The prefix must end with the opening bracket: value -1 gives "List index out of bounds (-1)".
std::string Format(const char* prefix, int64_t value) {
  return std::string(prefix) + std::to_string(value) + ")";
}
}  // namespace

void RaiseListIndexError(int64_t index) { throw EListError(Format("List index out of bounds (", index)); }
void RaiseListCountError(int64_t count) { throw EListError(Format("List count out of bounds (", count)); }
void RaiseListCapacityError(int64_t capacity) {
  throw EListError(Format("List capacity out of bounds (", capacity));
}
// Thrown as Exception, not EListError like the bounds errors above.
void RaiseListDuplicateError() { throw Exception("List does not allow duplicates"); }
void RaiseRangeError() { throw ERangeError("Range check error"); }

}  // namespace vq
