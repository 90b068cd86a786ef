/*
 * Obtains the push service's access token and keeps it for its callers. GetToken hands out the
 * cached token while it is fresh; otherwise one caller signs a JWT, posts it to the token endpoint
 * without holding lock_ and stores the result, while others wait on done_. A failed request starts
 * a growing pause in which GetToken returns false without asking again, and Invalidate drops the
 * cached token.
 */
#include "push/push_token.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/debug_log.h"
#include "core/log_text.h"
#include "core/threads/clock_wait.h"

namespace vq {
namespace {

// TUTCTime counts from 1601-01-01; NumericDate from 1970-01-01.
constexpr int64_t kUnixEpochUTCMs = 11644473600000LL;

}  // namespace

std::string SecretPrefix(const std::string& secret) {
  std::string shown;
  // Six characters of a short secret would be half of it or more, so up to 12 characters only the
  // length is shown.
  if (secret.size() <= 12) {
    shown.append("(").append(std::to_string(secret.size())).append(" characters)");
  } else {
    shown.append(secret, 0, 6).append("...");
  }
  return shown;
}

std::string PushTokenRequestBody(const std::string& jwt) {
  return "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=" + jwt;
}

TVqPushTokenAnswer ParsePushTokenAnswer(long http_status, const std::string& body) {
  TVqPushTokenAnswer answer;
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return answer;
  auto token = doc.find("access_token");
  if (http_status == 200 && token != doc.end() && token->is_string()) {
    answer.AccessToken = token->get<std::string>();
    if (!answer.AccessToken.empty()) return answer;
  }
  // The endpoint's error member names the reason (never a secret of ours).
  auto error = doc.find("error");
  if (error != doc.end() && error->is_string()) answer.Reason = LogTextPrefix(error->get<std::string>(), 64);
  return answer;
}

TPMServiceTokenMgr::TPMServiceTokenMgr(TVqPushServiceAccountPtr account, int32_t access_token_live_min)
    : account_(std::move(account)), live_min_(access_token_live_min) {
  if (!account_) return;
  signer_ = std::make_unique<TVqRS256Signer>(account_->PrivateKeyPem);
  TVqPushHttpOptions options;
  options.CAFile = account_->CAFile;
  http_ = std::make_unique<TVqPushHttpClient>(std::move(options));
}

TPMServiceTokenMgr::~TPMServiceTokenMgr() = default;

std::string TPMServiceTokenMgr::BuildJWT() const {
  if (!signer_) return {};
  try {
    TVqPushJWTClaims claims;
    claims.IssuedAt = (Clock().UTCNow() - kUnixEpochUTCMs) / 1000;
    // With live_min_ at 60 this lies 3600 s after IssuedAt; the cast comes first so that the
    // product is computed in 64 bits.
    claims.ExpiresAt = claims.IssuedAt + int64_t{live_min_} * 60;
    claims.Audience = account_->TokenUri;
    claims.Issuer = account_->ClientEmail;
    claims.Scope = account_->Scope;
    return BuildPushJWT(*signer_, claims);
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
    return {};
  }
}

bool TPMServiceTokenMgr::GetToken(std::string& token, const std::atomic<bool>* cancel) {
  token.clear();
  if (!signer_) return false;
  std::unique_lock<std::mutex> lock(lock_);
  // Another caller's request decides for this one too; the wait is short (the request's own
  // time-out) and checks `cancel` now and then, as nothing signals it.
  while (requesting_) {
    if (cancel && cancel->load()) return false;
    done_.wait_for(lock, std::chrono::milliseconds(200));
  }
  const int64_t now = threads::NowTickMs();
  if (!access_token_.empty() && now < expiry_tick_ - kPushTokenRenewBeforeMs) {
    token = access_token_;
    return true;
  }
  if (now < next_request_tick_) return false;
  access_token_.clear();
  // Set under the lock, so a second caller waits instead of posting too. BuildJWT and
  // RequestAccessToken turn standard exceptions into an empty string; one escaping here would
  // leave requesting_ set and later callers waiting.
  requesting_ = true;
  lock.unlock();
  std::string fetched;
  const std::string jwt = BuildJWT();
  if (!jwt.empty()) {
    fetched = RequestAccessToken(jwt, cancel);
  } else {
    DebugPrint("[PM] JSON Web Token build failed.");
  }
  lock.lock();
  requesting_ = false;
  // Woken callers need lock_ to go on, so they see the token or the pause set below, not the state
  // in between.
  done_.notify_all();
  if (fetched.empty()) {
    // Failures in a row double the pause up to kPushTokenMaxRetryMs; a success sets it back to 0,
    // so the next failure starts from the first pause again.
    retry_ms_ = retry_ms_ == 0 ? kPushTokenFirstRetryMs : std::min(retry_ms_ * 2, kPushTokenMaxRetryMs);
    next_request_tick_ = now + retry_ms_;
    DebugPrintFmt("[PM] No access token; the next request in %lld s", static_cast<long long>(retry_ms_ / 1000));
    return false;
  }
  retry_ms_ = 0;
  next_request_tick_ = 0;
  access_token_ = std::move(fetched);
  // The lifetime is the one put into the JWT, not one read from the answer, and counts from before
  // the request, so the token is renewed early rather than late.
  expiry_tick_ = now + int64_t{live_min_} * 60 * 1000;
  DebugPrintFmt("[PM] Access token created: %s", SecretPrefix(access_token_).c_str());
  token = access_token_;
  return true;
}

void TPMServiceTokenMgr::Invalidate(const std::string& token) {
  std::lock_guard<std::mutex> g(lock_);
  // Two callers may both hold token A. If one has already dropped it and fetched B, the other's
  // Invalidate(A) must leave B in place.
  if (token != access_token_) return;
  access_token_.clear();
  expiry_tick_ = 0;
}

std::string TPMServiceTokenMgr::RequestAccessToken(const std::string& assertion, const std::atomic<bool>* cancel) {
  try {
    const TVqPushHttpResponse response =
        http_->Post(account_->TokenUri, {"Content-Type: application/x-www-form-urlencoded"},
                    PushTokenRequestBody(assertion), cancel);
    if (response.Body.empty()) {
      DebugPrintFmt("[PM] Access Token request failed. (empty response, HTTP %ld)", response.Status);
      return {};
    }
    TVqPushTokenAnswer answer = ParsePushTokenAnswer(response.Status, response.Body);
    if (answer.AccessToken.empty()) {
      DebugPrintFmt("[PM] Access Token request failed. (HTTP %ld%s%s)", response.Status,
                    answer.Reason.empty() ? "" : ", ", answer.Reason.c_str());
    }
    // A plain return would copy this member of a local, hence the explicit move.
    return std::move(answer.AccessToken);
  } catch (const std::exception& e) {
    DebugPrintFmt("[PM] Access Token request failed. (%s)", e.what());
    return {};
  }
}

}  // namespace vq
