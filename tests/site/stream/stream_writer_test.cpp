// The stream writer end to end over loopback (plain and TLS where the send path differs):
// binding and the protocol's refusals, stream IDs owned by the login that bound them, the
// queue and drop rules while a reader's TCP window is closed (with another reader on the same
// writer unaffected), a reader that stops reading (logged once, its link kept), and the sender
// pool: no thread per binding, two hundred readers that never read holding no thread and none
// of the others' frames, and the capped stand-ins of sends that wait on links that cannot be
// watched.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "comm/transport/room_poller.h"
#include "core/exception.h"
#include "site/stream_test_util.h"
#include "support/log_capture.h"
#include "data/rights/security_types.h"

namespace vq {
namespace {

using testing::Eventually;
using testing::MakeFrame;
using testing::StreamIDDoc;
using testing::StreamRecorder;

class StreamWriterTest : public testing::StreamWriterFixture {};

// Plain links and TLS ones: both are written without waiting.
class StreamWriterOverLinkTest : public testing::StreamWriterFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    tls = GetParam();
    StreamWriterFixture::SetUp();
  }
};

std::string LinkName(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; }

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(StreamWriterLimits, FrameBufferSizeOfZeroOrLessIsTheDefault) {
  const struct {
    int32_t configured, effective;
  } cases[] = {{0, 30}, {-1, 30}, {INT32_MIN, 30}, {1, 1}, {30, 30}, {200, 200}};
  for (const auto& c : cases) EXPECT_EQ(EffectiveFrameBufferSize(c.configured), c.effective) << c.configured;
}

TEST_F(StreamWriterTest, BindsSendsAndRefusesAsTheProtocolSays) {
  IVqClientLoginPtr login = NewLogin("ann");
  const TGUID id = CreateGUID();
  std::shared_ptr<StreamRecorder> rec;
  IVqClientSessionPtr session = OpenStream(login, id, rec);
  ASSERT_TRUE(Eventually([&] { return writer->GetBindingCount() == 1; }));

  writer->WriteTCPFrame(id, kStreamClassVideo, MakeFrame(100, 1), true);
  writer->WriteTCPStream(id, kStreamClassEvent, nullptr);
  writer->WriteTCPStream(CreateGUID(), kStreamClassEvent, nullptr);  // unbound: vanishes
  ASSERT_TRUE(Eventually([&] { return rec->Count() == 2; }));
  EXPECT_EQ(rec->packets[0]->ReadString("StreamClass"), "Video");
  EXPECT_EQ(rec->packets[0]->ReadVqData("Data")->ReadInteger("N"), 1);
  EXPECT_EQ(rec->packets[1]->ReadString("StreamClass"), "Event");
  EXPECT_EQ(rec->packets[1]->GetCount(), 1);  // {StreamClass} alone
  EXPECT_TRUE(writer->WriteTCPStreamSync(id, kStreamClassEvent, nullptr));
  EXPECT_FALSE(writer->WriteTCPStreamSync(CreateGUID(), kStreamClassEvent, nullptr));

  // The channel layer answers plain exceptions with its generic failure; the refusal is what counts.
  EXPECT_NE(ErrorOf([&] { session->SendRequest("CreateTCPStream", StreamIDDoc(id), 20); }), "(no error)");
  std::shared_ptr<StreamRecorder> unbound_rec;
  IVqClientSessionPtr unbound = OpenStream(login, id, unbound_rec, false);
  EXPECT_NE(ErrorOf([&] { unbound->SendRequest("CloseTCPStream", StreamIDDoc(id), 20); }), "(no error)");
  EXPECT_EQ(writer->GetBindingCount(), 1u);
  // A close naming a stream nobody bound is answered and changes nothing.
  session->SendRequest("CloseTCPStream", StreamIDDoc(CreateGUID()), 20);
  EXPECT_EQ(writer->GetBindingCount(), 1u);
  // The close acts on the session bound to the named stream and ends it.
  session->SendRequest("CloseTCPStream", StreamIDDoc(id), 20);
  EXPECT_TRUE(Eventually([&] { return rec->disconnects.load() == 1; }));
  EXPECT_EQ(writer->GetBindingCount(), 0u);
}

TEST_F(StreamWriterTest, AStreamIDBelongsToTheLoginThatBoundIt) {
  IVqClientLoginPtr ann = NewLogin("ann");
  IVqClientLoginPtr bob = NewLogin("bob");
  const TGUID id = CreateGUID();
  std::shared_ptr<StreamRecorder> ann_rec, ann_rec2, bob_rec;
  OpenStream(ann, id, ann_rec);
  IVqClientSessionPtr bob_session = OpenStream(bob, id, bob_rec, false);
  EXPECT_NE(ErrorOf([&] { bob_session->SendRequest("CreateTCPStream", StreamIDDoc(id), 20); }), "(no error)");
  EXPECT_EQ(writer->GetStats().RefusedBindings, 1u);
  // Bob's session stays unbound, so his close is refused as one from an unbound session.
  EXPECT_NE(ErrorOf([&] { bob_session->SendRequest("CloseTCPStream", StreamIDDoc(id), 20); }), "(no error)");
  EXPECT_EQ(writer->GetBindingCount(), 1u);
  // Bound to a stream of his own, he still cannot close Ann's.
  bob_session->SendRequest("CreateTCPStream", StreamIDDoc(CreateGUID()), 20);
  EXPECT_NE(ErrorOf([&] { bob_session->SendRequest("CloseTCPStream", StreamIDDoc(id), 20); }), "(no error)");
  EXPECT_EQ(writer->GetBindingCount(), 2u);
  EXPECT_EQ(writer->GetStats().RefusedBindings, 2u);
  // Ann may bind the same stream again; packets go to her first binding.
  OpenStream(ann, id, ann_rec2);
  EXPECT_EQ(writer->GetBindingCount(), 3u);
  writer->WriteTCPStream(id, kStreamClassEvent, nullptr);
  EXPECT_TRUE(Eventually([&] { return ann_rec->Count() == 1; }));
  EXPECT_EQ(ann_rec2->Count(), 0u);
  EXPECT_EQ(bob_rec->Count(), 0u);
}

// The logins as the writer's side sees them, by name.
class LoginsSeen final : public IVqLoginEvents {
 public:
  void OnLogin(const IVqLoginPtr& login) override {
    std::lock_guard<std::mutex> g(lock);
    logins[login->GetLoginName()] = login;
  }
  void OnLogout(const IVqLoginPtr&) override {}
  IVqLoginPtr Get(const std::string& name) {
    std::lock_guard<std::mutex> g(lock);
    auto it = logins.find(name);
    return it == logins.end() ? nullptr : it->second;
  }
  std::mutex lock;
  std::map<std::string, IVqLoginPtr> logins;
};

// Many streams of two logins, more than the writer's shards hold apart: each frame written
// through a login's sink reaches its own stream's reader alone, as the packet built from it,
// byte for byte.
TEST_F(StreamWriterTest, EachOfManyStreamsGetsItsOwnFramesByteForByte) {
  constexpr size_t kStreams = 80;
  auto seen = std::make_shared<LoginsSeen>();
  server->RegisterLoginEvents(seen);
  const IVqClientLoginPtr logins[2] = {NewLogin("ann"), NewLogin("bob")};
  std::vector<TGUID> ids;
  std::vector<std::shared_ptr<StreamRecorder>> recs(kStreams);
  std::vector<IVqClientSessionPtr> sessions;
  for (size_t i = 0; i < kStreams; ++i) {
    ids.push_back(CreateGUID());
    sessions.push_back(OpenStream(logins[i % 2], ids.back(), recs[i]));
  }
  ASSERT_TRUE(Eventually([&] { return writer->GetBindingCount() == kStreams && seen->Get("ann") && seen->Get("bob"); }));
  const IVqLoginPtr server_logins[2] = {seen->Get("ann"), seen->Get("bob")};
  std::vector<IVqDataPtr> frames;
  for (size_t i = 0; i < kStreams; ++i) {
    const IVqFrameSinkPtr sink = writer->OpenFrameSink(ids[i], server_logins[i % 2]);
    ASSERT_NE(sink, nullptr) << i;
    frames.push_back(MakeFrame(1000 + i, static_cast<int32_t>(i)));
    EXPECT_TRUE(sink->WriteFrame(kStreamClassVideo, frames.back(), true)) << i;
    EXPECT_EQ(writer->OpenFrameSink(ids[i], server_logins[(i + 1) % 2]), nullptr) << i;
  }
  for (size_t i = 0; i < kStreams; ++i) {
    StreamRecorder& rec = *recs[i];
    ASSERT_TRUE(Eventually([&] { return rec.Count() == 1; })) << i;
    EXPECT_EQ(rec.Last()->SaveToBytes(), BuildStreamPacket(kStreamClassVideo, frames[i])->SaveToBytes()) << i;
  }
}

TEST_F(StreamWriterTest, AFrameSinkWritesOnlyWhileItsLoginOwnsTheStream) {
  auto seen = std::make_shared<LoginsSeen>();
  server->RegisterLoginEvents(seen);
  IVqClientLoginPtr ann = NewLogin("ann");
  IVqClientLoginPtr bob = NewLogin("bob");
  const TGUID id = CreateGUID();
  std::shared_ptr<StreamRecorder> ann_rec, bob_rec;
  IVqClientSessionPtr ann_session = OpenStream(ann, id, ann_rec);
  IVqClientSessionPtr bob_session = OpenStream(bob, CreateGUID(), bob_rec);
  ASSERT_TRUE(Eventually([&] { return seen->Get("ann") && seen->Get("bob"); }));
  const IVqLoginPtr ann_login = seen->Get("ann"), bob_login = seen->Get("bob");

  // Bob cannot open Ann's stream, nor anyone a stream nobody bound.
  EXPECT_EQ(writer->OpenFrameSink(id, bob_login), nullptr);
  EXPECT_EQ(writer->OpenFrameSink(CreateGUID(), ann_login), nullptr);
  EXPECT_EQ(writer->OpenFrameSink(id, nullptr), nullptr);
  EXPECT_EQ(writer->GetStats().RefusedWrites, 3u);

  IVqFrameSinkPtr ann_sink = writer->OpenFrameSink(id, ann_login);
  ASSERT_NE(ann_sink, nullptr);
  EXPECT_EQ(ann_sink->GetStreamID(), id);
  EXPECT_TRUE(ann_sink->IsBound());
  EXPECT_TRUE(ann_sink->WriteFrame(kStreamClassVideo, MakeFrame(100, 1), true));
  EXPECT_TRUE(ann_sink->WriteData(kStreamClassEvent, nullptr));
  ASSERT_TRUE(Eventually([&] { return ann_rec->Count() == 2; }));

  // Ann's binding ends and Bob binds the ID: Ann's sink is refused on its next write, and
  // nothing of hers reaches Bob.
  ann_session->SendRequest("CloseTCPStream", StreamIDDoc(id), 20);
  ASSERT_TRUE(Eventually([&] { return writer->GetBindingCount() == 1; }));
  EXPECT_FALSE(ann_sink->WriteData(kStreamClassEvent, nullptr)) << "unbound";
  EXPECT_FALSE(ann_sink->IsBound());
  EXPECT_EQ(writer->GetStats().RefusedWrites, 3u) << "an ended stream is no refusal";
  std::shared_ptr<StreamRecorder> bob_rec2;
  OpenStream(bob, id, bob_rec2);
  ASSERT_TRUE(Eventually([&] { return writer->GetBindingCount() == 2; }));
  {
    testing::LogCapture log;
    EXPECT_FALSE(ann_sink->WriteFrame(kStreamClassVideo, MakeFrame(100, 2), true));
    EXPECT_FALSE(ann_sink->WriteData(kStreamClassEvent, nullptr));
    EXPECT_FALSE(ann_sink->IsBound()) << "bound, but by another login";
    EXPECT_EQ(writer->GetStats().RefusedWrites, 5u);
    EXPECT_EQ(log.Count("belongs to another login"), 1) << "logged once per sink";
  }
  IVqFrameSinkPtr bob_sink = writer->OpenFrameSink(id, bob_login);
  ASSERT_NE(bob_sink, nullptr);
  EXPECT_TRUE(bob_sink->IsBound());
  EXPECT_TRUE(bob_sink->WriteData(kStreamClassEvent, nullptr));
  ASSERT_TRUE(Eventually([&] { return bob_rec2->Count() == 1; }));
  EXPECT_EQ(ann_rec->Count(), 2u);
  server->UnregisterLoginEvents(seen);
}

TEST_F(StreamWriterTest, PausedReaderKeepsTheDropRulesWhileAnotherReaderFlows) {
  IVqClientLoginPtr login = NewLogin("ann");
  const TGUID slow_id = CreateGUID(), fast_id = CreateGUID();
  std::shared_ptr<StreamRecorder> slow, fast;
  OpenStream(login, slow_id, slow);
  OpenStream(NewLogin("bob"), fast_id, fast);
  slow->Pause(true);

  ASSERT_TRUE(FillUntilStuck(slow_id));
  EXPECT_EQ(writer->GetStats().QueuedNow, 30u);
  // A key frame at the limit overflows, sets the drop flag and logs; so does the next one.
  const uint64_t overflows = writer->GetStats().FrameOverflows;
  writer->WriteTCPFrame(slow_id, kStreamClassVideo, MakeFrame(10, 0), true);
  writer->WriteTCPFrame(slow_id, kStreamClassVideo, MakeFrame(10, 0), true);
  TVqStreamWriterStats s = writer->GetStats();
  EXPECT_EQ(s.FrameOverflows, overflows + 2);

  // Non-key frames are dropped without a line. Non-frame packets have a queue of their own
  // size beside the frames: a burst of events fits whole, the next one is dropped and counted.
  for (int i = 0; i < 5; ++i) writer->WriteTCPFrame(slow_id, kStreamClassVideo, MakeFrame(10, i), false);
  for (size_t i = 0; i < kStreamDataQueueLimit; ++i) writer->WriteTCPStream(slow_id, kStreamClassEvent, nullptr);
  EXPECT_EQ(writer->GetStats().DroppedData, s.DroppedData);
  testing::LogCapture log;
  writer->WriteTCPStream(slow_id, kStreamClassEvent, nullptr);
  writer->WriteTCPStream(slow_id, kStreamClassEvent, nullptr);
  TVqStreamWriterStats after = writer->GetStats();
  EXPECT_EQ(after.FrameOverflows, s.FrameOverflows);
  EXPECT_EQ(after.DroppedFrames, s.DroppedFrames + 5);
  EXPECT_EQ(after.DroppedData, s.DroppedData + 2);
  EXPECT_EQ(log.Count("(2 dropped on this stream)"), 1);
  EXPECT_EQ(after.QueuedNow, 30u + kStreamDataQueueLimit);

  // Meanwhile the other reader gets every frame, each before the next is written, and none is
  // dropped or counted against the stuck one. (How fast is a benchmark's question.)
  constexpr int kFast = 200;
  const TVqStreamWriterStats before_fast = writer->GetStats();
  for (int i = 0; i < kFast; ++i) {
    writer->WriteTCPFrame(fast_id, kStreamClassVideo, MakeFrame(50000, i), i % 25 == 0);
    ASSERT_TRUE(Eventually([&] { return fast->Count() == static_cast<size_t>(i + 1); })) << i;
  }
  // The sender counts a send once it has returned, which may be after the reader has it.
  EXPECT_TRUE(Eventually([&] { return writer->GetStats().Sent >= before_fast.Sent + kFast; }));
  const TVqStreamWriterStats after_fast = writer->GetStats();
  EXPECT_EQ(after_fast.DroppedFrames, before_fast.DroppedFrames);

  // Resumed, the slow reader drains; non-key frames still drop until a key frame finds room.
  slow->Pause(false);
  ASSERT_TRUE(Eventually([&] { return writer->GetStats().QueuedNow == 0; }));
  writer->WriteTCPFrame(slow_id, kStreamClassVideo, MakeFrame(10, 90001), false);
  writer->WriteTCPFrame(slow_id, kStreamClassVideo, MakeFrame(10, 90002), true);
  ASSERT_TRUE(Eventually([&] {
    IVqDataPtr last = slow->Last();
    return last && last->ReadVqData("Data")->ReadInteger("N") == 90002;
  }));
  std::lock_guard<std::mutex> g(slow->lock);
  for (auto& p : slow->packets) EXPECT_NE(p->ReadVqData("Data")->ReadInteger("N"), 90001);
}

// The writing thread sends a frame itself while its stream is idle and the link has room, and
// hands over what the link does not take (a frame in part, then whole frames queued behind
// it): a reader that stops and catches up gets every frame whole and in the order written.
TEST_P(StreamWriterOverLinkTest, AReaderThatFallsBehindGetsEveryFrameWholeAndInOrder) {
  const TGUID id = CreateGUID();
  std::shared_ptr<StreamRecorder> reader;
  OpenStream(NewLogin("ann"), id, reader);
  reader->Pause(true);
  // The link fills, then a few frames queue; none is dropped.
  constexpr uint64_t kQueued = 5;
  int written = 0;
  for (; writer->GetStats().QueuedNow < kQueued && written < 20000; ++written)
    writer->WriteTCPFrame(id, kStreamClassVideo, MakeFrame(50000, written), written % 25 == 0);
  ASSERT_GE(writer->GetStats().QueuedNow, kQueued);
  EXPECT_EQ(writer->GetStats().DroppedFrames, 0u);

  reader->Pause(false);
  ASSERT_TRUE(Eventually([&] { return reader->Count() == static_cast<size_t>(written); })) << reader->Count();
  // Idle again: the next frames go from the writing thread straight away.
  for (int i = 0; i < 3; ++i) {
    writer->WriteTCPFrame(id, kStreamClassVideo, MakeFrame(50000, written++), false);
    ASSERT_TRUE(Eventually([&] { return reader->Count() == static_cast<size_t>(written); })) << i;
  }
  EXPECT_TRUE(Eventually([&] { return writer->GetStats().Sent == static_cast<uint64_t>(written); }));
  std::lock_guard<std::mutex> g(reader->lock);
  for (int n = 0; n < written; ++n) {
    IVqDataPtr frame = reader->packets[n]->ReadVqData("Data");
    ASSERT_EQ(frame->ReadInteger("N"), n);
    const std::vector<uint8_t> bytes = frame->ReadRawData("Bytes");
    ASSERT_EQ(bytes.size(), 50000u) << n;
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), static_cast<uint8_t>(n)), 50000) << n;
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, StreamWriterOverLinkTest, ::testing::Bool(), LinkName);

class StreamWriterStoppedReaderTest : public testing::StreamWriterFixture {
 protected:
  void SetUp() override {
    old_clock = SetClock(clock);
    options.SenderThreads = 2;
    StreamWriterFixture::SetUp();
  }
  void TearDown() override {
    StreamWriterFixture::TearDown();
    SetClock(old_clock);
  }
  std::shared_ptr<TManualClock> clock = std::make_shared<TManualClock>();
  IClockPtr old_clock;
};

class StreamWriterStoppedReaderOverLinkTest : public StreamWriterStoppedReaderTest,
                                              public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    tls = GetParam();
    StreamWriterStoppedReaderTest::SetUp();
  }
};

// A reader that stops reading: its link waits for room without a thread, its frames drop by
// the rules, one line says it stopped reading, and it stays bound past the send deadline; read
// again, it gets the next key frame. Clock steps stay short of the links' first keep-alive (25 s).
TEST_P(StreamWriterStoppedReaderOverLinkTest, APeerThatStopsReadingIsLoggedOnceAndKeepsItsLink) {
  const TGUID stuck_id = CreateGUID(), live_id = CreateGUID();
  std::shared_ptr<StreamRecorder> stuck, live;
  OpenStream(NewLogin("ann"), stuck_id, stuck);
  OpenStream(NewLogin("bob"), live_id, live);
  stuck->Pause(true);
  ASSERT_TRUE(FillUntilWaiting(stuck_id));

  testing::LogCapture log;
  const char kLine[] = "stopped reading";
  // Dropped frames say nothing of it until the link has taken nothing for 5 s, then once.
  auto write_frames = [&](int count) {
    for (int i = 0; i < count; ++i) {
      writer->WriteTCPFrame(stuck_id, kStreamClassVideo, MakeFrame(10, i), i % 10 == 0);
      writer->WriteTCPStream(stuck_id, kStreamClassEvent, nullptr);
    }
  };
  write_frames(40);
  EXPECT_EQ(log.Count(kLine), 0);
  EXPECT_GT(writer->GetStats().DroppedFrames, 0u);
  clock->Advance(5000);
  write_frames(40);
  clock->Advance(6000);  // past the send deadline as well
  write_frames(40);
  EXPECT_EQ(log.Count(kLine), 1) << log.Text();
  EXPECT_EQ(log.Count(GUIDToString(stuck_id) + " (127.0.0.1"), 1) << log.Text();
  // (The system may take a little more of the link now and then, which it may be sending.)
  EXPECT_TRUE(Eventually([&] { return writer->GetStats().WaitingForRoom == 1; }));
  TVqStreamWriterStats s = writer->GetStats();
  EXPECT_EQ(s.StoppedReading, 1u);
  EXPECT_EQ(s.StalledSessions, 0u);
  EXPECT_EQ(writer->GetBindingCount(), 2u);

  // The other stream is served meanwhile, each frame before the next is written.
  for (int i = 0; i < 30; ++i) {
    writer->WriteTCPFrame(live_id, kStreamClassVideo, MakeFrame(20000, i), i == 0);
    ASSERT_TRUE(Eventually([&] { return live->Count() == static_cast<size_t>(i + 1); })) << i;
  }

  // Reading again, it drains its link and queue and takes the next key frame; a later stop is
  // a stop of its own, with a line of its own.
  stuck->Pause(false);
  ASSERT_TRUE(Eventually([&] { return writer->GetStats().QueuedNow == 0; }));
  writer->WriteTCPFrame(stuck_id, kStreamClassVideo, MakeFrame(10, 90001), true);
  ASSERT_TRUE(Eventually([&] {
    IVqDataPtr last = stuck->Last();
    return last && last->ReadVqData("Data")->ReadInteger("N") == 90001;
  }));
  EXPECT_EQ(writer->GetStats().WaitingForRoom, 0u);
  stuck->Pause(true);
  ASSERT_TRUE(FillUntilWaiting(stuck_id));
  for (int i = 0; i < 2; ++i) {
    clock->Advance(5000);
    write_frames(40);
  }
  EXPECT_EQ(log.Count(kLine), 2) << log.Text();
  EXPECT_EQ(stuck->disconnects.load(), 0);
  EXPECT_EQ(live->disconnects.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, StreamWriterStoppedReaderOverLinkTest, ::testing::Bool(), LinkName);

// The threads of this process whose name begins with `prefix` (as the kernel keeps it: the
// first 15 characters).
size_t ThreadsNamed(const std::string& prefix) {
  size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name.rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

class StreamWriterPoolTest : public testing::StreamWriterFixture {
 protected:
  void SetUp() override {
    options.SenderThreads = 1;
    // Far away: a session dropped at the deadline would free what it holds.
    options.SendDeadlineMs = 3600 * 1000;
    StreamWriterFixture::SetUp();
  }
};

// The writer's own threads: its senders, the supervisor and the room poller.
constexpr char kWriterThreads[] = "TVqStreamWrite";

TEST_F(StreamWriterPoolTest, ManyBindingsAddNoThreadsOfTheWriter) {
  // The writer's threads (the sender may not have named itself yet: the margin below covers it).
  ASSERT_TRUE(Eventually([] { return ThreadsNamed(kWriterThreads) >= 1; }));
  const size_t before = ThreadsNamed(kWriterThreads);
  constexpr int kStreams = 50;
  std::vector<TGUID> ids;
  std::vector<std::shared_ptr<StreamRecorder>> readers(kStreams);
  std::vector<IVqClientLoginPtr> logins;
  for (int i = 0; i < 5; ++i) logins.push_back(NewLogin("user" + std::to_string(i)));
  for (int i = 0; i < kStreams; ++i) {
    ids.push_back(CreateGUID());
    OpenStream(logins[i % logins.size()], ids.back(), readers[i]);
  }
  ASSERT_EQ(writer->GetBindingCount(), static_cast<size_t>(kStreams));
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < kStreams; ++i) writer->WriteTCPFrame(ids[i], kStreamClassVideo, MakeFrame(20000, round), true);
  for (int i = 0; i < kStreams; ++i) ASSERT_TRUE(Eventually([&] { return readers[i]->Count() == 3u; })) << i;
  // A send that found its link busy for a moment may have a stand-in still idling: a few at
  // most, where a thread per binding would be fifty.
  EXPECT_LT(ThreadsNamed(kWriterThreads), before + 5);
}

// Three readers stop with their queues full, more than the pool has senders: the fourth
// stream's frames that had to queue still go out.
TEST_F(StreamWriterPoolTest, StalledBindingsDoNotHoldTheOthersQueuedFrames) {
  const uint64_t limit = static_cast<uint64_t>(EffectiveFrameBufferSize(options.FrameBufferSize));
  IVqClientLoginPtr login = NewLogin("ann");
  std::vector<std::shared_ptr<StreamRecorder>> stuck(3);
  for (uint64_t k = 0; k < 3; ++k) {
    const TGUID id = CreateGUID();
    OpenStream(login, id, stuck[k]);
    stuck[k]->Pause(true);
    ASSERT_TRUE(FillUntilStuck(id, k * limit)) << k;
  }
  const TGUID fast_id = CreateGUID();
  std::shared_ptr<StreamRecorder> fast;
  OpenStream(NewLogin("bob"), fast_id, fast);
  // Paused a moment, so that its frames too go through the queue rather than straight out.
  fast->Pause(true);
  const uint64_t stuck_queued = writer->GetStats().QueuedNow;
  int written = 0;
  while (writer->GetStats().QueuedNow < stuck_queued + 3 && written < 20000) {
    writer->WriteTCPFrame(fast_id, kStreamClassVideo, MakeFrame(50000, written), true);
    ++written;
  }
  ASSERT_GE(writer->GetStats().QueuedNow, stuck_queued + 3);
  fast->Pause(false);
  EXPECT_TRUE(Eventually([&] { return fast->Count() == static_cast<size_t>(written); }))
      << fast->Count() << " of " << written;
  // Not by way of a stuck link given up on: the link's own write time limit or the deadline.
  EXPECT_EQ(writer->GetStats().StalledSessions, 0u);
  EXPECT_EQ(writer->GetStats().SendErrors, 0u);
  for (auto& r : stuck) EXPECT_EQ(r->disconnects.load(), 0);
}

// Two hundred readers that never read, far more than the pool has senders and stand-ins: the
// writer waits for their links' room without a thread of its own for any of them, and the
// readers that read get every frame of theirs, each before the next is written, while the
// stuck streams' frames drop by the rules, with one line for each stuck stream.
TEST_F(StreamWriterStoppedReaderTest, TwoHundredReadersThatNeverReadHoldNoThreadAndNoOtherStream) {
  // The two senders, the supervisor and the room poller (once they have named themselves);
  // two stand-ins at most would come beside them.
  const size_t writer_threads = 4;
  ASSERT_TRUE(Eventually([&] { return ThreadsNamed(kWriterThreads) == writer_threads; }));
  constexpr int kStuck = 200, kLive = 5, kFrames = 50;
  std::vector<IVqClientLoginPtr> logins;
  for (int i = 0; i < 10; ++i) logins.push_back(NewLogin("user" + std::to_string(i)));
  std::vector<TGUID> stuck_ids(kStuck), live_ids(kLive);
  std::vector<std::shared_ptr<StreamRecorder>> stuck(kStuck), live(kLive);
  for (int i = 0; i < kStuck; ++i) {
    stuck_ids[i] = CreateGUID();
    OpenStream(logins[i % logins.size()], stuck_ids[i], stuck[i]);
    stuck[i]->Pause(true);
  }
  // Filled all together: the system may take a little more of a link a moment after it had no
  // room, so a link filled alone before the next may no longer wait once that one does (on a
  // busy machine the writer's waits then fell one short of the count). Until every stuck link
  // waits at once.
  ASSERT_TRUE(Eventually([&] {
    if (writer->GetStats().WaitingForRoom == kStuck) return true;
    for (const TGUID& id : stuck_ids) writer->WriteTCPFrame(id, kStreamClassVideo, MakeFrame(50000, 0), true);
    return false;
  }));
  for (int i = 0; i < kLive; ++i) {
    live_ids[i] = CreateGUID();
    OpenStream(logins[i], live_ids[i], live[i]);
  }
  EXPECT_EQ(ThreadsNamed(kWriterThreads), writer_threads);

  testing::LogCapture log;
  clock->Advance(5000);
  for (int n = 0; n < kFrames; ++n) {
    // A link the system took a little more of meanwhile counts its 5 s again.
    if (n == kFrames / 2) clock->Advance(5000);
    const bool key = n % 25 == 0;
    for (const TGUID& id : stuck_ids) writer->WriteTCPFrame(id, kStreamClassVideo, MakeFrame(20000, n), key);
    for (int i = 0; i < kLive; ++i) {
      writer->WriteTCPFrame(live_ids[i], kStreamClassVideo, MakeFrame(20000, n), key);
      ASSERT_TRUE(Eventually([&] { return live[i]->Count() == static_cast<size_t>(n + 1); })) << n << " " << i;
    }
  }
  EXPECT_TRUE(Eventually([&] { return writer->GetStats().WaitingForRoom == kStuck; }));
  const TVqStreamWriterStats s = writer->GetStats();
  EXPECT_EQ(s.StoppedReading, static_cast<uint64_t>(kStuck));
  EXPECT_EQ(log.Count("stopped reading"), kStuck);
  EXPECT_EQ(s.StandInsRefused, 0u);
  EXPECT_EQ(s.StalledSessions, 0u);
  EXPECT_EQ(ThreadsNamed(kWriterThreads), writer_threads);
  for (int i = 0; i < kLive; ++i) {
    std::lock_guard<std::mutex> g(live[i]->lock);
    for (int n = 0; n < kFrames; ++n) ASSERT_EQ(live[i]->packets[n]->ReadVqData("Data")->ReadInteger("N"), n);
  }
  for (auto& r : stuck) EXPECT_EQ(r->disconnects.load(), 0);
}

// A "Stream" session whose link cannot be watched for room: its sends wait until the gate
// opens, or fail once it is disconnected (as a closed socket ends a blocked write).
class UnwatchableSession final : public IVqSession {
 public:
  struct Gate {
    std::mutex lock;
    std::condition_variable open;
    bool opened = false;
    // Sends waiting on sessions still connected: a disconnected session's send leaves the count
    // at once, though its thread may wake from the wait only later.
    int waiting = 0;
  };
  explicit UnwatchableSession(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  TGUID GetSessionID() const override { return {}; }
  std::string GetSessionKey() const override { return kStreamSessionKey; }
  IVqLoginPtr GetLogin() const override { return nullptr; }
  bool GetConnected() const override { return !disconnected_; }
  bool GetIsSecure() const override { return false; }
  TVqHostInfo GetPeerHost() const override { return {}; }
  TGUID GetUserID() const override { return {}; }
  int32_t GetTimeoutInSeconds() const override { return 0; }
  void SetTimeoutInSeconds(int32_t) override {}
  void SendDatagram(const std::string&, const IVqDataPtr&) override {
    std::unique_lock<std::mutex> l(gate_->lock);
    ++gate_->waiting;
    inside_ = true;
    gate_->open.wait(l, [&] { return gate_->opened || disconnected_; });
    Leave();
    if (disconnected_) throw Exception("Not connected.");
  }
  IVqDataPtr SendRequest(const std::string&, const IVqDataPtr&, int32_t) override { return nullptr; }
  void SendDatagramAs(const TGUID&, const std::string&, const IVqDataPtr&) override {}
  IVqDataPtr SendRequestAs(const TGUID&, const std::string&, const IVqDataPtr&, int32_t) override { return nullptr; }
  void Disconnect() override {
    {
      std::lock_guard<std::mutex> g(gate_->lock);
      disconnected_ = true;
      Leave();
    }
    gate_->open.notify_all();
  }
  bool Disconnected() const { return disconnected_; }

 private:
  // Under the gate's lock.
  void Leave() {
    if (inside_) --gate_->waiting;
    inside_ = false;
  }

  std::shared_ptr<Gate> gate_;
  std::atomic<bool> disconnected_{false};
  bool inside_ = false;  // a send waits at the gate; under its lock
};

class BindRequest final : public IVqRequest {
 public:
  BindRequest(IVqSessionPtr session, const TGUID& id) : session_(std::move(session)), data_(StreamIDDoc(id)) {}
  IVqSessionPtr GetSession() const override { return session_; }
  TGUID GetUserID() const override { return {}; }
  const std::string& GetCommand() const override { return command_; }
  IVqDataPtr GetData() const override { return data_; }
  bool GetAnswered() const override { return answered_; }
  void SendResponse(const IVqDataPtr&) override { answered_ = true; }
  void SendError(const std::exception&) override { answered_ = true; }

 private:
  IVqSessionPtr session_;
  const std::string command_ = "CreateTCPStream";
  IVqDataPtr data_;
  bool answered_ = false;
};

class StreamWriterStandInTest : public StreamWriterStoppedReaderTest {
 protected:
  void SetUp() override {
    options.MaxStandIns = 2;
    options.SendDeadlineMs = 10000;
    StreamWriterStoppedReaderTest::SetUp();
  }
  // Binds a session the way the communication manager hands one to the writer.
  void Bind(const IVqSessionPtr& session, const TGUID& id) {
    auto manager = std::dynamic_pointer_cast<IVqSessionManager>(writer);
    ASSERT_TRUE(manager);
    TVqSessionAdmission admission = manager->OnSessionConnecting(TVqSessionInfo{}, nullptr);
    admission.OnConnected(session);
    auto request = std::make_shared<BindRequest>(session, id);
    admission.Events->OnRequest(request);
    ASSERT_TRUE(request->GetAnswered());
  }
  int Waiting() {
    std::lock_guard<std::mutex> g(gate->lock);
    return gate->waiting;
  }
  std::shared_ptr<UnwatchableSession::Gate> gate = std::make_shared<UnwatchableSession::Gate>();
};

// Sends to links that cannot be watched wait on a sender; stand-ins take their place only up
// to the cap (logged once a minute at most), the streams beyond it wait their turn, and such
// a send stuck past the deadline drops its session, which frees its sender.
TEST_F(StreamWriterStandInTest, SendersThatWaitOnUnwatchedLinksGetStandInsUpToTheCap) {
  const size_t writer_threads = 4;  // two senders, the supervisor, the room poller
  ASSERT_TRUE(Eventually([&] { return ThreadsNamed(kWriterThreads) == writer_threads; }));
  constexpr int kStreams = 8;
  std::vector<std::shared_ptr<UnwatchableSession>> sessions;
  std::vector<TGUID> ids;
  for (int i = 0; i < kStreams; ++i) {
    sessions.push_back(std::make_shared<UnwatchableSession>(gate));
    ids.push_back(CreateGUID());
    Bind(sessions.back(), ids.back());
  }
  testing::LogCapture log;
  const char kCapLine[] = "stand-ins allowed are running";
  for (const TGUID& id : ids) writer->WriteTCPFrame(id, kStreamClassVideo, MakeFrame(10, 1), true);
  // Two senders and two stand-ins wait; the other streams' frames wait for them.
  ASSERT_TRUE(Eventually([&] { return Waiting() == 4 && writer->GetStats().StandInsRefused >= 2; }));
  EXPECT_EQ(ThreadsNamed(kWriterThreads), writer_threads + 2);
  EXPECT_EQ(log.Count(kCapLine), 1) << log.Text();

  // Past the deadline the four stuck sessions go; their senders serve the other four, which
  // wait in turn, and the cap, a minute on, is logged again.
  clock->Advance(60000);
  // The supervisor counts a stalled session before it disconnects it: both are waited for.
  const auto disconnected = [&] {
    return std::count_if(sessions.begin(), sessions.end(), [](const auto& s) { return s->Disconnected(); });
  };
  ASSERT_TRUE(Eventually(
      [&] { return writer->GetStats().StalledSessions == 4 && Waiting() == 4 && disconnected() == 4; }))
      << writer->GetStats().StalledSessions << " " << Waiting() << " " << disconnected();
  EXPECT_EQ(disconnected(), 4);
  EXPECT_EQ(writer->GetBindingCount(), 4u);
  EXPECT_EQ(log.Count(kCapLine), 2) << log.Text();
  EXPECT_EQ(ThreadsNamed(kWriterThreads), writer_threads + 2);

  {
    std::lock_guard<std::mutex> g(gate->lock);
    gate->opened = true;
  }
  gate->open.notify_all();
  // The released senders of the dropped sessions count their errors after the others' sends.
  ASSERT_TRUE(Eventually([&] { return writer->GetStats().Sent == 4 && writer->GetStats().SendErrors == 4; }))
      << writer->GetStats().Sent << " " << writer->GetStats().SendErrors;
  EXPECT_EQ(writer->GetStats().SendErrors, 4u);
  EXPECT_LE(ThreadsNamed(kWriterThreads), writer_threads + 2);
}

// A session whose link reports room at once every time but never takes a write that does not
// wait: after a bounded number of such rounds its sends wait, so nothing goes round for ever.
class RoomButNoWriteSession final : public IVqSession {
 public:
  TGUID GetSessionID() const override { return {}; }
  std::string GetSessionKey() const override { return kStreamSessionKey; }
  IVqLoginPtr GetLogin() const override { return nullptr; }
  bool GetConnected() const override { return true; }
  bool GetIsSecure() const override { return false; }
  TVqHostInfo GetPeerHost() const override { return {}; }
  TGUID GetUserID() const override { return {}; }
  int32_t GetTimeoutInSeconds() const override { return 0; }
  void SetTimeoutInSeconds(int32_t) override {}
  void SendDatagram(const std::string&, const IVqDataPtr&) override { ++sent; }
  bool WatchForRoom(TVqRoomPoller&, std::function<void()> ready) override {
    ++watches;
    ready();
    return true;
  }
  IVqDataPtr SendRequest(const std::string&, const IVqDataPtr&, int32_t) override { return nullptr; }
  void SendDatagramAs(const TGUID&, const std::string&, const IVqDataPtr&) override {}
  IVqDataPtr SendRequestAs(const TGUID&, const std::string&, const IVqDataPtr&, int32_t) override { return nullptr; }
  void Disconnect() override {}
  std::atomic<int> sent{0}, watches{0};
};

TEST_F(StreamWriterStandInTest, ALinkThatReportsRoomButTakesNothingGetsSendsThatWait) {
  auto session = std::make_shared<RoomButNoWriteSession>();
  const TGUID id = CreateGUID();
  Bind(session, id);
  testing::LogCapture log;
  for (int i = 0; i < 3; ++i) writer->WriteTCPFrame(id, kStreamClassVideo, MakeFrame(10, i), i == 0);
  ASSERT_TRUE(Eventually([&] { return session->sent.load() == 3; })) << session->sent.load();
  EXPECT_EQ(session->watches.load(), 100);
  EXPECT_EQ(log.Count("reports room but takes nothing"), 1) << log.Text();
  EXPECT_TRUE(Eventually([&] { return writer->GetStats().Sent == 3; }));
}

}  // namespace
}  // namespace vq
