// One push account's device registry without a site: connection keys, the per-device event
// filter, the notification bodies queued for each connection, unsubscribing, and a device the
// push service reports unregistered.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/guid.h"
#include "data/vq_data.h"
#include "events/event.h"
#include "push/push_event_monitoring.h"
#include "site/events/event.h"
#include "site/events/event_monitoring.h"
#include "support/log_capture.h"
#include "support/site_connection_stand_in.h"

namespace vq {
namespace {

// What the registry queued, in order.
class MessageRecorder final : public IVqPushMessageQueue {
 public:
  void AddMessage(TPMMessage message) override {
    std::lock_guard<std::mutex> g(lock);
    messages.push_back(std::move(message));
  }
  std::vector<TPMMessage> Take() {
    std::lock_guard<std::mutex> g(lock);
    return std::exchange(messages, {});
  }
  std::mutex lock;
  std::vector<TPMMessage> messages;
};

const TGUID kDetector = StringToGUID("{0A000000-0000-4000-8000-0000000000D1}");
const TGUID kOtherDetector = StringToGUID("{0A000000-0000-4000-8000-0000000000D2}");
const TGUID kCamera = StringToGUID("{0A000000-0000-4000-8000-0000000000C1}");
constexpr int64_t kT0 = 13348540800000;  // 2024-01-01 00:00:00 UTC as TUTCTime

IVqEventPtr SiteEvent(int64_t time, int32_t code = 4, const TGUID& detector = kDetector,
                      const char* type = "detSignal", const char* category = "ecNormal") {
  IVqDataPtr d = CreateVqData();
  d->WriteInteger("EventCode", code);
  d->WriteText("MessageText", "Door forced");
  d->WriteString("EventCategory", category);
  d->WriteString("DetectorEventType", type);
  d->WriteGUID("EventID", CreateGUID());
  d->WriteGUID("DetectorID", detector);
  d->WriteText("DetectorName", "Gate");
  d->WriteGUID("SourceID", kCamera);
  d->WriteUTCTime("EventTime", time);
  return ReadEventFromStream(d);
}

IVqDataPtr Settings(int32_t threshold_ms) {
  IVqDataPtr s = CreateVqData();
  s->WriteInteger("EventFilterThresholdMs", threshold_ms);
  return s;
}

class PushRegistryTest : public ::testing::Test {
 protected:
  std::shared_ptr<MessageRecorder> recorder_ = std::make_shared<MessageRecorder>();
  std::vector<std::pair<std::string, bool>> removed_;  // login name, devices left
  TVqGatewayPushMessageEventMonitoring registry_{
      "alice", [this](TPMOnDeliverFailed) { return recorder_; },
      [this](const std::string& name, bool has_more) { removed_.emplace_back(name, has_more); }};
  std::vector<std::string> TokensOf(const std::vector<TPMMessage>& messages) {
    std::vector<std::string> tokens;
    for (const auto& m : messages) tokens.push_back(m.DeviceToken);
    return tokens;
  }
};

TEST(PushConnectionKey, KeysTypesAndMatching) {
  EXPECT_EQ(BuildPushConnectionKey("abc", "iOS"), "abc\r\niOS");
  EXPECT_EQ(BuildPushConnectionKey("abc", ""), "abc\r\nOther");
  EXPECT_EQ(BuildPushConnectionKey("abc\r\nandroid\r\nx", "iOS"), "abc\r\nandroid\r\nx");
  EXPECT_EQ(ParseDeviceType("IOS"), dtIOS);
  EXPECT_EQ(ParseDeviceType("Android"), dtAndroid);
  EXPECT_EQ(ParseDeviceType("windows"), dtOther);
  EXPECT_TRUE(SamePushConnectionKey("abc\r\niOS", "abc\r\nIOS"));
  EXPECT_FALSE(SamePushConnectionKey("abc\r\niOS", "ABC\r\niOS"));
  EXPECT_FALSE(SamePushConnectionKey("abc\r\niOS", "abc\r\nAndroid"));
  EXPECT_FALSE(SamePushConnectionKey("abc\r\niOS", "abcd\r\nOS"));
}

TEST(PushEventFilter, ThresholdWindowsPerDetectorAndCode) {
  struct Step {
    int64_t at_ms;
    int32_t code;
    TGUID detector;
    bool filtered;
  };
  // The first event of a detector only makes its record; then the default 60 s window counts
  // from the last event that passed.
  const std::vector<Step> steps = {
      {-5000, 4, kDetector, false},  // the detector's first event
      {0, 4, kDetector, false},      // the code's first time
      {10000, 4, kDetector, true},  {30000, 4, kDetector, true},
      {20000, 5, kDetector, false},  // another code counts apart
      {25000, 4, kOtherDetector, false}, {26000, 4, kOtherDetector, false},
      {75000, 4, kDetector, false},  // 75 s after the 0 s event
      {80000, 4, kDetector, true},   // measured from 75 s now
      {50000, 5, kDetector, true},   // 30 s after its own last
      {81000, 5, kDetector, false},  // 61 s after it
      {60000, 5, kDetector, true},   // older than the stored time
  };
  TVqPushEventFilter filter;
  for (const Step& s : steps) {
    EXPECT_EQ(filter.IsEventFiltered(s.detector, s.code, kT0 + s.at_ms, 60000), s.filtered)
        << "event at " << s.at_ms << " ms, code " << s.code;
  }
  TVqPushEventFilter zero;
  EXPECT_FALSE(zero.IsEventFiltered(kDetector, 1, kT0, 0));
  EXPECT_FALSE(zero.IsEventFiltered(kDetector, 1, kT0, 0));
  EXPECT_FALSE(zero.IsEventFiltered(kDetector, 1, kT0, 0));  // same time passes at 0
  EXPECT_TRUE(zero.IsEventFiltered(kDetector, 1, kT0 - 1, 0));
}

TEST_F(PushRegistryTest, MessagesPerConnectionInTheirDeviceForm) {
  registry_.SubscribeEvents("tok-ios", "inst-1\r\niOS", nullptr);
  registry_.SubscribeEvents("tok-and-1", "inst-2\r\nandroid", nullptr);
  registry_.SubscribeEvents("tok-and-2", "inst-2\r\nandroid", nullptr);
  registry_.ProcessEvent(*SiteEvent(kT0));
  const std::vector<TPMMessage> messages = recorder_->Take();
  ASSERT_EQ(TokensOf(messages), (std::vector<std::string>{"tok-ios", "tok-and-1", "tok-and-2"}));
  const std::string data_ios =
      R"("data":{"login_name":"alice","connection_id":"inst-1","event_time":"13348540800000",)"
      R"("camera_id":"0A000000-0000-4000-8000-0000000000C1","detector_id":"0A000000-0000-4000-8000-0000000000D1"})";
  const std::string apns =
      R"("apns":{"headers":{"apns-priority":"5"},"payload":{"aps":{"mutable_content":"0","time_to_live":"86400",)"
      R"("content_available":"1"}}})";
  EXPECT_EQ(messages[0].JSONMessage, R"({"message":{)" + data_ios +
                                         R"(,"notification":{"title":"Gate","body":"Door forced"},"token":"tok-ios",)" +
                                         apns + "}}");
  EXPECT_EQ(messages[1].JSONMessage,
            R"({"message":{"data":{"login_name":"alice","connection_id":"inst-2","event_time":"13348540800000",)"
            R"("camera_id":"0A000000-0000-4000-8000-0000000000C1","detector_id":"0A000000-0000-4000-8000-0000000000D1",)"
            R"("title":"Gate","body":"Door forced"},"token":"tok-and-1",)" +
                apns + "}}");
  // Identical but for the token.
  nlohmann::json second = nlohmann::json::parse(messages[2].JSONMessage);
  EXPECT_EQ(second["message"]["token"], "tok-and-2");
  second["message"]["token"] = "tok-and-1";
  EXPECT_EQ(second, nlohmann::json::parse(messages[1].JSONMessage));
}

TEST_F(PushRegistryTest, RestoreTechnicalAndFilteredEventsSendNothing) {
  registry_.SubscribeEvents("tok-quick", "inst-1\r\nandroid", Settings(1000));
  registry_.SubscribeEvents("tok-slow", "inst-2\r\nandroid", nullptr);  // 60 s default
  registry_.ProcessEvent(*SiteEvent(kT0, 4, kDetector, "detRestore"));
  registry_.ProcessEvent(*SiteEvent(kT0, 4, kDetector, "detSignal", "ecTechnical"));
  EXPECT_TRUE(recorder_->Take().empty());
  for (int64_t at : {int64_t{0}, int64_t{1}, int64_t{5000}}) registry_.ProcessEvent(*SiteEvent(kT0 + at));
  // Both pass the first two (the record, then the code's first time); at 5 s only the device
  // with the 1 s threshold.
  EXPECT_EQ(TokensOf(recorder_->Take()),
            (std::vector<std::string>{"tok-quick", "tok-slow", "tok-quick", "tok-slow", "tok-quick"}));
  // A token registered again keeps its settings; UpdateSettings changes them.
  registry_.SubscribeEvents("tok-slow", "inst-2\r\nandroid", Settings(0));
  registry_.ProcessEvent(*SiteEvent(kT0 + 6000));
  EXPECT_EQ(TokensOf(recorder_->Take()), (std::vector<std::string>{"tok-quick"}));
  EXPECT_TRUE(registry_.UpdateSettings("tok-slow", "inst-2\r\nANDROID", Settings(0)));
  EXPECT_FALSE(registry_.UpdateSettings("tok-none", "inst-2\r\nandroid", Settings(0)));
  registry_.ProcessEvent(*SiteEvent(kT0 + 6500));
  EXPECT_EQ(TokensOf(recorder_->Take()), (std::vector<std::string>{"tok-slow"}));
}

TEST_F(PushRegistryTest, UnsubscribeMatchesAsRegistrationAndSaysWhatHappened) {
  registry_.SubscribeEvents("tok-1", "inst-1\r\niOS", nullptr);
  registry_.SubscribeEvents("tok-2", "inst-1\r\niOS", nullptr);
  bool has_more = false;
  EXPECT_EQ(registry_.UnsubscribeEvents("tok-9", "inst-1\r\niOS", has_more), TVqPushUnsubscribeResult::NotFound);
  EXPECT_TRUE(has_more);
  EXPECT_EQ(registry_.UnsubscribeEvents("tok-1", "inst-1\r\nios", has_more), TVqPushUnsubscribeResult::Removed);
  EXPECT_TRUE(has_more);
  EXPECT_EQ(registry_.GetDeviceCount(), 1u);
  EXPECT_EQ(registry_.UnsubscribeEvents("tok-2", "inst-1\r\nIOS", has_more), TVqPushUnsubscribeResult::Removed);
  EXPECT_FALSE(has_more);
  EXPECT_EQ(registry_.GetDeviceCount(), 0u);
}

TEST_F(PushRegistryTest, UnregisteredDeviceLeavesEveryConnection) {
  registry_.SubscribeEvents("tok-shared", "inst-1\r\nandroid", nullptr);
  registry_.SubscribeEvents("tok-shared", "inst-2\r\niOS", nullptr);
  registry_.SubscribeEvents("tok-other", "inst-2\r\niOS", nullptr);
  registry_.DeliverFailed("tok-shared", mdeUnavailable);
  registry_.DeliverFailed("tok-shared", mdeUnknow);
  EXPECT_EQ(registry_.GetDeviceCount(), 3u);
  EXPECT_TRUE(removed_.empty());
  registry_.DeliverFailed("tok-shared", mdeNotRegistered);
  EXPECT_EQ(removed_, (std::vector<std::pair<std::string, bool>>{{"alice", true}}));
  const std::vector<TDeviceData> left = registry_.GetDevices();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].DeviceToken, "tok-other");
  EXPECT_EQ(left[0].ConnectionID, "inst-2\r\niOS");
  registry_.DeliverFailed("tok-other", mdeNotRegistered);
  EXPECT_EQ(registry_.GetDeviceCount(), 0u);
  EXPECT_EQ(removed_.back(), std::make_pair(std::string("alice"), false));
}

// An event stream that delivers one more event while it is being ended, as a reader thread
// caught mid-delivery does: the registry going away must still have its sender then.
class LastWordEngine final : public IVqEventMonitoring {
 public:
  class Stream final : public IVqEventStream {
   public:
    TGUID GetEventMonitoringID() const override { return {}; }
    void DoRead(const IVqEventPtr&) override {}
  };
  IVqEventStreamPtr SubscribeEventStream(const TGUID&, TVqEventStreamReadEvent on_read) override {
    on_read_ = std::move(on_read);
    return std::make_shared<Stream>();
  }
  void UnsubscribeEventStream(const IVqEventStreamPtr& stream) override {
    if (on_read_) on_read_(stream, SiteEvent(kT0 + 5000));
    on_read_ = nullptr;
  }
  void Start() override {}
  void Stop() override {}

 private:
  TVqEventStreamReadEvent on_read_;
};

class SilentSite final : public testing::SiteConnectionStandIn {
 public:
  IVqDataPtr Answer(const std::string&, const std::string&, const IVqDataPtr&) override { return nullptr; }
  bool CheckRight(const std::string&) override { return true; }
};

// A connection key's line break stays out of the log; the token shows only its first characters.
TEST_F(PushRegistryTest, LogLinesShowTheKeyWithoutItsLineBreak) {
  testing::LogCapture log;
  registry_.SubscribeEvents("tok-0123456789abcdef", "inst-1\r\nandroid", nullptr);
  bool has_more = true;
  registry_.UnsubscribeEvents("tok-0123456789abcdef", "inst-1\r\nandroid", has_more);
  EXPECT_EQ(log.Count("ConnectionID: inst-1 (android); DeviceToken: tok-01..."), 2);
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("\\r"), std::string::npos) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    EXPECT_EQ(line.find("0123456789abcdef"), std::string::npos) << line;
  }
}

TEST(PushRegistryLifetime, StreamEndsBeforeTheSenderGoes) {
  auto recorder = std::make_shared<MessageRecorder>();
  {
    TVqGatewayPushMessageEventMonitoring registry("alice", [&](TPMOnDeliverFailed) { return recorder; }, nullptr);
    registry.Update(std::make_shared<SilentSite>(), std::make_shared<LastWordEngine>());
    registry.SubscribeEvents("tok-1", "inst-1\r\nandroid", Settings(0));
  }
  const std::vector<TPMMessage> sent = recorder->Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].DeviceToken, "tok-1");
}

}  // namespace
}  // namespace vq
