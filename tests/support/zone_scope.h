// Switches the process's time zone (TZ) for one test and back, so that a time taken as local
// time where UTC is meant shows up as an offset.
#pragma once

#include <cstdlib>
#include <string>

#include "core/utc_time.h"

namespace vq::testing {

class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) {
      old_ = old;
      had_ = true;
    }
    setenv("TZ", zone, 1);
    ReloadTimeZone();
  }
  ~ZoneScope() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    ReloadTimeZone();
  }
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  std::string old_;
  bool had_ = false;
};

}  // namespace vq::testing
