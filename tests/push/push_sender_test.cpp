// The account's sender thread against the push service stand-in over real HTTPS (the test
// CA's certificate, libcurl verifying peer and host): the Bearer token and the body that
// arrive, one token for many messages, and what each v1 error does: "UNREGISTERED" and
// "INVALID_ARGUMENT" report the device, 401 fetches a new token, "UNAVAILABLE" is retried with
// back-off on the process clock, and a refused token request is retried after its back-off.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "push/push_sender.h"
#include "push/push_service_account.h"
#include "support/eventually.h"
#include "support/push_service_standin.h"
#include "support/test_clock.h"

namespace vq {
namespace {

using testing::Eventually;

class PushSenderTest : public ::testing::Test {
 protected:
  void Start() {
    auto account = std::make_shared<TVqPushServiceAccount>(LoadPushServiceAccount(standin_.AccountFile()));
    sender_ = CreatePushSenderThread(account, [this](const std::string& token, TPMDeliverError error) {
      std::lock_guard<std::mutex> g(lock_);
      failures_.emplace_back(token, error);
    });
  }
  void Send(const std::string& token) {
    sender_->AddMessage(TPMMessage{token, CreatePushJSONMessage(token, "Gate", "Door forced", nullptr, false)});
  }
  std::vector<std::pair<std::string, TPMDeliverError>> Failures() {
    std::lock_guard<std::mutex> g(lock_);
    return failures_;
  }
  size_t Sends() const { return standin_.Requests("messages:send").size(); }
  size_t Grants() const { return standin_.Requests("/token").size(); }

  testing::PushServiceStandIn standin_;
  IVqPushMessageQueuePtr sender_;
  std::mutex lock_;
  std::vector<std::pair<std::string, TPMDeliverError>> failures_;
};

TEST_F(PushSenderTest, MessagesArriveWithOneBearerToken) {
  Start();
  Send("tok-1");
  Send("tok-2");
  ASSERT_TRUE(Eventually([&] { return Sends() >= 2; }));
  const auto sends = standin_.Requests("messages:send");
  EXPECT_EQ(Grants(), 1u);
  ASSERT_EQ(sends.size(), 2u);
  for (const auto& send : sends) {
    EXPECT_EQ(send["status"], 200);
    EXPECT_EQ(send["content_type"], "application/json");
    EXPECT_EQ(send["path"], "/v1/projects/standin-project/messages:send");
    EXPECT_EQ(send["auth"].get<std::string>().rfind("Bearer ya29.standin-", 0), 0u) << send["auth"];
  }
  EXPECT_EQ(sends[0]["auth"], sends[1]["auth"]);
  EXPECT_EQ(sends[1]["body"], CreatePushJSONMessage("tok-2", "Gate", "Door forced", nullptr, false));
  EXPECT_TRUE(Failures().empty());
}

TEST_F(PushSenderTest, UnregisteredAndInvalidTokensAreReported) {
  standin_.SetControl({{"errors", {{"tok-gone", {{404, "UNREGISTERED"}}}, {"tok-bad", {{400, "INVALID_ARGUMENT"}}}}}});
  Start();
  Send("tok-gone");
  Send("tok-bad");
  Send("tok-fine");
  ASSERT_TRUE(Eventually([&] { return Sends() >= 3; }));
  ASSERT_TRUE(Eventually([&] { return Failures().size() >= 2; }));
  EXPECT_EQ(Failures(), (std::vector<std::pair<std::string, TPMDeliverError>>{{"tok-gone", mdeNotRegistered},
                                                                                {"tok-bad", mdeNotRegistered}}));
  EXPECT_EQ(standin_.Requests("messages:send")[2]["status"], 200);
}

TEST_F(PushSenderTest, RefusedTokenGetsANewOneAndTheMessageGoesAgain) {
  Start();
  Send("tok-1");
  ASSERT_TRUE(Eventually([&] { return Sends() >= 1; }));
  standin_.SetControl({{"unauthorized_once", true}});
  Send("tok-2");
  ASSERT_TRUE(Eventually([&] { return Sends() >= 3; }));
  const auto sends = standin_.Requests("messages:send");
  EXPECT_EQ(Grants(), 2u);
  EXPECT_EQ(sends[1]["status"], 401);
  EXPECT_EQ(sends[2]["status"], 200);
  EXPECT_EQ(sends[2]["body"], sends[1]["body"]);
  EXPECT_NE(sends[2]["auth"], sends[1]["auth"]);
  EXPECT_TRUE(Failures().empty());
}

TEST_F(PushSenderTest, UnavailableIsRetriedWithBackOffThenGivenUp) {
  ScopedManualClock clock;
  standin_.SetControl({{"errors",
                        {{"tok-busy", {{503, "UNAVAILABLE"}, {500, "INTERNAL"}}},
                         {"tok-down", {{503, "UNAVAILABLE"}, {503, "UNAVAILABLE"}, {503, "UNAVAILABLE"},
                                       {503, "UNAVAILABLE"}}}}}});
  Start();
  // Each answer is followed by a pause on the process clock (1 s, then 2 s, then 4 s); the
  // next try comes only once the pause has passed.
  auto pauses = [&](size_t sends_before, std::vector<uint64_t> lengths) {
    for (uint64_t pause : lengths) {
      ++sends_before;
      ASSERT_TRUE(Eventually([&] { return Sends() >= sends_before; }));
      ASSERT_TRUE(testing::WaitForSleepers(clock.clock(), 1));
      clock->Advance(pause);
    }
  };
  Send("tok-busy");
  pauses(0, {1000, 2000});
  ASSERT_TRUE(Eventually([&] { return Sends() >= 3; }));
  EXPECT_EQ(standin_.Requests("messages:send")[2]["status"], 200);
  Send("tok-down");
  pauses(3, {1000, 2000, 4000});
  ASSERT_TRUE(Eventually([&] { return !Failures().empty(); }));
  EXPECT_EQ(Sends(), 7u);
  EXPECT_EQ(Failures(), (std::vector<std::pair<std::string, TPMDeliverError>>{{"tok-down", mdeUnavailable}}));
}

TEST_F(PushSenderTest, RefusedGrantIsAskedAgainAfterItsBackOffOnly) {
  ScopedManualClock clock;
  standin_.SetControl({{"refuse_tokens", 1}});
  Start();
  Send("tok-1");  // the grant is refused: dropped
  Send("tok-2");  // within the back-off: dropped without a request
  ASSERT_TRUE(Eventually([&] { return sender_->GetHandledCount() >= 2; }));
  EXPECT_EQ(Grants(), 1u);
  clock->Advance(4999);
  Send("tok-3");  // still within it
  ASSERT_TRUE(Eventually([&] { return sender_->GetHandledCount() >= 3; }));
  EXPECT_EQ(Grants(), 1u);
  clock->Advance(1);
  Send("tok-4");
  ASSERT_TRUE(Eventually([&] { return Sends() >= 1; }));
  EXPECT_EQ(Grants(), 2u);
  const auto sends = standin_.Requests("messages:send");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_NE(sends[0]["body"].get<std::string>().find("tok-4"), std::string::npos);
}

}  // namespace
}  // namespace vq
