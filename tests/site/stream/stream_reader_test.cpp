// Stream readers: the connect workers run at most 32 connects at once and report every
// failure through the failure callback and then one OnTCPDisconnect; a reader bound to a real
// stream writer over loopback receives its packets and ends once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <stdexcept>
#include <mutex>
#include <vector>

#include "data/rights/security_types.h"
#include "data/vq_data.h"
#include "data/vq_data_packed.h"
#include "site/fake_connection_manager.h"
#include "site/stream/stream_reader.h"
#include "site/stream_test_util.h"

namespace vq {
namespace {

using testing::Eventually;

// Keeps what one reader tells, in order.
struct ReaderLog : IVqStreamReaderEvents {
  std::mutex lock;
  std::vector<std::string> calls;
  std::vector<TVqStreamData> reads;
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back(s);
  }
  void OnRead(const TVqStreamData& d) override {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back("read");
    reads.push_back(d);
  }
  void OnTCPConnect(const TGUID&) override { Add("connect"); }
  void OnTCPDisconnect(const TGUID&) override { Add("disconnect"); }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> g(lock);
    return calls;
  }
};

// A connect that holds every caller until Open() and then refuses it. The workers reach it
// through a shared_ptr: a worker on its way out of Enter() after Open() must not find the
// test's frame gone (a gate on the test's stack hung a run that way).
struct ConnectGate {
  std::mutex lock;
  std::condition_variable cv;
  int entered = 0, running = 0, most = 0;
  bool open = false;

  IVqClientSessionPtr Enter() {
    std::unique_lock<std::mutex> l(lock);
    ++entered;
    most = std::max(most, ++running);
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    --running;
    throw std::runtime_error("server refused");
  }
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> l(lock);
    return cv.wait_for(l, std::chrono::seconds(60), [&] { return entered >= n; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> g(lock);
      open = true;
    }
    cv.notify_all();
  }
  int Entered() {
    std::lock_guard<std::mutex> g(lock);
    return entered;
  }
};

class StreamReaderTest : public testing::StreamWriterFixture {
 protected:
  void SetUp() override {
    InitStreamReader();
    StreamWriterFixture::SetUp();
  }
  void TearDown() override {
    StopStreamReader();
    DoneStreamReader();
    StreamWriterFixture::TearDown();
  }
};

TEST_F(StreamReaderTest, FortyReadersConnectThirtyTwoAtATimeAndEachFailsOnce) {
  auto cm = std::make_shared<testing::FakeConnectionManager>();
  auto gate = std::make_shared<ConnectGate>();
  cm->create_session = [gate](const TGUID&, const TGUID&, const std::string&) { return gate->Enter(); };
  const TGUID site = CreateGUID(), server_id = CreateGUID();
  std::mutex failed_lock;
  std::map<TGUID, int> failed;  // per stream: how many failure callbacks
  std::vector<std::shared_ptr<ReaderLog>> logs;
  std::vector<IVqStreamReaderTCPSessionPtr> readers;
  for (int i = 0; i < 40; ++i) {
    auto log = std::make_shared<ReaderLog>();
    auto reader = CreateStreamReaderServerTCPSession(
        CreateGUID(), cm, site, server_id,
        [&, log](const TGUID& stream, const TGUID& s, const TGUID& srv) {
          EXPECT_EQ(s, site);
          EXPECT_EQ(srv, server_id);
          log->Add("failed");
          std::lock_guard<std::mutex> g(failed_lock);
          ++failed[stream];
        },
        "reader test");
    reader->Start(log);
    logs.push_back(log);
    readers.push_back(reader);
  }
  ASSERT_TRUE(gate->WaitEntered(32));
  {
    std::lock_guard<std::mutex> g(gate->lock);
    EXPECT_EQ(gate->running, 32);
  }
  gate->Open();
  // Every connect has left the gate and called back before the callbacks' state goes away.
  for (auto& log : logs) {
    ASSERT_TRUE(Eventually([&] { return log->Calls().size() == 2; }));
    EXPECT_EQ(log->Calls(), (std::vector<std::string>{"failed", "disconnect"}));
  }
  EXPECT_EQ(gate->most, 32);
  EXPECT_EQ(gate->Entered(), 40);
  for (auto& r : readers) EXPECT_EQ(failed[r->GetStreamID()], 1);
  for (auto& r : readers) r->Disconnect();
  for (auto& log : logs) EXPECT_EQ(log->Calls().size(), 2u);  // no second OnTCPDisconnect
}

// A worker that has just finished counts as idle until it wakes; two readers queued in that
// moment must not both wait for it while slots are free.
TEST_F(StreamReaderTest, ReadersQueuedTogetherConnectAtOnceWhenSlotsAreFree) {
  auto cm = std::make_shared<testing::FakeConnectionManager>();
  auto gate = std::make_shared<ConnectGate>();
  auto first = std::make_shared<std::atomic<bool>>(true);
  cm->create_session = [gate, first](const TGUID&, const TGUID&, const std::string&) -> IVqClientSessionPtr {
    if (first->exchange(false)) throw std::runtime_error("server refused");
    return gate->Enter();
  };
  auto quick = std::make_shared<ReaderLog>();
  auto q = CreateStreamReaderServerTCPSession(CreateGUID(), cm, CreateGUID(), CreateGUID(), nullptr, "r");
  q->Start(quick);
  ASSERT_TRUE(Eventually([&] { return quick->Calls().size() == 1; }));
  std::vector<std::shared_ptr<ReaderLog>> logs;
  std::vector<IVqStreamReaderTCPSessionPtr> readers;
  for (int i = 0; i < 3; ++i) {
    logs.push_back(std::make_shared<ReaderLog>());
    readers.push_back(CreateStreamReaderServerTCPSession(CreateGUID(), cm, CreateGUID(), CreateGUID(), nullptr, "r"));
  }
  for (size_t i = 0; i < readers.size(); ++i) readers[i]->Start(logs[i]);
  EXPECT_TRUE(gate->WaitEntered(3));  // all three connects are in progress together
  gate->Open();
  for (auto& log : logs) ASSERT_TRUE(Eventually([&] { return log->Calls().size() == 1; }));
}

TEST_F(StreamReaderTest, AReaderBoundToTheWriterReceivesItsPacketsAndEndsOnce) {
  IVqClientLoginPtr login = NewLogin("ann");
  auto cm = std::make_shared<testing::FakeConnectionManager>();
  cm->create_session = [&](const TGUID&, const TGUID&, const std::string& key) {
    IVqDataPtr response;
    return login->CreateSession(key, nullptr, response, "reader", nullptr, cm->LastFilter());
  };
  const TGUID id = CreateGUID();
  auto log = std::make_shared<ReaderLog>();
  auto reader = CreateStreamReaderServerTCPSession(id, cm, CreateGUID(), CreateGUID(), nullptr, "reader test");
  EXPECT_EQ(reader->GetStreamID(), id);
  reader->Start(log);
  ASSERT_TRUE(Eventually([&] { return log->Calls().size() == 1 && writer->GetBindingCount() == 1; }));
  EXPECT_EQ(log->Calls()[0], "connect");

  writer->WriteTCPFrame(id, kStreamClassVideo, testing::MakeFrame(1000, 7), true);
  writer->WriteTCPStream(id, kStreamClassEvent, nullptr);
  ASSERT_TRUE(Eventually([&] { return log->Calls().size() == 3; }));
  {
    std::lock_guard<std::mutex> g(log->lock);
    EXPECT_EQ(log->reads[0].StreamID, id);
    EXPECT_EQ(log->reads[0].StreamClass, "Video");
    // The frame's own document reaches the receiver in its byte form, for a receiver that
    // knows those bytes already to take the document it read then.
    const IVqMemPtr bytes = GetPackedBlock(*log->reads[0].Data);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(int64_t(bytes->GetSize()), testing::MakeFrame(1000, 7)->GetStreamSize());
    EXPECT_EQ(log->reads[0].Data->ReadInteger("N"), 7);
    EXPECT_FALSE(GetPackedBlock(*log->reads[0].Data));
    EXPECT_GT(log->reads[0].MessageSize, 1000);
    EXPECT_EQ(log->reads[1].StreamClass, "Event");
    ASSERT_TRUE(log->reads[1].Data);  // an empty document stands for the missing one
    EXPECT_EQ(log->reads[1].Data->GetCount(), 0);
  }
  reader->Disconnect();
  reader->Disconnect();
  EXPECT_EQ(log->Calls().back(), "disconnect");
  EXPECT_TRUE(Eventually([&] { return writer->GetBindingCount() == 0; }));
  writer->WriteTCPStream(id, kStreamClassEvent, nullptr);
  EXPECT_EQ(log->Calls().size(), 4u);
}

TEST_F(StreamReaderTest, AReaderDisconnectedBeforeItsConnectNeverOpensASession) {
  auto cm = std::make_shared<testing::FakeConnectionManager>();
  auto gate = std::make_shared<ConnectGate>();
  cm->create_session = [gate](const TGUID&, const TGUID&, const std::string&) { return gate->Enter(); };
  std::vector<std::shared_ptr<ReaderLog>> busy_logs;
  std::vector<IVqStreamReaderTCPSessionPtr> busy;
  for (int i = 0; i < kStreamReaderMaxConnects; ++i) {
    busy_logs.push_back(std::make_shared<ReaderLog>());
    busy.push_back(CreateStreamReaderServerTCPSession(CreateGUID(), cm, CreateGUID(), CreateGUID(), nullptr, "r"));
    busy.back()->Start(busy_logs.back());
  }
  ASSERT_TRUE(gate->WaitEntered(kStreamReaderMaxConnects));
  // Every worker is busy: this one waits in the queue and is disconnected there.
  auto log = std::make_shared<ReaderLog>();
  auto reader = CreateStreamReaderServerTCPSession(CreateGUID(), cm, CreateGUID(), CreateGUID(), nullptr, "r");
  reader->Start(log);
  reader->Disconnect();
  EXPECT_EQ(log->Calls(), std::vector<std::string>{"disconnect"});
  reader.reset();
  gate->Open();
  // A probe queued behind it shows the queue has been worked through.
  auto probe = std::make_shared<ReaderLog>();
  auto last = CreateStreamReaderServerTCPSession(CreateGUID(), cm, CreateGUID(), CreateGUID(), nullptr, "r");
  last->Start(probe);
  ASSERT_TRUE(Eventually([&] { return probe->Calls().size() == 1; }));
  for (auto& l : busy_logs) ASSERT_TRUE(Eventually([&] { return l->Calls().size() == 1; }));
  EXPECT_EQ(gate->Entered(), kStreamReaderMaxConnects + 1);  // the disconnected reader asked for nothing
  EXPECT_EQ(log->Calls().size(), 1u);
}

}  // namespace
}  // namespace vq
