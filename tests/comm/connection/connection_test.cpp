// Connections: the keep-alive chain and its loss rule, the bounded login commands, and the
// outbound connect's refusals.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "comm/session/connection.h"
#include "comm/connection/link_test_util.h"
#include "comm/manager/communication.h"
#include "comm/transport/tcp_listener.h"
#include "core/clock.h"
#include "core/threads/delayed_process_thread.h"
#include "data/messages/comm_errors.h"
#include "support/eventually.h"

namespace vq {
namespace {

using testing::RawClient;

class ConnectionAcceptAll : public IVqCommUserAuthentication {
 public:
  TVqAuthenticationResult Authenticate(const TGUID&, const TVqNetworkAddress&, const std::string&, const TPasswordWithText&,
                       TGUID& user_id) override {
    user_id = CreateGUID();
    return TVqAuthenticationResult::arAccepted;
  }
};

class ConnectionCatcher : public IVqConnectionEvents {
 public:
  std::mutex lock;
  IVqConnectionPtr last;
  void OnConnectionConnected(const IVqConnectionPtr& c) override {
    std::lock_guard<std::mutex> g(lock);
    last = c;
  }
  void OnConnectionDisconnected(const IVqConnectionPtr&) override {}
  std::shared_ptr<TVqConnection> Wait() {
    IVqConnectionPtr found;
    testing::Eventually([&] {
      std::lock_guard<std::mutex> g(lock);
      found = last;
      return found != nullptr;
    });
    return std::dynamic_pointer_cast<TVqConnection>(found);
  }
};

// The descriptor of this process's TCP link between the two addresses (IPv4), or -1.
int DescriptorOf(const TVqNetworkAddress& local, const TVqNetworkAddress& peer) {
  auto same = [](const sockaddr_in& a, const TVqNetworkAddress& b) {
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return a.sin_family == AF_INET && b.IP == ip && ntohs(a.sin_port) == b.TCPPort;
  };
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in l{}, p{};
    socklen_t ls = sizeof l, ps = sizeof p;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&l), &ls) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&p), &ps) != 0) continue;
    if (same(l, local) && same(p, peer)) return fd;
  }
  return -1;
}

// Captures keep-alive rounds instead of running them on the delayed-procedure thread.
struct CapturedSchedule {
  std::mutex lock;
  std::vector<std::pair<uint32_t, std::function<void()>>> rounds;
  CapturedSchedule() {
    SetKeepAliveScheduler([this](uint32_t delay, std::function<void()> proc) {
      std::lock_guard<std::mutex> g(lock);
      rounds.emplace_back(delay, std::move(proc));
    });
  }
  ~CapturedSchedule() { SetKeepAliveScheduler(nullptr); }
  size_t Count() {
    std::lock_guard<std::mutex> g(lock);
    return rounds.size();
  }
  std::pair<uint32_t, std::function<void()>> Take() {
    std::lock_guard<std::mutex> g(lock);
    auto r = rounds.front();
    rounds.erase(rounds.begin());
    return r;
  }
};

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    server = CreateCommunication(nullptr, std::make_shared<ConnectionAcceptAll>(), false);
    server->RegisterConnectionEvents(catcher);
    server->StartServer(0);
  }
  void TearDown() override { server->Shutdown(); }

  std::shared_ptr<ConnectionCatcher> catcher = std::make_shared<ConnectionCatcher>();
  IVqCommunicationPtr server;
};

TEST(KeepAliveTest, DelayRanges) {
  for (int i = 0; i < 2000; ++i) {
    uint32_t mobile = KeepAliveDelayMs(true);
    uint32_t desktop = KeepAliveDelayMs(false);
    ASSERT_GE(mobile, 25000u);
    ASSERT_LE(mobile, 34999u);
    ASSERT_GE(desktop, 55000u);
    ASSERT_LE(desktop, 64999u);
  }
}

// Rounds of many links drawn at different moments come due on the same whole seconds, at most
// one grid step before the drawn time and never after it.
TEST(KeepAliveTest, RoundsComeDueOnTheGrid) {
  struct Case {
    uint64_t now;
    uint32_t delay;
    uint32_t expected;
  };
  const Case cases[] = {
      {1000000, 25000, 25000},      // drawn on the grid: kept
      {1000001, 25000, 24999},      // one past: one earlier
      {1000999, 34999, 34001},      // 998 ms off the grid: that much earlier
      {4294967295u, 30000, 29705},  // a tick past 32 bits
      {1000500, 300, 0},            // shorter than the step to the grid below: at once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.now) + " + " + std::to_string(c.delay));
    const uint32_t delay = KeepAliveDelayOnGrid(c.now, c.delay);
    EXPECT_EQ(delay, c.expected);
    EXPECT_LE(delay, c.delay);
    if (delay > 0) {
      EXPECT_EQ((c.now + delay) % kKeepAliveGridMs, 0u);
    }
  }
}

using KeepAliveChainTest = ServerFixture;

// The chain starts with the link, sends "Noop" when its round comes, and goes on after an
// answer: mobile rounds come every 25-35 s.
TEST_F(KeepAliveChainTest, AnsweredNoopSchedulesTheNextRound) {
  CapturedSchedule schedule;
  RawClient mobile;
  mobile.callback->on_request = [](const IVqTCPChannelRequestPtr& r) { r->SendResponse(nullptr); };
  mobile.Open(server->GetTCPPort(), true);
  auto connection = catcher->Wait();
  ASSERT_TRUE(connection);
  EXPECT_TRUE(testing::Eventually([&] { return schedule.Count() > 0; }));
  ASSERT_EQ(schedule.Count(), 1u);
  auto [delay, round] = schedule.Take();
  EXPECT_GE(delay, 25000u);
  EXPECT_LT(delay, 35000u);
  round();
  // The next round is scheduled by the answer, on the link's reader.
  ASSERT_TRUE(testing::Eventually([&] { return schedule.Count() > 0; }));
  EXPECT_EQ(mobile.callback->requests.load(), 1);
  EXPECT_TRUE(connection->GetConnected());
  EXPECT_EQ(schedule.Count(), 1u);
}

// A link whose keep-alives have started ends once its peer leaves sent bytes untaken for as
// long as a keep-alive's answer may take, so a round's write never holds its pool thread for
// ever: the limit sits on the link's own descriptor.
TEST_F(KeepAliveChainTest, TheLinkCarriesTheSendStallLimit) {
  CapturedSchedule schedule;
  RawClient client;
  client.Open(server->GetTCPPort(), false);
  auto connection = catcher->Wait();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(testing::Eventually([&] { return schedule.Count() > 0; }));
  IVqSocketPtr socket = connection->GetChannel()->GetConnection()->GetSocket();
  const int fd = DescriptorOf(socket->GetLocalAddress(), socket->GetPeerAddress());
  ASSERT_GE(fd, 0) << "no descriptor of the link";
  unsigned int limit = 0;
  socklen_t size = sizeof limit;
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &limit, &size), 0);
  EXPECT_EQ(limit, kKeepAliveSendStallLimitMs);
}

// A peer that answers "Noop" with a coded error is alive (the chain goes on); any other error
// ends the connection and its chain.
TEST_F(KeepAliveChainTest, TheErrorAnswerDecidesWhetherTheConnectionStays) {
  struct Case {
    const char* name;
    std::function<void(const IVqTCPChannelRequestPtr&)> answer;
    bool stays;
  };
  const Case cases[] = {
      {"coded error",
       [](const IVqTCPChannelRequestPtr& r) { r->SendError(EVqCommProtocolError(kMsgCommProtocolError)); }, true},
      {"uncoded error", [](const IVqTCPChannelRequestPtr& r) { r->SendError(std::runtime_error("no")); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> g(catcher->lock);
      catcher->last = nullptr;  // the connection of the case before
    }
    CapturedSchedule schedule;
    RawClient client;
    client.callback->on_request = c.answer;
    client.Open(server->GetTCPPort(), false);
    auto connection = catcher->Wait();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(testing::Eventually([&] { return schedule.Count() == 1; }));
    connection->PingPeer();
    if (c.stays) {
      ASSERT_TRUE(testing::Eventually([&] { return schedule.Count() == 2; }));
      EXPECT_TRUE(connection->GetConnected());
    } else {
      ASSERT_TRUE(testing::Eventually([&] { return !connection->GetConnected(); }));
      EXPECT_TRUE(testing::Eventually([&] { return server->GetConnectionCount() == 0; }));
      EXPECT_EQ(schedule.Count(), 1u);
    }
    EXPECT_EQ(client.callback->requests.load(), 1);
  }
}

// No answer within 30 s of the process clock ends the connection. The round returns at once:
// no thread waits for the answer.
TEST_F(KeepAliveChainTest, UnansweredNoopDisconnectsAfterThirtySeconds) {
  CapturedSchedule schedule;
  RawClient client;  // keeps every request unanswered
  client.Open(server->GetTCPPort(), false);
  auto connection = catcher->Wait();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(testing::Eventually([&] { return schedule.Count() == 1; }));

  ScopedManualClock clock;
  connection->PingPeer();
  ASSERT_TRUE(testing::Eventually([&] { return client.callback->requests > 0; }));
  clock->Advance(29000);
  // Whatever the delayed-procedure thread finds due by now has been handed on once a call
  // added now has run.
  auto probe = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(DelayedProcessThread()->AddAnonymProc(0, std::make_shared<TProc>([probe] { *probe = true; })));
  ASSERT_TRUE(testing::Eventually([&] { return probe->load(); }));
  EXPECT_TRUE(connection->GetConnected());
  clock->Advance(1000);
  ASSERT_TRUE(testing::Eventually([&] { return !connection->GetConnected(); }));
  EXPECT_TRUE(testing::Eventually([&] { return server->GetConnectionCount() == 0; }));
  EXPECT_EQ(schedule.Count(), 1u);  // no round after the loss
}

// A link that goes while its "Noop" waits ends the chain: no crash, no further round, and the
// pending keep-alive does not keep the ended connection alive.
TEST_F(KeepAliveChainTest, LinkLossWhileTheNoopWaitsEndsTheChain) {
  CapturedSchedule schedule;
  RawClient client;  // keeps every request unanswered
  client.Open(server->GetTCPPort(), false);
  std::weak_ptr<TVqConnection> weak;
  {
    auto connection = catcher->Wait();
    ASSERT_TRUE(connection);
    weak = connection;
    ASSERT_TRUE(testing::Eventually([&] { return schedule.Count() == 1; }));
    connection->PingPeer();
  }
  ASSERT_TRUE(testing::Eventually([&] { return client.callback->requests > 0; }));
  client.Close();
  ASSERT_TRUE(testing::Eventually([&] { return server->GetConnectionCount() == 0; }));
  {
    std::lock_guard<std::mutex> g(catcher->lock);
    catcher->last = nullptr;
  }
  EXPECT_TRUE(testing::Eventually([&] { return weak.expired(); }));
  EXPECT_EQ(schedule.Count(), 1u);
}

// The outbound "Login" does not wait for ever on a peer that never answers.
TEST(LoginCommandTest, UnansweredLoginTimesOut) {
  TcpListener listener;
  listener.Open(0);
  std::shared_ptr<testing::ScriptedCallback> silent = std::make_shared<testing::ScriptedCallback>();
  IVqTCPServerChannelPtr peer_channel;
  std::promise<void> ready;
  std::thread peer([&] {
    IVqTCPSocketPtr socket = listener.Accept(10000);
    TVqConnectionConnect connect(CreateTCPConnection(socket));
    auto provider = CreateSSLProvider(nullptr, csAvoidSSL);
    RunServerHandshake(connect, *provider, nullptr, CreateGUID());
    connect.ReadType();
    TVqHostInfo host;
    TGUID id;
    bool mobile;
    IVqDataPtr version;
    connect.ReadConnectionInfo(host, id, mobile, version);
    connect.WriteResultSuccess(false);
    peer_channel = CreateTCPServerChannel(connect.Connection());
    ready.set_value();
    peer_channel->ProcessMessages(silent, nullptr);
  });

  CapturedSchedule schedule;
  IVqCommunicationPtr client = CreateCommunication(nullptr, nullptr, false);
  IVqClientConnectionPtr connection = client->CreateConnection();
  connection->Connect(TVqNetworkAddress("127.0.0.1", listener.Port()));
  ready.get_future().wait();

  auto clock = std::make_shared<TManualClock>();
  IClockPtr old = SetClock(clock);
  auto login = std::async(std::launch::async, [&] {
    try {
      connection->CreateLogin("frank", TPasswordWithText::Create("h", "p", "t"));
    } catch (const EVqCommTimeout&) {
      return true;
    } catch (...) {
    }
    return false;
  });
  EXPECT_TRUE(testing::Eventually([&] { return silent->requests > 0; }));
  clock->Advance(59000);
  EXPECT_EQ(login.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  for (int i = 0; i < 2000 && login.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; ++i) {
    clock->Advance(500);
  }
  EXPECT_TRUE(login.get());
  SetClock(old);
  connection->Disconnect();
  client->Shutdown();
  peer_channel->Disconnect();
  peer.join();
}

TEST(ClientConnectionTest, ConnectRefusals) {
  IVqCommunicationPtr client = CreateCommunication(nullptr, nullptr, false);
  IVqClientConnectionPtr connection = client->CreateConnection();
  EXPECT_THROW(connection->Connect(TVqNetworkAddress("127.0.0.1", 0)), EVqCommConnectFailed);
  EXPECT_THROW(connection->Connect(TVqNetworkAddress("127.0.0.1", 1)), EVqCommAlreadyConnected);
  client->Shutdown();
}

// A HostID that is not the one asked for is refused.
TEST_F(ServerFixture, UnexpectedHostIDRefused) {
  IVqCommunicationPtr client = CreateCommunication(nullptr, nullptr, false);
  IVqClientConnectionPtr connection = client->CreateConnection();
  EXPECT_THROW(connection->Connect(TVqHostInfo{CreateGUID(), TVqNetworkAddress("127.0.0.1", server->GetTCPPort())}),
               EVqCommInvalidRemoteHost);
  IVqClientConnectionPtr right = client->CreateConnection();
  right->Connect(TVqHostInfo{server->GetLocalHostID(), TVqNetworkAddress("127.0.0.1", server->GetTCPPort())});
  EXPECT_TRUE(right->GetConnected());
  EXPECT_EQ(right->GetPeerHost().HostID, server->GetLocalHostID());
  client->Shutdown();
}

}  // namespace
}  // namespace vq
