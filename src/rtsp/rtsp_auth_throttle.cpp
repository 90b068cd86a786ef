#include "rtsp/rtsp_auth_throttle.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "core/clock.h"

namespace vq {

TRTSPAuthThrottle::~TRTSPAuthThrottle() {
  while (!answers_.empty()) DropAnswer(answers_.begin());
}

void TRTSPAuthThrottle::DropAnswer(std::map<Key, Kept>::iterator it) {
  std::string& password = it->second.Value.Password;
  if (!password.empty()) OPENSSL_cleanse(password.data(), password.size());
  answer_ages_.erase(it->second.Age);
  answers_.erase(it);
}

std::optional<TRTSPAuthThrottle::Answer> TRTSPAuthThrottle::Find(const std::string& user, const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = answers_.find(Key(user, name));
  if (it == answers_.end()) return std::nullopt;
  if (Clock().TickMs() - it->second.Since >= limits_.AnswerMs) {
    DropAnswer(it);
    return std::nullopt;
  }
  return it->second.Value;
}

void TRTSPAuthThrottle::Keep(const std::string& user, const std::string& name, const Answer& answer) {
  if (!answer.Accepted && answer.RefusalStatus == 503) return;
  std::lock_guard lock(mutex_);
  Key key(user, name);
  if (auto it = answers_.find(key); it != answers_.end()) DropAnswer(it);
  while (!answers_.empty() && answers_.size() >= limits_.MaxAnswers) DropAnswer(answers_.find(answer_ages_.front()));
  if (limits_.MaxAnswers == 0) return;
  answer_ages_.push_back(key);
  Kept& kept = answers_[key];
  kept.Value = answer;
  kept.Since = Clock().TickMs();
  kept.Age = std::prev(answer_ages_.end());
}

bool TRTSPAuthThrottle::MayAsk(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto it = addresses_.find(address);
  if (it == addresses_.end()) return true;
  Address& a = it->second;
  const uint64_t now = Clock().TickMs();
  if (now - a.LastFailure >= limits_.ForgetMs) {
    address_ages_.erase(a.Age);
    addresses_.erase(it);
    return true;
  }
  if (a.Failures <= limits_.FreeFailures) return true;
  if (now < a.NextAsk) return false;
  a.NextAsk = now + a.BackoffMs;
  return true;
}

void TRTSPAuthThrottle::Failed(const std::string& address) {
  std::lock_guard lock(mutex_);
  const uint64_t now = Clock().TickMs();
  auto it = addresses_.find(address);
  if (it == addresses_.end()) {
    while (!addresses_.empty() && addresses_.size() >= limits_.MaxAddresses) {
      addresses_.erase(address_ages_.front());
      address_ages_.pop_front();
    }
    if (limits_.MaxAddresses == 0) return;
    address_ages_.push_back(address);
    it = addresses_.emplace(address, Address{}).first;
    it->second.Age = std::prev(address_ages_.end());
  } else {
    address_ages_.splice(address_ages_.end(), address_ages_, it->second.Age);
  }
  Address& a = it->second;
  a.LastFailure = now;
  if (++a.Failures <= limits_.FreeFailures) return;
  a.BackoffMs = a.BackoffMs == 0 ? limits_.FirstBackoffMs : std::min(a.BackoffMs * 2, limits_.MaxBackoffMs);
  a.NextAsk = now + a.BackoffMs;
}

}  // namespace vq
