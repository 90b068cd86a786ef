// The built-in communication users: users every program of the system knows by a fixed ID,
// with rights fixed in the program. The system has one, the gateway's own user.
//
// Its password and token are installation settings shared with the site servers, kept in the
// keys folder (see data/crypto/vq_keys.h) in "builtin-gateway-user" (mode 0600):
//   Password=<40 printable characters>
//   Token=<19 letters>
// made with random values at first use when absent. Point the gateway and the site at the same
// keys folder, or copy the file. A service that systemd hands the file as a credential (the
// folder $CREDENTIALS_DIRECTORY holds "builtin-gateway-user") reads that one instead. Never log
// these values.
#pragma once

#include <string>
#include <vector>

#include "core/guid.h"
#include "data/rights/security_types.h"
#include "data/vq_data_fwd.h"

namespace vq {

struct TVqBuiltInCommunicationUser {
  TGUID FUserID;
  std::string FLoginName;          // "\\" + "{GUID}" (upper case), 40 characters
  std::string FFriendlyLoginName;  // may be empty
  std::string FPassword;           // 8-bit, raw bytes
  std::string FToken;              // may be empty

  static TVqBuiltInCommunicationUser Create(const TGUID& AUserID, std::string APassword, std::string AToken,
                                            std::string AFriendlyLoginName);

  void GetPasswordAndToken(std::string& APassword, std::string& AToken) const;
  TPasswordWithText GetPasswordWithText() const;
  // The friendly name, or the login name when it is empty.
  std::string GetFriendlyLoginName() const;

  // {"UserID", "Password", "Token" (only when not empty)}.
  IVqDataPtr SaveToVqData() const;
  // Missing "UserID": a new GUID; missing or empty "Password": a random one (60 to 67 bytes
  // from the cryptographic source).
  void LoadFromVqData(const IVqDataPtr& AData);
  // A new ID and a random password; no token or friendly name.
  void GenerateBrandNewUser();

  // Same ID and same password bytes; token and names are not compared.
  friend bool operator==(const TVqBuiltInCommunicationUser& a, const TVqBuiltInCommunicationUser& b) {
    return a.FUserID == b.FUserID && a.FPassword == b.FPassword;
  }
};

// The ID of the built-in gateway user, {10000000-1000-1000-1000-200000000000}.
const TGUID& BuiltInGatewayUserID();

// The built-in gateway user with its configured password and token ("CorvaneGateway" as its
// friendly name). Read from the keys folder on first use (made there when absent); thread-safe.
// Raises ECryptException when the setting file cannot be read or is malformed.
TVqBuiltInCommunicationUser BuiltInGatewayUser();

// Where the password and token of BuiltInGatewayUser came from, for the operator: "the
// credential <file>", the keys folder's file, or that file and that it was made now (so no site
// knows it yet). Reads the user first, as BuiltInGatewayUser does; raises as it does.
std::string BuiltInGatewayUserOrigin();

// The eight rights of the built-in gateway user, in order.
const std::vector<std::string>& BuiltInGatewayUserRights();

// Questions about built-in users; nothing here raises except a broken setting file.
class TVqBuiltInCommunicationUsers {
 public:
  static bool UserExists(const TGUID& AUserID);
  static bool CheckRight(const TGUID& AUserID, const std::string& ARightID);
  // Login names compare without regard to ASCII case; AUserID is set only when found.
  static bool GetUserIDByLoginName(const std::string& ALoginName, TGUID& AUserID);
  static bool GetFriendlyLoginName(const TGUID& AUserID, std::string& AFriendlyLoginName);
  static bool GetLoginName(const TGUID& AUserID, std::string& ALoginName);
  static bool GetPasswordByUserID(const TGUID& AUserID, std::string& APassword, std::string& AToken);
};

}  // namespace vq
