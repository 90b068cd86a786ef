#include "push/push_token.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/debug_log.h"
#include "core/threads/clock_wait.h"

namespace vq {
namespace {

// TUTCTime counts from 1601-01-01; NumericDate from 1970-01-01.
constexpr int64_t kUnixEpochUTCMs = 11644473600000LL;

}  // namespace

std::string SecretPrefix(const std::string& secret) {
  std::string shown;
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

TPMServiceTokenMgr::TPMServiceTokenMgr(TVqPushServiceAccountPtr account, int32_t access_token_live_min,
                                       const std::atomic<bool>* cancel)
    : account_(std::move(account)), live_min_(access_token_live_min) {
  if (!account_) return;
  signer_ = std::make_unique<TVqRS256Signer>(account_->PrivateKeyPem);
  TVqPushHttpOptions options;
  options.CAFile = account_->CAFile;
  options.Cancel = cancel;
  http_ = std::make_unique<TVqPushHttpClient>(std::move(options));
}

TPMServiceTokenMgr::~TPMServiceTokenMgr() = default;

std::string TPMServiceTokenMgr::BuildJWT() const {
  if (!signer_) return {};
  try {
    TVqPushJWTClaims claims;
    claims.IssuedAt = (Clock().UTCNow() - kUnixEpochUTCMs) / 1000;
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

bool TPMServiceTokenMgr::GetToken(std::string& token) {
  token.clear();
  if (!signer_) return false;
  const int64_t now = threads::NowTickMs();
  if (!access_token_.empty() && now < expiry_tick_ - kPushTokenRenewBeforeMs) {
    token = access_token_;
    return true;
  }
  if (now < next_request_tick_) return false;
  access_token_.clear();
  const std::string jwt = BuildJWT();
  if (!jwt.empty()) {
    access_token_ = RequestAccessToken(jwt);
  } else {
    DebugPrint("[PM] JSON Web Token build failed.");
  }
  if (access_token_.empty()) {
    retry_ms_ = retry_ms_ == 0 ? kPushTokenFirstRetryMs : std::min(retry_ms_ * 2, kPushTokenMaxRetryMs);
    next_request_tick_ = now + retry_ms_;
    DebugPrintFmt("[PM] No access token; the next request in %lld s", static_cast<long long>(retry_ms_ / 1000));
    return false;
  }
  retry_ms_ = 0;
  next_request_tick_ = 0;
  expiry_tick_ = now + int64_t{live_min_} * 60 * 1000;
  DebugPrintFmt("[PM] Access token created: %s", SecretPrefix(access_token_).c_str());
  token = access_token_;
  return true;
}

void TPMServiceTokenMgr::Invalidate() {
  access_token_.clear();
  expiry_tick_ = 0;
}

std::string TPMServiceTokenMgr::RequestAccessToken(const std::string& assertion) {
  try {
    const TVqPushHttpResponse response = http_->Post(
        account_->TokenUri, {"Content-Type: application/x-www-form-urlencoded"}, PushTokenRequestBody(assertion));
    if (response.Body.empty()) {
      DebugPrintFmt("[PM] Access Token request failed. (empty response, HTTP %ld)", response.Status);
      return {};
    }
    const nlohmann::json doc = nlohmann::json::parse(response.Body, nullptr, false);
    auto it = doc.is_object() ? doc.find("access_token") : doc.end();
    if (response.Status != 200 || !doc.is_object() || it == doc.end() || !it->is_string() ||
        it->get<std::string>().empty()) {
      // The endpoint's error members name the reason (never a secret of ours).
      std::string reason;
      if (doc.is_object()) {
        auto e = doc.find("error");
        if (e != doc.end() && e->is_string()) reason = e->get<std::string>();
      }
      DebugPrintFmt("[PM] Access Token request failed. (HTTP %ld%s%s)", response.Status, reason.empty() ? "" : ", ",
                    reason.c_str());
      return {};
    }
    return it->get<std::string>();
  } catch (const std::exception& e) {
    DebugPrintFmt("[PM] Access Token request failed. (%s)", e.what());
    return {};
  }
}

}  // namespace vq
