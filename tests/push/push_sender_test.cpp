// The account's sender thread against the push service stand-in over real HTTPS (the test
// CA's certificate, libcurl verifying peer and host): the Bearer token and the body that
// arrive, one token for many messages and many accounts, and what each v1 error does:
// "UNREGISTERED" and an "INVALID_ARGUMENT" about the token report the device, one about the
// message does not, 401 fetches a new token, a passing trouble (5xx, 429, no answer) is tried
// again with back-off on the process clock until the message is too old (a "Retry-After"
// setting the pause it answers) while the account's other devices are served, a
// refused token request is retried after its back-off, and a queue overrun, the device's or the
// account's, is counted in the log. A pause of the wrong length fails at once: the test looks at
// the length of the sender's sleep before it moves the clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "push/push_sender.h"
#include "push/push_service_account.h"
#include "push/push_token.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/push_service_standin.h"
#include "support/test_certs.h"
#include "support/test_clock.h"

namespace vq {
namespace {

using testing::Eventually;

// A manual clock that also tells which deadlines its sleepers wait for, so a test sees the
// length of a pause before it moves the clock, not only that something sleeps.
class WatchedClock final : public IClock {
 public:
  TUTCTime UTCNow() const noexcept override { return inner_->UTCNow(); }
  uint64_t TickMs() const noexcept override { return inner_->TickMs(); }
  void WaitOnce(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t deadline_ms) override {
    std::multiset<uint64_t>::iterator it;
    {
      std::lock_guard<std::mutex> g(lock_);
      it = deadlines_.insert(deadline_ms);
    }
    inner_->WaitOnce(cv, lock, deadline_ms);
    std::lock_guard<std::mutex> g(lock_);
    deadlines_.erase(it);
  }
  uint64_t AddTimeHook(std::function<void()> hook) override { return inner_->AddTimeHook(std::move(hook)); }
  void RemoveTimeHook(uint64_t id) override { inner_->RemoveTimeHook(id); }

  void Advance(uint64_t ms) { inner_->Advance(ms); }
  // Waits (really) until a thread sleeps until `deadline`; whether one does. A shorter sleep
  // fails at once rather than after the wait's limit. Another thread of the process may sleep
  // on this clock until a later time (the runtime's delayed procedures), so a later deadline
  // alone is waited past.
  bool SleeperUntil(uint64_t deadline) {
    bool found = false;
    Eventually([&] {
      std::lock_guard<std::mutex> g(lock_);
      const auto coming = deadlines_.upper_bound(inner_->TickMs());
      if (coming == deadlines_.end()) return false;
      found = deadlines_.count(deadline) > 0;
      return found || *coming < deadline;
    });
    return found;
  }
  // Whether a thread sleeps until a time still to come.
  bool Sleeping() {
    std::lock_guard<std::mutex> g(lock_);
    return deadlines_.upper_bound(inner_->TickMs()) != deadlines_.end();
  }

 private:
  const std::shared_ptr<TManualClock> inner_ = std::make_shared<TManualClock>();
  std::mutex lock_;
  std::multiset<uint64_t> deadlines_;
};

class ScopedWatchedClock {
 public:
  ScopedWatchedClock() : previous_(SetClock(clock_)) {}
  ~ScopedWatchedClock() { SetClock(previous_); }
  WatchedClock* operator->() const { return clock_.get(); }

 private:
  const std::shared_ptr<WatchedClock> clock_ = std::make_shared<WatchedClock>();
  const IClockPtr previous_;
};

TVqPushServiceAccountPtr AccountOf(const nlohmann::json& document) {
  return std::make_shared<TVqPushServiceAccount>(ParsePushServiceAccount(document.dump()));
}

class PushSenderTest : public ::testing::Test {
 protected:
  void Start() { Start(standin_.AccountJSON()); }
  void Start(const nlohmann::json& account) {
    tokens_ = std::make_shared<TPMServiceTokenMgr>(AccountOf(account));
    sender_ = MakeSender();
  }
  IVqPushMessageQueuePtr MakeSender() {
    return CreatePushSenderThread(tokens_, [this](const std::string& token, TPMDeliverError error) {
      std::lock_guard<std::mutex> g(lock_);
      failures_.emplace_back(token, error);
    });
  }
  void Send(const std::string& token, const IVqPushMessageQueuePtr& sender = nullptr) {
    (sender ? sender : sender_)
        ->AddMessage(TPMMessage{token, CreatePushJSONMessage(token, "Gate", "Door forced", nullptr, false)});
  }
  std::vector<std::pair<std::string, TPMDeliverError>> Failures() {
    std::lock_guard<std::mutex> g(lock_);
    return failures_;
  }
  size_t Sends() const { return standin_.Requests("messages:send").size(); }
  size_t Grants() const { return standin_.Requests("/token").size(); }
  // A message whose notification's body is its number.
  void SendNumbered(const std::string& token, int number) {
    sender_->AddMessage(TPMMessage{token, CreatePushJSONMessage(token, "Gate", std::to_string(number), nullptr, true)});
  }
  // The bodies of the messages to `token` that the stand-in took (200), in order.
  std::vector<std::string> DeliveredTo(const std::string& token) const {
    std::vector<std::string> bodies;
    for (const auto& send : standin_.Requests("messages:send")) {
      const nlohmann::json message = nlohmann::json::parse(send["body"].get<std::string>())["message"];
      if (message["token"] == token && send["status"] == 200) bodies.push_back(message["notification"]["body"]);
    }
    return bodies;
  }
  // The statuses the stand-in answered for messages to `token`, in order.
  std::vector<int> StatusesFor(const std::string& token) const {
    std::vector<int> statuses;
    for (const auto& send : standin_.Requests("messages:send")) {
      if (nlohmann::json::parse(send["body"].get<std::string>())["message"]["token"] == token) {
        statuses.push_back(send["status"]);
      }
    }
    return statuses;
  }
  // The sender sleeps exactly `pause` ms after its last try: nothing goes out 1 ms before the
  // pause ends, the next try once it has.
  void ExpectPauseThenTry(WatchedClock* clock, uint64_t pause) {
    const size_t sends = Sends();
    ASSERT_TRUE(clock->SleeperUntil(clock->TickMs() + pause)) << "no pause of " << pause << " ms";
    clock->Advance(pause - 1);
    EXPECT_EQ(Sends(), sends);
    clock->Advance(1);
    ASSERT_TRUE(Eventually([&] { return Sends() > sends; })) << "no try after the pause of " << pause << " ms";
  }

  testing::PushServiceStandIn standin_;
  std::mutex lock_;
  std::vector<std::pair<std::string, TPMDeliverError>> failures_;  // outlives the senders that report
  TPMServiceTokenMgrPtr tokens_;
  IVqPushMessageQueuePtr sender_;
};

TEST_F(PushSenderTest, MessagesOfEveryAccountArriveWithOneBearerToken) {
  Start();
  IVqPushMessageQueuePtr other_account = MakeSender();
  Send("tok-1");
  Send("tok-2");
  Send("tok-3", other_account);
  ASSERT_TRUE(Eventually([&] { return Sends() >= 3; }));
  const auto sends = standin_.Requests("messages:send");
  EXPECT_EQ(Grants(), 1u);
  ASSERT_EQ(sends.size(), 3u);
  for (const auto& send : sends) {
    EXPECT_EQ(send["status"], 200);
    EXPECT_EQ(send["content_type"], "application/json");
    EXPECT_EQ(send["path"], "/v1/projects/standin-project/messages:send");
    EXPECT_EQ(send["auth"].get<std::string>().rfind("Bearer ya29.standin-", 0), 0u) << send["auth"];
    EXPECT_EQ(send["auth"], sends[0]["auth"]);
  }
  EXPECT_EQ(StatusesFor("tok-2").size(), 1u);
  EXPECT_EQ(StatusesFor("tok-3").size(), 1u);
  // One account's messages go in their order, each as it was built.
  std::vector<std::string> first_account;
  for (const auto& send : sends) {
    const std::string token = nlohmann::json::parse(send["body"].get<std::string>())["message"]["token"];
    if (token != "tok-3") first_account.push_back(token);
    EXPECT_EQ(send["body"], CreatePushJSONMessage(token, "Gate", "Door forced", nullptr, false));
  }
  EXPECT_EQ(first_account, (std::vector<std::string>{"tok-1", "tok-2"}));
  EXPECT_TRUE(Failures().empty());
}

TEST_F(PushSenderTest, OnlyAnAnswerAboutTheTokenReportsTheDevice) {
  const nlohmann::json field = {{"status", 400}, {"code", "INVALID_ARGUMENT"}, {"field", "message.data"}};
  const nlohmann::json token = {{"status", 400}, {"code", "INVALID_ARGUMENT"}, {"field", "message.token"}};
  standin_.SetControl({{"errors",
                        {{"tok-gone", {{404, "UNREGISTERED"}}},
                         {"tok-bad", {token}},
                         {"tok-data", {field}},
                         {"tok-plain", {{400, "INVALID_ARGUMENT"}}}}}});
  Start();
  for (const char* t : {"tok-gone", "tok-bad", "tok-data", "tok-plain", "tok-fine"}) Send(t);
  ASSERT_TRUE(Eventually([&] { return sender_->GetHandledCount() >= 5; }));
  // Not registered removes the device; a failed send is only logged, the device stays.
  EXPECT_EQ(Failures(), (std::vector<std::pair<std::string, TPMDeliverError>>{{"tok-gone", mdeNotRegistered},
                                                                                {"tok-bad", mdeNotRegistered},
                                                                                {"tok-data", mdeUnknow},
                                                                                {"tok-plain", mdeUnknow}}));
  EXPECT_EQ(StatusesFor("tok-data"), std::vector<int>{400});
  EXPECT_EQ(StatusesFor("tok-fine"), std::vector<int>{200});
}

TEST_F(PushSenderTest, LongBodyArrivesCutUnderTheServiceLimit) {
  Start();
  std::string body;
  while (body.size() < 5 * 1024) body += "Einbruch \xE2\x80\x93 ";
  const nlohmann::ordered_json data = {{"login_name", "alice"}};
  TVqFireBaseCommunicator communicator(sender_);
  communicator.Send("Gate", body, {"tok-long"}, &data, false);
  ASSERT_TRUE(Eventually([&] { return Sends() >= 1; }));
  const auto send = standin_.Requests("messages:send").at(0);
  EXPECT_EQ(send["status"], 200);
  const nlohmann::json message = nlohmann::json::parse(send["body"].get<std::string>())["message"];
  const nlohmann::json payload = {{"data", message["data"]}};
  EXPECT_LE(payload.dump().size(), 4096u);
  const std::string arrived = message["data"]["body"];
  EXPECT_GT(arrived.size(), 3000u);
  EXPECT_LT(arrived.size(), body.size());
  EXPECT_EQ(body.compare(0, arrived.size(), arrived), 0);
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
  ScopedWatchedClock clock;
  // The pauses double from 1 s to 60 s; a message is tried while it is at most 10 min old.
  std::vector<uint64_t> expected;
  for (uint64_t pause = 1000, age = 0; age + pause <= 600000; pause = std::min<uint64_t>(pause * 2, 60000)) {
    expected.push_back(pause);
    age += pause;
  }
  nlohmann::json down = nlohmann::json::array();
  for (size_t i = 0; i <= expected.size(); ++i) down.push_back({i % 2 ? 500 : 503, i % 2 ? "INTERNAL" : "UNAVAILABLE"});
  standin_.SetControl({{"errors", {{"tok-busy", {{503, "UNAVAILABLE"}, {500, "INTERNAL"}, {502, "BAD_GATEWAY"}}},
                                   {"tok-down", down}}}});
  Start();
  Send("tok-busy");
  ASSERT_TRUE(Eventually([&] { return Sends() >= 1; }));
  for (uint64_t pause : {1000, 2000, 4000}) ASSERT_NO_FATAL_FAILURE(ExpectPauseThenTry(clock.operator->(), pause));
  EXPECT_EQ(StatusesFor("tok-busy"), (std::vector<int>{503, 500, 502, 200}));
  Send("tok-down");
  ASSERT_TRUE(Eventually([&] { return Sends() >= 5; }));
  for (uint64_t pause : expected) ASSERT_NO_FATAL_FAILURE(ExpectPauseThenTry(clock.operator->(), pause));
  ASSERT_TRUE(Eventually([&] { return !Failures().empty(); }));
  EXPECT_EQ(StatusesFor("tok-down").size(), expected.size() + 1);
  EXPECT_EQ(Failures(), (std::vector<std::pair<std::string, TPMDeliverError>>{{"tok-down", mdeUnavailable}}));
}

TEST_F(PushSenderTest, TooManyRequestsWaitsForRetryAfter) {
  ScopedWatchedClock clock;
  standin_.SetControl(
      {{"errors", {{"tok-1", {{{"status", 429}, {"code", "QUOTA_EXCEEDED"}, {"retry_after", "2"}}}}}}});
  Start();
  Send("tok-1");
  ASSERT_TRUE(Eventually([&] { return Sends() >= 1; }));
  ASSERT_NO_FATAL_FAILURE(ExpectPauseThenTry(clock.operator->(), 2000));
  ASSERT_TRUE(Eventually([&] { return sender_->GetHandledCount() >= 1; }));
  EXPECT_EQ(StatusesFor("tok-1"), (std::vector<int>{429, 200}));
  EXPECT_TRUE(Failures().empty());
}

// A "Retry-After" (of a 503 as of a 429) is when the next try goes, shorter or longer than the
// back-off, and such an answer does not grow the back-off: answers without one go on from
// where it stood. A device told 429 with 10 s for a minute is tried every 10 s, not on a
// back-off grown past it.
TEST_F(PushSenderTest, RetryAfterSetsThePauseItAnswers) {
  const auto answer = [](int status, const char* retry_after) {
    nlohmann::json e = {{"status", status}, {"code", status == 429 ? "QUOTA_EXCEEDED" : "UNAVAILABLE"}};
    if (retry_after) e["retry_after"] = retry_after;
    return e;
  };
  const struct {
    const char* token;
    std::vector<nlohmann::json> answers;
    std::vector<uint64_t> pauses;
  } cases[] = {
      {"tok-mixed",
       {answer(503, "5"), answer(503, nullptr), answer(503, "1"), answer(503, nullptr)},
       {5000, 1000, 1000, 2000}},
      {"tok-minute", std::vector<nlohmann::json>(6, answer(429, "10")), std::vector<uint64_t>(6, 10000)},
  };
  nlohmann::json errors;
  for (const auto& c : cases) errors[c.token] = c.answers;
  standin_.SetControl({{"errors", errors}});
  ScopedWatchedClock clock;
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    const size_t before = Sends();
    const uint64_t handled = sender_->GetHandledCount();
    Send(c.token);
    ASSERT_TRUE(Eventually([&] { return Sends() > before; }));
    for (uint64_t pause : c.pauses) ASSERT_NO_FATAL_FAILURE(ExpectPauseThenTry(clock.operator->(), pause));
    ASSERT_TRUE(Eventually([&] { return sender_->GetHandledCount() > handled; }));
    std::vector<int> statuses;
    for (const auto& a : c.answers) statuses.push_back(a["status"]);
    statuses.push_back(200);
    EXPECT_EQ(StatusesFor(c.token), statuses);
  }
  EXPECT_TRUE(Failures().empty());
}

// A message whose next try would come after its 10 minutes (a "Retry-After" of 700 s) is given
// up at once rather than held, and the next message goes without the clock moving.
TEST_F(PushSenderTest, AMessageThatWouldBeTooOldAtItsNextTryIsGivenUpAtOnce) {
  ScopedWatchedClock clock;
  standin_.SetControl(
      {{"errors", {{"tok-late", {{{"status", 429}, {"code", "QUOTA_EXCEEDED"}, {"retry_after", "700"}}}}}}});
  Start();
  Send("tok-late");
  Send("tok-next");
  ASSERT_TRUE(Eventually([&] { return sender_->GetHandledCount() >= 2 || clock->Sleeping(); }));
  ASSERT_EQ(sender_->GetHandledCount(), 2u) << "the sender holds a message past its life";
  EXPECT_EQ(Failures(), (std::vector<std::pair<std::string, TPMDeliverError>>{{"tok-late", mdeUnavailable}}));
  EXPECT_EQ(StatusesFor("tok-late"), std::vector<int>{429});
  EXPECT_EQ(StatusesFor("tok-next"), std::vector<int>{200});
}

// One device's messages, so that one chain of pauses is watched: those of several devices
// would each keep their own, begun as each message came.
TEST_F(PushSenderTest, MessagesQueuedWhileTheServiceRefusesConnectionsArriveAfterward) {
  ScopedWatchedClock clock;
  Start();
  Send("tok-0");
  // Done with, not only received: a pause that came before its answer would start a chain of
  // tok-0's own.
  ASSERT_TRUE(Eventually([&] { return sender_->GetHandledCount() >= 1; }));
  standin_.Pause();
  for (int i = 1; i <= 3; ++i) SendNumbered("tok-1", i);
  // Refused for a minute: 1 + 2 + 4 + 8 + 16 s of pauses, and back before the next try (at 63 s).
  uint64_t pause = 1000;
  for (; pause <= 16000; pause *= 2) {
    ASSERT_TRUE(clock->SleeperUntil(clock->TickMs() + pause));
    clock->Advance(pause);
  }
  ASSERT_TRUE(clock->SleeperUntil(clock->TickMs() + pause));
  clock->Advance(pause - 1);
  standin_.Resume();
  EXPECT_EQ(Sends(), 1u);
  clock->Advance(1);
  ASSERT_TRUE(Eventually([&] { return sender_->GetHandledCount() >= 4; }));
  EXPECT_EQ(DeliveredTo("tok-1"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(Failures().empty());
}

// One device told 429 for a minute (six tries, pauses of 1 to 32 s on the clock) holds up
// nothing of the account's other device: its messages go at once, with the clock standing
// still, in their order, also those queued while the first device rests; the first device's
// own messages wait behind its first and then go in their order too.
TEST_F(PushSenderTest, ADeviceToldTooManyRequestsHoldsUpNoOtherDevice) {
  ScopedWatchedClock clock;
  const nlohmann::json too_many = {{"status", 429}, {"code", "QUOTA_EXCEEDED"}};
  standin_.SetControl({{"errors", {{"tok-slow", nlohmann::json::array({too_many, too_many, too_many, too_many,
                                                                        too_many, too_many})}}}});
  Start();
  const uint64_t start = clock->TickMs();
  for (int i = 1; i <= 5; ++i) {
    SendNumbered("tok-slow", i);
    SendNumbered("tok-fast", i);
  }
  ASSERT_TRUE(Eventually([&] { return DeliveredTo("tok-fast").size() == 5; }));
  EXPECT_EQ(clock->TickMs(), start);
  EXPECT_EQ(StatusesFor("tok-slow"), std::vector<int>{429});
  const std::vector<std::pair<int, int>> pauses = {{1000, 6}, {2000, 0}, {4000, 7}, {8000, 0}, {16000, 8}, {32000, 0}};
  for (const auto& [pause, another] : pauses) {
    // The slow device rests; a message for the fast one meanwhile goes at once.
    ASSERT_TRUE(clock->SleeperUntil(clock->TickMs() + pause)) << "no pause of " << pause << " ms";
    if (another > 0) {
      SendNumbered("tok-fast", another);
      ASSERT_TRUE(Eventually([&] { return DeliveredTo("tok-fast").size() == static_cast<size_t>(another); }));
    }
    ExpectPauseThenTry(clock.operator->(), pause);
  }
  ASSERT_TRUE(Eventually([&] { return DeliveredTo("tok-slow").size() == 5; }));
  EXPECT_EQ(DeliveredTo("tok-fast"), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));
  EXPECT_EQ(DeliveredTo("tok-slow"), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(StatusesFor("tok-slow"), (std::vector<int>{429, 429, 429, 429, 429, 429, 200, 200, 200, 200, 200}));
  EXPECT_EQ(clock->TickMs() - start, 63000u);
  EXPECT_TRUE(Failures().empty());
}

// A device's queue holds 100 (the one waiting out its pause included): the messages past that
// are dropped and counted once the device has room again, while another device's still go.
TEST_F(PushSenderTest, ADevicesQueueOverrunIsCountedInTheLog) {
  testing::LogCapture log;
  ScopedWatchedClock clock;
  standin_.SetControl({{"errors", {{"tok-hold", {{503, "UNAVAILABLE"}}}}}});
  Start();
  Send("tok-hold");
  ASSERT_TRUE(clock->SleeperUntil(clock->TickMs() + 1000));  // the device rests after its first try
  for (int i = 0; i < kPushSenderQueueLimit - 1 + 37; ++i) Send("tok-hold");
  Send("tok-other");
  ASSERT_TRUE(Eventually([&] { return StatusesFor("tok-other") == std::vector<int>{200}; }));
  clock->Advance(1000);
  ASSERT_TRUE(Eventually([&] { return sender_->GetHandledCount() >= 1u + kPushSenderQueueLimit; }));
  EXPECT_EQ(StatusesFor("tok-hold").size(), 1u + kPushSenderQueueLimit);
  EXPECT_EQ(log.Count("Push message queue full for device"), 1);
  EXPECT_EQ(log.Count("37 push messages to device"), 1);
  EXPECT_EQ(log.Count("dropped while its queue was full (37 since the start)"), 1);
}

// The account's devices hold 1,000 together: with the service refusing connections, ten
// devices of 100 fill it, an eleventh device's messages are dropped, and the stop counts what
// was still queued.
TEST_F(PushSenderTest, AnAccountsQueueOverrunIsCountedInTheLog) {
  testing::LogCapture log;
  ScopedWatchedClock clock;
  Start();
  Send("tok-first");  // the access token, before the service goes
  ASSERT_TRUE(Eventually([&] { return sender_->GetHandledCount() == 1; }));
  standin_.Pause();
  for (int device = 0; device < kPushSenderAccountQueueLimit / kPushSenderQueueLimit; ++device) {
    for (int i = 0; i < kPushSenderQueueLimit; ++i) Send("tok-" + std::to_string(device));
  }
  for (int i = 0; i < 5; ++i) Send("tok-late");
  EXPECT_EQ(log.Count("Push message queue full for the account (1000 waiting)"), 1);
  sender_.reset();
  EXPECT_EQ(log.Count("5 push messages dropped while the account's queue was full (5 since the start)"), 1);
  EXPECT_EQ(log.Count("1000 queued push messages dropped at stop"), 1);
  EXPECT_EQ(log.Count("Push message queue full for device"), 0);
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

TEST_F(PushSenderTest, AccessTokenIsRenewedFiveMinutesBeforeItsEnd) {
  ScopedManualClock clock;
  Start();
  Send("tok-1");
  ASSERT_TRUE(Eventually([&] { return Sends() >= 1; }));
  clock->Advance(25 * 60 * 1000 - 1);
  Send("tok-2");
  ASSERT_TRUE(Eventually([&] { return Sends() >= 2; }));
  EXPECT_EQ(Grants(), 1u);
  clock->Advance(1);
  Send("tok-3");
  ASSERT_TRUE(Eventually([&] { return Sends() >= 3; }));
  EXPECT_EQ(Grants(), 2u);
  const auto sends = standin_.Requests("messages:send");
  EXPECT_EQ(sends[1]["auth"], sends[0]["auth"]);
  EXPECT_NE(sends[2]["auth"], sends[1]["auth"]);
}

// libcurl checks the service's certificate and name: a service the account's CA does not vouch
// for, or one whose certificate names another host, gets no token request and no message.
TEST(PushSenderTls, UntrustedOrMisnamedServiceGetsNothing) {
  testing::PushServiceStandIn trusted_elsewhere;
  nlohmann::json untrusted = trusted_elsewhere.AccountJSON();
  untrusted["ca_file"] = testing::GetSelfSignedCerts().dir + "/cert.pem";
  // The test CA's certificate names 127.0.0.1 and localhost, not 127.0.0.2.
  testing::PushServiceStandIn misnamed("127.0.0.2");
  struct Case {
    const char* what;
    const testing::PushServiceStandIn& standin;
    nlohmann::json account;
  };
  for (const Case& c : {Case{"untrusted", trusted_elsewhere, untrusted}, Case{"misnamed", misnamed, misnamed.AccountJSON()}}) {
    ASSERT_GT(c.standin.Port(), 0) << c.what;
    testing::LogCapture log;
    auto tokens = std::make_shared<TPMServiceTokenMgr>(AccountOf(c.account));
    IVqPushMessageQueuePtr sender = CreatePushSenderThread(tokens, nullptr);
    sender->AddMessage(TPMMessage{"tok-1", CreatePushJSONMessage("tok-1", "Gate", "Door", nullptr, false)});
    ASSERT_TRUE(Eventually([&] { return sender->GetHandledCount() >= 1; })) << c.what;
    EXPECT_TRUE(c.standin.Requests("").empty()) << c.what;
    EXPECT_EQ(log.Count("Access Token request failed"), 1) << c.what;
  }
}

}  // namespace
}  // namespace vq
