// What a site offers to configure: the classes of its server, virtual, system and on-board
// detectors and of its actions, asked of the site at each call (nothing is kept).
//
// Ownership: owned by the alarm manager of one site connection; it calls the site through the
//   manager's own calls (call), under the connection's login.
// Threading: any thread; no lock.
// Failures: a failed call raises at the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "alarms/alarm_action.h"
#include "alarms/alarm_detector.h"
#include "core/guid.h"
#include "data/vq_data_fwd.h"

namespace vq {

class TVqAlarmClassQueries {
 public:
  // Calls a procedure of the manager's component on the site; raises the site's error.
  using TCall = std::function<IVqDataPtr(const std::string& proc_name, const IVqDataPtr& data, int32_t timeout_s)>;

  explicit TVqAlarmClassQueries(TCall call) : call_(std::move(call)) {}

  // In the site's order. A reply that lists "AlarmDetectorLPR" loses its first
  // "AlarmDetectorLicensePlateRecognition" (the older name of the same class), the last class
  // taking its place.
  std::vector<IVqAlarmDetectorClassDescriptorPtr> GetServerDetectorClasses();
  std::vector<IVqAlarmDetectorClassDescriptorPtr> GetVirtualDetectorClasses();
  std::vector<IVqAlarmDetectorClassDescriptorPtr> GetSystemDetectorClasses();
  std::vector<IVqAlarmDetectorClassDescriptorPtr> GetOnBoardDetectorClasses(const TGUID& device_id,
                                                                            bool show_system_detectors);
  std::vector<IVqAlarmActionClassDescriptorPtr> GetActionClasses();

 private:
  std::vector<IVqAlarmDetectorClassDescriptorPtr> QueryDetectorClasses(const IVqDataPtr& request);

  const TCall call_;
};

}  // namespace vq
