// Logins while the link poller cannot serve: every thread it has is held in a stint and the
// CPUs read as short, so it adds none. A link before its login, and the links a login opens on
// its way, read on threads of their own, so the login is answered; once logged in, links park
// again. Those threads run at the process's priority, ahead of the poller's, even where the
// pool's idle workers were started by lowered threads.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <vector>

#include "comm/manager/communication.h"
#include "comm/session/connection_intf.h"
#include "comm/session/login.h"
#include "comm/tasks/comm_thread_task.h"
#include "comm/tasks/link_poller.h"
#include "comm/tasks/thread_priority.h"
#include "core/threads/thread_pool.h"
#include "support/eventually.h"

namespace vq {
namespace login_ahead {
namespace {

class AcceptAll : public IVqCommUserAuthentication {
 public:
  TVqAuthenticationResult Authenticate(const TGUID&, const TVqNetworkAddress&, const std::string&,
                                       const TPasswordWithText&, TGUID& user_id) override {
    user_id = user;
    return TVqAuthenticationResult::arAccepted;
  }
  TGUID user = CreateGUID();
};

struct Held {
  std::atomic<bool> release{false};
  std::atomic<bool> entered{false};
  int fds[2] = {-1, -1};
  ~Held() {
    Release();
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  void Release() {
    release = true;
    release.notify_all();
  }
};

TEST(LoginAheadOfParkedLinks, ALoginIsAnsweredWhileThePollerCannotServeAndItsLinksParkOnceIn) {
  // One set whose stints always read as waiting for a CPU: it never gets a second thread.
  auto poller = std::make_shared<TVqLinkPoller>(1, TVqLinkPoller::kMaxThreads,
                                                [](const std::vector<pid_t>&, int64_t) { return true; });
  TVqLinkPoller::Share(poller);
  // Managers of later tests get a poller of their own again, whoever still holds this one.
  struct Unshare {
    ~Unshare() { TVqLinkPoller::Share(nullptr); }
  } unshare;
  // Released before the poller goes (which waits for the stint), however the test ends.
  auto held = std::make_shared<Held>();
  struct ReleaseAtEnd {
    std::shared_ptr<Held> held;
    ~ReleaseAtEnd() { held->Release(); }
  } release_at_end{held};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, held->fds), 0);
  poller->Watch(held->fds[0], [held] {
    held->entered = true;
    held->release.wait(false);
  });
  ASSERT_EQ(write(held->fds[1], "x", 1), 1);
  ASSERT_TRUE(testing::Eventually([&] { return held->entered.load(); }));
  ASSERT_EQ(poller->GetThreadCount(), 1);

  auto auth = std::make_shared<AcceptAll>();
  IVqCommunicationPtr server = CreateCommunication(nullptr, auth, false);
  IVqCommunicationPtr client = CreateCommunication(nullptr, nullptr, false);
  server->StartServer(0);
  const int port = server->GetTCPPort();
  IVqClientConnectionPtr connection;
  auto login = std::async(std::launch::async, [&]() -> std::string {
    try {
      // The phone's own links read on their threads too: they share the poller here.
      TVqLoginLinksScope login_links;
      connection = client->CreateConnection();
      connection->Connect(TVqNetworkAddress("127.0.0.1", port));
      IVqClientLoginPtr in = connection->CreateLogin("user", TPasswordWithText::Create("", "secret", ""));
      return in->GetConnected() ? "" : "not connected after its login";
    } catch (const std::exception& e) {
      return e.what();
    }
  });
  // Generous: unanswered, the link would be closed at its login bound of 30 s.
  const bool answered = login.wait_for(std::chrono::seconds(25)) == std::future_status::ready;
  // The server's link, logged in, parks in the set nobody serves.
  const bool parked = answered && testing::Eventually([&] { return poller->GetWatchCount() >= 1; });
  held->Release();
  ASSERT_TRUE(answered) << "the login waited for the poller";
  EXPECT_EQ(login.get(), "");
  EXPECT_TRUE(parked) << "no link parked once logged in";
  if (connection) connection->Disconnect();
  client->Shutdown();
  server->Shutdown();
}

TEST(LoginAheadOfParkedLinks, LinksWaitingForTheirLoginHoldNoMoreThreadsThanTheMostAndLetThemGoOnceIn) {
  constexpr int kMost = 2;
  constexpr int kLinks = 6;
  struct Restore {
    int most;
    ~Restore() { SetMostThreadsHeldForLogins(most); }
  } restore{SetMostThreadsHeldForLogins(kMost)};
  const TVqLoginHoldCounts before = GetLoginHoldCounts();
  ASSERT_EQ(before.Holding, 0);

  auto auth = std::make_shared<AcceptAll>();
  IVqCommunicationPtr server = CreateCommunication(nullptr, auth, false);
  IVqCommunicationPtr client = CreateCommunication(nullptr, nullptr, false);
  server->StartServer(0);
  const TVqNetworkAddress address("127.0.0.1", server->GetTCPPort());
  std::vector<IVqClientConnectionPtr> connections;
  for (int i = 0; i < kLinks; ++i) {
    connections.push_back(client->CreateConnection());
    connections.back()->Connect(address);
  }
  // Every server link, through its handshake and with nothing to read before its login, has
  // asked to hold its thread: it holds it, or it gave the hold up and parked.
  const auto asked = [&] {
    const TVqLoginHoldCounts now = GetLoginHoldCounts();
    return now.Holding + static_cast<int>(now.Declined - before.Declined);
  };
  ASSERT_TRUE(testing::Eventually([&] { return asked() >= kLinks; })) << asked() << " of " << kLinks << " asked";
  EXPECT_EQ(GetLoginHoldCounts().Holding, kMost);
  EXPECT_EQ(server->GetPreLoginLinkCount(), static_cast<size_t>(kLinks));

  // Parked or held, each link's login is answered, and a held one lets its thread go.
  std::vector<IVqClientLoginPtr> logins;
  for (auto& connection : connections) {
    logins.push_back(connection->CreateLogin("user", TPasswordWithText::Create("", "secret", "")));
    EXPECT_TRUE(logins.back()->GetConnected());
  }
  EXPECT_TRUE(testing::Eventually([] { return GetLoginHoldCounts().Holding == 0; }))
      << GetLoginHoldCounts().Holding << " still held after the logins";
  for (auto& connection : connections) connection->Disconnect();
  client->Shutdown();
  server->Shutdown();
}

TEST(LoginAheadOfParkedLinks, ALinkThatEndsBeforeItsLoginLetsItsHoldGo) {
  const TVqLoginHoldCounts before = GetLoginHoldCounts();
  auto auth = std::make_shared<AcceptAll>();
  IVqCommunicationPtr server = CreateCommunication(nullptr, auth, false);
  IVqCommunicationPtr client = CreateCommunication(nullptr, nullptr, false);
  server->StartServer(0);
  IVqClientConnectionPtr connection = client->CreateConnection();
  connection->Connect(TVqNetworkAddress("127.0.0.1", server->GetTCPPort()));
  ASSERT_TRUE(testing::Eventually([&] { return GetLoginHoldCounts().Holding == before.Holding + 1; }));
  connection->Disconnect();
  EXPECT_TRUE(testing::Eventually([&] { return GetLoginHoldCounts().Holding == before.Holding; }))
      << "a link that ended unlogged kept its hold";
  client->Shutdown();
  server->Shutdown();
}

// The user check notes whether the thread it runs on is at the process's priority.
class NotePriority : public AcceptAll {
 public:
  TVqAuthenticationResult Authenticate(const TGUID& login_id, const TVqNetworkAddress& peer, const std::string& name,
                                       const TPasswordWithText& password, TGUID& user_id) override {
    at_process_priority = AtProcessPriority() ? 1 : 0;
    return AcceptAll::Authenticate(login_id, peer, name, password, user_id);
  }
  std::atomic<int> at_process_priority{-1};
};

TEST(LoginAheadOfParkedLinks, ALinkInItsLoginReadsAtTheProcesssPriorityWhileThePoolsIdleWorkersRunLowered) {
  ASSERT_TRUE(AtProcessPriority()) << "the test's own thread runs lowered";
  // Idle workers on top of the pool's stack that lowered themselves, as those a link poller's
  // thread starts do: a link's reader taken from the pool would run on one of them.
  constexpr int kLowered = 8;
  std::latch all_in(kLowered);
  std::vector<IVqThreadPoolTaskPtr> lowering;
  for (int i = 0; i < kLowered; ++i) {
    lowering.push_back(TVqThreadPool::CreateTask(
        TProc([&] {
          LowerCurrentThreadPriority(kLinkReaderNiceSteps);
          all_in.arrive_and_wait();  // each on a worker of its own
        }),
        "LowerItself"));
    TVqThreadPool::QueueLongRunningTask(lowering.back());
  }
  for (auto& task : lowering) ASSERT_TRUE(task->WaitFor(60000));
  ASSERT_TRUE(testing::Eventually([] { return TVqThreadPool::GetIdleThreadCount() >= kLowered; }));

  auto auth = std::make_shared<NotePriority>();
  IVqCommunicationPtr server = CreateCommunication(nullptr, auth, false);
  IVqCommunicationPtr client = CreateCommunication(nullptr, nullptr, false);
  server->StartServer(0);
  IVqClientConnectionPtr connection = client->CreateConnection();
  connection->Connect(TVqNetworkAddress("127.0.0.1", server->GetTCPPort()));
  IVqClientLoginPtr login = connection->CreateLogin("user", TPasswordWithText::Create("", "secret", ""));
  EXPECT_TRUE(login->GetConnected());
  EXPECT_EQ(auth->at_process_priority.load(), 1) << "the login was checked on a lowered thread";
  connection->Disconnect();
  client->Shutdown();
  server->Shutdown();
}

TEST(LoginAheadOfParkedLinks, ThePollersThreadsServeLinksBelowTheProcesssPriority) {
  auto poller = std::make_shared<TVqLinkPoller>(1);
  auto held = std::make_shared<Held>();
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, held->fds), 0);
  std::atomic<int> lowered{-1};
  poller->Watch(held->fds[0], [&lowered] { lowered = AtProcessPriority() ? 0 : 1; });
  ASSERT_EQ(write(held->fds[1], "x", 1), 1);
  ASSERT_TRUE(testing::Eventually([&] { return lowered.load() != -1; }));
  EXPECT_EQ(lowered.load(), 1) << "a poller's thread served a link at the process's priority";
}

}  // namespace
}  // namespace login_ahead
}  // namespace vq
