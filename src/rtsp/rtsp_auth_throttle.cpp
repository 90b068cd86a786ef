/*
 * Decides whether a password check may go ahead, using bounded tables of recent answers, accepted
 * users and failures. A caller looks for a kept answer with Find, asks AskTurn for permission,
 * stores a fresh answer with Keep and reports a bad result to Failed, whose back-offs later
 * AskTurn calls apply. Records hold an iterator to their own node in an age list, so table and
 * list must change together. The public calls take the lock; the private helpers take none and
 * rely on their caller for it.
 */
#include "rtsp/rtsp_auth_throttle.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "core/clock.h"

namespace vq {

TRTSPAuthThrottle::~TRTSPAuthThrottle() {
  while (!answers_.empty()) DropAnswer(answers_.begin());
}

// The password is wiped before erase releases its memory, and the age node goes before the map
// record because the iterator to it lives in that record.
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
  // Age counts from Keep, and a hit does not renew it: with AnswerMs 10000, an answer kept at tick
  // 5000 is returned up to 14999 and dropped at 15000.
  if (Clock().TickMs() - it->second.Since >= limits_.AnswerMs) {
    DropAnswer(it);
    return std::nullopt;
  }
  return it->second.Value;
}

void TRTSPAuthThrottle::MakeKnown(const std::string& user) {
  if (auto it = known_.find(user); it != known_.end()) {
    known_ages_.splice(known_ages_.end(), known_ages_, it->second);
    return;
  }
  while (!known_.empty() && known_.size() >= limits_.MaxKnown) {
    known_.erase(known_ages_.front());
    known_ages_.pop_front();
  }
  if (limits_.MaxKnown == 0) return;
  known_ages_.push_back(user);
  known_[user] = std::prev(known_ages_.end());
}

void TRTSPAuthThrottle::Keep(const std::string& user, const std::string& name, const Answer& answer) {
  if (!answer.Accepted && answer.RefusalStatus == 503) return;
  std::lock_guard lock(mutex_);
  // This comes before the MaxAnswers check, so an accepted user becomes known even when no answers
  // are kept.
  if (answer.Accepted) MakeKnown(user);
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

// Held selects the list that owns the Age node, so the flag and the node's list must agree
// whenever this runs.
void TRTSPAuthThrottle::DropUser(std::map<Key, User>::iterator it) {
  (it->second.Held ? held_ages_ : free_ages_).erase(it->second.Age);
  users_.erase(it);
}

TRTSPAuthThrottle::User* TRTSPAuthThrottle::FindUser(const Key& key, uint64_t now) {
  auto it = users_.find(key);
  if (it == users_.end()) return nullptr;
  if (now - it->second.Wait.LastFailure < limits_.ForgetMs) return &it->second;
  DropUser(it);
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

// With limits of 1000 and 30000, successive calls give 1000, 2000, 4000, 8000, 16000 and then
// 30000, as 32000 is capped.
void TRTSPAuthThrottle::Lengthen(Backoff& wait, uint64_t now) const {
  if (wait.BackoffMs == 0) {
    wait.BackoffMs = limits_.FirstBackoffMs;
    wait.NextAsk = now + wait.BackoffMs;
  } else {
    wait.BackoffMs = std::min(wait.BackoffMs * 2, limits_.MaxBackoffMs);
  }
}

TRTSPAuthThrottle::Turn TRTSPAuthThrottle::AskTurn(const std::string& address, const std::string& user,
                                                   bool needs_site) {
  std::lock_guard lock(mutex_);
  const uint64_t now = Clock().TickMs();
  User* u = FindUser(Key(address, user), now);
  // The address's wait bounds what names the site never accepted cost it; a known user's
  // request is no part of a spray, and its failures hold it back on their own.
  Address* a = needs_site && !known_.count(user) ? FindAddress(address, now) : nullptr;
  Backoff* waits[] = {u && u->Held ? &u->Wait : nullptr, a && a->Users > limits_.FreeUsers ? &a->Wait : nullptr};
  Turn turn;
  for (Backoff* wait : waits) {
    if (wait && now < wait->NextAsk) {
      turn.Now = false;
      turn.WaitMs = std::max(turn.WaitMs, static_cast<uint32_t>(std::min<uint64_t>(wait->NextAsk - now, UINT32_MAX)));
    }
  }
  if (!turn.Now) return turn;
  // Turns are taken only once both waits are due, so a refusal by one uses up nothing of the
  // other. A turn taken at tick 10000 with a back-off of 4000 puts the next at 14000.
  for (Backoff* wait : waits) {
    if (wait) wait->NextAsk = now + wait->BackoffMs;
  }
  return turn;
}

TRTSPAuthThrottle::Held TRTSPAuthThrottle::Failed(const std::string& address, const std::string& user) {
  std::lock_guard lock(mutex_);
  const uint64_t now = Clock().TickMs();
  Held held;
  // The eviction loops below stop at an empty table and a record is then inserted regardless, so a
  // limit of 0 has to end here.
  if (limits_.MaxAddresses == 0 || limits_.MaxUsers == 0) return held;

  Address* a = FindAddress(address, now);
  if (!a) {
    while (!addresses_.empty() && addresses_.size() >= limits_.MaxAddresses) {
      // The address's user records stay behind. If it fails again at tick 9000, a user that last
      // failed at 4000 is older than the new Since and counts as a new name.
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
    // Users not held go first: a spray of names that each failed once pushes out none that is
    // waiting out its back-off.
    while (!users_.empty() && users_.size() >= limits_.MaxUsers)
      DropUser(users_.find(!free_ages_.empty() ? free_ages_.front() : held_ages_.front()));
    free_ages_.push_back(key);
    u = &users_[key];
    u->Age = std::prev(free_ages_.end());
  } else {
    std::list<Key>& ages = u->Held ? held_ages_ : free_ages_;
    ages.splice(ages.end(), ages, u->Age);
  }

  // Set only now, because new_name above needs the previous failure time.
  u->Wait.LastFailure = now;
  a->Wait.LastFailure = now;
  // Repeated failures of one name do not lengthen the address's wait; with FreeUsers 10, the
  // eleventh name begins it. BackoffMs is read before Lengthen, while 0 still means that no
  // back-off had begun.
  if (new_name && a->Users < UINT32_MAX && ++a->Users > limits_.FreeUsers) {
    held.Address = a->Wait.BackoffMs == 0;
    Lengthen(a->Wait, now);
  }
  if (u->Failures < UINT32_MAX) ++u->Failures;
  if (u->Failures > limits_.FreeFailures) {
    held.User = u->Wait.BackoffMs == 0;
    Lengthen(u->Wait, now);
    if (!u->Held) {
      // splice keeps u->Age valid in its new list.
      held_ages_.splice(held_ages_.end(), free_ages_, u->Age);
      u->Held = true;
    }
  }
  held.Failures = u->Failures;
  held.Users = a->Users;
  return held;
}

TRTSPAuthThrottle::Sizes TRTSPAuthThrottle::Count() {
  std::lock_guard lock(mutex_);
  return {answers_.size(), addresses_.size(), users_.size(), known_.size()};
}

}  // namespace vq
