// TPMServiceTokenMgr: the OAuth2 access token of the gateway's push service account, obtained
// with a signed JWT (JWT-bearer grant) at the token endpoint and reused until five minutes
// before the expiry chosen for it. Expiry and retry times are kept on the monotonic tick of the
// injectable clock, so a change of the wall clock or of the time zone moves neither. A failed
// request is retried with back-off (5 s doubling to 5 min) rather than blocking every message
// for the token's whole lifetime. One manager serves every sender thread of the service account
// (one token for all the gateway's accounts): it is thread-safe, and one request at a time is
// made while the other callers wait for its result.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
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

// What the token endpoint answered: the access token of a 200 answer with one, else none and
// the endpoint's "error" member (cut for a log line) as the reason. Any bytes are safe.
struct TVqPushTokenAnswer {
  std::string AccessToken;
  std::string Reason;
};
TVqPushTokenAnswer ParsePushTokenAnswer(long http_status, const std::string& body);

class TPMServiceTokenMgr {
 public:
  // A null account gives a manager that never has a token. Raises EVqPush when the account's
  // key cannot be used.
  explicit TPMServiceTokenMgr(TVqPushServiceAccountPtr account, int32_t access_token_live_min = kPushAccessTokenLiveMin);
  ~TPMServiceTokenMgr();
  TPMServiceTokenMgr(const TPMServiceTokenMgr&) = delete;
  TPMServiceTokenMgr& operator=(const TPMServiceTokenMgr&) = delete;

  bool Valid() const { return signer_ != nullptr; }
  const TVqPushServiceAccountPtr& Account() const { return account_; }
  // A token valid for more than five minutes, requesting a new one when the stored one is too
  // old and no back-off holds requests back. False when there is none. Any thread; while
  // another caller's request is under way, waits for its result. `cancel` (may be null): once
  // true, a request of this caller is abandoned and a wait ends (within about a second).
  bool GetToken(std::string& token, const std::atomic<bool>* cancel = nullptr);
  // The push service refused `token` (401): the next GetToken asks for a new one, unless
  // another caller has already replaced it.
  void Invalidate(const std::string& token);

  // The JWT for a request made now (for tests and the benchmark); empty on failure.
  std::string BuildJWT() const;

 private:
  std::string RequestAccessToken(const std::string& assertion, const std::atomic<bool>* cancel);

  const TVqPushServiceAccountPtr account_;
  const int32_t live_min_;
  std::unique_ptr<TVqRS256Signer> signer_;
  std::unique_ptr<TVqPushHttpClient> http_;  // used by the one caller whose request is under way
  std::mutex lock_;                          // the fields below
  std::condition_variable done_;             // a request ended
  bool requesting_ = false;
  std::string access_token_;
  int64_t expiry_tick_ = 0;        // monotonic ms; the token is not used within 5 min of it
  int64_t next_request_tick_ = 0;  // no request before this (back-off after a failure)
  int64_t retry_ms_ = 0;           // the current back-off; 0 after a success
};
using TPMServiceTokenMgrPtr = std::shared_ptr<TPMServiceTokenMgr>;

// The first characters of a secret for a log line, never the whole of it.
std::string SecretPrefix(const std::string& secret);

}  // namespace vq
