// The event monitoring engine with a scripted session: fan-out to subscribers, the last event
// for a late subscriber, a raising subscriber that costs the others nothing, the stop of the
// last unsubscribe, and the back-off on the manual clock.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "comm/session/session_test_util.h"
#include "core/clock.h"
#include "data/vq_data.h"
#include "site/events/event_monitoring.h"
#include "core/threads/thread_pool.h"
#include "site/stream/stream_writer.h"
#include "support/log_capture.h"
#include "support/thread_state.h"

namespace vq {
namespace {

using testing::Eventually;
using testing::ProcessThreadCount;

struct ScriptedSession;

// An engine whose sessions do what the test says and record what happened to them.
class ScriptedMonitoring final : public TVqEventMonitoring {
 public:
  ~ScriptedMonitoring() override { Shutdown(); }
  std::mutex lock;
  bool fail_start = false;
  std::vector<TGUID> stream_ids;
  std::vector<uint64_t> start_ticks;
  int stops = 0;

  TGUID LastStream() {
    std::lock_guard<std::mutex> g(lock);
    return stream_ids.empty() ? TGUID{} : stream_ids.back();
  }
  size_t Starts() {
    std::lock_guard<std::mutex> g(lock);
    return stream_ids.size();
  }

 protected:
  IEventMonitoringSessionPtr CreateEventMonitoringSession(const TGUID&, const TGUID& stream_id) override;
};

struct ScriptedSession : IEventMonitoringSession {
  ScriptedMonitoring* owner;
  TGUID stream_id;
  void DoStart() override {
    std::lock_guard<std::mutex> g(owner->lock);
    owner->stream_ids.push_back(stream_id);
    owner->start_ticks.push_back(Clock().TickMs());
    if (owner->fail_start) throw std::runtime_error("site not reachable");
  }
  void DoStreamConnected() override {}
  void DoStop() override {
    std::lock_guard<std::mutex> g(owner->lock);
    ++owner->stops;
  }
};

IEventMonitoringSessionPtr ScriptedMonitoring::CreateEventMonitoringSession(const TGUID&, const TGUID& stream_id) {
  auto s = std::make_shared<ScriptedSession>();
  s->owner = this;
  s->stream_id = stream_id;
  return s;
}

TVqStreamData EventPacket(const TGUID& stream_id, int32_t code) {
  TVqStreamData d;
  d.StreamID = stream_id;
  d.StreamClass = kStreamClassEvent;
  d.Data = CreateVqData();
  d.Data->WriteInteger("EventCode", code);
  d.Data->WriteText("MessageText", "Door open");
  return d;
}

struct EventsMonitoringReceived {
  std::mutex lock;
  std::vector<int32_t> codes;
  void Add(const IVqEventPtr& e) {
    std::lock_guard<std::mutex> g(lock);
    codes.push_back(e->GetEventCode());
  }
  std::vector<int32_t> Codes() {
    std::lock_guard<std::mutex> g(lock);
    return codes;
  }
};

TEST(EventMonitoringTest, FansOutIsolatesARaisingSubscriberAndStopsOnTheLastUnsubscribe) {
  auto engine = std::make_shared<ScriptedMonitoring>();
  const TGUID site = CreateGUID();
  EXPECT_TRUE(engine->SubscribeEventStream(site, nullptr));  // before Start: inert
  EXPECT_EQ(engine->Starts(), 0u);
  engine->Start();
  EventsMonitoringReceived a, b, late;
  auto sa = engine->SubscribeEventStream(site, [&](const IVqEventStreamPtr&, const IVqEventPtr& e) { a.Add(e); });
  // Subscribed later, so called first: its exception must not cost the others the event.
  auto sb = engine->SubscribeEventStream(site, [&](const IVqEventStreamPtr&, const IVqEventPtr& e) {
    b.Add(e);
    throw std::runtime_error("subscriber failed");
  });
  ASSERT_EQ(engine->Starts(), 1u);
  const TGUID stream = engine->LastStream();
  engine->OnRead(EventPacket(stream, 7));
  engine->OnRead(EventPacket(CreateGUID(), 99));  // unknown stream: dropped
  TVqStreamData video = EventPacket(stream, 98);
  video.StreamClass = kStreamClassVideo;
  engine->OnRead(video);  // not an event
  engine->OnRead(EventPacket(stream, 8));
  ASSERT_TRUE(Eventually([&] { return a.Codes().size() == 2 && b.Codes().size() == 2; }));
  EXPECT_EQ(a.Codes(), (std::vector<int32_t>{7, 8}));
  EXPECT_EQ(b.Codes(), (std::vector<int32_t>{7, 8}));

  // A late subscriber gets the last event once; the others do not see it again.
  auto sl = engine->SubscribeEventStream(site, [&](const IVqEventStreamPtr&, const IVqEventPtr& e) { late.Add(e); });
  ASSERT_TRUE(Eventually([&] { return late.Codes().size() == 1; }));
  engine->OnRead(EventPacket(stream, 9));
  ASSERT_TRUE(Eventually([&] { return late.Codes().size() == 2 && a.Codes().size() == 3; }));
  EXPECT_EQ(late.Codes(), (std::vector<int32_t>{8, 9}));
  EXPECT_EQ(a.Codes(), (std::vector<int32_t>{7, 8, 9}));

  engine->UnsubscribeEventStream(sa);
  engine->UnsubscribeEventStream(sb);
  EXPECT_EQ(engine->stops, 0);
  engine->UnsubscribeEventStream(sl);
  EXPECT_EQ(engine->stops, 1);
  // A new subscription starts a fresh stream with no last event.
  EventsMonitoringReceived fresh;
  auto sf = engine->SubscribeEventStream(site, [&](const IVqEventStreamPtr&, const IVqEventPtr& e) { fresh.Add(e); });
  EXPECT_EQ(engine->Starts(), 2u);
  EXPECT_NE(engine->LastStream(), stream);
  engine->OnRead(EventPacket(stream, 10));  // the old stream's packets find nothing
  engine->OnRead(EventPacket(engine->LastStream(), 11));
  ASSERT_TRUE(Eventually([&] { return fresh.Codes().size() == 1; }));
  EXPECT_EQ(fresh.Codes(), (std::vector<int32_t>{11}));
  engine->Stop();
}

// Engines whose streams flow (one per push account, per client's event relay and alarm
// manager) hold no thread between events: their reader and their disconnect and reconnect
// handling run on the pool only while they have work, and still in order.
TEST(EventMonitoringTest, EnginesBetweenEventsHoldNoThreads) {
  constexpr int kEngines = 30;
  const size_t threads_before = ProcessThreadCount();
  std::vector<std::shared_ptr<ScriptedMonitoring>> engines;
  std::vector<std::unique_ptr<EventsMonitoringReceived>> received;
  std::vector<IVqEventStreamPtr> streams;
  for (int i = 0; i < kEngines; ++i) {
    auto& engine = engines.emplace_back(std::make_shared<ScriptedMonitoring>());
    auto& got = received.emplace_back(std::make_unique<EventsMonitoringReceived>());
    engine->Start();
    streams.push_back(engine->SubscribeEventStream(
        CreateGUID(), [r = got.get()](const IVqEventStreamPtr&, const IVqEventPtr& e) { r->Add(e); }));
    for (int32_t code = 1; code <= 5; ++code) engine->OnRead(EventPacket(engine->LastStream(), code));
  }
  for (int i = 0; i < kEngines; ++i) {
    ASSERT_TRUE(Eventually([&] { return received[i]->Codes().size() == 5; })) << "engine " << i;
    EXPECT_EQ(received[i]->Codes(), (std::vector<int32_t>{1, 2, 3, 4, 5})) << "engine " << i;
  }
  // The pool keeps up to 33 idle workers whoever used them; three threads an engine would be 90.
  EXPECT_TRUE(Eventually([&] { return ProcessThreadCount() <= threads_before + 40; }))
      << ProcessThreadCount() << " threads for " << kEngines << " engines, " << threads_before << " before";
  // A lost stream is still handled: its item starts again after the back-off.
  engines[0]->OnTCPDisconnect(engines[0]->LastStream());
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> g(engines[0]->lock);
    return engines[0]->stops == 1;
  }));
}

class EventBackoffTest : public ::testing::Test {
 protected:
  void SetUp() override { old = SetClock(clock); }
  void TearDown() override {
    engine.reset();
    SetClock(old);
  }
  // Moves the clock one reconnect tick on, once the thread waits for it, and waits for the pass.
  void Tick() {
    uint64_t v = 0;
    ASSERT_TRUE(Eventually([&] { return (v = engine->GetReconnectPasses()) % 2 == 1; }));
    clock->Advance(1000);
    ASSERT_TRUE(Eventually([&] { return engine->GetReconnectPasses() > v; }));
  }
  // Seconds between consecutive starts.
  std::vector<uint64_t> Gaps() {
    std::lock_guard<std::mutex> g(engine->lock);
    std::vector<uint64_t> gaps;
    for (size_t i = 1; i < engine->start_ticks.size(); ++i)
      gaps.push_back((engine->start_ticks[i] - engine->start_ticks[i - 1]) / 1000);
    return gaps;
  }
  std::shared_ptr<TManualClock> clock = std::make_shared<TManualClock>();
  IClockPtr old;
  std::shared_ptr<ScriptedMonitoring> engine = std::make_shared<ScriptedMonitoring>();
};

TEST_F(EventBackoffTest, FailedStartsWaitFiveSixtyThenSixHundredSeconds) {
  engine->fail_start = true;
  engine->Start();
  auto s = engine->SubscribeEventStream(CreateGUID(), [](const IVqEventStreamPtr&, const IVqEventPtr&) {});
  while (engine->Starts() < 13) Tick();
  EXPECT_EQ(Gaps(), (std::vector<uint64_t>{5, 5, 5, 5, 5, 60, 60, 60, 60, 60, 600, 600}));
}

TEST_F(EventBackoffTest, AStreamThatNeverConnectedDoesNotResetTheBackoffButALossDoes) {
  engine->Start();
  auto s = engine->SubscribeEventStream(CreateGUID(), [](const IVqEventStreamPtr&, const IVqEventPtr&) {});
  // Each stream's connect fails: the reader reports a disconnect without a connect first.
  while (engine->Starts() < 8) {
    const size_t n = engine->Starts();
    engine->OnTCPDisconnect(engine->LastStream());
    while (engine->Starts() == n) Tick();
  }
  EXPECT_EQ(Gaps(), (std::vector<uint64_t>{5, 5, 5, 5, 5, 60, 60}));
  // A stream that connected and is then lost comes back after 5 s.
  engine->OnTCPConnect(engine->LastStream());
  engine->OnTCPDisconnect(engine->LastStream());
  const size_t n = engine->Starts();
  while (engine->Starts() == n) Tick();
  EXPECT_EQ(Gaps().back(), 5u);
}

// No thread to be had when a stream is lost: the disconnect waits queued, its start is tried
// again on the clock's next second (not when the next event comes, which a lost stream never
// sends), and the item starts again after its back-off.
TEST_F(EventBackoffTest, AWorkerThatCannotStartIsTriedAgainEachSecond) {
  testing::LogCapture log;
  engine->Start();
  auto s = engine->SubscribeEventStream(CreateGUID(), [](const IVqEventStreamPtr&, const IVqEventPtr&) {});
  ASSERT_EQ(engine->Starts(), 1u);
  // The pool refuses every task until it is opened again (its subscription read ends first).
  TVqThreadPool::Finalize();
  engine->OnTCPDisconnect(engine->LastStream());
  EXPECT_EQ(log.Count("Error in TVqEventMonitoring.OnTCPDisconnect"), 1);
  TVqThreadPool::Reinitialize();
  clock->Advance(999);
  const auto stopped = [&] {
    std::lock_guard<std::mutex> g(engine->lock);
    return engine->stops == 1;
  };
  EXPECT_FALSE(stopped());
  clock->Advance(1);
  ASSERT_TRUE(Eventually(stopped)) << testing::LogCapture::Text();
  EXPECT_EQ(log.Count("TVqEventMonitoring.OnTCPDisconnect started after 1 failed starts"), 1);
  while (engine->Starts() < 2) Tick();
  EXPECT_EQ(Gaps(), (std::vector<uint64_t>{6}));  // the second without a thread, then the 5 s back-off
}

TEST(EventDocumentTest, MobileFormCarriesTheTextInTheCodePage) {
  const struct {
    int32_t code;
    const char* text;
    const char* info;  // the detector class of an event with event information
    const char* mobile;
  } cases[] = {
      {1, "Door open", nullptr, "Door open"},
      {1, "Door open", "AlarmDetectorIO", "Door open (3)"},
      {-3, "Door open", nullptr, "[Invalid eventcode]"},
  };
  for (const auto& c : cases) {
    IVqDataPtr doc = CreateVqData();
    doc->WriteInteger("EventCode", c.code);
    doc->WriteText("MessageText", c.text);
    doc->WriteGUID("SiteID", CreateGUID());
    if (c.info) {
      // An I/O input's port 2, shown counted from 1.
      doc->WriteString("DetectorClassName", c.info);
      doc->WriteVqData("EventInfo")->WriteInteger("PortIndex", 2);
    }
    IVqDataPtr mobile = WriteEventToStreamMobile(ReadEventFromStream(doc));
    EXPECT_EQ(mobile->ReadString("MessageText"), c.mobile);
    EXPECT_EQ(mobile->ReadGUID("SiteID"), doc->ReadGUID("SiteID"));
  }
}

}  // namespace
}  // namespace vq
