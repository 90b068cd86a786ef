// What players' password requests may cost the site. A password request the library cannot
// answer itself becomes a site call ("QueryRTSPUser"), so without a bound a password guesser
// would set the pace of the service's calls to the site:
// - The handler's answer for a user and stream name is kept AnswerMs: an accepted one with its
//   password and camera (so guessing a user's password costs one call per AnswerMs), and a
//   refusal (so does asking again for a name the site does not know). Refusals for want of the
//   site (503) are not kept.
// - Failures (a refused request, a wrong digest) are counted per address and user name. A user
//   that failed at an address more than FreeFailures times may have the site asked for it from
//   there once per back-off, 1 s doubling with each further failure up to MaxBackoffMs, until
//   it has not failed there for ForgetMs; its other requests there that need the site are
//   answered at once without it, with the time to the next turn. A right password checked
//   against a kept answer needs no turn, so it plays at once even while its user is guessed.
//   Other users at the address, and the user at other addresses, are not held.
// - A guesser that rotates user names fails each name only a few times: once more than
//   FreeUsers names failed at one address, every request from it that needs the site waits for
//   the address's turn too (1 s, doubling with each further name that fails, up to
//   MaxBackoffMs), until no name has failed there for ForgetMs. Nothing tells a new user from
//   a new guess before the site is asked, so a user new to such an address waits its turn.
// At most MaxAnswers answers, MaxAddresses addresses and MaxUsers users at an address are
// kept, the oldest going first; a kept password is wiped when it goes. Time is the process
// clock's.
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
  uint32_t ForgetMs = 60000;
  size_t MaxAnswers = 1024;
  size_t MaxAddresses = 4096;
  size_t MaxUsers = 4096;
};

class TRTSPAuthThrottle {
 public:
  struct Answer {
    bool Accepted = false;
    int32_t RefusalStatus = 0;  // of a refusal: 0 for 401, or the handler's status
    std::string Password;
    TGUID CameraID;
  };
  // Whether a request may go to the site now; when not, how long until its turn.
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

  explicit TRTSPAuthThrottle(TRTSPAuthLimits limits) : limits_(limits) {}
  ~TRTSPAuthThrottle();
  TRTSPAuthThrottle(const TRTSPAuthThrottle&) = delete;
  TRTSPAuthThrottle& operator=(const TRTSPAuthThrottle&) = delete;

  // The answer kept for the user and stream name, while it is fresh.
  std::optional<Answer> Find(const std::string& user, const std::string& name);
  // Keeps the handler's answer (a 503 refusal is not kept).
  void Keep(const std::string& user, const std::string& name, const Answer& answer);
  // Whether a request for the user from the address may go to the site now; in a back-off this
  // takes its turn.
  Turn AskTurn(const std::string& address, const std::string& user);
  // A player of the user from the address was refused or gave a wrong digest.
  Held Failed(const std::string& address, const std::string& user);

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
    std::list<Key>::iterator Age;
  };
  struct Address {
    Backoff Wait;
    uint64_t Since = 0;  // this spell of failures began
    uint32_t Users = 0;  // user names that failed in it
    std::list<std::string>::iterator Age;
  };

  void DropAnswer(std::map<Key, Kept>::iterator it);
  // The records while they are not yet forgotten (null otherwise, and then dropped).
  User* FindUser(const Key& key, uint64_t now);
  Address* FindAddress(const std::string& address, uint64_t now);
  // Begins a back-off (the first turn one back-off from `now`) or doubles it; a failure does
  // not put the next turn off, so a player failing against a kept answer (which costs the site
  // nothing) cannot keep a right password that needs the site from its turn for ever.
  void Lengthen(Backoff& wait, uint64_t now) const;

  const TRTSPAuthLimits limits_;
  std::mutex mutex_;
  std::map<Key, Kept> answers_;
  std::list<Key> answer_ages_;  // oldest first
  std::map<Key, User> users_;
  std::list<Key> user_ages_;  // by last failure, oldest first
  std::unordered_map<std::string, Address> addresses_;
  std::list<std::string> address_ages_;  // by last failure, oldest first
};

}  // namespace vq
