// The push service's account of this gateway: who signs the token requests, with which key,
// and where the token and send endpoints are. It comes from a JSON file that the gateway INI
// names ([Push] ServiceAccountFile), in the form the push service hands out for a service
// account ("client_email", "private_key", "token_uri", "project_id") with optional settings of
// our own: "send_endpoint" (the send endpoint's scheme and host, the path is always
// "/v1/projects/<project_id>/messages:send"), "scope" and "ca_file" (a CA bundle that the
// endpoints' certificates must chain to, in place of the system's).
//
// The private key is a secret: the file must be readable by the service's user only, and no
// field of it reaches the log.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vq {

inline constexpr const char* kPushDefaultTokenUri = "https://oauth2.googleapis.com/token";
inline constexpr const char* kPushDefaultSendEndpoint = "https://fcm.googleapis.com";
inline constexpr const char* kPushDefaultScope = "https://www.googleapis.com/auth/firebase.messaging";

struct TVqPushServiceAccount {
  std::string ClientEmail;
  std::string PrivateKeyPem;  // PKCS#8 PEM, real line breaks
  std::string ProjectID;
  std::string TokenUri = kPushDefaultTokenUri;
  std::string SendEndpoint = kPushDefaultSendEndpoint;
  std::string Scope = kPushDefaultScope;
  std::string CAFile;  // empty: the system's trusted CAs

  // The full URL messages are posted to.
  std::string SendUri() const;
};
using TVqPushServiceAccountPtr = std::shared_ptr<const TVqPushServiceAccount>;

// Parses the file's text. Raises EVqPush naming the first missing or malformed member (never a
// value); endpoints must be https URLs.
TVqPushServiceAccount ParsePushServiceAccount(std::string_view json_text);
// Reads and parses the file; raises EVqPush when it cannot be read, is readable by group or
// others, or does not parse.
TVqPushServiceAccount LoadPushServiceAccount(const std::string& path);

}  // namespace vq
