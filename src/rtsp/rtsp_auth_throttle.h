// What password guessers may get, and what players' password requests may cost the site. A
// password request the library cannot answer itself becomes a site call ("QueryRTSPUser"):
// - The handler's answer for a user and stream name is kept AnswerMs: an accepted one with its
//   password and camera, and a refusal (so asking again for a name the site does not know
//   costs nothing). Refusals for want of the site (503) are not kept. A user name the site
//   accepted is known from then on (the last MaxKnown of them).
// - Failures (a refused request, a wrong digest) are counted per address and user name. A user
//   that failed at an address more than FreeFailures times has its passwords checked there once
//   per back-off, 1 s doubling with each further failure up to MaxBackoffMs, until it has not
//   failed there for ForgetMs; kept answer or not, its other checks there are answered at once
//   without a check, with the time to the next turn. So a guesser gets a few guesses a minute,
//   however fast it asks. Only a link that proved the user's password is not held (the caller
//   skips AskTurn for it). Other users at the address, and the user at other addresses, are not
//   held.
// - A guesser that rotates user names (a name spray) fails each name only a few times: once
//   more than FreeUsers names failed at one address, a request from it for a name the site has
//   never accepted waits for the address's turn too before the site is asked (1 s, doubling with
//   each further name that fails, up to MaxBackoffMs), until no name has failed there for
//   ForgetMs. A known user is not held by it: a sprayer behind an address its neighbours share
//   (a NAT) cannot shut them out.
// At most MaxAnswers answers, MaxAddresses addresses, MaxUsers users at addresses and MaxKnown
// known names are kept, the oldest going first (of users at addresses, those not held first,
// so a spray of new names cannot push out a guessed user's back-off); a kept password is
// wiped when it goes. Time is the process clock's.
//
// Threading: any thread; every call takes the throttle's one lock and calls nothing outside.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/guid.h"

namespace vq {

struct TRTSPAuthLimits {
  uint32_t AnswerMs = 10000;
  uint32_t FreeFailures = 5;
  uint32_t FreeUsers = 10;
  uint32_t FirstBackoffMs = 1000;
  uint32_t MaxBackoffMs = 30000;
  // Forgetting a user sooner than FreeFailures of the longest waits would give back more
  // guesses than the waits let through.
  uint32_t ForgetMs = 300000;
  size_t MaxAnswers = 1024;
  size_t MaxAddresses = 4096;
  size_t MaxUsers = 4096;
  size_t MaxKnown = 4096;
};

class TRTSPAuthThrottle {
 public:
  struct Answer {
    bool Accepted = false;
    int32_t RefusalStatus = 0;  // of a refusal: 0 for 401, or the handler's status
    std::string Password;
    TGUID CameraID;
  };
  // Whether a check may be made now; when not, how long until its turn.
  struct Turn {
    bool Now = true;
    uint32_t WaitMs = 0;
  };
  // What a failure began: a back-off of the user at the address, of the address, or both.
  struct Held {
    bool User = false;
    bool Address = false;
    uint32_t Failures = 0;  // of the user at the address
    uint32_t Users = 0;     // user names failed at the address
  };
  // How many records each table holds.
  struct Sizes {
    size_t Answers = 0, Addresses = 0, Users = 0, Known = 0;
  };

  explicit TRTSPAuthThrottle(TRTSPAuthLimits limits) : limits_(limits) {}
  ~TRTSPAuthThrottle();
  TRTSPAuthThrottle(const TRTSPAuthThrottle&) = delete;
  TRTSPAuthThrottle& operator=(const TRTSPAuthThrottle&) = delete;

  // The answer kept for the user and stream name, while it is fresh.
  std::optional<Answer> Find(const std::string& user, const std::string& name);
  // Keeps the handler's answer (a 503 refusal is not kept); an accepted one makes its user known.
  void Keep(const std::string& user, const std::string& name, const Answer& answer);
  // Whether a password of the user from the address may be checked now, `needs_site` when the
  // check must ask the site first; in a back-off this takes its turn.
  Turn AskTurn(const std::string& address, const std::string& user, bool needs_site);
  // A player of the user from the address was refused or gave a wrong digest.
  Held Failed(const std::string& address, const std::string& user);
  Sizes Count();

 private:
  using Key = std::pair<std::string, std::string>;  // user, stream name; or address, user
  struct Kept {
    Answer Value;
    uint64_t Since = 0;
    std::list<Key>::iterator Age;
  };
  // Failures and their back-off, of a user at an address or of an address.
  struct Backoff {
    uint64_t LastFailure = 0;
    uint64_t NextAsk = 0;
    uint32_t BackoffMs = 0;
  };
  struct User {
    Backoff Wait;
    uint32_t Failures = 0;
    bool Held = false;               // past its free failures: aged in held_ages_
    std::list<Key>::iterator Age;    // in free_ages_ or held_ages_
  };
  struct Address {
    Backoff Wait;
    uint64_t Since = 0;  // this spell of failures began
    uint32_t Users = 0;  // user names that failed in it
    std::list<std::string>::iterator Age;
  };

  void DropAnswer(std::map<Key, Kept>::iterator it);
  void DropUser(std::map<Key, User>::iterator it);
  void MakeKnown(const std::string& user);
  // The records while they are not yet forgotten (null otherwise, and then dropped).
  User* FindUser(const Key& key, uint64_t now);
  Address* FindAddress(const std::string& address, uint64_t now);
  // Begins a back-off (the first turn one back-off from `now`) or doubles it; a failure does
  // not put the next turn off (the longer wait is the one after it), so failures that come
  // without a turn (another address's answer kept for a sprayed name) cannot keep the others
  // from their turns for ever.
  void Lengthen(Backoff& wait, uint64_t now) const;

  const TRTSPAuthLimits limits_;
  std::mutex mutex_;
  std::map<Key, Kept> answers_;
  std::list<Key> answer_ages_;  // oldest first
  std::map<Key, User> users_;
  std::list<Key> free_ages_, held_ages_;  // by last failure, oldest first
  std::unordered_map<std::string, std::list<std::string>::iterator> known_;
  std::list<std::string> known_ages_;  // by last acceptance, oldest first
  std::unordered_map<std::string, Address> addresses_;
  std::list<std::string> address_ages_;  // by last failure, oldest first
};

}  // namespace vq
