// The latency percentiles the benchmarks print next to their rate comparisons.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace vq::bench {

// The value below which a share p (0..1) of the samples lies; 0 for no samples.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace vq::bench
