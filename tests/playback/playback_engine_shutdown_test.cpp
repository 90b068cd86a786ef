// A real playback engine on its own thread, its site a stand-in whose recording server's
// session the test ends: a session event still on its way when its site leaves the engine and
// the engine itself goes reaches nothing of the engine's (ASan reports a use after free
// otherwise), and the engine's going neither hangs nor skips what the event still does for
// its own server item.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "core/threads/event.h"
#include "data/vq_data.h"
#include "playback/playback_engine.h"
#include "site/fake_connection_manager.h"
#include "support/fake_site_connection.h"

namespace vq {
namespace {

const TGUID kShutdownCamera = *TryStringToGUID("{5D8A3C52-0B11-4E6B-9A5E-1C2D3E4F5A61}");
constexpr uint32_t kHandOffMs = 60000;

// One site with one recording server; every session request is answered with an empty
// document (a server with no records and no features).
class OneSiteConnections final : public testing::FakeConnectionManager {
 public:
  OneSiteConnections() {
    site->granted.insert(kPlaybackRight);
    create_session = [this](const TGUID&, const TGUID&, const std::string&) -> IVqClientSessionPtr {
      auto session = std::make_shared<testing::FakeSession>();
      session->on_request = [](const std::string&, const IVqDataPtr&) -> IVqDataPtr { return CreateVqData(); };
      std::lock_guard<std::mutex> g(lock);
      sessions.push_back(session);
      return session;
    };
  }
  IVqSiteConnectionPtr GetSiteConnection(const TGUID& site_id) const override {
    return site_id == site->site_id ? site : nullptr;
  }
  std::shared_ptr<testing::FakeSession> OnlySession() {
    std::lock_guard<std::mutex> g(lock);
    return sessions.size() == 1 ? sessions.front() : nullptr;
  }

  std::shared_ptr<testing::FakeSiteConnection> site = std::make_shared<testing::FakeSiteConnection>();
  std::mutex lock;
  std::vector<std::shared_ptr<testing::FakeSession>> sessions;
};

class PlaybackEngineShutdown : public ::testing::Test {
 protected:
  void SetUp() override {
    IVqConnectionManagerPtr made = connections;
    thread = TVqInterfacedThread::Create<TVqPlaybackEngineThread>("PlaybackShutdownTest", [made] {
      return TVqClientPlaybackManagerBase::Create(made, 100, 3, false);
    });
    ASSERT_TRUE(thread->HasEngine());
    bool subscribed = false;
    ASSERT_TRUE(thread->DoProc([&](TVqClientPlaybackManagerBase& e) {
      e.Subscriptions().SubscribeCameraVideoStream(connections->site->site_id, kShutdownCamera, 0.0,
                                                   [](const TGUID&, const TGUID&, const TVqPlaybackEvent&) {}, false);
      subscribed = e.Subscriptions().HasSite(connections->site->site_id);
    }));
    ASSERT_TRUE(subscribed);
    session = connections->OnlySession();
    ASSERT_TRUE(session && session->events) << "the site's server has no started session";
  }
  void TearDown() override {
    if (thread) thread->Shutdown();
    if (ender.joinable()) ender.join();
  }

  // Ends the session on a thread of its own, as its link's thread would, and holds the event
  // where it has taken the session from its server item and closes it: the event holds the
  // item there, and has not yet told the engine.
  void EndTheSessionAndHoldItsEvent() {
    session->on_disconnect = [this] {
      held->SetEvent();
      ASSERT_EQ(go->WaitFor(kHandOffMs), TWaitResult::wrSignaled);
    };
    ender = std::thread([this] {
      session->events->OnDisconnect(session);
      finished = true;
    });
    ASSERT_EQ(held->WaitFor(kHandOffMs), TWaitResult::wrSignaled);
  }

  std::shared_ptr<OneSiteConnections> connections = std::make_shared<OneSiteConnections>();
  std::shared_ptr<TVqPlaybackEngineThread> thread;
  std::shared_ptr<testing::FakeSession> session;
  IEventPtr held = CreateEvent(true, false);
  IEventPtr go = CreateEvent(true, false);
  std::thread ender;
  std::atomic<bool> finished{false};
};

// The site leaves the engine (its last camera unsubscribed) while the event holds its server
// item, then the engine goes; the event, let on, finds no engine and ends its session alone.
TEST_F(PlaybackEngineShutdown, ALateSessionEventOfARemovedSiteFindsTheEngineGone) {
  EndTheSessionAndHoldItsEvent();
  bool removed = false;
  ASSERT_TRUE(thread->DoProc([&](TVqClientPlaybackManagerBase& e) {
    e.Subscriptions().UnSubscribeCameraVideoStream(connections->site->site_id, kShutdownCamera, false);
    removed = !e.Subscriptions().HasSite(connections->site->site_id);
  }));
  ASSERT_TRUE(removed);
  thread->Shutdown();
  EXPECT_FALSE(thread->HasEngine());
  go->SetEvent();
  ender.join();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(session->disconnected);
}

// The engine goes while the event of a site it still plays is on its way: the engine's going
// does not wait for an event that has not reached it, and the event then finds it gone.
TEST_F(PlaybackEngineShutdown, AnEngineGoingWhileAnEventOfItsSiteIsOnItsWayEndsAtOnce) {
  EndTheSessionAndHoldItsEvent();
  thread->Shutdown();
  EXPECT_FALSE(thread->HasEngine());
  EXPECT_FALSE(finished);
  go->SetEvent();
  ender.join();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(session->disconnected);
}

}  // namespace
}  // namespace vq
