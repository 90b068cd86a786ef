// The server item's handling of pushed playback data without a network: documents of another
// play are dropped, the "Last" document that reaches the engine's load target ends the preload,
// the waiting list is bounded, and the site item's merge of no-more-data states.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "client/client_test_util.h"
#include "client/security/security_manager.h"
#include "data/messages/vq_exception.h"
#include "data/vq_data.h"
#include "playback/server_item.h"
#include "playback/site_item.h"
#include "site/fake_connection_manager.h"
#include "support/eventually.h"
#include "support/playback_stand_in.h"

namespace vq {
namespace {

using testing::FrameItem;
using testing::KeyItem;
using testing::PlaybackEngineStandIn;

const TGUID kPlaybackServerItemCamera = StringToGUID("{5D8A3C52-0B11-4E6B-9A5E-1C2D3E4F5A60}");
const TGUID kPlaybackServerItemSite = StringToGUID("{0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9}");
const TGUID kServer = StringToGUID("{1B2C3D4E-5F60-4172-93A4-B5C6D7E8F901}");

IVqDataPtr Pushed(int32_t playback_id, TUTCTime time, bool last, std::initializer_list<IVqDataPtr> items) {
  IVqDataPtr doc = CreateVqData();
  doc->WriteInteger("PlaybackID", playback_id);
  if (time != 0) doc->WriteUTCTime("Time", time);
  if (last) doc->WriteBoolean("Last", true);
  IVqDataPtr list = doc->WriteVqData("Items");
  for (const IVqDataPtr& i : items) list->AddVqData(i);
  return doc;
}

class PlaybackServerItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.mode = pmForward;
    server_->AddDevice("Camera", "", kPlaybackServerItemCamera, nullptr, false);
    server_->AddDevice("Lens", "", CreateGUID(), nullptr, false);  // no such category: nothing
    server_->Play().IncPlaybackID();
    server_->Play().SetPlaying(true);
  }
  TVqPlaybackSubdeviceItem& Camera() { return *server_->Devices().GetDeviceByID(kPlaybackServerItemCamera); }

  PlaybackEngineStandIn engine_;
  TVqPlaybackServerItemPtr server_ = TVqPlaybackServerItem::Create(&engine_, kPlaybackServerItemSite, kServer);
};

TEST_F(PlaybackServerItemTest, PushedDataOfTheCurrentPlayLoadsAndEndsThePreload) {
  ASSERT_EQ(server_->Devices().GetDevices().size(), 1u);
  engine_.last_loaded = 3000;
  server_->QueuePlaybackData(Pushed(7, 2000, true, {KeyItem(kPlaybackServerItemCamera, 500)}));  // an earlier play
  server_->QueuePlaybackData(Pushed(1, 1080, false, {KeyItem(kPlaybackServerItemCamera, 1000), FrameItem(kPlaybackServerItemCamera, 1040, 1000)}));
  EXPECT_EQ(engine_.RunPosted(), 2u);
  EXPECT_EQ(Camera().LastTime(), 1040);
  EXPECT_EQ(server_->Play().GetLastPacketTime(), 1080);
  EXPECT_EQ(engine_.last_frame.load(), 1040);
  EXPECT_FALSE(server_->Play().GetPreloadDone());
  EXPECT_EQ(engine_.Status(), "Buffering (60.8% completed)...");

  // "Last" at another time than the load target signals the wait but leaves the preload open.
  server_->QueuePlaybackData(Pushed(1, 2000, true, {}));
  engine_.RunPosted();
  EXPECT_EQ(server_->Play().GetFinishPreloadEvent()->WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_FALSE(server_->Play().GetPreloadDone());
  server_->QueuePlaybackData(Pushed(1, 3000, true, {}));
  engine_.RunPosted();
  EXPECT_TRUE(server_->Play().GetPreloadDone());
  EXPECT_EQ(engine_.preload_starts.load(), 1);

  // Not playing: taken from the list and dropped.
  server_->Play().SetPlaying(false);
  server_->QueuePlaybackData(Pushed(1, 4000, false, {KeyItem(kPlaybackServerItemCamera, 4000)}));
  engine_.RunPosted();
  EXPECT_EQ(Camera().LastTime(), 1040);
  EXPECT_EQ(server_->Play().GetLastPacketTime(), 3000);
}

TEST_F(PlaybackServerItemTest, WaitingDocumentsAreBounded) {
  server_->ResetPrelaodEventState();  // without a session: nobody waits, the event is set
  EXPECT_EQ(server_->Play().GetFinishPreloadEvent()->WaitFor(0), TWaitResult::wrSignaled);
  server_->Play().GetFinishPreloadEvent()->ResetEvent();
  const size_t limit = TVqPlaybackServerItem::kMaxPendingPlaybackData;
  for (size_t i = 0; i < limit + 10; ++i) {
    server_->QueuePlaybackData(Pushed(1, 1000 + static_cast<TUTCTime>(i), false, {}));
  }
  EXPECT_EQ(engine_.Posted(), limit);
  EXPECT_EQ(server_->Play().GetFinishPreloadEvent()->WaitFor(0), TWaitResult::wrTimeout);
  // A dropped end of a preload does not leave the engine waiting for it.
  server_->QueuePlaybackData(Pushed(1, 5000, true, {}));
  EXPECT_EQ(server_->Play().GetFinishPreloadEvent()->WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(engine_.RunPosted(), limit);
  EXPECT_EQ(server_->Play().GetLastPacketTime(), 1000 + static_cast<TUTCTime>(limit) - 1);
}

TEST_F(PlaybackServerItemTest, HostileNumbersAreRefusedWithoutHarm) {
  IVqDataPtr doc = Pushed(1, 0, false, {KeyItem(kPlaybackServerItemCamera, 1000)});
  doc->WriteUTCTime("Time", kMaxUTCTime - 5);
  IVqDataPtr item = CreateVqData();
  item->WriteGUID("SubDeviceID", kPlaybackServerItemCamera);
  item->WriteUTCTime("TimeStamp", -40);
  doc->ReadVqData("Items")->AddVqData(item);
  doc->ReadVqData("Items")->AddString("not an item");
  server_->QueuePlaybackData(doc);
  engine_.RunPosted();
  EXPECT_EQ(Camera().LastTime(), 1000);  // the items before the bad one are kept
  EXPECT_EQ(server_->Play().GetLastPacketTime(), kMinUTCTime);  // a time out of the calendar is none

  // Without a session the commands answer as a server that has nothing.
  EXPECT_EQ(server_->StepForward(false, true), kMinUTCTime);
  EXPECT_EQ(server_->StepBackward(true), kMinUTCTime);
  server_->PlayForward(1000);
  EXPECT_TRUE(server_->Play().GetPreloadDone());
  EXPECT_EQ(server_->CreateSession(false), psrFailed);  // the stand-in has no connections
}

// A server whose session is gone holds no play up, the next play included: what it pushed in an
// earlier play says nothing of where this one is, so the clock passing that time (forward) or
// starting before it (backward) is not taken for a starved buffer that stops the whole site.
TEST_F(PlaybackServerItemTest, AnEarlierPlaysDataDoesNotStarveTheNextPlay) {
  struct Case {
    TVqPlayingMode mode;
    TUTCTime start;
  };
  for (const Case& c : {Case{pmForward, 10000}, Case{pmBackward, 1000}}) {
    SCOPED_TRACE(c.mode == pmForward ? "forward" : "backward");
    engine_.mode = pmForward;
    server_->QueuePlaybackData(Pushed(1, 3000, true, {KeyItem(kPlaybackServerItemCamera, 2000)}));
    engine_.RunPosted();
    ASSERT_EQ(server_->Play().GetLastPacketTime(), 3000);

    // Stopped (the session lost meanwhile) and played again from elsewhere.
    engine_.mode = c.mode;
    engine_.time = c.start;
    if (c.mode == pmForward) {
      server_->PlayForward(c.start);
      server_->GetNextEventTime();
      server_->GetBigestActualTime();
    } else {
      server_->PlayBackward(c.start);
      server_->GetPrevEventTime();
    }
    EXPECT_EQ(server_->Play().GetLastPacketTime(), kMinUTCTime);
    EXPECT_EQ(server_->Play().GetNoMoreData(), nmdHasData);
    EXPECT_TRUE(server_->Play().GetPreloadDone());
  }
  // Within one play the check stands: the clock past everything the server sent is starved.
  engine_.mode = pmForward;
  server_->QueuePlaybackData(Pushed(1, 12000, false, {}));
  engine_.RunPosted();
  engine_.time = 13000;
  EXPECT_EQ(server_->GetNextEventTime(), kMaxUTCTime);
  EXPECT_EQ(server_->Play().GetNoMoreData(), nmdDueBandwidth);
  EXPECT_FALSE(server_->Play().GetPreloadDone());
}

// Sessions made by a connection manager stand-in: a refusal of the right is final, other
// failures are retried a bounded number of times.
TEST(PlaybackServerSessionTest, RefusalIsFinalAndReopeningIsBounded) {
  auto connections = std::make_shared<testing::FakeConnectionManager>();
  PlaybackEngineStandIn engine;
  engine.connections = connections;
  int made = 0;
  bool refuse = true;
  std::vector<std::string> commands;
  std::shared_ptr<testing::FakeSession> last;
  connections->create_session = [&](const TGUID&, const TGUID&, const std::string& key) -> IVqClientSessionPtr {
    ++made;
    EXPECT_EQ(key, "PlaybackManager");
    last = std::make_shared<testing::FakeSession>();
    last->on_request = [&](const std::string& command, const IVqDataPtr&) -> IVqDataPtr {
      commands.push_back(command);
      if (refuse) throw EVqRemoteVqException("EVqClientSecurityManager", "refused", kMsgNoRightForAction, {});
      IVqDataPtr reply = CreateVqData();
      if (command == "OpenPlayback") reply->WriteVqData("Features")->AddString("DoubleSpeedMultipler");
      return reply;
    };
    return last;
  };
  TVqPlaybackServerItemPtr refused = TVqPlaybackServerItem::Create(&engine, kPlaybackServerItemSite, kServer);
  EXPECT_EQ(refused->CreateSession(false), psrRefused);
  EXPECT_FALSE(refused->HasSession());
  EXPECT_TRUE(last->disconnected);
  EXPECT_EQ(refused->ReopenSession(), psrRefused);
  EXPECT_EQ(made, 1);

  refuse = false;
  TVqPlaybackServerItemPtr opened = TVqPlaybackServerItem::Create(&engine, kPlaybackServerItemSite, kServer);
  opened->AddDevice("Camera", "", kPlaybackServerItemCamera, nullptr, false);  // no session yet: the cache only
  EXPECT_EQ(opened->CreateSession(false), psrOpened);
  EXPECT_TRUE(opened->IsFeatureSupported("DoubleSpeedMultipler"));
  EXPECT_EQ(commands.back(), "AddSubDevice");  // the cache is added once the playback is open
  EXPECT_EQ(engine.cache_clears.load(), 2);  // once per session made, the refused one too
  // A lost session signals the preload wait; a second report of it does nothing.
  opened->Play().GetFinishPreloadEvent()->ResetEvent();
  std::shared_ptr<testing::FakeSession> session = last;
  session->events->OnDisconnect(session);
  EXPECT_FALSE(opened->HasSession());
  EXPECT_EQ(opened->Play().GetFinishPreloadEvent()->WaitFor(0), TWaitResult::wrSignaled);
  const int changes = engine.state_changes.load();
  session->events->OnDisconnect(session);
  EXPECT_EQ(engine.state_changes.load(), changes);

  connections->create_session = nullptr;  // the server is gone: every attempt fails
  int attempts = 0;
  while (opened->ReopenSession() == psrFailed && attempts < 1000) ++attempts;
  EXPECT_EQ(attempts, TVqPlaybackServerItem::kMaxSessionReopens);
}

// A session event holds its server item while it runs, so the item can outlive the engine that
// made it (a gateway stopping on SIGTERM while its links end). Once the engine has gone (which
// cuts its event link), a pushed document or a lost link reaches nothing of the engine's: the
// engine is freed here first, so any call to it is a use after free that ASan reports. The item
// itself still ends its session and the preload wait.
TEST(PlaybackServerSessionTest, EventsAfterTheEngineLeftDoNotReachIt) {
  auto connections = std::make_shared<testing::FakeConnectionManager>();
  auto engine = std::make_unique<PlaybackEngineStandIn>();
  engine->connections = connections;
  std::shared_ptr<testing::FakeSession> session;
  connections->create_session = [&](const TGUID&, const TGUID&, const std::string&) -> IVqClientSessionPtr {
    session = std::make_shared<testing::FakeSession>();
    session->on_request = [](const std::string&, const IVqDataPtr&) -> IVqDataPtr { return CreateVqData(); };
    return session;
  };
  TVqPlaybackServerItemPtr server = TVqPlaybackServerItem::Create(engine.get(), kPlaybackServerItemSite, kServer);
  server->AddDevice("Camera", "", kPlaybackServerItemCamera, nullptr, false);
  server->Play().IncPlaybackID();
  ASSERT_EQ(server->CreateSession(false), psrOpened);
  ASSERT_TRUE(session && session->events);

  engine.reset();
  server->Play().GetFinishPreloadEvent()->ResetEvent();
  session->events->OnDatagram(std::make_shared<testing::FakeDatagram>(
      "PlaybackData", Pushed(1, 1080, true, {KeyItem(kPlaybackServerItemCamera, 1000)})));
  session->events->OnDisconnect(session);
  EXPECT_FALSE(server->HasSession());
  EXPECT_TRUE(session->disconnected);
  EXPECT_EQ(server->Play().GetFinishPreloadEvent()->WaitFor(0), TWaitResult::wrSignaled);
}

// An event that reached the engine before the engine started to go is waited for: the going
// ends only after the event has left the engine, and neither waits for the other forever.
TEST(PlaybackServerSessionTest, TheEnginesGoingWaitsForAnEventInsideIt) {
  constexpr uint32_t kHandOffMs = 60000;
  const IEventPtr inside = CreateEvent(true, false);
  const IEventPtr go = CreateEvent(true, false);
  std::atomic<bool> left{false};
  // Holds the event inside its first call to the engine until the test lets it go on.
  class HeldEngine final : public PlaybackEngineStandIn {
   public:
    HeldEngine(IEventPtr inside, IEventPtr go, std::atomic<bool>& left)
        : inside_(std::move(inside)), go_(std::move(go)), left_(left) {}
    ~HeldEngine() override { EventLink()->Cut(); }
    HeldEngine(const HeldEngine&) = delete;
    HeldEngine& operator=(const HeldEngine&) = delete;
    void NotifyServerStateChanged() override {
      inside_->SetEvent();
      EXPECT_EQ(go_->WaitFor(kHandOffMs), TWaitResult::wrSignaled);
      PlaybackEngineStandIn::NotifyServerStateChanged();
      left_ = true;
    }

   private:
    const IEventPtr inside_;
    const IEventPtr go_;
    std::atomic<bool>& left_;
  };
  auto connections = std::make_shared<testing::FakeConnectionManager>();
  auto engine = std::make_unique<HeldEngine>(inside, go, left);
  engine->connections = connections;
  std::shared_ptr<testing::FakeSession> session;
  connections->create_session = [&](const TGUID&, const TGUID&, const std::string&) -> IVqClientSessionPtr {
    session = std::make_shared<testing::FakeSession>();
    session->on_request = [](const std::string&, const IVqDataPtr&) -> IVqDataPtr { return CreateVqData(); };
    return session;
  };
  TVqPlaybackServerItemPtr server = TVqPlaybackServerItem::Create(engine.get(), kPlaybackServerItemSite, kServer);
  ASSERT_EQ(server->CreateSession(false), psrOpened);
  ASSERT_TRUE(session && session->events);
  const TVqPlaybackEngineLinkPtr link = engine->EventLink();

  std::thread event([&] { session->events->OnDisconnect(session); });
  ASSERT_EQ(inside->WaitFor(kHandOffMs), TWaitResult::wrSignaled);
  std::atomic<bool> left_when_gone{false};
  std::thread going([&] {
    engine.reset();
    left_when_gone = left.load();
  });
  // The going has begun once a new use finds no engine; the event inside still holds its use.
  EXPECT_TRUE(testing::Eventually([&] { return !link->Use(); }));
  go->SetEvent();
  going.join();
  event.join();
  EXPECT_TRUE(left_when_gone) << "the engine went while an event was inside it";
  EXPECT_FALSE(server->HasSession());
  EXPECT_TRUE(session->disconnected);
}

TEST(PlaybackSiteItemTest, NoMoreDataMerge) {
  struct Case {
    TNoMoreData start, server;
    TUTCTime result;
    TNoMoreData want;
  };
  const Case cases[] = {
      {nmdDueEndOfRecords, nmdDueEndOfRecords, kMaxUTCTime, nmdDueEndOfRecords},
      {nmdDueEndOfRecords, nmdDueEndOfRecords, 5000, nmdHasData},
      {nmdDueEndOfRecords, nmdHasData, kMaxUTCTime, nmdHasData},
      {nmdHasData, nmdDueBandwidth, 5000, nmdDueBandwidth},
      {nmdDueBandwidth, nmdHasData, 5000, nmdDueBandwidth},
  };
  for (const Case& c : cases) {
    TNoMoreData no_more = c.start;
    TVqPlaybackSiteItem::ProcessNoMoreFlag(c.server, c.result, no_more);
    EXPECT_EQ(no_more, c.want);
  }
  // A site the engine has no connection to fails at once.
  PlaybackEngineStandIn engine;
  bool failed = false;
  TVqPlaybackSiteItem site(&engine, kPlaybackServerItemSite, false, failed);
  EXPECT_TRUE(failed);
  EXPECT_EQ(site.StepForward(true, false), kMaxUTCTime);
  EXPECT_EQ(site.StepBackward(false), kMinUTCTime);
  EXPECT_TRUE(site.IsPreloadDone());
  EXPECT_TRUE(site.CheckDisconnected());
}

}  // namespace
}  // namespace vq
