// Stream readers: the connect workers run at most 32 connects at once and report every
// failure through the failure callback and then one OnTCPDisconnect; a reader bound to a real
// stream writer over loopback receives its packets and ends once, and leaves the ACKs of the
// writer's frames to the kernel's delayed pace.
#include <gtest/gtest.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <stdexcept>
#include <mutex>
#include <utility>
#include <vector>

#include "comm/session/keep_alive_rounds.h"
#include "data/rights/security_types.h"
#include "data/vq_data.h"
#include "data/vq_data_packed.h"
#include "site/fake_connection_manager.h"
#include "site/stream/stream_reader.h"
#include "site/stream_test_util.h"
#include "support/process_links.h"

namespace vq {
namespace {

using testing::Eventually;
using testing::LinksAt;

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

// The bytes the writer's side of a link has sent that its peer has not acknowledged yet.
int Unacknowledged(int fd) {
  int queued = -1;
  return ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

// The segments a link's socket has sent so far: on a link whose side sends no data, its ACKs.
int64_t SegmentsSent(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 || size < offsetof(tcp_info, tcpi_segs_in)) return -1;
  return info.tcpi_segs_out;
}

// Each frame's look at both ends of the link, on the receiving thread as soon as the frame has
// been read, before anything else is read: what the site's side holds unacknowledged, and how
// many segments the reader's side has sent.
struct AckProbe {
  struct Look {
    int unacknowledged;
    int64_t segments_sent;
  };
  std::mutex lock;
  int site_fd = -1, reader_fd = -1;
  std::vector<Look> looks;
  void Take() {
    std::lock_guard<std::mutex> g(lock);
    if (site_fd >= 0) looks.push_back(Look{Unacknowledged(site_fd), SegmentsSent(reader_fd)});
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(lock);
    return looks.size();
  }
};

struct ProbingReader : IVqStreamReaderEvents {
  explicit ProbingReader(std::shared_ptr<AckProbe> p) : probe(std::move(p)) {}
  void OnRead(const TVqStreamData&) override { probe->Take(); }
  void OnTCPConnect(const TGUID&) override {}
  void OnTCPDisconnect(const TGUID&) override {}
  std::shared_ptr<AckProbe> probe;
};

struct ProbingSession : IVqSessionEvents {
  explicit ProbingSession(std::shared_ptr<AckProbe> p) : probe(std::move(p)) {}
  void OnRequest(const IVqRequestPtr&) override {}
  void OnDatagram(const IVqDatagramPtr& d) override {
    if (d->GetCommand() == "Stream") probe->Take();
  }
  void OnDisconnect(const IVqSessionPtr&) override {}
  std::shared_ptr<AckProbe> probe;
};

// Keep-alive rounds held instead of run: no traffic but the frames on the links meanwhile.
struct HeldKeepAlives {
  HeldKeepAlives() {
    SetKeepAliveScheduler([this](uint32_t, std::function<void()> round) {
      std::lock_guard<std::mutex> g(lock);
      rounds.push_back(std::move(round));
    });
  }
  ~HeldKeepAlives() { SetKeepAliveScheduler(nullptr); }
  std::mutex lock;
  std::vector<std::function<void()>> rounds;
};

// A stream reader's plain session link, through the login's session, its channel, connection
// and socket (a TLS socket that stays plain), leaves the ACK of a frame it read whole to the
// kernel's delayed pace: right after the read, some frames' bytes are still unacknowledged at
// the site's socket, and the reader's own socket sent nothing for them. The same session opened
// without the reader acknowledges every frame as it is read, which shows the looks see the
// difference. Over TLS the plain socket's reads take any amount and cannot tell where a record
// ends (nor so when to send a held ACK at once), so there the reader's link keeps the kernel's
// own pace too.
class StreamReaderOverLinkTest : public StreamReaderTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    tls = GetParam();
    StreamReaderTest::SetUp();
  }
};

TEST_P(StreamReaderOverLinkTest, TheSitesFramesAreLeftToTheDelayedAcknowledgementOnAPlainLink) {
  HeldKeepAlives keep_alives;
  for (const bool through_reader : {false, true}) {
    SCOPED_TRACE(through_reader ? "a stream reader's session" : "a session opened without the reader");
    IVqClientLoginPtr login = NewLogin(through_reader ? "ann" : "bob");
    const std::set<std::pair<int, int>> before = LinksAt(server->GetTCPPort());
    auto probe = std::make_shared<AckProbe>();
    const TGUID id = CreateGUID();
    IVqStreamReaderTCPSessionPtr reader;
    IVqClientSessionPtr session;
    if (through_reader) {
      auto cm = std::make_shared<testing::FakeConnectionManager>();
      cm->create_session = [&login, cm_raw = cm.get()](const TGUID&, const TGUID&, const std::string& key) {
        IVqDataPtr response;
        return login->CreateSession(key, nullptr, response, "reader", nullptr, cm_raw->LastFilter());
      };
      reader = CreateStreamReaderServerTCPSession(id, cm, CreateGUID(), CreateGUID(), nullptr, "reader test");
      reader->Start(std::make_shared<ProbingReader>(probe));
    } else {
      IVqDataPtr response;
      session = login->CreateSession(kStreamSessionKey, nullptr, response, "plain stream");
      session->Start(std::make_shared<ProbingSession>(probe));
      session->SendRequest("CreateTCPStream", testing::StreamIDDoc(id), 60);
    }
    ASSERT_TRUE(Eventually([&] { return writer->GetBindingCount() == 1; }));
    std::vector<std::pair<int, int>> opened;
    for (const auto& link : LinksAt(server->GetTCPPort())) {
      if (!before.count(link)) opened.push_back(link);
    }
    ASSERT_EQ(opened.size(), 1u) << "the session's own link at the site";
    const int site_fd = opened[0].first;
    const std::set<std::pair<int, int>> reader_side = LinksAt(opened[0].second, server->GetTCPPort());
    ASSERT_EQ(reader_side.size(), 1u) << "the reader's end of the link";
    {
      std::lock_guard<std::mutex> g(probe->lock);
      probe->site_fd = site_fd;
      probe->reader_fd = reader_side.begin()->first;
    }
    // One frame, once the reader has taken it.
    size_t sent = 0;
    auto send_frame = [&](size_t bytes) {
      writer->WriteTCPFrame(id, kStreamClassVideo, testing::MakeFrame(bytes, static_cast<int32_t>(sent)), true);
      ++sent;
      return Eventually([&] { return probe->Count() == sent; });
    };
    // A large frame first: the smaller ones after it are what the kernel takes for records
    // their sender pushed, which it acknowledges as soon as they are read unless told to wait.
    // The session's opening exchange (its request and answer) left the kernel in the mode it
    // keeps for a link that both sends and receives, where it acknowledges only every second
    // small frame; the mode ends when its delayed timer takes an ACK, as a real site's first
    // gap between frames makes it do. A small frame read with nothing after it has its ACK
    // either sent as it was read or taken by that timer: from then on both links are at the
    // kernel's own pace for a link that only receives.
    ASSERT_TRUE(send_frame(4000));
    ASSERT_TRUE(Eventually([&] { return Unacknowledged(site_fd) == 0; }));
    ASSERT_TRUE(send_frame(700));
    ASSERT_TRUE(Eventually([&] { return Unacknowledged(site_fd) == 0; }));
    const size_t before_counted = sent;
    const int64_t segments_before = SegmentsSent(reader_side.begin()->first);
    // Sizes that differ from frame to frame, as a video's do.
    for (size_t i = 0; i < 20; ++i) ASSERT_TRUE(send_frame(600 + 37 * i));
    std::vector<AckProbe::Look> looks;
    {
      std::lock_guard<std::mutex> g(probe->lock);
      looks = probe->looks;
    }
    // A frame read without a segment from the reader's side since the last frame's look had its
    // ACK held; its bytes are then still unacknowledged at the site. A frame whose ACK did go
    // out may still look unacknowledged there for a moment on a loaded machine, until the
    // site's system has taken the ACK in, so only the reader's side can tell that none was held.
    int held = 0, held_at_site = 0;
    std::string shown;
    for (size_t k = before_counted; k < looks.size(); ++k) {
      ASSERT_GE(looks[k].unacknowledged, 0) << "the site's socket could not be asked";
      ASSERT_GE(looks[k].segments_sent, 0) << "the reader's socket could not be asked";
      const int64_t segments_then = k == before_counted ? segments_before : looks[k - 1].segments_sent;
      const int64_t segments = looks[k].segments_sent - segments_then;
      const bool acknowledged = segments > 0;
      if (!acknowledged) ++held;
      if (!acknowledged && looks[k].unacknowledged > 0) ++held_at_site;
      shown += std::to_string(segments) + "/" + std::to_string(looks[k].unacknowledged) + " ";
    }
    SCOPED_TRACE("segments the reader's side sent / bytes unacknowledged at the site, at each frame: " + shown);
    if (through_reader && !tls) {
      EXPECT_GT(held, 0) << "every frame was acknowledged as soon as it was read";
      EXPECT_EQ(held_at_site, held) << "a frame whose ACK was held was acknowledged at the site";
    } else {
      EXPECT_EQ(held, 0) << "a frame's ACK was held";
    }
    // The kernel's timer acknowledges what was held.
    EXPECT_TRUE(Eventually([&] { return Unacknowledged(site_fd) == 0; }));

    {
      std::lock_guard<std::mutex> g(probe->lock);
      probe->site_fd = -1;
    }
    if (reader) reader->Disconnect();
    if (session) session->Disconnect();
    ASSERT_TRUE(Eventually([&] { return writer->GetBindingCount() == 0; }));
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, StreamReaderOverLinkTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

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
