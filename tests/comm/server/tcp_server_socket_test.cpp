// The listening socket: start/stop cycles, refusal of a busy port, and accepting several
// links at once on the listener thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "comm/server/tcp_server_socket.h"
#include "comm/transport/tcp_client_socket.h"
#include "comm/transport/tcp_listener.h"
#include "support/eventually.h"
#include "support/loopback_dial.h"

namespace vq {
namespace {

// Filled by the handler on the listener thread and read by the test thread, which is why both go
// through the lock.
struct Accepted {
  std::mutex lock;
  std::vector<IVqTCPServerClientSocketPtr> sockets;
  std::set<std::thread::id> threads;

  size_t Count() {
    std::lock_guard<std::mutex> g(lock);
    return sockets.size();
  }
  // Counts every link since the struct was made, so n is a running total. Each poll takes the lock
  // only inside Count, leaving the handler free to add links between polls.
  bool WaitFor(size_t n) {
    return testing::Eventually([&] { return Count() >= n; });
  }
};

// The handler keeps a reference to accepted, so the caller declares it before the server and keeps
// it alive while links can still arrive.
IVqTCPServerSocketPtr MakeServer(Accepted& accepted) {
  return CreateTCPServerSocket([&accepted](const IVqTCPServerClientSocketPtr& s) {
    std::lock_guard<std::mutex> g(accepted.lock);
    accepted.sockets.push_back(s);
    accepted.threads.insert(std::this_thread::get_id());
  });
}

TEST(TcpServerSocketTest, BusyPortRaisesAndStaysInactive) {
  TcpListener other;
  // Port 0 lets the system pick a free port; other then holds it, so the Start below finds it
  // taken.
  other.Open(0);
  Accepted accepted;
  auto server = MakeServer(accepted);
  EXPECT_ANY_THROW(server->Start(other.Port()));
  EXPECT_FALSE(server->GetActive());
}

TEST(TcpServerSocketTest, SeveralClientsAreAllAcceptedOnTheListenerThread) {
  Accepted accepted;
  auto server = MakeServer(accepted);
  server->Start(0);
  ASSERT_TRUE(server->GetActive());
  std::vector<IVqTCPClientSocketPtr> clients;
  std::vector<std::thread> dialers;
  std::mutex lock;
  for (int i = 0; i < 8; ++i) {
    dialers.emplace_back([&] {
      auto c = testing::DialLoopback(server->GetTCPPort());
      std::lock_guard<std::mutex> g(lock);
      clients.push_back(c);
    });
  }
  // Joined before the first ASSERT that could return early: the dialers use this test's locals,
  // and destroying a joinable std::thread ends the process.
  for (auto& t : dialers) t.join();
  ASSERT_TRUE(accepted.WaitFor(8));
  // Eight handler calls left one distinct thread id, and the next check shows it is not the test's
  // own.
  EXPECT_EQ(accepted.threads.size(), 1u);
  EXPECT_NE(accepted.threads.count(std::this_thread::get_id()), 1u);
  EXPECT_EQ(accepted.sockets[0]->GetTCPServer(), server);
  server->Stop();
  EXPECT_FALSE(accepted.sockets[0]->GetTCPServer()->GetActive());
}

TEST(TcpServerSocketTest, StartStopStartOnOnePort) {
  Accepted accepted;
  auto server = MakeServer(accepted);
  server->Stop();  // never started: nothing
  server->Start(0);
  // Read while the server is active, so that the later starts can ask for the same port by number.
  const int port = server->GetTCPPort();
  server->Stop();
  server->Stop();  // second stop: nothing
  EXPECT_FALSE(server->GetActive());
  server->Start(port);
  auto c = testing::DialLoopback(port);
  EXPECT_TRUE(accepted.WaitFor(1));
  server->Start(port);  // restarts in place
  EXPECT_TRUE(server->GetActive());
  auto d = testing::DialLoopback(port);
  // The link from before the restart is still counted, so 2 means one new link came in after it.
  EXPECT_TRUE(accepted.WaitFor(2));
}

// A handler that raises loses that link only; the listener goes on accepting.
TEST(TcpServerSocketTest, FailingHandlerDoesNotStopTheListener) {
  std::atomic<int> calls{0};
  auto server = CreateTCPServerSocket([&](const IVqTCPServerClientSocketPtr&) {
    // The count goes up before the throw, so the failed call is included: call 1 raises, call 2
    // returns, and the total is 2.
    if (++calls == 1) throw std::runtime_error("handler failed");
  });
  server->Start(0);
  auto a = testing::DialLoopback(server->GetTCPPort());
  auto b = testing::DialLoopback(server->GetTCPPort());
  EXPECT_TRUE(testing::Eventually([&] { return calls.load() >= 2; }));
  EXPECT_EQ(calls.load(), 2);
  EXPECT_TRUE(server->GetActive());
}

}  // namespace
}  // namespace vq
