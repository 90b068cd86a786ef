/*
 * Finds the age group of a face event, preferring a range sent with the event over a scan of the
 * fixed groups.
 */
#include "events/age_group.h"

#include <algorithm>

namespace vq {

const THQYAgeGroup kBuiltInAgeGroups[5] = {{1, 7}, {8, 18}, {19, 34}, {35, 56}, {57, 100}};

bool THQYAgeGroup::AgeInRange(int32_t age) const {
  const int32_t lo = std::max(Lo, 0), hi = std::min(Hi, 255);
  // Both ends belong to the range: 18 fits 8-18, 19 the next group.
  return age >= lo && age <= hi && age >= 0 && age <= 255;
}

void THQYAgeGroup::LoadFromVqData(const IVqData& data) {
  Lo = data.ReadInteger("Lo", Lo);
  Hi = data.ReadInteger("Hi", Hi);
}

IVqDataPtr THQYAgeGroup::SaveToVqData() const {
  IVqDataPtr data = CreateVqData();
  data->WriteInteger("Lo", Lo);
  data->WriteInteger("Hi", Hi);
  return data;
}

bool GetAgeGroupByAge(int32_t age, THQYAgeGroup& group) {
  for (const THQYAgeGroup& g : kBuiltInAgeGroups) {
    if (g.AgeInRange(age)) {
      group = g;
      return true;
    }
  }
  // Ages such as 0 or 101 fit no group; group then keeps its value.
  return false;
}

bool GetAgeGroupFromVqData(int32_t age, const IVqData& data, THQYAgeGroup& group) {
  if (data.Exists("AgeGroup")) {
    group.LoadFromVqData(*data.ReadVqData("AgeGroup"));
    return true;
  }
  return GetAgeGroupByAge(age, group);
}

}  // namespace vq
