// A listener that stops accepting while links wait in its queue is logged, whatever holds its
// accepting thread, again while it lasts, and so is its recovery; the listener reports its own
// queue and progress.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "comm/server/listener_stall_watch.h"
#include "comm/server/tcp_server_socket.h"
#include "comm/transport/tcp_client_socket.h"
#include "comm/transport/tcp_listener.h"
#include "core/clock.h"
#include "support/eventually.h"
#include "support/loopback_dial.h"
#include "support/log_capture.h"
#include "support/test_clock.h"

namespace vq {
namespace {

using testing::LogCapture;

constexpr char kStallLine[] = "none was accepted for";
constexpr char kResumeLine[] = "accepts again after";

std::string LineWith(const char* needle) {
  for (const std::string& line : LogCapture::Lines())
    if (line.find(needle) != std::string::npos) return line;
  return {};
}

// A server whose handler holds its accepting thread on the first link until release is set;
// one client is dialled in.
struct HeldServer {
  std::promise<void> release;
  bool released_set = false;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> accepted{0};
  std::vector<IVqTCPServerClientSocketPtr> links;
  IVqTCPServerSocketPtr server = CreateTCPServerSocket([this](const IVqTCPServerClientSocketPtr& link) {
    links.push_back(link);
    if (++accepted == 1) released.wait();
  });
  int port = (server->Start(0), server->GetTCPPort());
  std::vector<IVqTCPClientSocketPtr> clients{testing::DialLoopback(port)};

  void Release() {
    released_set = true;
    release.set_value();
  }

  ~HeldServer() {
    // A test that failed before letting go must not leave the accepting thread held.
    if (!released_set) release.set_value();
    server->Stop();
    for (auto& link : links) link->Disconnect();
    for (auto& c : clients) c->Disconnect();
  }
};

TEST(ListenerStallTest, ListenerReportsItsQueueAndWhatItTookOff) {
  TcpListener listener;
  listener.Open(0);
  EXPECT_EQ(listener.QueuedLinks(), 0u);
  auto a = testing::DialLoopback(listener.Port());
  auto b = testing::DialLoopback(listener.Port());
  EXPECT_TRUE(testing::Eventually([&] { return listener.QueuedLinks() == 2; }));
  EXPECT_EQ(listener.Dequeued(), 0u);
  EXPECT_EQ(listener.AcceptPhase(), TcpListener::Phase::kOutside);
  auto first = listener.Accept(5000);
  ASSERT_TRUE(first);
  EXPECT_EQ(listener.QueuedLinks(), 1u);
  EXPECT_EQ(listener.Dequeued(), 1u);
  EXPECT_EQ(listener.AcceptPhase(), TcpListener::Phase::kOutside);
  listener.Close();
  EXPECT_EQ(listener.QueuedLinks(), 0u);
}

// The watch's rule on the manual clock: links waiting with nothing taken off for five seconds
// make a line, repeated every 30 s; progress or an empty queue ends the stall.
TEST(ListenerStallTest, WatchLogsAStallOnceItLastsAndItsEnd) {
  ScopedManualClock clock;
  LogCapture capture;
  TVqListenerStallWatch watch(4321);
  const auto look_each_second = [&](int seconds, uint32_t queued, uint64_t& dequeued, uint64_t taken_per_look) {
    for (int i = 0; i < seconds; ++i) {
      clock->Advance(1000);
      dequeued += taken_per_look;
      watch.Look(queued, dequeued, TcpListener::Phase::kWaiting);
    }
  };
  uint64_t dequeued = 0;
  look_each_second(60, 0, dequeued, 0);  // idle: nothing waits
  look_each_second(60, 7, dequeued, 1);  // busy but moving
  EXPECT_EQ(LogCapture::Count(kStallLine), 0);

  look_each_second(5, 3, dequeued, 0);  // the first look only starts the count
  EXPECT_EQ(LogCapture::Count(kStallLine), 0);
  look_each_second(1, 3, dequeued, 0);
  ASSERT_EQ(LogCapture::Count(kStallLine), 1);
  EXPECT_NE(LineWith(kStallLine).find("3 links wait in the queue of port 4321 and none was accepted for 5 s; the "
                                      "accepting thread is waiting for the socket to become readable"),
            std::string::npos)
      << LineWith(kStallLine);
  look_each_second(29, 3, dequeued, 0);
  EXPECT_EQ(LogCapture::Count(kStallLine), 1);
  look_each_second(1, 3, dequeued, 0);
  EXPECT_EQ(LogCapture::Count(kStallLine), 2);
  EXPECT_EQ(LogCapture::Count(kResumeLine), 0);

  look_each_second(1, 2, dequeued, 1);
  EXPECT_EQ(LogCapture::Count(kResumeLine), 1);
  EXPECT_NE(LineWith(kResumeLine).find("port 4321 accepts again after 36 s"), std::string::npos)
      << LineWith(kResumeLine);
  // A short pause is no stall, and its end says nothing.
  look_each_second(3, 2, dequeued, 0);
  look_each_second(1, 0, dequeued, 0);
  EXPECT_EQ(LogCapture::Count(kStallLine), 2);
  EXPECT_EQ(LogCapture::Count(kResumeLine), 1);
}

// The listener's own thread is held by its handler while links queue: the server's watch, on
// another thread, says so once the manual clock has moved five seconds on, and says when it
// accepts again.
TEST(ListenerStallTest, ServerLogsAnAcceptHeldUpInItsHandler) {
  ScopedManualClock clock;
  LogCapture capture;
  HeldServer held;
  const int port = held.port;
  auto& clients = held.clients;
  auto& accepted = held.accepted;
  ASSERT_TRUE(testing::Eventually([&] { return accepted.load() == 1; }));
  for (int i = 0; i < 3; ++i) clients.push_back(testing::DialLoopback(port));

  const uint64_t start = clock->TickMs();
  ASSERT_TRUE(testing::AdvanceUntil(clock.clock(), 120000, [] { return LogCapture::Count(kStallLine) > 0; }));
  EXPECT_GE(clock->TickMs() - start, TVqListenerStallWatch::kStallMs);
  const std::string line = LineWith(kStallLine);
  EXPECT_NE(line.find("3 links wait in the queue of port " + std::to_string(port)), std::string::npos) << line;
  EXPECT_NE(line.find("handing the last link over"), std::string::npos) << line;

  held.Release();
  ASSERT_TRUE(testing::Eventually([&] { return accepted.load() == 4; }));
  EXPECT_TRUE(testing::AdvanceUntil(clock.clock(), 10000, [] { return LogCapture::Count(kResumeLine) > 0; }));
}

// A stall that goes on while more links arrive: the server's watch says so again after 30 s
// with the queue as it is then, and when the handler lets go its end says how long it lasted.
TEST(ListenerStallTest, AServerStallIsRepeatedWithItsQueueAndItsEndSaysHowLong) {
  ScopedManualClock clock;
  LogCapture capture;
  HeldServer held;
  const int port = held.port;
  auto& clients = held.clients;
  auto& accepted = held.accepted;
  ASSERT_TRUE(testing::Eventually([&] { return accepted.load() == 1; }));
  clients.push_back(testing::DialLoopback(port));
  const std::string queue = "links wait in the queue of port " + std::to_string(port);
  ASSERT_TRUE(testing::AdvanceUntil(clock.clock(), 120000, [] { return LogCapture::Count(kStallLine) > 0; }));
  EXPECT_NE(LineWith(kStallLine).find("1 " + queue), std::string::npos) << LineWith(kStallLine);

  for (int i = 0; i < 2; ++i) clients.push_back(testing::DialLoopback(port));
  ASSERT_TRUE(testing::AdvanceUntil(clock.clock(), 60000, [] { return LogCapture::Count(kStallLine) > 1; }));
  std::string again;
  for (const std::string& line : LogCapture::Lines())
    if (line.find(kStallLine) != std::string::npos) again = line;
  EXPECT_NE(again.find("3 " + queue), std::string::npos) << again;
  EXPECT_EQ(LogCapture::Count(kResumeLine), 0);

  held.Release();
  ASSERT_TRUE(testing::Eventually([&] { return accepted.load() == 4; }));
  ASSERT_TRUE(testing::AdvanceUntil(clock.clock(), 10000, [] { return LogCapture::Count(kResumeLine) > 0; }));
  const std::string end = LineWith(kResumeLine);
  const size_t after = end.find("accepts again after ");
  ASSERT_NE(after, std::string::npos) << end;
  EXPECT_GE(std::stoi(end.substr(after + 20)), 35) << end;  // 5 s to the first line, 30 s to the second
}

}  // namespace
}  // namespace vq
