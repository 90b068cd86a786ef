// The throttle of password requests on the manual clock: answers are kept for their time and
// then asked again, refusals for want of the site are not kept, a user that keeps failing at
// an address is checked there once per back-off that doubles up to its cap while the other
// users and addresses ask at once, an address where many names failed waits for its own turns
// for names the site never accepted, both are forgotten after a quiet spell, and the tables
// stay within their bounds under a spray.
#include "rtsp/rtsp_auth_throttle.h"

#include <gtest/gtest.h>

#include <string>

#include "core/clock.h"

namespace vq {
namespace {

TRTSPAuthThrottle::Answer Accepted(const std::string& password) {
  TRTSPAuthThrottle::Answer answer;
  answer.Accepted = true;
  answer.Password = password;
  answer.CameraID = StringToGUID("{0A000000-0000-0000-0000-00000000000A}");
  return answer;
}

TRTSPAuthThrottle::Answer Refused(int32_t status) {
  TRTSPAuthThrottle::Answer answer;
  answer.RefusalStatus = status;
  return answer;
}

TEST(RtspAuthThrottle, AnswersAreKeptForTheirTimeAndRefusalsForWantOfTheSiteNot) {
  ScopedManualClock clock;
  TRTSPAuthLimits limits;
  limits.AnswerMs = 10000;
  limits.MaxAnswers = 2;
  TRTSPAuthThrottle throttle(limits);
  throttle.Keep("alice", "front", Accepted("secret"));
  throttle.Keep("mallory", "front", Refused(0));
  throttle.Keep("alice", "dark", Refused(503));
  ASSERT_TRUE(throttle.Find("alice", "front"));
  EXPECT_EQ(throttle.Find("alice", "front")->Password, "secret");
  EXPECT_TRUE(throttle.Find("mallory", "front"));
  EXPECT_FALSE(throttle.Find("alice", "dark"));
  EXPECT_FALSE(throttle.Find("alice", "back"));
  clock->Advance(9999);
  EXPECT_TRUE(throttle.Find("alice", "front"));
  clock->Advance(1);
  EXPECT_FALSE(throttle.Find("alice", "front"));
  // At most two answers: a third pushes out the oldest.
  throttle.Keep("a", "1", Refused(0));
  throttle.Keep("b", "1", Refused(0));
  throttle.Keep("c", "1", Refused(0));
  EXPECT_FALSE(throttle.Find("a", "1"));
  EXPECT_TRUE(throttle.Find("b", "1"));
  EXPECT_TRUE(throttle.Find("c", "1"));
}

// Whether the user at the address may be checked now, or the milliseconds to its turn.
uint32_t Wait(TRTSPAuthThrottle& throttle, const std::string& address, const std::string& user,
              bool needs_site = true) {
  const TRTSPAuthThrottle::Turn turn = throttle.AskTurn(address, user, needs_site);
  EXPECT_EQ(turn.Now, turn.WaitMs == 0);
  return turn.WaitMs;
}

TEST(RtspAuthThrottle, AUserThatKeepsFailingAtAnAddressAsksOncePerBackoffThereAlone) {
  ScopedManualClock clock;
  TRTSPAuthLimits limits;
  limits.FreeFailures = 3;
  limits.FirstBackoffMs = 1000;
  limits.MaxBackoffMs = 4000;
  limits.ForgetMs = 60000;
  TRTSPAuthThrottle throttle(limits);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Wait(throttle, "10.0.0.1", "alice"), 0u);
    EXPECT_FALSE(throttle.Failed("10.0.0.1", "alice").User);
  }
  const TRTSPAuthThrottle::Held held = throttle.Failed("10.0.0.1", "alice");  // the fourth: held back 1 s
  EXPECT_TRUE(held.User);
  EXPECT_FALSE(held.Address);
  EXPECT_EQ(held.Failures, 4u);
  EXPECT_EQ(Wait(throttle, "10.0.0.1", "alice"), 1000u);
  EXPECT_EQ(Wait(throttle, "10.0.0.1", "bob"), 0u) << "other users at the address are not held back";
  EXPECT_EQ(Wait(throttle, "10.0.0.2", "alice"), 0u) << "the user at other addresses is not held back";
  // Failures while it waits (wrong digests against a kept answer) lengthen the back-off but
  // do not put its turn off; each turn waits the back-off that the failures before it made,
  // up to the cap.
  clock->Advance(500);
  EXPECT_FALSE(throttle.Failed("10.0.0.1", "alice").User) << "told once";
  EXPECT_EQ(Wait(throttle, "10.0.0.1", "alice"), 500u);
  for (uint32_t wait : {500u, 2000u, 4000u, 4000u}) {
    clock->Advance(wait - 1);
    EXPECT_EQ(Wait(throttle, "10.0.0.1", "alice"), 1u) << wait;
    clock->Advance(1);
    EXPECT_EQ(Wait(throttle, "10.0.0.1", "alice"), 0u) << wait;
    EXPECT_GT(Wait(throttle, "10.0.0.1", "alice"), 0u) << "one turn per wait";
    throttle.Failed("10.0.0.1", "alice");
  }
  // A quiet minute and the user starts afresh there.
  clock->Advance(60000);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Wait(throttle, "10.0.0.1", "alice"), 0u);
}

// A guesser rotating names fails each only once or twice: past FreeUsers names failed at one
// address, every request from it that needs the site waits for the address's turn, whoever
// it is for, until no name has failed there for a quiet minute.
TEST(RtspAuthThrottle, AnAddressWhereManyNamesFailedAsksOncePerBackoff) {
  ScopedManualClock clock;
  TRTSPAuthLimits limits;
  limits.FreeFailures = 5;
  limits.FreeUsers = 3;
  limits.FirstBackoffMs = 1000;
  limits.MaxBackoffMs = 4000;
  limits.ForgetMs = 60000;
  TRTSPAuthThrottle throttle(limits);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Wait(throttle, "10.0.0.1", "user" + std::to_string(i)), 0u);
    EXPECT_FALSE(throttle.Failed("10.0.0.1", "user" + std::to_string(i)).Address);
  }
  // The same name failing again is no new name.
  EXPECT_FALSE(throttle.Failed("10.0.0.1", "user0").Address);
  const TRTSPAuthThrottle::Held held = throttle.Failed("10.0.0.1", "user3");
  EXPECT_TRUE(held.Address);
  EXPECT_FALSE(held.User);
  EXPECT_EQ(held.Users, 4u);
  EXPECT_EQ(Wait(throttle, "10.0.0.1", "carol"), 1000u) << "nothing tells a new user from a new guess";
  EXPECT_EQ(Wait(throttle, "10.0.0.2", "carol"), 0u) << "other addresses are not held back";
  clock->Advance(1000);
  EXPECT_EQ(Wait(throttle, "10.0.0.1", "carol"), 0u);
  EXPECT_EQ(Wait(throttle, "10.0.0.1", "dave"), 1000u) << "one turn per wait";
  EXPECT_FALSE(throttle.Failed("10.0.0.1", "user4").Address) << "told once";
  clock->Advance(1000);
  EXPECT_EQ(Wait(throttle, "10.0.0.1", "dave"), 0u);
  EXPECT_EQ(Wait(throttle, "10.0.0.1", "dave"), 2000u) << "each name failed since doubled the wait";
  clock->Advance(60000);
  EXPECT_EQ(Wait(throttle, "10.0.0.1", "erin"), 0u);
  EXPECT_EQ(Wait(throttle, "10.0.0.1", "frank"), 0u);
}

// A name spray holds back what it costs the site, not the neighbours at its address: a user
// the site accepted is not held by the address's wait, nor is a check that needs no site call;
// a held user's checks wait whether the site is needed or not.
TEST(RtspAuthThrottle, AnAddressSprayingNamesHoldsOnlyNamesTheSiteNeverAccepted) {
  ScopedManualClock clock;
  TRTSPAuthLimits limits;
  limits.FreeFailures = 2;
  limits.FreeUsers = 3;
  TRTSPAuthThrottle throttle(limits);
  throttle.Keep("bob", "front", Accepted("bob-secret"));
  for (int i = 0; i < 4; ++i) throttle.Failed("10.0.0.1", "spray" + std::to_string(i));
  EXPECT_GT(Wait(throttle, "10.0.0.1", "carol"), 0u) << "a name the site never accepted";
  EXPECT_EQ(Wait(throttle, "10.0.0.1", "carol", false), 0u) << "checked without the site";
  EXPECT_EQ(Wait(throttle, "10.0.0.1", "bob"), 0u) << "a known user";
  clock->Advance(20000);
  EXPECT_EQ(Wait(throttle, "10.0.0.1", "bob"), 0u) << "known after its answer aged";
  // A known user's own failures hold it, for every check.
  for (int i = 0; i < 3; ++i) throttle.Failed("10.0.0.1", "bob");
  EXPECT_EQ(Wait(throttle, "10.0.0.1", "bob", false), 1000u);
  EXPECT_EQ(Wait(throttle, "10.0.0.1", "bob", true), 1000u);
}

// A spray of 540,000 names from one address and of one name from each of 540,000 addresses
// leaves every table within its bound, and the back-off of a user guessed before it in place.
TEST(RtspAuthThrottle, ASprayOfHalfAMillionNamesStaysBoundedAndKeepsAGuessedUsersBackoff) {
  ScopedManualClock clock;
  TRTSPAuthLimits limits;
  TRTSPAuthThrottle throttle(limits);
  throttle.Keep("alice", "front", Accepted("alice-secret"));
  for (uint32_t i = 0; i <= limits.FreeFailures; ++i) throttle.Failed("10.0.0.1", "alice");
  ASSERT_GT(Wait(throttle, "10.0.0.1", "alice", false), 0u);
  for (int i = 0; i < 540000; ++i) {
    const std::string name = "spray" + std::to_string(i);
    throttle.Failed(i % 2 ? "10.0.0.1" : "10.1." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256),
                    name);
    throttle.Keep(name, "front", Refused(0));
  }
  const TRTSPAuthThrottle::Sizes sizes = throttle.Count();
  EXPECT_LE(sizes.Answers, limits.MaxAnswers);
  EXPECT_LE(sizes.Addresses, limits.MaxAddresses);
  EXPECT_LE(sizes.Users, limits.MaxUsers);
  EXPECT_LE(sizes.Known, limits.MaxKnown);
  EXPECT_GT(Wait(throttle, "10.0.0.1", "alice", false), 0u) << "the guessed user still waits its turn";
}

TEST(RtspAuthThrottle, AddressesAndUsersStayWithinTheirBounds) {
  ScopedManualClock clock;
  TRTSPAuthLimits limits;
  limits.FreeFailures = 0;
  limits.FreeUsers = 0;
  limits.MaxAddresses = 2;
  limits.MaxUsers = 2;
  TRTSPAuthThrottle throttle(limits);
  for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) throttle.Failed(address, "alice");
  EXPECT_EQ(Wait(throttle, "10.0.0.1", "alice"), 0u) << "the oldest address and user were let go";
  EXPECT_GT(Wait(throttle, "10.0.0.2", "bob"), 0u);
  EXPECT_GT(Wait(throttle, "10.0.0.3", "alice"), 0u);
}

}  // namespace
}  // namespace vq
