// Readers of idle links park instead of holding a thread each: many idle links on loopback cost
// a few threads, and still answer requests and deliver datagrams in order once input comes; a
// handler that blocks holds its own link alone, and its link's next message waits for it; a
// disconnect while a worker serves the link ends the task cleanly; TLS data already decrypted
// or taken in before a park is served without waiting for more, two datagrams of one TLS record
// included.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "comm/channel/channel_message.h"
#include "comm/channel/tcp_channel.h"
#include "comm/comm_test_util.h"
#include "comm/tasks/link_poller.h"
#include "comm/tls/tls_test_pair.h"
#include "data/vq_data.h"
#include "support/eventually.h"
#include "support/thread_state.h"

namespace vq {
namespace parked_readers {

using testing::ProcessThreadCount;

// Runs `f` when the scope ends, however it ends (a failed assertion returns early).
template <class F>
struct AtScopeEnd {
  F f;
  ~AtScopeEnd() { f(); }
};
template <class F>
AtScopeEnd(F) -> AtScopeEnd<F>;

IVqDataPtr Value(int v) {
  IVqDataPtr d = CreateVqData();
  d->WriteInteger("Value", v);
  return d;
}

// Echoes requests ({"Echo": Value}) and records datagrams' values in arrival order.
class Recorder final : public IVqTCPChannelCallback {
 public:
  std::function<void(const IVqTCPChannelRequestPtr&)> on_request;

  void OnRequest(const IVqTCPChannelRequestPtr& r) override {
    if (on_request) return on_request(r);
    IVqDataPtr answer = CreateVqData();
    answer->WriteInteger("Echo", r->GetData()->ReadInteger("Value", -1));
    r->SendResponse(answer);
  }
  void OnDatagram(const IVqTCPChannelDatagramPtr& d) override {
    std::lock_guard<std::mutex> g(mutex_);
    datagrams_.push_back(d->GetData()->ReadInteger("Value", -1));
  }
  void OnDisconnect(const IVqTCPChannelPtr&) override { ++disconnects; }

  std::vector<int> Datagrams() {
    std::lock_guard<std::mutex> g(mutex_);
    return datagrams_;
  }

  std::atomic<int> disconnects{0};

 private:
  std::mutex mutex_;
  std::vector<int> datagrams_;
};
using RecorderPtr = std::shared_ptr<Recorder>;

struct Link {
  IVqTCPServerChannelPtr client;
  IVqTCPServerChannelPtr server;
  RecorderPtr client_handler = std::make_shared<Recorder>();
  RecorderPtr server_handler = std::make_shared<Recorder>();
};

class ParkedReaderTest : public ::testing::Test {
 protected:
  // Links are handed out by reference and never move.
  ParkedReaderTest() { links_.reserve(256); }

  void TearDown() override {
    for (auto& link : links_) {
      link.client->Disconnect();
      link.server->Disconnect();
    }
    // Bounded: a reader that never ends with its link fails the test rather than hanging it.
    const std::vector<std::string> running = manager_->WaitForTasksFor(20000);
    EXPECT_TRUE(running.empty()) << running.size() << " link readers did not end with their links, the first "
                                 << (running.empty() ? "" : running.front());
  }

  Link& AddLink(IVqSocketPtr client, IVqSocketPtr server) {
    Link& link = links_.emplace_back();
    link.client = StartTCPServerChannelTask(manager_, CreateTCPConnection(std::move(client)), link.client_handler,
                                            "client " + std::to_string(links_.size()));
    link.server = StartTCPServerChannelTask(manager_, CreateTCPConnection(std::move(server)), link.server_handler,
                                            "server " + std::to_string(links_.size()));
    return link;
  }
  Link& AddLink() {
    auto sockets = testing::MakeSocketPair();
    return AddLink(sockets.client, sockets.server);
  }

  // Every reader of the test's links waits parked on the poller.
  bool AllParked() {
    return testing::Eventually([&] { return poller_->GetWatchCount() >= 2 * links_.size(); });
  }

  // The pool's idle workers are kept (up to 33) whatever holds links; 400 readers of their own
  // would be far above this.
  static constexpr size_t kFewThreads = 40;

  IVqCommunicationThreadTaskManagerPtr manager_ = CreateCommunicationThreadTaskManager();
  // The process's poller, the one the manager's tasks park on.
  TVqLinkPollerPtr poller_ = TVqLinkPoller::Shared();
  std::vector<Link> links_;
};

TEST_F(ParkedReaderTest, TwoHundredIdleLinksHoldAFewThreadsAndAnswerInOrder) {
  const size_t threads_before = ProcessThreadCount();
  for (int i = 0; i < 200; ++i) AddLink();
  ASSERT_TRUE(testing::Eventually([&] { return ProcessThreadCount() <= threads_before + kFewThreads; }))
      << ProcessThreadCount() << " threads for 400 idle readers, " << threads_before << " before";
  ASSERT_TRUE(AllParked()) << poller_->GetWatchCount() << " of " << 2 * links_.size() << " readers parked";

  // A burst of datagrams on every link: the reader serves what its receives read ahead before
  // it parks again (nothing more comes to wake it for them), in order.
  constexpr int kDatagrams = 50;
  for (size_t l = 0; l < links_.size(); ++l) {
    for (int i = 0; i < kDatagrams; ++i) links_[l].client->SendDatagram("Seq", Value(i));
  }
  std::vector<int> expected(kDatagrams);
  for (int i = 0; i < kDatagrams; ++i) expected[i] = i;
  for (size_t l = 0; l < links_.size(); ++l) {
    ASSERT_TRUE(testing::Eventually([&] { return links_[l].server_handler->Datagrams().size() >= kDatagrams; }))
        << "link " << l << ": " << links_[l].server_handler->Datagrams().size() << " datagrams served";
    EXPECT_EQ(links_[l].server_handler->Datagrams(), expected) << "link " << l;
  }
  // Then requests both ways.
  for (size_t l = 0; l < links_.size(); ++l) {
    const int v = static_cast<int>(l) * 7;
    IVqDataPtr answer = links_[l].client->SendRequest("Echo", Value(v), 30);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ReadInteger("Echo", -1), v) << "link " << l;
    // The server side asks too: the other direction's reader parks and resumes the same way.
    answer = links_[l].server->SendRequest("Echo", Value(v + 1), 30);
    EXPECT_EQ(answer->ReadInteger("Echo", -1), v + 1) << "link " << l;
  }
  ASSERT_TRUE(AllParked());
  EXPECT_TRUE(testing::Eventually([&] { return ProcessThreadCount() <= threads_before + kFewThreads; }))
      << ProcessThreadCount() << " threads after the links were served, " << threads_before << " before";
}

TEST_F(ParkedReaderTest, AHandlerBlockedOnOneLinkHoldsUpNoOtherLinkAndNoLaterMessageOfItsOwn) {
  Link& slow = AddLink();
  Link& quick = AddLink();
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false;   // the slow handler runs
  bool release = false;  // under mutex
  // The handler goes when the test ends, whatever failed, so that its link's reader can end;
  // the test's state lives until the handler has let go of it.
  AtScopeEnd let_go{[&] {
    std::unique_lock<std::mutex> g(mutex);
    release = true;
    changed.notify_all();
    changed.wait_for(g, std::chrono::seconds(60), [&] { return !inside; });
  }};
  slow.server_handler->on_request = [&](const IVqTCPChannelRequestPtr& r) {
    std::unique_lock<std::mutex> g(mutex);
    inside = true;
    changed.notify_all();
    changed.wait(g, [&] { return release; });
    inside = false;
    changed.notify_all();
    IVqDataPtr answer = CreateVqData();
    answer->WriteInteger("Echo", 1);
    r->SendResponse(answer);
  };
  ASSERT_TRUE(AllParked());

  IVqDataPtr slow_answer;
  slow.client->SendRequestAsync("Slow", Value(0), 60, [&](const IVqDataPtr& answer, std::exception_ptr) {
    std::lock_guard<std::mutex> g(mutex);
    slow_answer = answer;
    changed.notify_all();
  });
  {
    std::unique_lock<std::mutex> g(mutex);
    ASSERT_TRUE(changed.wait_for(g, std::chrono::seconds(60), [&] { return inside; }));
  }
  // A datagram behind the blocked request on the same link: served only after it.
  auto recorder = slow.server_handler;
  slow.client->SendDatagram("After", Value(5));

  // The other link is served while the slow handler holds its worker.
  IVqDataPtr answer = quick.client->SendRequest("Echo", Value(42), 30);
  EXPECT_EQ(answer->ReadInteger("Echo", -1), 42);
  quick.client->SendDatagram("Quick", Value(9));
  EXPECT_TRUE(testing::Eventually([&] { return quick.server_handler->Datagrams() == std::vector<int>{9}; }));
  {
    std::lock_guard<std::mutex> g(mutex);
    EXPECT_TRUE(inside);
    EXPECT_TRUE(recorder->Datagrams().empty()) << "a datagram was served while its link's request still ran";
    release = true;
    changed.notify_all();
  }
  {
    std::unique_lock<std::mutex> g(mutex);
    ASSERT_TRUE(changed.wait_for(g, std::chrono::seconds(60), [&] { return slow_answer != nullptr; }));
  }
  EXPECT_EQ(slow_answer->ReadInteger("Echo", -1), 1);
  EXPECT_TRUE(testing::Eventually([&] { return recorder->Datagrams() == std::vector<int>{5}; }));
}

TEST_F(ParkedReaderTest, DisconnectWhileAWorkerServesTheLinkEndsItsTask) {
  Link& link = AddLink();
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false;
  bool release = false;
  AtScopeEnd let_go{[&] {
    std::unique_lock<std::mutex> g(mutex);
    release = true;
    changed.notify_all();
    changed.wait_for(g, std::chrono::seconds(60), [&] { return !inside; });
  }};
  link.server_handler->on_request = [&](const IVqTCPChannelRequestPtr&) {
    std::unique_lock<std::mutex> g(mutex);
    inside = true;
    changed.notify_all();
    changed.wait(g, [&] { return release; });
    inside = false;
    changed.notify_all();
    // Released unanswered: the channel answers for it, on a link that is gone by now.
  };
  ASSERT_TRUE(AllParked());
  std::atomic<bool> completed{false};
  std::exception_ptr error;
  link.client->SendRequestAsync("Hold", Value(0), 60, [&](const IVqDataPtr&, std::exception_ptr e) {
    error = e;
    completed = true;
  });
  {
    std::unique_lock<std::mutex> g(mutex);
    ASSERT_TRUE(changed.wait_for(g, std::chrono::seconds(60), [&] { return inside; }));
  }
  // More input behind the request, which the worker finds when the handler returns.
  link.client->SendDatagram("Behind", Value(1));
  link.server->Disconnect();
  EXPECT_EQ(link.server_handler->disconnects.load(), 1);
  {
    std::lock_guard<std::mutex> g(mutex);
    release = true;
    changed.notify_all();
  }
  // The server's reader ends with its link; the client's learns of it and ends too.
  EXPECT_TRUE(testing::Eventually([&] { return completed.load(); }));
  EXPECT_TRUE(error);
  EXPECT_TRUE(testing::Eventually([&] { return link.client_handler->disconnects.load() == 1; }));
  EXPECT_TRUE(manager_->WaitForTasksFor(60000).empty());
  EXPECT_TRUE(manager_->GetTasks().empty());
  EXPECT_EQ(link.server_handler->disconnects.load(), 1);
}

TEST_F(ParkedReaderTest, TlsDataTakenInBeforeAParkIsServedWithoutMoreInput) {
  testing::SSLCtxPtr server_ctx = testing::MakeTestSSLCtx(true);
  testing::SSLCtxPtr client_ctx = testing::MakeTestSSLCtx(false);
  testing::TlsPair tls = testing::MakeTlsPair(server_ctx.get(), client_ctx.get());
  Link& link = AddLink(tls.client, tls.server);
  ASSERT_TRUE(AllParked());
  // Small datagrams in a burst share records and reads: most of them sit decrypted in the
  // reader's buffer or undecrypted in its ring when the one before is served, and nothing more
  // comes from the peer to wake a parked reader for them.
  constexpr int kDatagrams = 300;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kDatagrams; ++i) link.client->SendDatagram("Seq", Value(round * kDatagrams + i));
    const std::vector<int>::size_type want = static_cast<size_t>((round + 1) * kDatagrams);
    ASSERT_TRUE(testing::Eventually([&] { return link.server_handler->Datagrams().size() == want; }))
        << link.server_handler->Datagrams().size() << " of " << want << " datagrams served";
    IVqDataPtr answer = link.server->SendRequest("Echo", Value(round), 30);
    EXPECT_EQ(answer->ReadInteger("Echo", -1), round);
  }
  std::vector<int> expected(3 * kDatagrams);
  for (int i = 0; i < 3 * kDatagrams; ++i) expected[i] = i;
  EXPECT_EQ(link.server_handler->Datagrams(), expected);
}

// Two datagrams written as one TLS record: the reader's first read of the first one's header
// takes the record's whole plaintext, so the second waits decrypted in the reader's own buffer
// with nothing in the socket to wake a parked reader. It is served before the reader parks
// again: once the first is served and the reader is parked, the second must be there.
TEST_F(ParkedReaderTest, TwoDatagramsOfOneTlsRecordAreServedWithoutMoreInput) {
  testing::SSLCtxPtr server_ctx = testing::MakeTestSSLCtx(true);
  testing::SSLCtxPtr client_ctx = testing::MakeTestSSLCtx(false);
  testing::TlsPair tls = testing::MakeTlsPair(server_ctx.get(), client_ctx.get());
  auto handler = std::make_shared<Recorder>();
  IVqTCPServerChannelPtr server =
      StartTCPServerChannelTask(manager_, CreateTCPConnection(tls.server), handler, "two datagrams");
  ASSERT_TRUE(testing::Eventually([&] { return poller_->GetWatchCount() >= 1; })) << "the reader never parked";
  std::string frames;
  for (int v : {1, 2}) {
    const TBytes payload =
        EncodeChannelMessage(TChannelMessageType::cmDatagram, 0, MakeCommandDocument("Seq", Value(v)).get());
    const uint32_t size = static_cast<uint32_t>(payload.size());
    frames += static_cast<char>(kFrameContentMessage);
    for (int shift = 0; shift < 32; shift += 8) frames += static_cast<char>((size >> shift) & 0xFF);
    frames.append(payload.begin(), payload.end());
  }
  ASSERT_LT(frames.size(), 512u) << "small enough for the reader to take it all with its first read";
  tls.client->Write(frames.data(), static_cast<int>(frames.size()));
  ASSERT_TRUE(testing::Eventually([&] { return !handler->Datagrams().empty(); })) << "nothing served";
  ASSERT_TRUE(testing::Eventually([&] { return poller_->GetWatchCount() >= 1; })) << "the reader never parked again";
  EXPECT_EQ(handler->Datagrams(), (std::vector<int>{1, 2})) << "the reader parked with a datagram unserved";
  // Each side's shutdown waits for the other's close_notify.
  auto server_side = std::async(std::launch::async, [&] { server->Disconnect(); });
  tls.client->Disconnect();
  server_side.get();
}

}  // namespace parked_readers
}  // namespace vq
