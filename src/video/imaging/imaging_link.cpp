#include "video/imaging_link.h"

#include "video/imaging/imaging_library.h"

namespace vq {

namespace {
// The system's own imaging library from the first use on; RegisterImagingCalls may replace it.
TVqImagingCalls& Calls() {
  static TVqImagingCalls calls = ImagingLibraryCalls();
  return calls;
}
}  // namespace

void RegisterImagingCalls(const TVqImagingCalls& calls) { Calls() = calls; }

const TVqImagingCalls& ImagingCalls() { return Calls(); }

}  // namespace vq
