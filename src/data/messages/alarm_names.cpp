/*
 * Turns gender and plate-colour numbers into English names, and stores the event text of a plate
 * group under its message code.
 */
#include "data/messages/alarm_names.h"

#include "data/messages/messages_handler.h"
#include "data/messages/safe_format.h"

namespace vq {

std::string GetGenderName(int32_t gender) {
  switch (gender) {
    case HQY_GENDER_MALE:
      return "Male";
    case HQY_GENDER_FEMALE:
      return "Female";
    default:
      return "Unknown";
  }
}

std::string GetLPRColorName(int32_t color) {
  // The names stand in the order of TVqLPRColor, so 3 gives "Red"; a new colour needs its name at
  // the same position.
  static constexpr const char* kNames[] = {"No color", "Black", "White", "Red", "Green", "Blue", "Yellow"};
  if (color < lprUnknown || color > lprYellow) return kNames[0];
  return kNames[color];
}

bool SetLPRGroupMessage(int index, std::string_view group_name) {
  if (index < 1 || index > kLPRGroupCount || group_name.empty()) return false;
  // The stored text is itself a format text, so an unescaped "%" in the name would later be taken
  // for a placeholder.
  const std::string text =
      FormatMessageText("%s license plate found", MessageArgs(EscapeFormatText(group_name)));
  return SetMessage(kMsgLPRGroupBase + index, text);
}

}  // namespace vq
