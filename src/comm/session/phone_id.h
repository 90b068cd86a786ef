// Phone IDs: the six-digit device numbers a mobile client receives with its login. A number
// is valid when it survives an encode/decode round trip through a fixed position table and
// two mixing constants; nothing is stored server-side, so the rule itself is the record.
#pragma once

#include <string>
#include <string_view>

namespace vq {

// A new phone ID that passes the self-check.
std::string GeneratePhoneID();

// One random candidate: six digits, no two equal neighbours, first digit 4..9.
std::string NewPhoneIDCandidate();

// The encoding half of the self-check; false (never an exception) for anything that is not
// six decimal digits whose halves square to six digits.
bool SplitPhoneID(std::string_view phone_id, std::string& part1, std::string& part2);

// The decoding half: true when the parts decode back to phone_id.
bool VerifyPhoneID(std::string_view phone_id, std::string_view part1, std::string_view part2);

// One encoded part back to its six digits (left-padded with '0'); empty for a malformed part.
std::string DecodePhoneIDPart(std::string_view part, int constant);

// True when a client-supplied phone ID passes the same self-check a generated one does.
bool IsValidPhoneID(std::string_view phone_id);

}  // namespace vq
