// The request/response/datagram channel between two endpoints on loopback, each with its own
// reader task: answers matched by id, remote errors, time-outs that free their slot, the
// pending limit, disconnects, datagram order, requests from inside a handler and their bound;
// asynchronous requests and when their completion runs (answer, time-out, link loss, release).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/channel/channel_message.h"
#include "comm/channel/pending_requests.h"
#include "comm/channel/tcp_channel.h"
#include "comm/comm_test_util.h"
#include "comm/transport/linger_break.h"
#include "core/clock.h"
#include "core/threads/delayed_process_thread.h"
#include "data/messages/messages_handler.h"
#include "data/messages/vq_exception.h"
#include "support/eventually.h"

namespace vq {
namespace {

// The catalogue gives the coded exceptions their texts, as the gateway fills it at start.
class CatalogueEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    FinalizeMessages();
    InitMessages();
  }
  void TearDown() override { FinalizeMessages(); }
};
const auto* const kCatalogue = ::testing::AddGlobalTestEnvironment(new CatalogueEnvironment);

class Handler final : public IVqTCPChannelCallback {
 public:
  std::function<void(const IVqTCPChannelRequestPtr&)> on_request;
  std::function<void(const IVqTCPChannelDatagramPtr&)> on_datagram;
  std::atomic<int> disconnects{0};

  void OnRequest(const IVqTCPChannelRequestPtr& r) override {
    if (on_request) on_request(r);
  }
  void OnDatagram(const IVqTCPChannelDatagramPtr& d) override {
    if (on_datagram) on_datagram(d);
  }
  void OnDisconnect(const IVqTCPChannelPtr&) override { ++disconnects; }
};

// Echo: answers {"Echo": <the request's "Value">}.
IVqDataPtr Answer(const IVqDataPtr& request) {
  IVqDataPtr r = CreateVqData();
  r->WriteInteger("Echo", request->ReadInteger("Value", 0));
  return r;
}

IVqDataPtr Value(int v) {
  IVqDataPtr d = CreateVqData();
  d->WriteInteger("Value", v);
  return d;
}

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = CreateCommunicationThreadTaskManager();
    auto sockets = testing::MakeSocketPair();
    client_ = StartTCPServerChannelTask(manager_, CreateTCPConnection(sockets.client), client_handler_, "client");
    server_ = StartTCPServerChannelTask(manager_, CreateTCPConnection(sockets.server), server_handler_, "server");
  }
  void TearDown() override {
    client_->Disconnect();
    server_->Disconnect();
    // Bounded: a reader that never ends with its link fails the test rather than hanging it.
    EXPECT_TRUE(manager_->WaitForTasksFor(20000).empty()) << "a link reader did not end with its link";
  }

  // The server keeps "Ignore" requests unanswered (until AnswerIgnored) and echoes the rest.
  void EchoButKeepIgnored() {
    server_handler_->on_request = [this](const IVqTCPChannelRequestPtr& r) {
      if (r->GetCommand() == "Ignore") {
        std::lock_guard<std::mutex> lock(ignored_lock_);
        ignored_.push_back(r);
        return;
      }
      r->SendResponse(Answer(r->GetData()));
    };
  }
  size_t IgnoredCount() {
    std::lock_guard<std::mutex> lock(ignored_lock_);
    return ignored_.size();
  }
  // Answers every kept request late, with {"Echo": value}.
  void AnswerIgnored(int value) {
    std::lock_guard<std::mutex> lock(ignored_lock_);
    for (auto& r : ignored_) r->SendResponse(Answer(Value(value)));
    ignored_.clear();
  }

  IVqCommunicationThreadTaskManagerPtr manager_;
  std::mutex ignored_lock_;
  std::vector<IVqTCPChannelRequestPtr> ignored_;
  std::shared_ptr<Handler> client_handler_ = std::make_shared<Handler>();
  std::shared_ptr<Handler> server_handler_ = std::make_shared<Handler>();
  IVqTCPServerChannelPtr client_;
  IVqTCPServerChannelPtr server_;
};

TEST_F(ChannelTest, ConcurrentRequestsEachGetTheirOwnAnswer) {
  // The server keeps requests and answers them in reverse order from another thread.
  std::mutex m;
  std::condition_variable arrived;
  std::vector<IVqTCPChannelRequestPtr> held;
  server_handler_->on_request = [&](const IVqTCPChannelRequestPtr& r) {
    std::lock_guard<std::mutex> lock(m);
    held.push_back(r);
    arrived.notify_one();
  };
  bool stop = false;  // under m
  std::thread answerer([&] {
    for (;;) {
      std::vector<IVqTCPChannelRequestPtr> batch;
      {
        std::unique_lock<std::mutex> lock(m);
        arrived.wait(lock, [&] { return stop || !held.empty(); });
        if (stop) return;
        batch.swap(held);
      }
      for (auto it = batch.rbegin(); it != batch.rend(); ++it) (*it)->SendResponse(Answer((*it)->GetData()));
    }
  });
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        int v = t * 1000 + i;
        if (client_->SendRequest("Echo", Value(v), 30)->ReadInteger("Echo", -1) != v) ++wrong;
      }
    });
  }
  for (auto& c : callers) c.join();
  {
    std::lock_guard<std::mutex> lock(m);
    stop = true;
  }
  arrived.notify_one();
  answerer.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ChannelTest, ErrorsBecomeRemoteExceptions) {
  server_handler_->on_request = [](const IVqTCPChannelRequestPtr& r) {
    if (r->GetCommand() == "Coded") RaiseVqCommConnectFailed("srv", 53540);
    if (r->GetCommand() == "Plain") throw std::runtime_error("internal detail");
    // "Drop": neither answered nor kept.
  };
  try {
    client_->SendRequest("Coded", nullptr, 30);
    FAIL();
  } catch (const EVqRemoteVqException& e) {
    EXPECT_EQ(e.MessageCode(), kMsgCommConnectFailed);
    EXPECT_EQ(e.RemoteClassName(), "EVqCommConnectFailed");
    EXPECT_EQ(e.Message(), "Connection failed to host srv:53540.");
    EXPECT_EQ(e.MessageArgs().size(), 2u);
  }
  EXPECT_THROW(client_->SendRequest("Plain", nullptr, 30), EVqRemoteException);
  try {
    client_->SendRequest("Drop", nullptr, 30);
    FAIL();
  } catch (const EVqRemoteVqException& e) {
    EXPECT_EQ(e.MessageCode(), kMsgCommReturnWithoutAnswer);
    EXPECT_NE(e.Message().find("Drop"), std::string::npos);
  }
  // The link is fine afterwards.
  server_handler_->on_request = [](const IVqTCPChannelRequestPtr& r) { r->SendResponse(Answer(r->GetData())); };
  EXPECT_EQ(client_->SendRequest("Echo", Value(5), 30)->ReadInteger("Echo", -1), 5);
}

TEST_F(ChannelTest, TimedOutRequestsFreeTheirSlotsAndLateAnswersAreDropped) {
  EchoButKeepIgnored();
  {
    ScopedManualClock clock;
    std::atomic<bool> done{false};
    // Drives the clock for callers that come and go; the pause only paces it (each step times
    // out every caller then waiting), no step waits for anything.
    std::thread ticker([&] {
      while (!done) {
        clock->Advance(1000);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    // More than the pending limit: each times out and leaves the list.
    std::vector<std::thread> callers;
    std::atomic<int> timeouts{0};
    for (int t = 0; t < 8; ++t) {
      callers.emplace_back([&] {
        for (int i = 0; i < 1100; ++i) {
          try {
            client_->SendRequest("Ignore", Value(i), 1);
          } catch (const EVqCommTimeout&) {
            ++timeouts;
          }
        }
      });
    }
    for (auto& c : callers) c.join();
    done = true;
    ticker.join();
    EXPECT_EQ(timeouts.load(), 8 * 1100);
  }
  EXPECT_EQ(client_->SendRequest("Echo", Value(1), 30)->ReadInteger("Echo", -1), 1);
  // Late answers to the timed-out requests never answer a later request.
  AnswerIgnored(-7);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(client_->SendRequest("Echo", Value(100 + i), 30)->ReadInteger("Echo", -1), 100 + i);
}

TEST(PendingRequests, LimitAndIds) {
  TRequests requests;
  std::vector<std::shared_ptr<TRequestData>> held;
  for (size_t i = 0; i < kMaxPendingRequests; ++i) {
    held.push_back(std::make_shared<TRequestData>());
    EXPECT_EQ(requests.AddRequest(held.back()), i);
  }
  try {
    requests.AddRequest(std::make_shared<TRequestData>());
    FAIL();
  } catch (const EVqCommTCPChannelTooManyRequests& e) {
    EXPECT_STREQ(e.what(), "Request count limit exceeds (8192)");
  }
  // A freed id is not reused while a later one is free; ids go on counting.
  EXPECT_TRUE(requests.ExtractRequest(3));
  EXPECT_FALSE(requests.ExtractRequest(3));
  EXPECT_EQ(requests.AddRequest(std::make_shared<TRequestData>()), 8192u);
  requests.Disconnect();
  IVqDataPtr response;
  try {
    held[0]->GetResponse(response, 0);
    FAIL();
  } catch (const EVqCommNotConnected& e) {
    EXPECT_STREQ(e.what(), "Not connected.");
  }
  EXPECT_THROW(requests.AddRequest(std::make_shared<TRequestData>()), EVqCommNotConnected);
}

TEST_F(ChannelTest, DisconnectFailsEveryWaiter) {
  std::mutex m;
  std::vector<IVqTCPChannelRequestPtr> held;
  std::atomic<int> arrived{0};
  server_handler_->on_request = [&](const IVqTCPChannelRequestPtr& r) {
    std::lock_guard<std::mutex> lock(m);
    held.push_back(r);
    ++arrived;
  };
  std::vector<std::thread> waiters;
  std::atomic<int> not_connected{0};
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&] {
      try {
        client_->SendRequest("Wait", nullptr, -1);
      } catch (const EVqCommNotConnected& e) {
        if (std::string(e.what()) == "Not connected.") ++not_connected;
      }
    });
  }
  EXPECT_TRUE(testing::Eventually([&] { return arrived.load() == 5; }));
  // The client's reader has its callback only once it runs, which on a loaded machine can be
  // after the requests went: a channel closed before its reader started tells no one.
  std::atomic<int> client_reading{0};
  client_handler_->on_datagram = [&](const IVqTCPChannelDatagramPtr&) { ++client_reading; };
  server_->SendDatagram("Reading", nullptr);
  EXPECT_TRUE(testing::Eventually([&] { return client_reading.load() == 1; }));
  client_->Disconnect();
  client_->Disconnect();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(not_connected.load(), 5);
  EXPECT_EQ(client_handler_->disconnects.load(), 1);
  EXPECT_THROW(client_->SendRequest("After", nullptr, 1), EVqCommNotConnected);
  std::lock_guard<std::mutex> lock(m);
  held.clear();
}

TEST_F(ChannelTest, DatagramsArriveInOrder) {
  std::mutex m;
  std::vector<int> got;
  std::vector<int> empty_data_counts;
  std::atomic<int> count{0};
  server_handler_->on_datagram = [&](const IVqTCPChannelDatagramPtr& d) {
    std::lock_guard<std::mutex> lock(m);
    if (d->GetCommand() == "Seq") got.push_back(d->GetData()->ReadInteger("Value", -1));
    if (d->GetCommand() == "Nil") empty_data_counts.push_back(d->GetData()->GetCount());
    ++count;
  };
  for (int i = 0; i < 1000; ++i) {
    client_->SendDatagram("Seq", Value(i));
    if (i % 100 == 0) client_->SendNoop();
  }
  client_->SendDatagram("Nil", nullptr);
  EXPECT_TRUE(testing::Eventually([&] { return count.load() >= 1001; }));
  std::lock_guard<std::mutex> lock(m);
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);
  EXPECT_EQ(empty_data_counts, std::vector<int>{0});
}

// The reader hands its handler the same datagram object again only when the handler kept none
// of it: kept datagrams, and one whose handler is still running while a request from it reads
// datagrams nested inside it, keep their own command, data and channel.
TEST_F(ChannelTest, DatagramsKeptByTheHandlerOrStillInUseKeepTheirOwnContent) {
  // The request comes while this thread may still be sending the datagrams after "Ask": 999
  // waits for the last of them, so the link's order is the one checked below.
  std::mutex sent_lock;
  std::condition_variable sent_cv;
  bool all_sent = false;  // under sent_lock
  client_handler_->on_request = [&, this](const IVqTCPChannelRequestPtr& r) {
    {
      std::unique_lock<std::mutex> lock(sent_lock);
      sent_cv.wait_for(lock, std::chrono::seconds(30), [&] { return all_sent; });
    }
    // Before the answer: the server's reader meets this datagram while it waits for it.
    client_->SendDatagram("Seq", Value(999));
    r->SendResponse(Answer(r->GetData()));
  };
  std::mutex m;
  std::vector<IVqTCPChannelDatagramPtr> kept;  // under m
  std::vector<std::string> wrong;              // under m
  std::atomic<int> count{0};
  server_handler_->on_datagram = [&](const IVqTCPChannelDatagramPtr& d) {
    const std::string command = d->GetCommand();
    const int value = d->GetData()->ReadInteger("Value", -1);
    if (command == "Ask") {
      IVqDataPtr answer = d->GetChannel()->SendRequest("Inner", Value(value), 30);
      std::lock_guard<std::mutex> lock(m);
      if (answer->ReadInteger("Echo", -1) != value) wrong.push_back("the answer");
      if (d->GetCommand() != "Ask" || d->GetData()->ReadInteger("Value", -1) != value || !d->GetChannel()) {
        wrong.push_back("the datagram in use changed under a nested one to " + d->GetCommand());
      }
    }
    std::lock_guard<std::mutex> lock(m);
    if (value % 3 == 0) kept.push_back(d);
    ++count;
  };
  for (int i = 0; i < 30; ++i) client_->SendDatagram(i == 10 ? "Ask" : "Seq", Value(i));
  {
    std::lock_guard<std::mutex> lock(sent_lock);
    all_sent = true;
  }
  sent_cv.notify_all();
  ASSERT_TRUE(testing::Eventually([&] { return count.load() == 31; }));
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(wrong, std::vector<std::string>{});
  std::vector<int> values;
  for (const auto& d : kept) {
    EXPECT_TRUE(d->GetChannel());
    EXPECT_EQ(d->GetCommand(), "Seq");
    values.push_back(d->GetData()->ReadInteger("Value", -1));
  }
  // The rest of the client's datagrams were on the link before the request: the reader meets
  // them, and then 999, nested in the handler of "Ask", in the link's order.
  EXPECT_EQ(values, (std::vector<int>{0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 999}));
}

// A keep-alive noop never waits for a link without room: the peer that stopped reading is
// left to the link's send stall limit, and the noop's thread goes on. The link stays whole: once
// the peer reads again, every datagram arrives in order.
TEST_F(ChannelTest, ANoopDoesNotWaitForALinkWithoutRoom) {
  std::mutex m;
  std::condition_variable cv;
  bool reading = false;
  std::vector<int> got;
  server_handler_->on_datagram = [&](const IVqTCPChannelDatagramPtr& d) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return reading; });
    got.push_back(d->GetData()->ReadInteger("Value", -1));
  };
  const std::string blob(100000, 'x');
  int sent = 0;
  for (; sent < 20000; ++sent) {
    IVqDataPtr d = Value(sent);
    d->WriteString("Blob", blob);
    if (client_->TrySendDatagram("Seq", d) != TVqTryWrite::kSent) break;
  }
  ASSERT_LT(sent, 20000) << "the link never filled";
  // A datagram in part is the link's to finish first: the noop goes in after it, or not at all.
  auto noop = std::async(std::launch::async, [&] { client_->SendNoop(); });
  EXPECT_EQ(noop.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the noop waits for room";
  {
    std::lock_guard<std::mutex> lock(m);
    reading = true;
  }
  cv.notify_all();
  noop.wait();
  client_->FinishWrite();
  client_->SendDatagram("Seq", Value(-2));
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard<std::mutex> lock(m);
    return !got.empty() && got.back() == -2;
  }));
  std::lock_guard<std::mutex> lock(m);
  ASSERT_GE(got.size(), static_cast<size_t>(sent));
  for (int i = 0; i < sent; ++i) EXPECT_EQ(got[i], i);
}

// Datagrams large and small in turn (large ones are read into buffers of their own, small ones
// into the link's byte array): each frame arrives whole, one of 512 bytes or more (each here is
// most of its message) as a view rather than a copy of its own.
TEST_F(ChannelTest, LargeAndSmallDatagramsArriveWhole) {
  const size_t sizes[] = {10, 200000, 50, 40000, 3000, 1000000};
  std::mutex m;
  std::vector<std::string> frames;
  std::vector<bool> mapped;
  std::atomic<int> count{0};
  server_handler_->on_datagram = [&](const IVqTCPChannelDatagramPtr& d) {
    IVqMemPtr frame = d->GetData()->ReadVqData("Data")->ReadVqMem("Frame");
    std::lock_guard<std::mutex> lock(m);
    frames.emplace_back(reinterpret_cast<const char*>(frame->GetMemory()), frame->GetSize());
    mapped.push_back(frame->IsMapped());
    ++count;
  };
  for (size_t size : sizes) {
    const std::string bytes = testing::Pattern(size, static_cast<unsigned>(size));
    IVqDataPtr record = CreateVqData();
    record->WriteRawData("Frame", bytes.data(), bytes.size());
    IVqDataPtr doc = CreateVqData();
    doc->WriteVqData("Data", record);
    client_->SendDatagram("Stream", doc);
  }
  EXPECT_TRUE(testing::Eventually([&] { return count.load() >= static_cast<int>(std::size(sizes)); }));
  std::lock_guard<std::mutex> lock(m);
  ASSERT_EQ(frames.size(), std::size(sizes));
  for (size_t i = 0; i < std::size(sizes); ++i) {
    EXPECT_EQ(frames[i], testing::Pattern(sizes[i], static_cast<unsigned>(sizes[i]))) << sizes[i];
    EXPECT_EQ(mapped[i], sizes[i] >= 512) << sizes[i];
  }
}

TEST_F(ChannelTest, RequestFromInsideAHandlerGetsItsAnswer) {
  client_handler_->on_request = [](const IVqTCPChannelRequestPtr& r) {
    r->SendResponse(Answer(r->GetData()));
  };
  server_handler_->on_request = [](const IVqTCPChannelRequestPtr& r) {
    // On the server's reader thread: it must serve the link to get this answer.
    IVqDataPtr inner = r->GetChannel()->SendRequest("Inner", Value(r->GetData()->ReadInteger("Value", 0) + 1), 30);
    r->SendResponse(Value(inner->ReadInteger("Echo", -1) * 10));
  };
  IVqDataPtr answer = client_->SendRequest("Outer", Value(4), 30);
  EXPECT_EQ(answer->ReadInteger("Value", -1), 50);
}

TEST_F(ChannelTest, NestingIsBounded) {
  // Both sides answer "Deep" with a "Deep" of their own: the reader threads nest until the
  // bound stops one of them; the error travels back and the link survives.
  auto deep = [](const IVqTCPChannelRequestPtr& r) {
    IVqDataPtr inner = r->GetChannel()->SendRequest("Deep", nullptr, 30);
    r->SendResponse(inner);
  };
  client_handler_->on_request = deep;
  server_handler_->on_request = deep;
  try {
    client_->SendRequest("Deep", nullptr, 30);
    FAIL() << "no nesting bound";
  } catch (const EVqRemoteVqException& e) {
    // Relayed through every level, the error keeps the class of the place where it arose.
    EXPECT_EQ(e.RemoteClassName(), "EVqCommTCPChannelNestingTooDeep");
  }
  server_handler_->on_request = [](const IVqTCPChannelRequestPtr& r) { r->SendResponse(Answer(r->GetData())); };
  EXPECT_EQ(client_->SendRequest("Echo", Value(9), 30)->ReadInteger("Echo", -1), 9);
}

// What the completions of asynchronous requests got, by request number. A completion may still
// come after a failed test has left its body (the fixture's disconnect fails what is pending),
// so the record lives as long as the last completion that refers to it.
class Completions {
 public:
  struct Outcome {
    int calls = 0;
    IVqDataPtr response;
    std::exception_ptr error;
    std::thread::id thread;
  };

  TVqRequestCompletion For(int n) {
    return [record = record_, n](const IVqDataPtr& response, std::exception_ptr error) {
      std::lock_guard<std::mutex> lock(record->m);
      Outcome& o = record->outcomes[n];
      ++o.calls;
      o.response = response;
      o.error = error;
      o.thread = std::this_thread::get_id();
    };
  }
  Outcome Get(int n) {
    std::lock_guard<std::mutex> lock(record_->m);
    return record_->outcomes[n];
  }
  bool Done(int n) { return Get(n).calls > 0; }
  int Total() {
    std::lock_guard<std::mutex> lock(record_->m);
    int total = 0;
    for (const auto& [n, o] : record_->outcomes) total += o.calls;
    return total;
  }

 private:
  struct Record {
    std::mutex m;
    std::map<int, Outcome> outcomes;
  };
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

// Rethrows a completion's error so that a test can name the class it expects.
void Rethrow(const Completions::Outcome& o) {
  if (o.error) std::rethrow_exception(o.error);
}

TEST_F(ChannelTest, AsyncRequestsGetTheirAnswersOnTheReaderOnce) {
  server_handler_->on_request = [](const IVqTCPChannelRequestPtr& r) {
    if (r->GetCommand() == "Fail") RaiseVqCommConnectFailed("srv", 1);
    r->SendResponse(Answer(r->GetData()));
  };
  Completions done;
  constexpr int kThreads = 4, kEach = 300;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) client_->SendRequestAsync("Echo", Value(t * kEach + i), 30, done.For(t * kEach + i));
    });
  }
  for (auto& s : senders) s.join();
  client_->SendRequestAsync("Fail", nullptr, 30, done.For(-1));
  ASSERT_TRUE(testing::Eventually([&] { return done.Total() == kThreads * kEach + 1; }));
  for (int n = 0; n < kThreads * kEach; ++n) {
    const auto o = done.Get(n);
    ASSERT_EQ(o.calls, 1) << n;
    ASSERT_FALSE(o.error) << n;
    ASSERT_EQ(o.response->ReadInteger("Echo", -1), n);
  }
  EXPECT_THROW(Rethrow(done.Get(-1)), EVqRemoteVqException);
  EXPECT_EQ(done.Get(-1).response, nullptr);
  // The answers came on the client's reader, not on a sending thread.
  EXPECT_NE(done.Get(0).thread, std::this_thread::get_id());
}

TEST_F(ChannelTest, AsyncRequestsTimeOutByTheProcessClockAndLateAnswersAreDropped) {
  EchoButKeepIgnored();
  Completions done;
  {
    ScopedManualClock clock;
    client_->SendRequestAsync("Ignore", Value(5), 5, done.For(5));
    // An earlier deadline than the one waited for: the wait moves to it.
    client_->SendRequestAsync("Ignore", Value(1), 1, done.For(1));
    ASSERT_TRUE(testing::Eventually([&] { return IgnoredCount() == 2; }));
    clock->Advance(1000);
    ASSERT_TRUE(testing::Eventually([&] { return done.Done(1); }));
    EXPECT_THROW(Rethrow(done.Get(1)), EVqCommTimeout);
    // Every due request goes in the call that expired the first; the later one waits on.
    EXPECT_FALSE(done.Done(5));
    clock->Advance(4000);
    ASSERT_TRUE(testing::Eventually([&] { return done.Done(5); }));
    EXPECT_THROW(Rethrow(done.Get(5)), EVqCommTimeout);
  }
  AnswerIgnored(-7);
  // The late answers reached the client (this answer comes after them) and changed nothing.
  EXPECT_EQ(client_->SendRequest("Echo", Value(2), 30)->ReadInteger("Echo", -1), 2);
  EXPECT_EQ(done.Get(1).calls, 1);
  EXPECT_EQ(done.Get(5).calls, 1);
}

// The table keeps the nodes of freed entries and deadlines for the next requests: a reused
// entry must carry nothing of the request it held before (its time limit, its deadline), and
// a reused deadline only the new request's.
TEST(PendingRequests, ReusedEntriesKeepNothingOfTheirLastRequest) {
  ScopedManualClock clock;
  auto requests = std::make_shared<TRequests>();
  Completions done;
  const uint64_t start = clock->TickMs();
  auto timed = [&](int n, uint64_t in_ms) {
    auto r = std::make_shared<TRequestData>(done.For(n));
    r->deadline_ms = start + in_ms;
    return requests->AddTimedRequest(r);
  };
  const uint32_t first = timed(1, 100);
  const uint32_t second = timed(2, 200);
  ASSERT_TRUE(requests->ExtractRequest(first));
  ASSERT_TRUE(requests->ExtractRequest(second));
  // On the nodes the two timed requests left: one that waits without limit, one due later.
  auto waiting = std::make_shared<TRequestData>();
  const uint32_t waiting_id = requests->AddRequest(waiting);
  const uint32_t later = timed(3, 300);
  EXPECT_EQ(requests->Count(), 2u);
  clock->Advance(250);
  requests->ExpireDue();
  EXPECT_EQ(done.Total(), 0);
  EXPECT_EQ(requests->Count(), 2u);
  clock->Advance(50);
  requests->ExpireDue();
  ASSERT_TRUE(testing::Eventually([&] { return done.Done(3); }));
  EXPECT_THROW(Rethrow(done.Get(3)), EVqCommTimeout);
  EXPECT_EQ(done.Get(3).calls, 1);
  // The one without limit is still there, and only it.
  IVqDataPtr response;
  EXPECT_FALSE(waiting->GetResponse(response, 0));
  EXPECT_EQ(requests->Count(), 1u);
  EXPECT_FALSE(requests->ExtractRequest(later));
  EXPECT_EQ(requests->ExtractRequest(waiting_id), waiting);
  EXPECT_EQ(requests->Count(), 0u);
  EXPECT_EQ(done.Total(), 1);
}

// A sender encodes its messages into one buffer again and again: whatever the buffer held
// before, the bytes are those of a message encoded afresh.
TEST(ChannelMessages, EncodingIntoAUsedBufferGivesTheSameBytes) {
  IVqDataPtr large = CreateVqData();
  large->WriteString("Text", std::string(5000, 'x'));
  IVqDataPtr small = Value(7);
  TBytes buffer;
  EncodeChannelMessage(TChannelMessageType::cmRequest, 1, large.get(), buffer);
  EXPECT_EQ(buffer, EncodeChannelMessage(TChannelMessageType::cmRequest, 1, large.get()));
  const struct {
    TChannelMessageType type;
    uint32_t id;
    const IVqData* document;
  } cases[] = {
      {TChannelMessageType::cmResponse, 0x01020304, small.get()},
      {TChannelMessageType::cmDatagram, 0, small.get()},
      {TChannelMessageType::cmError, 9, nullptr},
      {TChannelMessageType::cmNoop, 0, nullptr},
      {TChannelMessageType::cmRequest, 2, large.get()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    EncodeChannelMessage(c.type, c.id, c.document, buffer);
    EXPECT_EQ(buffer, EncodeChannelMessage(c.type, c.id, c.document));
  }
}

// A relay sends every call with the same time-out: its deadlines only grow, so after the first
// request no call may touch the delayed-procedure thread (each wake-up would cost a relayed
// call a context switch); only an earlier deadline moves the channel's one timer.
TEST_F(ChannelTest, AsyncRequestsWithLaterDeadlinesLeaveTheTimerAlone) {
  server_handler_->on_request = [](const IVqTCPChannelRequestPtr& r) { r->SendResponse(Answer(r->GetData())); };
  ScopedManualClock clock;
  TVqDelayedProcessThread* delayed = DelayedProcessThread();
  ASSERT_NE(delayed, nullptr);
  Completions done;
  client_->SendRequestAsync("Echo", Value(0), 30, done.For(0));
  const int64_t wake_ups = delayed->GetWakeUpCount();
  const int32_t waiting = delayed->GetCount();
  for (int i = 1; i <= 200; ++i) {
    if (i == 100) clock->Advance(10000);  // later deadlines from here on
    client_->SendRequestAsync("Echo", Value(i), 30, done.For(i));
  }
  ASSERT_TRUE(testing::Eventually([&] { return done.Total() == 201; }));
  EXPECT_EQ(delayed->GetWakeUpCount(), wake_ups);
  EXPECT_EQ(delayed->GetCount(), waiting);
  client_->SendRequestAsync("Echo", Value(-1), 1, done.For(-1));
  EXPECT_EQ(delayed->GetWakeUpCount(), wake_ups + 1);
  EXPECT_EQ(delayed->GetCount(), waiting);  // moved, not added
  ASSERT_TRUE(testing::Eventually([&] { return done.Done(-1); }));
  EXPECT_FALSE(done.Get(-1).error);
}

// A keep-alive's answer leaves the delayed-procedure thread's queue as it found it, so an idle
// link has nothing firing for it; beside another timed request the channel's call stays for
// that one, and an occasional request nobody answers still times out.
TEST_F(ChannelTest, AnOccasionalRequestsAnswerTakesTheTimerBackUnlessAnotherRequestWaits) {
  EchoButKeepIgnored();
  Completions done;
  {
    ScopedManualClock clock;
    TVqDelayedProcessThread* delayed = DelayedProcessThread();
    ASSERT_NE(delayed, nullptr);
    const int32_t waiting = delayed->GetCount();
    client_->SendOccasionalRequestAsync("Echo", Value(0), 30, done.For(0));
    ASSERT_TRUE(testing::Eventually([&] { return done.Done(0); }));
    EXPECT_FALSE(done.Get(0).error);
    EXPECT_EQ(delayed->GetCount(), waiting);

    client_->SendRequestAsync("Ignore", Value(1), 1, done.For(1));
    ASSERT_TRUE(testing::Eventually([&] { return IgnoredCount() == 1; }));
    client_->SendOccasionalRequestAsync("Echo", Value(2), 30, done.For(2));
    ASSERT_TRUE(testing::Eventually([&] { return done.Done(2); }));
    EXPECT_EQ(delayed->GetCount(), waiting + 1);
    clock->Advance(1000);
    ASSERT_TRUE(testing::Eventually([&] { return done.Done(1); }));
    EXPECT_THROW(Rethrow(done.Get(1)), EVqCommTimeout);

    client_->SendOccasionalRequestAsync("Ignore", Value(3), 30, done.For(3));
    ASSERT_TRUE(testing::Eventually([&] { return IgnoredCount() == 2; }));
    clock->Advance(30000);
    ASSERT_TRUE(testing::Eventually([&] { return done.Done(3); }));
    EXPECT_THROW(Rethrow(done.Get(3)), EVqCommTimeout);
  }
  AnswerIgnored(-7);
  EXPECT_EQ(client_->SendRequest("Echo", Value(4), 30)->ReadInteger("Echo", -1), 4);
  for (int n : {0, 1, 2, 3}) EXPECT_EQ(done.Get(n).calls, 1) << n;
}

TEST_F(ChannelTest, LinkLossFailsAsyncRequestsOnceAndLaterOnesRaise) {
  std::atomic<int> arrived{0};
  std::vector<IVqTCPChannelRequestPtr> held;
  server_handler_->on_request = [&](const IVqTCPChannelRequestPtr& r) {
    held.push_back(r);  // reader thread only
    ++arrived;
  };
  Completions done;
  for (int i = 0; i < 3; ++i) client_->SendRequestAsync("Wait", nullptr, -1, done.For(i));
  ASSERT_TRUE(testing::Eventually([&] { return arrived.load() == 3; }));
  // The peer goes: the client's reader finds the link ended.
  server_->Disconnect();
  ASSERT_TRUE(testing::Eventually([&] { return done.Total() == 3; }));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(done.Get(i).calls, 1);
    EXPECT_THROW(Rethrow(done.Get(i)), EVqCommNotConnected);
  }
  client_->Disconnect();
  try {
    client_->SendRequestAsync("After", nullptr, 1, done.For(9));
    FAIL() << "a request on a closed channel went out";
  } catch (const EVqCommNotConnected&) {
  }
  EXPECT_EQ(done.Get(9).calls, 0);
  EXPECT_EQ(done.Total(), 3);
  held.clear();
}

TEST_F(ChannelTest, AsyncRequestsBeyondThePendingLimitRaiseWithoutTheirCompletion) {
  std::vector<IVqTCPChannelRequestPtr> held;  // filled by the server's reader, then read here
  std::atomic<int> arrived{0};
  server_handler_->on_request = [&](const IVqTCPChannelRequestPtr& r) {
    held.push_back(r);
    arrived.fetch_add(1, std::memory_order_release);
  };
  std::atomic<int> answered{0};
  auto count = [&](const IVqDataPtr& response, std::exception_ptr error) {
    if (response && !error) ++answered;
  };
  for (size_t i = 0; i < kMaxPendingRequests; ++i) client_->SendRequestAsync("Hold", nullptr, -1, count);
  std::atomic<int> refused_completions{0};
  EXPECT_THROW(client_->SendRequestAsync("OneTooMany", nullptr, -1,
                                         [&](const IVqDataPtr&, std::exception_ptr) { ++refused_completions; }),
               EVqCommTCPChannelTooManyRequests);
  // The refused request never went out: the server gets exactly the ones in the list.
  ASSERT_TRUE(testing::Eventually(
      [&] { return arrived.load(std::memory_order_acquire) == static_cast<int>(kMaxPendingRequests); }));
  for (auto& r : held) r->SendResponse(nullptr);
  held.clear();
  EXPECT_TRUE(testing::Eventually([&] { return answered.load() == static_cast<int>(kMaxPendingRequests); }))
      << answered.load();
  EXPECT_EQ(refused_completions.load(), 0);
  EXPECT_EQ(arrived.load(), static_cast<int>(kMaxPendingRequests));
}

// The server side's connection as the channel uses it, telling how its reader waits: every
// look for input that was allowed to wait (a linger) and found nothing, and every park (the
// reader hands the socket to the poller, the only use of GetSocket on a receiving link).
class WatchedConnection final : public IVqTCPConnection {
 public:
  explicit WatchedConnection(IVqTCPConnectionPtr inner) : inner_(std::move(inner)) {}
  std::atomic<int> idle_lingers{0};
  mutable std::atomic<int> parks{0};
  // Every linger ends at once as if another link of the reader's set had input.
  std::atomic<bool> lingers_break{false};

  IVqSocketPtr GetSocket() const override {
    ++parks;
    return inner_->GetSocket();
  }
  bool HasInput(uint32_t wait_us) override {
    if (wait_us > 0 && lingers_break) {
      CurrentLingerBreak().broke = true;
      ++idle_lingers;
      return false;
    }
    const bool input = inner_->HasInput(wait_us);
    if (wait_us > 0 && !input) ++idle_lingers;
    return input;
  }
  bool GetConnected() const override { return inner_->GetConnected(); }
  bool ReadMessage(TBytes& data, uint32_t timeout_ms, bool raise_timeout) override {
    return inner_->ReadMessage(data, timeout_ms, raise_timeout);
  }
  TBytes ReadMessage() override { return inner_->ReadMessage(); }
  bool ReadReceivedMessage(TVqReceivedMessage& message, uint32_t timeout_ms, bool raise_timeout) override {
    return inner_->ReadReceivedMessage(message, timeout_ms, raise_timeout);
  }
  void WriteMessage(const TBytes& data) override { inner_->WriteMessage(data); }
  void WriteMessage(const void* data, int count) override { inner_->WriteMessage(data, count); }
  bool ReadVqData(IVqDataPtr& data, uint32_t timeout_ms, bool raise_timeout) override {
    return inner_->ReadVqData(data, timeout_ms, raise_timeout);
  }
  IVqDataPtr ReadVqData(uint32_t timeout_ms) override { return inner_->ReadVqData(timeout_ms); }
  void WriteVqData(const IVqDataPtr& data) override { inner_->WriteVqData(data); }
  void Disconnect() override { inner_->Disconnect(); }
  void SetMaxFrameSize(uint32_t max_size) override { inner_->SetMaxFrameSize(max_size); }
  uint32_t GetMaxFrameSize() const override { return inner_->GetMaxFrameSize(); }
  void SetFrameStallLimit(uint32_t limit_ms) override { inner_->SetFrameStallLimit(limit_ms); }
  void SetSendStallLimit(uint32_t limit_ms) override { inner_->SetSendStallLimit(limit_ms); }
  size_t GetReadBufferCapacity() const override { return inner_->GetReadBufferCapacity(); }

 private:
  IVqTCPConnectionPtr inner_;
};

// Twelve messages to one link, each sent only once its reader parked again after the one
// before, and well after the time within which a park that ended counts as one that
// lingering would have spared (a load that slows the test only spaces them further). Returns
// the lingers that found nothing.
int LingersOverSpacedMessages(bool lingers_break) {
  auto manager = CreateCommunicationThreadTaskManager();
  auto sockets = testing::MakeSocketPair();
  auto watched = std::make_shared<WatchedConnection>(CreateTCPConnection(sockets.server));
  watched->lingers_break = lingers_break;
  auto handler = std::make_shared<Handler>();
  std::atomic<int> arrived{0};
  handler->on_datagram = [&](const IVqTCPChannelDatagramPtr&) { ++arrived; };
  auto receiver = StartTCPServerChannelTask(manager, watched, handler, "receiver");
  auto sender = CreateTCPServerChannel(CreateTCPConnection(sockets.client));
  EXPECT_TRUE(testing::Eventually([&] { return watched->parks.load() >= 1; }));
  for (int i = 0; i < 12; ++i) {
    const int parks = watched->parks.load();
    sender->SendDatagram("Frame", Value(i));
    EXPECT_TRUE(testing::Eventually([&] { return arrived.load() == i + 1 && watched->parks.load() > parks; }))
        << "message " << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  sender->Disconnect();
  receiver->Disconnect();
  EXPECT_TRUE(manager->WaitForTasksFor(20000).empty()) << "a link reader did not end with its link";
  return watched->idle_lingers.load();
}

// A reader that finds nothing after a message waits a moment for the next one before it parks,
// which pays off for answers to calls just made. A link that gets a message now and then (a
// video frame every 40 ms) must stop paying that wait after a couple of misses, even though
// each resumed stint finds the message it was woken for at once.
TEST(ChannelLinger, ALinkWithSpacedMessagesStopsLingeringAfterTwoMisses) {
  EXPECT_EQ(LingersOverSpacedMessages(false), 2) << "of 12 messages";
}

// On a thread serving many video links another link's frame nearly always ends a linger
// early: such lingers learn nothing of this link's pace, and one that stops only on misses
// of its own would linger (a sleep and a wake-up) after every one of its frames.
TEST(ChannelLinger, ALinkWhoseLingersOtherLinksEndStopsLingeringAfterFour) {
  EXPECT_EQ(LingersOverSpacedMessages(true), 4) << "of 12 messages";
}

// A session owns its channel and is the channel's callback. A reader that starts only after
// the session was closed (its task waited for a worker) must not install the callback, or the
// two keep each other alive for good.
TEST(ChannelRelease, AReaderStartedAfterDisconnectKeepsNoCallback) {
  auto sockets = testing::MakeSocketPair();
  IVqTCPServerChannelPtr channel = CreateTCPServerChannel(CreateTCPConnection(sockets.client));
  auto handler = std::make_shared<Handler>();
  channel->Disconnect();
  channel->ProcessMessages(handler, nullptr);
  EXPECT_EQ(handler.use_count(), 1);
  EXPECT_EQ(handler->disconnects.load(), 0);
}

TEST(ChannelRelease, PendingAsyncRequestsFailAtReleaseAndLeaveNoTimer) {
  auto sockets = testing::MakeSocketPair();
  // No reader runs: nothing can answer.
  IVqTCPServerChannelPtr channel = CreateTCPServerChannel(CreateTCPConnection(sockets.client));
  TVqDelayedProcessThread* delayed = DelayedProcessThread();
  ASSERT_NE(delayed, nullptr);
  const int32_t waiting_before = delayed->GetCount();
  Completions done;
  channel->SendRequestAsync("A", nullptr, 30, done.For(0));
  channel->SendRequestAsync("B", nullptr, 10, done.For(1));
  EXPECT_EQ(delayed->GetCount(), waiting_before + 1);  // one timer per channel
  EXPECT_EQ(done.Total(), 0);
  channel.reset();
  EXPECT_EQ(done.Total(), 2);
  EXPECT_THROW(Rethrow(done.Get(0)), EVqCommNotConnected);
  EXPECT_THROW(Rethrow(done.Get(1)), EVqCommNotConnected);
  // Its timer went with it, so nothing can call a completion after the release.
  EXPECT_EQ(delayed->GetCount(), waiting_before);
}

}  // namespace
}  // namespace vq
