// Small name functions of the alarm side (face genders and number-plate colours), and the
// site-configured texts of the number-plate group events.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "data/messages/message_code.h"

namespace vq {

enum THQYGender : int32_t { HQY_GENDER_UNIDENTIFIED = 0, HQY_GENDER_MALE = 1, HQY_GENDER_FEMALE = 2 };
enum THQYGlassesPresent : int32_t { HQY_GLASS_UNKNOWN = 0, HQY_GLASS_NOTPRESENT = 1, HQY_GLASS_PRESENT = 2 };
enum TVqLPRColor : int32_t { lprUnknown = 0, lprBlack, lprWhite, lprRed, lprGreen, lprBlue, lprYellow };

// "Male", "Female"; any other value "Unknown".
std::string GetGenderName(int32_t gender);
// "Black" .. "Yellow" for 1 .. 6; "No color" for lprUnknown and anything outside.
std::string GetLPRColorName(int32_t color);

// The event codes of number-plate groups 1 to 30 (0x102801 .. 0x10281E).
inline constexpr TMessageCode kMsgLPRGroupBase = 0x102800;
inline constexpr int kLPRGroupCount = 30;

// Gives the event text of plate group `index` the site's group name: "<name> license plate
// found". The name is the site's text, so any "%" in it is escaped before it joins the
// catalogue text. Does nothing (false) for an index outside 1..30 or an empty name.
bool SetLPRGroupMessage(int index, std::string_view group_name);

}  // namespace vq
