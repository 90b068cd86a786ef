// The simulated site's users: login names with a password verifier and a user ID. A
// verifier is either "sha256:<salt hex>:<digest hex>" (SHA-256 over salt bytes followed by the
// password's UTF-8 bytes; MakePasswordVerifier writes one) or, for throw-away test setups, the
// password itself. Passwords are compared in constant time and never logged.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/guid.h"

namespace vq::tools {

struct SiteUser {
  std::string login_name;
  std::string verifier;
  TGUID user_id;
};

class SiteUsers {
 public:
  // Adds or replaces a user. user_id all-zero: a stable ID derived from the login name, so
  // the same configuration gives the same IDs on every run.
  void Add(const std::string& login_name, const std::string& verifier, const TGUID& user_id = TGUID{});
  // The user's ID when the name is known and the password matches (exact, case-sensitive).
  std::optional<TGUID> Check(const std::string& login_name, const std::string& password) const;
  size_t Count() const { return users_.size(); }

 private:
  std::map<std::string, SiteUser> users_;
};

// A new salted verifier for a password.
std::string MakePasswordVerifier(const std::string& password);
// Whether the password matches the verifier (either form).
bool VerifyPassword(const std::string& verifier, const std::string& password);
// The stable user ID of a login name.
TGUID DeriveUserID(const std::string& login_name);

}  // namespace vq::tools
