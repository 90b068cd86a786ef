// Frames come from the network: the filter never reads outside a frame, hands back either the
// frame itself or a copy no longer than it, and a frame it shortens, passed again, comes back
// the same (what it leaves out is only ever a repeat of the sets it let through).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "video/parameter_set_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const vq::TVqNalSyntax syntax = (data[0] & 1) != 0 ? vq::TVqNalSyntax::H265 : vq::TVqNalSyntax::H264;
  const std::vector<uint8_t> frame(data + 1, data + size);
  vq::TVqParameterSetFilter filter(syntax);
  std::vector<uint8_t> scratch;
  // The first pass lets every set through: the frame comes back as it is.
  const auto first = filter.Filter(frame.data(), frame.size(), scratch);
  if (first.data() != frame.data() || first.size() != frame.size()) std::abort();
  const auto second = filter.Filter(frame.data(), frame.size(), scratch);
  if (second.size() > frame.size() || second.empty() != frame.empty()) std::abort();
  if (second.data() != frame.data() && second.data() != scratch.data()) std::abort();
  const std::vector<uint8_t> shortened(second.begin(), second.end());
  const auto third = filter.Filter(frame.data(), frame.size(), scratch);
  if (std::vector<uint8_t>(third.begin(), third.end()) != shortened) std::abort();
  return 0;
}
