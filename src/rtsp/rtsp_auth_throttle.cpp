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

TRTSPAuthThrottle::User* TRTSPAuthThrottle::FindUser(const Key& key, uint64_t now) {
  auto it = users_.find(key);
  if (it == users_.end()) return nullptr;
  if (now - it->second.Wait.LastFailure < limits_.ForgetMs) return &it->second;
  user_ages_.erase(it->second.Age);
  users_.erase(it);
  return nullptr;
}

TRTSPAuthThrottle::Address* TRTSPAuthThrottle::FindAddress(const std::string& address, uint64_t now) {
  auto it = addresses_.find(address);
  if (it == addresses_.end()) return nullptr;
  if (now - it->second.Wait.LastFailure < limits_.ForgetMs) return &it->second;
  address_ages_.erase(it->second.Age);
  addresses_.erase(it);
  return nullptr;
}

void TRTSPAuthThrottle::Lengthen(Backoff& wait, uint64_t now) const {
  if (wait.BackoffMs == 0) {
    wait.BackoffMs = limits_.FirstBackoffMs;
    wait.NextAsk = now + wait.BackoffMs;
  } else {
    wait.BackoffMs = std::min(wait.BackoffMs * 2, limits_.MaxBackoffMs);
  }
}

TRTSPAuthThrottle::Turn TRTSPAuthThrottle::AskTurn(const std::string& address, const std::string& user) {
  std::lock_guard lock(mutex_);
  const uint64_t now = Clock().TickMs();
  User* u = FindUser(Key(address, user), now);
  Address* a = FindAddress(address, now);
  Backoff* waits[] = {u && u->Failures > limits_.FreeFailures ? &u->Wait : nullptr,
                      a && a->Users > limits_.FreeUsers ? &a->Wait : nullptr};
  Turn turn;
  for (Backoff* wait : waits) {
    if (wait && now < wait->NextAsk) {
      turn.Now = false;
      turn.WaitMs = std::max(turn.WaitMs, static_cast<uint32_t>(std::min<uint64_t>(wait->NextAsk - now, UINT32_MAX)));
    }
  }
  if (!turn.Now) return turn;
  for (Backoff* wait : waits) {
    if (wait) wait->NextAsk = now + wait->BackoffMs;
  }
  return turn;
}

TRTSPAuthThrottle::Held TRTSPAuthThrottle::Failed(const std::string& address, const std::string& user) {
  std::lock_guard lock(mutex_);
  const uint64_t now = Clock().TickMs();
  Held held;
  if (limits_.MaxAddresses == 0 || limits_.MaxUsers == 0) return held;

  Address* a = FindAddress(address, now);
  if (!a) {
    while (!addresses_.empty() && addresses_.size() >= limits_.MaxAddresses) {
      addresses_.erase(address_ages_.front());
      address_ages_.pop_front();
    }
    address_ages_.push_back(address);
    a = &addresses_[address];
    a->Since = now;
    a->Age = std::prev(address_ages_.end());
  } else {
    address_ages_.splice(address_ages_.end(), address_ages_, a->Age);
  }

  const Key key(address, user);
  User* u = FindUser(key, now);
  // A user that has not failed in the address's current spell is one more name failed there.
  const bool new_name = !u || u->Wait.LastFailure < a->Since;
  if (!u) {
    while (!users_.empty() && users_.size() >= limits_.MaxUsers) {
      users_.erase(user_ages_.front());
      user_ages_.pop_front();
    }
    user_ages_.push_back(key);
    u = &users_[key];
    u->Age = std::prev(user_ages_.end());
  } else {
    user_ages_.splice(user_ages_.end(), user_ages_, u->Age);
  }

  u->Wait.LastFailure = now;
  a->Wait.LastFailure = now;
  if (new_name && a->Users < UINT32_MAX && ++a->Users > limits_.FreeUsers) {
    held.Address = a->Wait.BackoffMs == 0;
    Lengthen(a->Wait, now);
  }
  if (u->Failures < UINT32_MAX) ++u->Failures;
  if (u->Failures > limits_.FreeFailures) {
    held.User = u->Wait.BackoffMs == 0;
    Lengthen(u->Wait, now);
  }
  held.Failures = u->Failures;
  held.Users = a->Users;
  return held;
}

}  // namespace vq
