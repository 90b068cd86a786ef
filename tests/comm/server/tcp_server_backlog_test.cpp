// The listener's queue: a burst of links that arrives while the listener thread is busy is
// queued by the kernel, not dropped (a dropped SYN costs its client a one-second retry).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <vector>

#include "comm/server/tcp_server_socket.h"
#include "comm/transport/net_util.h"
#include "comm/transport/tcp_client_socket.h"

namespace vq {
namespace {

TEST(TcpServerBacklogTest, SystemMaximumIsTheKernelsSetting) {
  int expected = 0;
  std::ifstream("/proc/sys/net/core/somaxconn") >> expected;
  if (expected <= 0) expected = SOMAXCONN;
  EXPECT_EQ(SystemMaxListenBacklog(), expected);
}

TEST(TcpServerBacklogTest, BurstIsQueuedWhileTheListenerThreadIsBusy) {
  // Far more than the old queue of 10, well within any system maximum worth running on.
  const int burst = std::min(200, SystemMaxListenBacklog() - 1);
  ASSERT_GT(burst, 20);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<IVqTCPServerClientSocketPtr> accepted;
  // The first accepted link holds the listener thread, so every later one waits in the queue.
  auto server = CreateTCPServerSocket([&](const IVqTCPServerClientSocketPtr& socket) {
    if (accepted.empty()) released.wait();
    accepted.push_back(socket);
  });
  server->Start(0);
  std::vector<IVqTCPClientSocketPtr> clients;
  for (int i = 0; i < burst; ++i) {
    auto client = CreateTCPClientSocket();
    // A queued link connects at once; a dropped one would not connect before the SYN retry.
    ASSERT_NO_THROW(client->Connect("127.0.0.1", server->GetTCPPort(), 5000)) << "link " << i;
    clients.push_back(client);
  }
  release.set_value();
  server->Stop();
  for (auto& socket : accepted) socket->Disconnect();
  for (auto& client : clients) client->Disconnect();
}

}  // namespace
}  // namespace vq
