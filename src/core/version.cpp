#include "core/version.h"

#include <cstdio>

namespace vq {

std::string TVqVersion::ToString() const {
  char minor[8];
  std::snprintf(minor, sizeof minor, "%.4d", static_cast<int>(Minor));
  std::string m(minor);
  while (m.size() > 1 && m.back() == '0') m.pop_back();
  std::string text(1, 'v');  // appended piecewise: GCC 12 warns falsely on "literal" + string
  text += std::to_string(Major);
  text += '.';
  text += m;
  return text;
}

}  // namespace vq
