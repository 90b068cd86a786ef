#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include "client/component/client_notify.h"
#include "client/client_test_util.h"
#include "core/threads/delayed_process_thread.h"
#include "support/thread_state.h"

namespace vq::testing {
namespace {

// Receives notifications; can hold the dispatch until released; notices two calls at once.
class Receiver : public TVqClientSiteComponent {
 public:
  using TVqClientSiteComponent::TVqClientSiteComponent;
  std::string ClassComponentID() const override { return "CameraManager"; }
  std::string GetClassName() const override { return "Receiver"; }
  void OnNotify(const std::string& command, const IVqDataPtr& data) override {
    if (inside_.fetch_add(1) != 0) overlapped_ = true;
    struct Leave {
      std::atomic<int>& inside;
      ~Leave() { inside.fetch_sub(1); }
    } leave{inside_};
    std::unique_lock<std::mutex> lock(lock_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    commands_.push_back(command);
    seqs_.push_back(data->ReadInteger("Seq"));
    count_.fetch_add(1);
    if (command == "Raise") throw EVqClientSiteComponent("handler failed");
  }
  void RefreshComponent() override {
    std::lock_guard<std::mutex> g(lock_);
    refreshes_.push_back(seqs_.size());
  }
  void Hold() {
    std::lock_guard<std::mutex> g(lock_);
    hold_ = true;
    entered_ = false;
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> lock(lock_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> g(lock_);
    hold_ = false;
    cv_.notify_all();
  }
  std::vector<int> Seqs() const {
    std::lock_guard<std::mutex> g(lock_);
    return seqs_;
  }
  std::vector<std::string> Commands() const {
    std::lock_guard<std::mutex> g(lock_);
    return commands_;
  }
  std::vector<size_t> Refreshes() const {
    std::lock_guard<std::mutex> g(lock_);
    return refreshes_;
  }
  bool Overlapped() const { return overlapped_; }
  int Count() const { return count_.load(); }

 private:
  std::atomic<int> inside_{0};
  std::atomic<bool> overlapped_{false};
  std::atomic<int> count_{0};  // notices taken, readable without the lock
  mutable std::mutex lock_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool entered_ = false;
  std::vector<std::string> commands_;
  std::vector<int> seqs_;
  std::vector<size_t> refreshes_;
};

class ClientNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = std::make_shared<FakeSiteConnection>();
    receiver_ = CreateClientSiteComponent<Receiver>(ParamsOf(site_));
    notify_ = CreateClientSiteComponent<TVqClientNotify>(ParamsOf(site_), site_);
  }
  void TearDown() override {
    receiver_->Release();
    site_->Disconnect();
  }
  std::shared_ptr<FakeSession> Session(size_t index) const { return site_->Sessions().at(index); }
  void Push(const IVqDatagramPtr& datagram) { Session(site_->Sessions().size() - 1)->events->OnDatagram(datagram); }

  std::shared_ptr<FakeSiteConnection> site_;
  std::shared_ptr<Receiver> receiver_;
  std::shared_ptr<TVqClientNotify> notify_;
};

TEST_F(ClientNotifyTest, ConnectOpensTheSessionAndANotifyReachesItsComponent) {
  site_->display_name = "Main 100%s";
  notify_->OnSiteConnect();
  ASSERT_EQ(site_->Sessions().size(), 1u);
  EXPECT_EQ(Session(0)->key, "ClientNotifyMgr");
  EXPECT_EQ(Session(0)->thread_name, "ClientNotification for site Main 100%s (10.0.0.5:53540)");
  IVqDataPtr top = CreateVqData();
  top->WriteString("ComponentID", "CameraManager");
  top->WriteString("Command", "TopLevel");
  top->WriteVqData("Data")->WriteInteger("Seq", 2);
  Push(std::make_shared<FakeDatagram>("NotNotify", MakeNotify("CameraManager", "Ignored")->GetData()));
  Push(MakeNotify("CameraManager", "Raise", 0));
  Push(MakeNotify("CameraManager", "CameraStatus", 1));
  Push(std::make_shared<FakeDatagram>("Notify", top));
  Push(MakeNotify("UnknownManager", "Whatever", 9));
  ASSERT_TRUE(WaitFor([&] { return receiver_->Seqs().size() == 3; }));
  EXPECT_EQ(receiver_->Commands(), (std::vector<std::string>{"Raise", "CameraStatus", "TopLevel"}));
  notify_->OnSiteDisconnect();
  EXPECT_TRUE(Session(0)->disconnected);
  EXPECT_FALSE(notify_->HasSession());
}

TEST_F(ClientNotifyTest, TheThreeHundredAndFirstIsDroppedWithOneLineAndTheReceiverRefreshesAfterTheBacklog) {
  notify_->OnSiteConnect();
  receiver_->Hold();
  Push(MakeNotify("CameraManager", "Blocker", -1));
  receiver_->WaitEntered();
  LogCapture log;
  for (int i = 0; i < 301; ++i) Push(MakeNotify("CameraManager", "CameraStatus", i));
  EXPECT_EQ(notify_->DroppedCount(), 1u);
  EXPECT_EQ(log.Count("notification queue full (300), 1 notification(s) dropped"), 1) << AllLines();
  receiver_->Release();
  ASSERT_TRUE(WaitFor([&] { return receiver_->Refreshes().size() == 1; }));
  std::vector<int> expected{-1};
  for (int i = 0; i < 300; ++i) expected.push_back(i);
  EXPECT_EQ(receiver_->Seqs(), expected);
  // The refresh came after the whole backlog.
  EXPECT_EQ(receiver_->Refreshes(), std::vector<size_t>{301});
}

// The dispatch takes what is queued in one go and hands it out one at a time: the items taken
// still hold their places in the capacity until handed out, come out in arrival order with the
// ones pushed meanwhile after them, and a shutdown ends the hand-out of those still taken.
TEST(NotifyQueueTest, TakenItemsHoldTheirPlacesKeepTheirOrderAndEndWithAShutdown) {
  TVqNotifyQueue queue("test", 3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.TryPush(MakeNotify("CameraManager", "CameraStatus", i)));
  auto seq = [](const TVqNotifyQueue::TItem& item) {
    return item.Datagram ? item.Datagram->GetData()->ReadVqData("Data")->ReadInteger("Seq") : -100;
  };
  EXPECT_EQ(seq(queue.TryPop()), 0);
  // Two taken and not handed out: room for one more.
  EXPECT_EQ(queue.Count(), 2u);
  EXPECT_TRUE(queue.TryPush(MakeNotify("CameraManager", "CameraStatus", 3)));
  EXPECT_FALSE(queue.TryPush(MakeNotify("CameraManager", "CameraStatus", 4)));
  EXPECT_EQ(queue.DroppedCount(), 1u);
  EXPECT_EQ(seq(queue.TryPop()), 1);
  EXPECT_TRUE(queue.TryPush(MakeNotify("CameraManager", "CameraStatus", 5)));
  EXPECT_EQ(seq(queue.TryPop()), 2);
  EXPECT_EQ(seq(queue.TryPop()), 3);
  EXPECT_EQ(seq(queue.TryPop()), 5);
  // Drained after a drop: the receiver of the lost one is named once.
  const TVqNotifyQueue::TItem drained = queue.TryPop();
  EXPECT_FALSE(drained.Datagram);
  EXPECT_EQ(drained.RefreshComponents, std::set<std::string>{"CameraManager"});
  EXPECT_TRUE(queue.TryPop().Empty());

  for (int i = 6; i < 8; ++i) ASSERT_TRUE(queue.TryPush(MakeNotify("CameraManager", "CameraStatus", i)));
  EXPECT_EQ(seq(queue.TryPop()), 6);
  queue.Shutdown();
  EXPECT_TRUE(queue.TryPop().Shutdown);
  EXPECT_EQ(queue.Count(), 0u);
  EXPECT_FALSE(queue.TryPush(MakeNotify("CameraManager", "CameraStatus", 8)));
}

TEST_F(ClientNotifyTest, DropLinesAreRateLimitedOnTheInjectableClock) {
  ScopedManualClock clock;
  notify_->OnSiteConnect();
  receiver_->Hold();
  Push(MakeNotify("CameraManager", "Blocker", -1));
  receiver_->WaitEntered();
  LogCapture log;
  for (int i = 0; i < 305; ++i) Push(MakeNotify("CameraManager", "CameraStatus", i));
  EXPECT_EQ(log.Count("dropped"), 1) << AllLines();
  clock->Advance(TVqNotifyQueue::kDropLogIntervalMs);
  Push(MakeNotify("CameraManager", "CameraStatus", 999));
  EXPECT_EQ(log.Count("notification queue full (300), 5 notification(s) dropped"), 1) << AllLines();
  EXPECT_EQ(notify_->DroppedCount(), 6u);
}

TEST_F(ClientNotifyTest, NotificationsArriveOneAtATimeInOrderAcrossManyPasses) {
  notify_->OnSiteConnect();
  // Bursts of every length from 1 to 40, each drained before the next: the dispatch ends its
  // pass between bursts, and pushes race its end within them.
  std::vector<int> expected;
  int seq = 0;
  for (int burst = 1; burst <= 40; ++burst) {
    for (int i = 0; i < burst; ++i, ++seq) {
      Push(MakeNotify("CameraManager", "CameraStatus", seq));
      expected.push_back(seq);
    }
    ASSERT_TRUE(WaitFor([&] { return receiver_->Seqs().size() == expected.size(); })) << "burst " << burst;
  }
  EXPECT_EQ(receiver_->Seqs(), expected);
  EXPECT_FALSE(receiver_->Overlapped());
  EXPECT_TRUE(WaitFor([&] { return !notify_->IsDispatching(); }));
}

// Each notice is pushed as soon as the one before it was taken, by a thread that spins for it,
// so the push lands while the pass that took it is still finding the queue empty: a kick that
// such a pass missed would leave the notice in the queue for good.
TEST_F(ClientNotifyTest, ANoticePushedAsThePassEndsIsTaken) {
  notify_->OnSiteConnect();
  constexpr int kNotices = 10000;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int seq = 0; seq < kNotices; ++seq) {
    Push(MakeNotify("CameraManager", "CameraStatus", seq));
    while (receiver_->Count() <= seq) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "notice " << seq << " is still queued";
      std::this_thread::yield();
    }
  }
  EXPECT_EQ(receiver_->Seqs().size(), static_cast<size_t>(kNotices));
  EXPECT_FALSE(receiver_->Overlapped());
}

TEST_F(ClientNotifyTest, ALostSessionIsReopenedAndAFailedReopenIsRetried) {
  ScopedManualClock clock;
  notify_->OnSiteConnect();
  ASSERT_EQ(site_->session_attempts.load(), 1);
  site_->refuse_sessions = true;
  LogCapture log;
  Session(0)->Drop();
  // The first reopen runs at once and fails; then the dispatch goes idle until the delay is
  // over. A dispatch that took its own failure for a new loss would never go idle, and would
  // count many attempts here.
  ASSERT_TRUE(WaitFor([&] { return site_->session_attempts.load() >= 2; }));
  ASSERT_TRUE(WaitFor([&] { return !notify_->IsDispatching(); })) << site_->session_attempts.load() << " attempts";
  EXPECT_EQ(site_->session_attempts.load(), 2);
  EXPECT_EQ(log.Count("not connected"), 1) << AllLines();
  EXPECT_FALSE(notify_->HasSession());
  // One attempt per delay while sessions are refused.
  for (int attempts = 3; attempts <= 5; ++attempts) {
    clock->Advance(TVqClientNotify::kReopenDelayMs);
    ASSERT_TRUE(WaitFor([&] { return site_->session_attempts.load() >= attempts; }));
    ASSERT_TRUE(WaitFor([&] { return !notify_->IsDispatching(); }));
    EXPECT_EQ(site_->session_attempts.load(), attempts);
  }
  site_->refuse_sessions = false;
  ASSERT_TRUE(WaitFor([&] {
    clock->Advance(TVqClientNotify::kReopenDelayMs);
    return notify_->HasSession();
  }));
  ASSERT_EQ(site_->Sessions().size(), 2u);
  Push(MakeNotify("CameraManager", "AfterReopen", 5));
  ASSERT_TRUE(WaitFor([&] { return receiver_->Seqs().size() == 1; }));
  // After the site disconnects, a dropped session stays closed.
  notify_->OnSiteDisconnect();
  EXPECT_TRUE(Session(1)->disconnected);
}

TEST_F(ClientNotifyTest, DestroyingWithAReopenWaitingWithdrawsIt) {
  ScopedManualClock clock;
  auto site = std::make_shared<FakeSiteConnection>();
  site->refuse_sessions = true;
  auto notify = std::make_shared<TVqClientNotify>(ParamsOf(site), site);
  TVqDelayedProcessThread* delayed = DelayedProcessThread();
  ASSERT_NE(delayed, nullptr);
  const int32_t calls_before = delayed->GetCount();
  // A refused open leaves the reopen waiting on the delayed-procedure thread until it is due.
  EXPECT_THROW(notify->OnSiteConnect(), std::runtime_error);
  ASSERT_TRUE(WaitFor([&] { return !notify->IsDispatching(); }));
  EXPECT_EQ(delayed->GetCount(), calls_before + 1);
  // The destructor waits for nothing that the clock holds up, and takes the reopen back.
  EXPECT_TRUE(ReturnsWithTheClockStill(clock.clock(), [&] { notify.reset(); }));
  EXPECT_EQ(delayed->GetCount(), calls_before);
  EXPECT_EQ(site->session_attempts.load(), 1);
}

// The dispatch of a login (one a phone at the gateway) holds no thread while no notification
// waits: it runs on the pool while it has work.
TEST(ClientNotifyThreadsTest, ManyLoginsHoldNoThreadEachBetweenNotifications) {
  constexpr int kLogins = 80;
  const size_t threads_before = ProcessThreadCount();
  struct Login {
    std::shared_ptr<FakeSiteConnection> site = std::make_shared<FakeSiteConnection>();
    std::shared_ptr<Receiver> receiver;
    std::shared_ptr<TVqClientNotify> notify;
  };
  std::vector<Login> logins(kLogins);
  for (Login& login : logins) {
    login.receiver = CreateClientSiteComponent<Receiver>(ParamsOf(login.site));
    login.notify = CreateClientSiteComponent<TVqClientNotify>(ParamsOf(login.site), login.site);
    login.notify->OnSiteConnect();
    for (int seq = 0; seq < 3; ++seq) {
      login.site->Sessions().back()->events->OnDatagram(MakeNotify("CameraManager", "CameraStatus", seq));
    }
  }
  for (int i = 0; i < kLogins; ++i) {
    ASSERT_TRUE(WaitFor([&] { return logins[i].receiver->Seqs().size() == 3; })) << "login " << i;
    EXPECT_EQ(logins[i].receiver->Seqs(), (std::vector<int>{0, 1, 2})) << "login " << i;
  }
  // The pool keeps up to 33 idle workers whoever used them; a thread a login would be 80.
  EXPECT_TRUE(WaitFor([&] { return ProcessThreadCount() <= threads_before + 40; }))
      << ProcessThreadCount() << " threads for " << kLogins << " logins, " << threads_before << " before";
  for (Login& login : logins) login.site->Disconnect();
}

}  // namespace
}  // namespace vq::testing
