// What players' password requests may cost the site. A password request the library cannot
// answer itself becomes a site call ("QueryRTSPUser"), so without a bound a password guesser
// would set the pace of the service's calls to the site:
// - The handler's answer for a user and stream name is kept AnswerMs: an accepted one with its
//   password and camera (so guessing a user's password costs one call per AnswerMs), and a
//   refusal (so does asking again for a name the site does not know). Refusals for want of the
//   site (503) are not kept.
// - An address whose players failed (a refused request, a wrong digest) more than FreeFailures
//   times may have the site asked once per back-off, 1 s doubling up to MaxBackoffMs, until it
//   has not failed for ForgetMs; its other requests that need the site are refused at once.
// At most MaxAnswers answers and MaxAddresses addresses are kept, the oldest going first; a
// kept password is wiped when it goes. Time is the process clock's.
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
  uint32_t FirstBackoffMs = 1000;
  uint32_t MaxBackoffMs = 30000;
  uint32_t ForgetMs = 60000;
  size_t MaxAnswers = 1024;
  size_t MaxAddresses = 4096;
};

class TRTSPAuthThrottle {
 public:
  struct Answer {
    bool Accepted = false;
    int32_t RefusalStatus = 0;  // of a refusal: 0 for 401, or the handler's status
    std::string Password;
    TGUID CameraID;
  };

  explicit TRTSPAuthThrottle(TRTSPAuthLimits limits) : limits_(limits) {}
  ~TRTSPAuthThrottle();
  TRTSPAuthThrottle(const TRTSPAuthThrottle&) = delete;
  TRTSPAuthThrottle& operator=(const TRTSPAuthThrottle&) = delete;

  // The answer kept for the user and stream name, while it is fresh.
  std::optional<Answer> Find(const std::string& user, const std::string& name);
  // Keeps the handler's answer (a 503 refusal is not kept).
  void Keep(const std::string& user, const std::string& name, const Answer& answer);
  // True when a request from the address may go to the site now; in the address's back-off
  // this takes its turn.
  bool MayAsk(const std::string& address);
  // A player from the address was refused or gave a wrong digest.
  void Failed(const std::string& address);

 private:
  using Key = std::pair<std::string, std::string>;  // user, stream name
  struct Kept {
    Answer Value;
    uint64_t Since = 0;
    std::list<Key>::iterator Age;
  };
  struct Address {
    uint32_t Failures = 0;
    uint64_t LastFailure = 0;
    uint64_t NextAsk = 0;
    uint32_t BackoffMs = 0;
    std::list<std::string>::iterator Age;
  };

  void DropAnswer(std::map<Key, Kept>::iterator it);

  const TRTSPAuthLimits limits_;
  std::mutex mutex_;
  std::map<Key, Kept> answers_;
  std::list<Key> answer_ages_;  // oldest first
  std::unordered_map<std::string, Address> addresses_;
  std::list<std::string> address_ages_;  // by last failure, oldest first
};

}  // namespace vq
