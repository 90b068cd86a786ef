// The site's answers to the alarm manager's group requests: "Create<Item>Group",
// "Delete<Item>Group", "Move<Item>Group", "Rename<Item>Group" and "Move<Item>sToGroup" for the
// items "Detector", "Partition" and "Action" (fifteen procedures). A create is answered with a
// new "GroupID"; the others with an empty document. The simulated site keeps no trees of its
// own: its lists ("GetDetectors" and the like, with their group trees) come from fixtures, and
// the request log keeps what each request asked.
#pragma once

#include <string>

#include "data/vq_data.h"

namespace vq::tools {

// The answer to an "AlarmManager" procedure, or null when it is not one of the fifteen.
IVqDataPtr AnswerAlarmGroupsCall(const std::string& procedure, const IVqDataPtr& arguments);

}  // namespace vq::tools
