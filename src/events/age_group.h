// Age groups of face events: the range an event's "AgeGroup" gives, or the built-in group of
// the age the camera guessed.
#pragma once

#include <cstdint>

#include "data/vq_data.h"

namespace vq {

struct THQYAgeGroup {
  int32_t Lo = 0;
  int32_t Hi = 0;

  // In the group and in 0..255.
  bool AgeInRange(int32_t age) const;
  // Missing items keep the current values.
  void LoadFromVqData(const IVqData& data);
  IVqDataPtr SaveToVqData() const;
};

// 1-7, 8-18, 19-34, 35-56, 57-100.
extern const THQYAgeGroup kBuiltInAgeGroups[5];
bool GetAgeGroupByAge(int32_t age, THQYAgeGroup& group);
// "AgeGroup" of the event information when present, else the built-in group of the age.
bool GetAgeGroupFromVqData(int32_t age, const IVqData& data, THQYAgeGroup& group);

}  // namespace vq
