// TPMServiceTokenMgr: the OAuth2 access token of the gateway's push service account, obtained
// with a signed JWT (JWT-bearer grant) at the token endpoint and reused until five minutes
// before the expiry chosen for it. Expiry and retry times are kept on the monotonic tick of the
// injectable clock, so a change of the wall clock or of the time zone moves neither. A failed
// request is retried with back-off (5 s doubling to 5 min) rather than blocking every message
// for the token's whole lifetime. One sender thread uses it; it has no lock of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "push/push_http.h"
#include "push/push_jwt.h"
#include "push/push_service_account.h"

namespace vq {

inline constexpr int32_t kPushAccessTokenLiveMin = 30;
// A token is not used in its last five minutes.
inline constexpr int64_t kPushTokenRenewBeforeMs = 300 * 1000;
inline constexpr int64_t kPushTokenFirstRetryMs = 5 * 1000;
inline constexpr int64_t kPushTokenMaxRetryMs = 300 * 1000;

// The body of the token request for a compact JWT.
std::string PushTokenRequestBody(const std::string& jwt);

class TPMServiceTokenMgr {
 public:
  // A null account gives a manager that never has a token. Raises EVqPush when the account's
  // key cannot be used.
  // `cancel`: see TVqPushHttpOptions (may be null).
  TPMServiceTokenMgr(TVqPushServiceAccountPtr account, int32_t access_token_live_min = kPushAccessTokenLiveMin,
                     const std::atomic<bool>* cancel = nullptr);
  ~TPMServiceTokenMgr();

  bool Valid() const { return signer_ != nullptr; }
  // A token valid for more than five minutes, requesting a new one when the stored one is too
  // old and no back-off holds requests back. False when there is none.
  bool GetToken(std::string& token);
  // The push service refused the token (401): the next GetToken asks for a new one.
  void Invalidate();

  // The JWT for a request made now (for tests and the benchmark); empty on failure.
  std::string BuildJWT() const;

 private:
  std::string RequestAccessToken(const std::string& assertion);

  const TVqPushServiceAccountPtr account_;
  const int32_t live_min_;
  std::unique_ptr<TVqRS256Signer> signer_;
  std::unique_ptr<TVqPushHttpClient> http_;
  std::string access_token_;
  int64_t expiry_tick_ = 0;        // monotonic ms; the token is not used within 5 min of it
  int64_t next_request_tick_ = 0;  // no request before this (back-off after a failure)
  int64_t retry_ms_ = 0;           // the current back-off; 0 after a success
};

// The first characters of a secret for a log line, never the whole of it.
std::string SecretPrefix(const std::string& secret);

}  // namespace vq
