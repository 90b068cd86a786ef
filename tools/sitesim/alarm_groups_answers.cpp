/*
 * Matches the procedure name against names built from three item words and answers at once,
 * reading nothing from the arguments and keeping no state.
 */
#include "sitesim/alarm_groups_answers.h"

#include <array>
#include <string_view>

#include "core/guid.h"

namespace vq::tools {

IVqDataPtr AnswerAlarmGroupsCall(const std::string& procedure, const IVqDataPtr&) {
  static constexpr std::array<std::string_view, 3> kItems = {"Detector", "Partition", "Action"};
  for (std::string_view item : kItems) {
    const std::string name(item);
    if (procedure == "Create" + name + "Group") {
      IVqDataPtr answer = CreateVqData();
      answer->WriteGUID("GroupID", CreateGUID());
      return answer;
    }
    // For "Detector" these include "MoveDetectorGroup", which moves a group, and
    // "MoveDetectorsToGroup", with the plural s.
    if (procedure == "Delete" + name + "Group" || procedure == "Move" + name + "Group" ||
        procedure == "Rename" + name + "Group" || procedure == "Move" + name + "sToGroup") {
      return CreateVqData();
    }
  }
  return nullptr;
}

}  // namespace vq::tools
