// The alarm tests' fixture documents (tests/alarms/fixtures/site) and small helpers.
#pragma once

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

#include "core/guid.h"
#include "data/vq_data.h"
#include "data/vq_data_text.h"

namespace vq::testing {

inline const std::string kAlarmFixtures = std::string(VQ_SOURCE_DIR) + "/tests/alarms/fixtures/site/";
inline const TGUID kAlarmSiteID = *TryStringToGUID("{5A17E000-0000-4000-8000-000000000901}");

// A fixture reply of the simulated site ("AlarmManager.GetDetectors" and the like).
inline IVqDataPtr AlarmFixture(const std::string& key) {
  std::ifstream in(kAlarmFixtures + key + ".txt", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return VqDataFromText(text.str());
}

inline TGUID Guid(const char* text) { return *TryStringToGUID(text); }

// A copy of the document without the named items (the items an object reads and never writes).
inline IVqDataPtr Without(const IVqDataPtr& data, std::initializer_list<const char*> names) {
  IVqDataPtr copy = data->Clone();
  for (const char* name : names) copy->Remove(name);
  return copy;
}

}  // namespace vq::testing
