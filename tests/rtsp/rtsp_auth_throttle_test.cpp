// The throttle of password requests on the manual clock: answers are kept for their time and
// then asked again, refusals for want of the site are not kept, an address that keeps failing
// may ask once per back-off that doubles up to its cap and is forgotten after a quiet spell,
// and both tables stay within their bounds.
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

TEST(RtspAuthThrottle, AnAddressThatKeepsFailingAsksOncePerBackoff) {
  ScopedManualClock clock;
  TRTSPAuthLimits limits;
  limits.FreeFailures = 3;
  limits.FirstBackoffMs = 1000;
  limits.MaxBackoffMs = 4000;
  limits.ForgetMs = 60000;
  TRTSPAuthThrottle throttle(limits);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(throttle.MayAsk("10.0.0.1"));
    throttle.Failed("10.0.0.1");
  }
  EXPECT_TRUE(throttle.MayAsk("10.0.0.1"));
  throttle.Failed("10.0.0.1");  // the fourth: held back 1 s
  EXPECT_FALSE(throttle.MayAsk("10.0.0.1"));
  EXPECT_TRUE(throttle.MayAsk("10.0.0.2")) << "other addresses are not held back";
  // Each failed turn doubles the wait, up to its cap; one turn per wait.
  for (uint64_t wait : {1000u, 2000u, 4000u, 4000u}) {
    clock->Advance(wait - 1);
    EXPECT_FALSE(throttle.MayAsk("10.0.0.1")) << wait;
    clock->Advance(1);
    EXPECT_TRUE(throttle.MayAsk("10.0.0.1")) << wait;
    EXPECT_FALSE(throttle.MayAsk("10.0.0.1")) << wait;
    throttle.Failed("10.0.0.1");
  }
  // A quiet minute and the address starts afresh.
  clock->Advance(60000);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(throttle.MayAsk("10.0.0.1"));
}

TEST(RtspAuthThrottle, AddressesStayWithinTheirBound) {
  ScopedManualClock clock;
  TRTSPAuthLimits limits;
  limits.FreeFailures = 0;
  limits.MaxAddresses = 2;
  TRTSPAuthThrottle throttle(limits);
  for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) throttle.Failed(address);
  EXPECT_TRUE(throttle.MayAsk("10.0.0.1")) << "the oldest address was let go";
  EXPECT_FALSE(throttle.MayAsk("10.0.0.2"));
  EXPECT_FALSE(throttle.MayAsk("10.0.0.3"));
}

}  // namespace
}  // namespace vq
