// Security types every program of the system shares: the password record a login carries and
// four enumerations (stored in documents by their names).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vq {

// A password as it travels to a login. Hash: the 8-bit form a login sends (raw bytes);
// PlainText and Token: 16-bit texts on the wire, UTF-8 here. Never log its fields.
struct TPasswordWithText {
  std::string Hash;
  std::string PlainText;
  std::string Token;

  static TPasswordWithText Create(std::string APasswordHash, std::string APlainText, std::string AToken) {
    return TPasswordWithText{std::move(APasswordHash), std::move(APlainText), std::move(AToken)};
  }
  void Clear() {
    Hash.clear();
    PlainText.clear();
    Token.clear();
  }
};

enum TVqSecurityOriginType : uint8_t { otOwn, otInherited };
enum TVqSecurityObjectType : uint8_t { otLocal, otGlobal };
enum TVqAuthenticationType : uint8_t { atCorvane, atLDAP };
enum TVqRTSPUserQueryResult : uint8_t {
  uqrOk,
  uqrUserNotFound,
  uqrCameraNotFound,
  uqrCameraDenied,
  uqrCameraHasPrivacyMask
};

// Enumerator names in ordinal order, for documents (TVqEnumInfo).
inline constexpr std::string_view kSecurityOriginTypeNames[] = {"otOwn", "otInherited"};
inline constexpr std::string_view kSecurityObjectTypeNames[] = {"otLocal", "otGlobal"};
inline constexpr std::string_view kAuthenticationTypeNames[] = {"atCorvane", "atLDAP"};
inline constexpr std::string_view kRTSPUserQueryResultNames[] = {
    "uqrOk", "uqrUserNotFound", "uqrCameraNotFound", "uqrCameraDenied", "uqrCameraHasPrivacyMask"};

}  // namespace vq
