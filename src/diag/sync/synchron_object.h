// The diagnostic locks' common base: a lock that can tell how long it has been held and write
// its state as a VqData document.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "data/vq_data_fwd.h"

namespace vq {

class IVqSynchronObject {
 public:
  virtual ~IVqSynchronObject() = default;
  // Seconds since the lock was last taken from free; 0.0 when free; -1.0 without statistics.
  // Any thread, no lock: a momentary value.
  virtual double LockTimeInSec() = 0;
  // The lock's state document (counters, options, last user, statistics). Any thread.
  virtual IVqDataPtr SaveToVqData() = 0;
};
using IVqSynchronObjectPtr = std::shared_ptr<IVqSynchronObject>;

class TVqSynchronObject : public virtual IVqSynchronObject {
 public:
  // "CreateLine": the creating routine and line (kept only with statistics).
  IVqDataPtr SaveToVqData() override;

 protected:
  std::string FCreateLine;
};

// A flag set as bits (bit n = ordinal n).
template <class Flag>
constexpr uint32_t MakeFlagSet(std::initializer_list<Flag> flags) {
  uint32_t set = 0;
  for (Flag f : flags) set |= 1u << static_cast<unsigned>(f);
  return set;
}

// Writes "LogFlags" (the names of the set's members in ordinal order) when the set is not empty.
void WriteLogFlags(IVqData& data, uint32_t flags, const std::vector<const char*>& names);

}  // namespace vq
