// The live video engine with sessions in memory: frames reach every subscriber in order, a
// late subscriber first gets the last frame with its reference chain, marked as a replay, the
// larger target size wins, a jump in FrameID or a lost connection makes the stream wait for a
// key frame, a loss gives one loss-of-signal frame, and the reconnect schedule runs on the
// manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/threads/delayed_process_thread.h"
#include "core/threads/eco_thread.h"
#include "data/messages/error_document.h"
#include "data/vq_data.h"
#include "live/video_monitoring.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/test_clock.h"
#include "support/thread_state.h"
#include "support/ffmpeg_packets.h"
#include "support/h264_clip.h"
#include "support/test_cache.h"
#include "video/custom_frame.h"

namespace vq {
namespace {

using testing::Eventually;

const TGUID kSite = StringToGUID("{5A17E000-0000-4000-8000-00000000AA01}");
const TGUID kCamera = StringToGUID("{CA3E0000-0000-4000-8000-00000000AA01}");

class FakeSession;

// The engine under test: its sessions are plain objects; the test says whether the factory
// and the start request fail.
class TestEngine final : public TVqVideoMonitoring {
 public:
  TestEngine() : TVqVideoMonitoring(vflLossOfServer) {}
  TVqCameraSessionPtr CreateCameraSession(const TVqCameraSubItemPtr& sub_item) override;
  void BeforeNotifyVideoRead(const TGUID&, TVqStreamUsageType, const IVqVideoFramePtr&) override { ++before_hooks; }
  void AfterNotifyVideoRead(const TGUID&, TVqStreamUsageType, const IVqVideoFramePtr&) override { ++after_hooks; }
  void OnSecondTick() override { ++second_ticks; }
  void AskForSecondTick() { RequestSecondTick(); }

  std::mutex lock;
  std::vector<std::shared_ptr<FakeSession>> sessions;
  std::vector<uint64_t> created_at;
  std::atomic<bool> fail_create{false};
  std::atomic<bool> fail_start{false};
  std::atomic<int> starts{0};
  std::atomic<int> before_hooks{0};
  std::atomic<int> after_hooks{0};
  std::atomic<int> second_ticks{0};

  std::shared_ptr<FakeSession> Session(size_t i) {
    std::lock_guard<std::mutex> g(lock);
    return i < sessions.size() ? sessions[i] : nullptr;
  }
  size_t Created() {
    std::lock_guard<std::mutex> g(lock);
    return created_at.size();
  }
};

class FakeSession final : public TVqCameraSession {
 public:
  FakeSession(const TVqCameraSubItemPtr& sub, TestEngine& engine) : TVqCameraSession(sub, "Cam"), engine_(engine) {}
  void StartStream() override {
    ++engine_.starts;
    if (engine_.fail_start) throw EVqVideoMonitoringException("StartVideoMonitoringTCP timed out");
  }
  void CloseStream(bool) override { ++closed; }
  std::atomic<int> closed{0};

 private:
  TestEngine& engine_;
};

TVqCameraSessionPtr TestEngine::CreateCameraSession(const TVqCameraSubItemPtr& sub_item) {
  std::lock_guard<std::mutex> g(lock);
  created_at.push_back(Clock().TickMs());
  if (fail_create) throw EVqVideoMonitoringException("Cannot connect to site.");
  auto session = std::make_shared<FakeSession>(sub_item, *this);
  sessions.push_back(session);
  return session;
}

// What one subscriber received: frame IDs, 0 for a loss of signal.
struct Received {
  std::mutex lock;
  std::condition_variable grew;
  std::vector<int32_t> ids;
  std::vector<int32_t> Get() {
    std::lock_guard<std::mutex> g(lock);
    return ids;
  }
  // Whether `count` frames came within a minute.
  bool WaitForCount(size_t count) {
    std::unique_lock<std::mutex> g(lock);
    return grew.wait_for(g, std::chrono::minutes(1), [&] { return ids.size() >= count; });
  }
  TVqVideoStreamReadEvent Handler() {
    return [this](const IVqVideoStreamPtr&, const IVqVideoFramePtr& frame) {
      std::lock_guard<std::mutex> g(lock);
      ids.push_back(frame->GetFrameType() == vftImage ? frame->GetFrameID() : 0);
      grew.notify_all();
    };
  }
};

// A small H.264 stream (key frame first, then P-frames), so the frames know their picture size.
const std::vector<std::vector<uint8_t>>& Clip() {
  static const std::vector<std::vector<uint8_t>> packets = [] {
    const std::string file = testing::CachedFFmpegOutput(
        {"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=25", "-frames:v", "16", "-c:v", "libx264", "-bf", "0", "-g",
         "100", "-f", "h264"},
        ".h264", [](const std::string& path) { return testing::IsH264Clip(path, 16); });
    return testing::ReadPackets(file);
  }();
  return packets;
}

TVqStreamData Packet(const TGUID& stream_id, int32_t frame_id, bool key) {
  const std::vector<uint8_t>& bytes = Clip().at(key ? 0 : 1 + size_t(frame_id) % (Clip().size() - 1));
  IVqDataPtr record = CreateVqData();
  record->WriteGUID("SiteID", kSite);
  record->WriteGUID("CameraID", kCamera);
  record->WriteUTCTime("ImageTime", Clock().UTCNow());
  record->WriteStringRaw("FrameType", "Image");
  record->WriteInteger("FrameID", frame_id);
  if (key) record->WriteBoolean("KeyFrame", true);
  record->WriteBoolean("ReferenceFrame", true);
  record->WriteVqMem("Frame", CreateCustomVideoFrame(vfCustomVideoH264, 64, 64, bytes.data(), bytes.size()));
  TVqStreamData data;
  data.StreamID = stream_id;
  data.StreamClass = "Video";
  data.Data = record;
  data.MessageSize = 200;
  data.Tick = GetTickCount();
  data.FrameTime = Clock().UTCNow();
  return data;
}

class LiveVideoMonitoringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(Clip().size(), 2u);
    engine_->Start();
  }
  void TearDown() override { engine_->Stop(); }

  // The running session's stream ID once the engine made it.
  TGUID WaitForSession(size_t index) {
    TGUID id;
    EXPECT_TRUE(Eventually([&] {
      auto s = engine_->Session(index);
      id = s ? s->GetStreamID() : TGUID{};
      return !id.IsNull();
    }));
    return id;
  }
  // The first session's stream ID once the engine made it and its start went through.
  void StartFirstSession(TGUID& stream) {
    stream = WaitForSession(0);
    engine_->OnTCPConnect(stream);
    ASSERT_TRUE(Eventually([&] { return engine_->starts == 1; }));
  }
  TVqCameraSubItemPtr Sub() {
    TVqCameraItemPtr item = engine_->FindCameraItem(kCamera);
    return item ? item->GetStream(suMonitoring) : nullptr;
  }

  ScopedManualClock clock_;
  std::shared_ptr<TestEngine> engine_ = std::make_shared<TestEngine>();
};

TEST_F(LiveVideoMonitoringTest, FramesReachSubscribersAndALateOneGetsTheReferenceChainFirst) {
  Received first, second;
  IVqVideoStreamPtr a = engine_->SubscribeVideoStream(kSite, kCamera, 0, 640, 480, first.Handler(), suMonitoring, 0,
                                                      false, false);
  TGUID stream;
  ASSERT_NO_FATAL_FAILURE(StartFirstSession(stream));
  for (int id = 1; id <= 4; ++id) engine_->OnRead(Packet(stream, id, id == 1));
  ASSERT_TRUE(Eventually([&] { return first.Get().size() == 4; })) << first.Get().size();
  EXPECT_EQ(first.Get(), (std::vector<int32_t>{1, 2, 3, 4}));

  // One sub-stream for both; the larger target is the sub-stream's; the newcomer first gets
  // frame 4 after the key frame and the references it depends on.
  IVqVideoStreamPtr b = engine_->SubscribeVideoStream(kSite, kCamera, 0, 1280, 720, second.Handler(), suMonitoring, 0,
                                                      false, false);
  ASSERT_TRUE(Eventually([&] { return second.Get().size() == 4; }));
  EXPECT_EQ(second.Get(), (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(Sub()->GetTargetResolution(), (std::pair<int32_t, int32_t>{1280, 720}));
  EXPECT_EQ(engine_->Created(), 1u);

  // A jump in FrameID means frames were lost: nothing until the next key frame.
  engine_->OnRead(Packet(stream, 5, false));
  engine_->OnRead(Packet(stream, 7, false));
  engine_->OnRead(Packet(stream, 8, false));
  engine_->OnRead(Packet(stream, 9, true));
  engine_->OnRead(Packet(stream, 10, false));
  ASSERT_TRUE(Eventually([&] { return first.Get().size() == 7; })) << first.Get().size();
  EXPECT_EQ(first.Get(), (std::vector<int32_t>{1, 2, 3, 4, 5, 9, 10}));
  // The newcomer is on the delivery list from its replay on.
  ASSERT_TRUE(Eventually([&] { return second.Get().size() == 7; })) << second.Get().size();
  EXPECT_EQ(second.Get(), (std::vector<int32_t>{1, 2, 3, 4, 5, 9, 10}));

  // The larger subscriber leaves: the target follows the one left.
  engine_->UnsubscribeVideoStream(b);
  ASSERT_TRUE(Eventually([&] { return Sub()->GetTargetResolution() == std::pair<int32_t, int32_t>{640, 480}; }));

  // A lost link: one loss-of-signal frame (a second report of the same loss adds nothing), then
  // a restart after the wait, and only a key frame opens the new stream.
  engine_->OnRead(Packet(stream, 11, false));
  ASSERT_TRUE(Eventually([&] { return first.Get().size() == 8; }));
  engine_->OnTCPDisconnect(stream);
  engine_->OnTCPDisconnect(stream);
  ASSERT_TRUE(Eventually([&] { return first.Get().size() == 9; })) << first.Get().size();
  EXPECT_EQ(first.Get().back(), 0);
  EXPECT_EQ(first.Get()[7], 11);
  ASSERT_TRUE(Eventually([&] { return engine_->Session(0)->closed == 1; }));
  ASSERT_TRUE(testing::AdvanceUntil(clock_.clock(), 30000, [&] { return engine_->Created() == 2; }));
  const TGUID again = WaitForSession(1);
  EXPECT_NE(again, stream);
  engine_->OnRead(Packet(again, 1, false));
  engine_->OnRead(Packet(again, 2, true));
  ASSERT_TRUE(Eventually([&] { return first.Get().size() == 10; }));
  EXPECT_EQ(first.Get().back(), 2);
  // Packets of the old stream go nowhere.
  engine_->OnRead(Packet(stream, 12, true));
  engine_->OnRead(Packet(again, 3, false));
  ASSERT_TRUE(Eventually([&] { return first.Get().size() == 11; }));
  EXPECT_EQ(first.Get().back(), 3);
  engine_->UnsubscribeVideoStream(a);
}

// The session's link reader hands the frames over itself while its subscriber is quick on the
// whole: a slow frame now and then (the one whose shared encode fell to it) keeps the next on
// the link reader, and a run of slow ones sends the next to the sub-stream's reader, from where a
// quick one brings them back. Wherever they run, frames come in order and one at a time, between
// the engine's hooks.
TEST_F(LiveVideoMonitoringTest, OccasionalSlowFramesStayOnTheLinkReaderAndARunOfThemGoesToTheReader) {
  constexpr uint64_t kQuick = TVqEcoEventThread<int>::kQuickItemMs;
  constexpr uint64_t kSlow = kQuick + TVqEcoEventThread<int>::kQuickItemSlackMs / 2;
  struct Step {
    uint64_t took_ms;
    bool on_link_reader;
  };
  const std::vector<Step> steps{
      {0, true}, {kSlow, true}, {0, true},  {0, true}, {kSlow, true},
      {kSlow, true},  // the slack used up
      {0, false},     // the sub-stream reader's; quick
      {0, true},
  };
  const std::thread::id link_reader = std::this_thread::get_id();
  std::mutex lock;
  std::vector<int32_t> ids;
  std::vector<bool> on_link_reader;
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  IVqVideoStreamPtr a = engine_->SubscribeVideoStream(
      kSite, kCamera, 0, 640, 480,
      [&](const IVqVideoStreamPtr&, const IVqVideoFramePtr& f) {
        const int now_inside = ++inside;
        most_inside = std::max(most_inside.load(), now_inside);
        clock_->Advance(steps.at(size_t(f->GetFrameID()) - 1).took_ms);
        {
          std::lock_guard<std::mutex> g(lock);
          ids.push_back(f->GetFrameID());
          on_link_reader.push_back(std::this_thread::get_id() == link_reader);
        }
        --inside;
      },
      suMonitoring, 0, false, false);
  TGUID stream;
  ASSERT_NO_FATAL_FAILURE(StartFirstSession(stream));
  size_t waiters = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (!steps[i].on_link_reader) waiters = clock_->WaiterCount();
    engine_->OnRead(Packet(stream, int32_t(i) + 1, i == 0));
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> g(lock);
      return ids.size() == i + 1;
    })) << "frame " << i + 1;
    // The sub-stream reader done with its frame, waiting for more.
    if (!steps[i].on_link_reader) {
      ASSERT_TRUE(Eventually([&] { return clock_->WaiterCount() == waiters + 1; }));
    }
  }
  std::lock_guard<std::mutex> g(lock);
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(ids[i], int32_t(i) + 1);
    EXPECT_EQ(on_link_reader[i], steps[i].on_link_reader) << "frame " << i + 1;
  }
  EXPECT_EQ(most_inside.load(), 1);
  EXPECT_EQ(engine_->before_hooks.load(), int(steps.size()));
  EXPECT_EQ(engine_->after_hooks.load(), int(steps.size()));
  engine_->UnsubscribeVideoStream(a);
}

// A subscriber that holds the reader up: packets queue behind it. A key frame that comes once
// the reader is a second behind takes the place of the video queued before it, so the
// subscribers go on from there caught up; only beyond two seconds behind are new packets
// dropped (one line says so), and the stream then goes on from the next key frame. A reader
// held for a second so loses nothing, where it once dropped everything up to the camera's next
// key frame, seconds away on a long group of pictures.
TEST_F(LiveVideoMonitoringTest, AReaderBehindGoesOnFromTheNextKeyFrameAndDropsPacketsOnlyPastTwoSeconds) {
  testing::LogCapture log;
  Received got;
  std::atomic<bool> held{false}, release{false};
  auto handler = got.Handler();
  IVqVideoStreamPtr a = engine_->SubscribeVideoStream(
      kSite, kCamera, 0, 640, 480,
      [&](const IVqVideoStreamPtr& s, const IVqVideoFramePtr& f) {
        if (f->GetFrameID() == 1) {
          held = true;
          release.wait(false);
        }
        handler(s, f, TVqFrameDelivery{});
      },
      suMonitoring, 0, false, false);
  TGUID stream;
  ASSERT_NO_FATAL_FAILURE(StartFirstSession(stream));
  std::thread first([&] { engine_->OnRead(Packet(stream, 1, true)); });
  ASSERT_TRUE(Eventually([&] { return held.load(); }));
  engine_->OnRead(Packet(stream, 2, false));  // queued behind the held one
  clock_->Advance(600);
  engine_->OnRead(Packet(stream, 3, false));
  clock_->Advance(300);
  engine_->OnRead(Packet(stream, 4, false));  // 900 ms behind: still queued
  engine_->OnRead(Packet(stream, 5, true));   // not yet a second behind: queued too
  clock_->Advance(500);
  engine_->OnRead(Packet(stream, 6, false));  // 1,400 ms behind: still queued
  engine_->OnRead(Packet(stream, 7, true));   // takes the place of 2 to 6
  clock_->Advance(200);
  engine_->OnRead(Packet(stream, 8, false));  // 200 ms behind the key frame
  clock_->Advance(2000);
  engine_->OnRead(Packet(stream, 9, false));  // 2,200 ms: dropped, and the stream waits for a key frame
  engine_->OnRead(Packet(stream, 10, false));
  release = true;
  release.notify_all();
  first.join();
  ASSERT_TRUE(Eventually([&] { return got.Get().size() >= 3; }));
  engine_->OnRead(Packet(stream, 11, false));
  engine_->OnRead(Packet(stream, 12, true));
  ASSERT_TRUE(Eventually([&] { return got.Get().size() >= 4; }));
  EXPECT_EQ(got.Get(), (std::vector<int32_t>{1, 7, 8, 12}));
  EXPECT_EQ(testing::LogCapture::Count("Reader 1400 ms behind at a key frame: the 5 packets queued before it are dropped"),
            1);
  EXPECT_EQ(testing::LogCapture::Count("Reader 2200 ms behind, packets dropped until its next key frame"), 1);
  engine_->UnsubscribeVideoStream(a);
}

// Picture times a sub-stream hands on rise: a frame whose time is not after the last one's is
// moved on by 1 ms, the site's own time kept beside it. A session started anew measures its
// frames against each other only: the site's replay from its latest key frame keeps its times.
TEST_F(LiveVideoMonitoringTest, PictureTimesRiseWithinASessionAndTheSitesOwnIsKept) {
  std::mutex lock;
  std::vector<std::pair<TUTCTime, TUTCTime>> times;  // handed on, the site's
  IVqVideoStreamPtr a = engine_->SubscribeVideoStream(
      kSite, kCamera, 0, 640, 480,
      [&](const IVqVideoStreamPtr&, const IVqVideoFramePtr& f) {
        std::lock_guard<std::mutex> g(lock);
        if (f->GetFrameType() == vftImage) times.emplace_back(f->GetImageTime(), f->GetSiteImageTime());
      },
      suMonitoring, 0, false, false);
  const auto got = [&] {
    std::lock_guard<std::mutex> g(lock);
    return times;
  };
  TGUID stream;
  ASSERT_NO_FATAL_FAILURE(StartFirstSession(stream));
  // The clock stands still: every packet comes with the one picture time.
  const TUTCTime t = Clock().UTCNow();
  for (int id = 1; id <= 3; ++id) engine_->OnRead(Packet(stream, id, id == 1));
  ASSERT_TRUE(Eventually([&] { return got().size() == 3; }));
  EXPECT_EQ(got(), (std::vector<std::pair<TUTCTime, TUTCTime>>{{t, t}, {t + 1, t}, {t + 2, t}}));
  engine_->CameraDualStreamChanged(kCamera);  // the session starts anew
  const TGUID again = WaitForSession(1);
  engine_->OnTCPConnect(again);
  ASSERT_TRUE(Eventually([&] { return engine_->starts == 2; }));
  engine_->OnRead(Packet(again, 1, true));
  engine_->OnRead(Packet(again, 2, false));
  ASSERT_TRUE(Eventually([&] { return got().size() == 5; }));
  EXPECT_EQ(got()[3], (std::pair<TUTCTime, TUTCTime>{t, t}));
  EXPECT_EQ(got()[4], (std::pair<TUTCTime, TUTCTime>{t + 1, t}));
  engine_->UnsubscribeVideoStream(a);
}

// Packets that queue behind a held subscriber while the reader is not behind in time: the one
// that finds 100 waiting is still queued, with one line that names the thread which last ran the
// reader's packets (the one held here).
TEST_F(LiveVideoMonitoringTest, AFullReaderQueueSaysWhichThreadRanItLast) {
  testing::LogCapture log;
  Received got;
  std::atomic<bool> held{false}, release{false};
  std::atomic<uint32_t> holder{0};
  auto handler = got.Handler();
  IVqVideoStreamPtr a = engine_->SubscribeVideoStream(
      kSite, kCamera, 0, 640, 480,
      [&](const IVqVideoStreamPtr& s, const IVqVideoFramePtr& f) {
        if (f->GetFrameID() == 1) {
          holder = GetCurrentThreadID();
          held = true;
          release.wait(false);
        }
        handler(s, f, TVqFrameDelivery{});
      },
      suMonitoring, 0, false, false);
  TGUID stream;
  ASSERT_NO_FATAL_FAILURE(StartFirstSession(stream));
  std::thread first([&] { engine_->OnRead(Packet(stream, 1, true)); });
  ASSERT_TRUE(Eventually([&] { return held.load(); }));
  // The clock stands still: the queue is full by count, never behind in time.
  for (int id = 2; id <= 102; ++id) engine_->OnRead(Packet(stream, id, false));
  release = true;
  release.notify_all();
  first.join();
  ASSERT_TRUE(Eventually([&] { return got.Get().size() >= 102; }));
  const std::vector<int32_t> ids = got.Get();
  EXPECT_EQ(ids.size(), 102u);
  EXPECT_EQ(ids.back(), 102) << "the packet that found the queue full was not queued";
  EXPECT_EQ(testing::LogCapture::Count("!!! FRAME BUFFER FULL - DROP FRAME !!! ThreadID=" +
                                       std::to_string(holder.load()) + " SiteID="),
            1);
  engine_->UnsubscribeVideoStream(a);
}

// A reader that keeps its route gives its bytes to the engine's inbound meter in batches: its
// first packet at once, then every kInboundMeterBatchMs what came meanwhile, none lost; with
// nothing for 3 s the rate is 0.
TEST_F(LiveVideoMonitoringTest, AReadersBytesReachTheInboundMeterInBatches) {
  constexpr uint32_t kBatch = TVqVideoMonitoring::kInboundMeterBatchMs;
  const TGUID stream = CreateGUID();  // no sub-stream's: the meter counts it all the same
  TVqVideoMonitoring::TStreamRoute route;
  engine_->OnRead(Packet(stream, 1, true), route);  // 200 bytes, the window's start
  clock_->Advance(kBatch / 2);
  for (int id = 2; id <= 11; ++id) engine_->OnRead(Packet(stream, id, false), route);
  EXPECT_EQ(engine_->GetInboundSpeedInBps(), 0) << "fed before the batch was due";
  clock_->Advance(kBatch / 2);
  engine_->OnRead(Packet(stream, 12, false), route);
  // 11 packets of 200 bytes in kBatch ms after the first.
  EXPECT_EQ(engine_->GetInboundSpeedInBps(), 11 * 200 * 1000 / int32_t(kBatch));
  clock_->Advance(3000);
  EXPECT_EQ(engine_->GetInboundSpeedInBps(), 0);
}

// A session's reader keeps where its packets went from one to the next; once its stream has
// ended, what it still reads goes nowhere, and the stream that replaced it is served.
TEST_F(LiveVideoMonitoringTest, AReadersKeptRouteStopsWithItsStream) {
  Received r;
  IVqVideoStreamPtr a =
      engine_->SubscribeVideoStream(kSite, kCamera, 0, 640, 480, r.Handler(), suMonitoring, 0, false, false);
  TGUID stream;
  ASSERT_NO_FATAL_FAILURE(StartFirstSession(stream));
  TVqVideoMonitoring::TStreamRoute route;
  engine_->OnRead(Packet(stream, 1, true), route);
  engine_->OnRead(Packet(stream, 2, false), route);
  ASSERT_TRUE(Eventually([&] { return r.Get().size() == 2; }));

  engine_->OnTCPDisconnect(stream);
  ASSERT_TRUE(Eventually([&] { return engine_->Session(0)->closed == 1; }));
  ASSERT_TRUE(testing::AdvanceUntil(clock_.clock(), 30000, [&] { return engine_->Created() == 2; }));
  const TGUID again = WaitForSession(1);
  TVqVideoMonitoring::TStreamRoute new_route;
  // The old reader's late key frame first, then the new stream's: only the latter arrives.
  engine_->OnRead(Packet(stream, 3, true), route);
  engine_->OnRead(Packet(again, 1, true), new_route);
  engine_->OnRead(Packet(again, 2, false), new_route);
  ASSERT_TRUE(Eventually([&] {
    const std::vector<int32_t> ids = r.Get();
    return ids.size() >= 5 && ids.back() == 2;
  })) << r.Get().size();
  EXPECT_EQ(r.Get(), (std::vector<int32_t>{1, 2, 0, 1, 2}));
  engine_->UnsubscribeVideoStream(a);
}

TEST_F(LiveVideoMonitoringTest, TheBackOffGrowsWithFailedStartsAndAStableStreamStartsItAgain) {
  EXPECT_EQ(TVqVideoMonitoring::WaitForAttempt(1), 4);
  EXPECT_EQ(TVqVideoMonitoring::WaitForAttempt(15), 4);
  EXPECT_EQ(TVqVideoMonitoring::WaitForAttempt(16), 10);
  EXPECT_EQ(TVqVideoMonitoring::WaitForAttempt(30), 10);
  EXPECT_EQ(TVqVideoMonitoring::WaitForAttempt(31), 30);
  EXPECT_EQ(TVqVideoMonitoring::WaitForAttempt(41), 60);

  // Starts that fail: each waits about 4 s (the reconnect thread counts whole seconds), and the
  // counter rises once per failure.
  engine_->fail_create = true;
  Received r;
  IVqVideoStreamPtr s =
      engine_->SubscribeVideoStream(kSite, kCamera, 0, 640, 480, r.Handler(), suMonitoring, 0, false, false);
  ASSERT_TRUE(Eventually([&] { return engine_->Created() == 1; }));
  ASSERT_TRUE(testing::AdvanceUntil(clock_.clock(), 40000, [&] { return engine_->Created() == 4; }))
      << engine_->Created() << " " << Sub()->GetAttemptCounter() << " " << engine_->WaitingCount();
  {
    std::lock_guard<std::mutex> g(engine_->lock);
    for (size_t i = 1; i < 4; ++i) {
      const uint64_t gap = engine_->created_at[i] - engine_->created_at[i - 1];
      EXPECT_GE(gap, 3000u) << i;
      EXPECT_LE(gap, 5200u) << i;
    }
  }
  ASSERT_TRUE(Eventually([&] { return Sub()->GetAttemptCounter() >= 4; }));
  EXPECT_TRUE(Eventually([&] { return engine_->WaitingCount() == 1; }));

  // A start request that times out is a failed start too: the session ends and comes again.
  engine_->fail_create = false;
  engine_->fail_start = true;
  ASSERT_TRUE(testing::AdvanceUntil(clock_.clock(), 20000, [&] { return engine_->Session(0) != nullptr; }))
      << engine_->Created() << " " << Sub()->GetAttemptCounter() << " " << engine_->WaitingCount() << " "
      << Sub()->HasSession();
  const TGUID first = WaitForSession(0);
  engine_->OnTCPConnect(first);
  ASSERT_TRUE(Eventually([&] { return engine_->Session(0)->closed == 1; }));
  const int32_t after_timeout = Sub()->GetAttemptCounter();
  EXPECT_GE(after_timeout, 5);

  // A stream that drops at once keeps backing off; one that delivered for a while starts over.
  engine_->fail_start = false;
  ASSERT_TRUE(testing::AdvanceUntil(clock_.clock(), 6000, [&] { return engine_->Session(1) != nullptr; }));
  const TGUID second = WaitForSession(1);
  engine_->OnTCPDisconnect(second);
  ASSERT_TRUE(Eventually([&] { return Sub()->GetAttemptCounter() == after_timeout + 1; }));
  ASSERT_TRUE(testing::AdvanceUntil(clock_.clock(), 6000, [&] { return engine_->Session(2) != nullptr; }));
  const TGUID third = WaitForSession(2);
  engine_->OnTCPConnect(third);
  engine_->OnRead(Packet(third, 1, true));
  ASSERT_TRUE(Eventually([&] { return !r.Get().empty() && r.Get().back() == 1; }));
  for (int step = 0; step < 11; ++step) {
    clock_->Advance(1000);
    engine_->OnRead(Packet(third, 2 + step, false));  // keeps the no-frame watchdog quiet
  }
  engine_->OnTCPDisconnect(third);
  ASSERT_TRUE(Eventually([&] { return Sub()->GetAttemptCounter() == 1; })) << Sub()->GetAttemptCounter();
  engine_->UnsubscribeVideoStream(s);
}

TEST_F(LiveVideoMonitoringTest, ASessionThatDeliversNothingIsTakenForLost) {
  Received r;
  IVqVideoStreamPtr s =
      engine_->SubscribeVideoStream(kSite, kCamera, 0, 640, 480, r.Handler(), suMonitoring, 0, false, false);
  TGUID stream;
  ASSERT_NO_FATAL_FAILURE(StartFirstSession(stream));
  // Silent for 10 s: one loss-of-signal frame and a new session.
  ASSERT_TRUE(testing::AdvanceUntil(clock_.clock(), 20000, [&] { return engine_->Created() == 2; }));
  ASSERT_TRUE(Eventually([&] { return r.Get() == std::vector<int32_t>{0}; }));
  EXPECT_EQ(engine_->Session(0)->closed, 1);
  engine_->UnsubscribeVideoStream(s);
}

// The reconnect tick hands its step to the pool only when it may have work: a session that
// delivered for a while and then fell silent is still taken for lost, 10 s after its last
// frame, and asks for the engine's second tick are still served, once for those made before it.
TEST_F(LiveVideoMonitoringTest, ASessionThatFallsSilentAfterFramesIsTakenForLost) {
  Received r;
  IVqVideoStreamPtr s =
      engine_->SubscribeVideoStream(kSite, kCamera, 0, 640, 480, r.Handler(), suMonitoring, 0, false, false);
  TGUID stream;
  ASSERT_NO_FATAL_FAILURE(StartFirstSession(stream));
  for (int32_t id = 1; id <= 25; ++id) {
    engine_->OnRead(Packet(stream, id, id == 1));
    ASSERT_TRUE(r.WaitForCount(size_t(id)));
    clock_->Advance(1000);
  }
  const uint64_t last_frame = Clock().TickMs() - 1000;
  ASSERT_TRUE(testing::AdvanceUntil(clock_.clock(), 20000, [&] { return engine_->Session(0)->closed == 1; }));
  EXPECT_GE(Clock().TickMs() - last_frame, TVqVideoMonitoring::kNoFrameTimeoutMs);
  ASSERT_TRUE(Eventually([&] { return r.Get().size() == 26 && r.Get().back() == 0; }));
  engine_->UnsubscribeVideoStream(s);

  engine_->AskForSecondTick();
  engine_->AskForSecondTick();
  ASSERT_TRUE(testing::AdvanceUntil(clock_.clock(), 3000, [&] { return engine_->second_ticks == 1; }));
  engine_->AskForSecondTick();
  ASSERT_TRUE(testing::AdvanceUntil(clock_.clock(), 3000, [&] { return engine_->second_ticks >= 2; }));
  EXPECT_EQ(engine_->second_ticks, 2);
}

TEST_F(LiveVideoMonitoringTest, TheServersStopCommandGivesALossAndARestart) {
  Received r;
  IVqVideoStreamPtr s =
      engine_->SubscribeVideoStream(kSite, kCamera, 0, 640, 480, r.Handler(), suMonitoring, 0, false, false);
  const TGUID stream = WaitForSession(0);
  engine_->OnRead(Packet(stream, 1, true));
  TVqStreamData stop;
  stop.StreamID = stream;
  stop.StreamClass = "VideoMonitoring";
  stop.Data = CreateVqData();
  stop.Data->WriteString("Command", "StopVideoMonitoringTCP");
  stop.Data->WriteGUID("CameraID", kCamera);
  engine_->OnRead(stop);
  ASSERT_TRUE(Eventually([&] { return r.Get() == std::vector<int32_t>{1, 0}; }));
  ASSERT_TRUE(Eventually([&] { return engine_->Session(0)->closed == 1; }));
  ASSERT_TRUE(testing::AdvanceUntil(clock_.clock(), 30000, [&] { return engine_->Created() == 2; }));
  engine_->UnsubscribeVideoStream(s);
}

// One engine a phone's login: many started engines hold no thread each, their ticks being calls
// of the process's one delayed-procedure thread, and a lost session among them is still
// started again on the manual clock. An engine that stops or goes takes its waiting tick with
// it: none is left behind to run into a freed engine.
TEST_F(LiveVideoMonitoringTest, ManyStartedEnginesHoldNoThreadEachAndStillReconnect) {
  constexpr size_t kEngines = 60;
  TVqDelayedProcessThread* delayed = DelayedProcessThread();
  ASSERT_NE(delayed, nullptr);
  const int32_t calls_before = delayed->GetCount();
  const size_t threads_before = testing::ProcessThreadCount();
  std::vector<std::shared_ptr<TestEngine>> engines;
  for (size_t i = 0; i < kEngines; ++i) engines.emplace_back(std::make_shared<TestEngine>())->Start();
  EXPECT_EQ(delayed->GetCount(), calls_before + static_cast<int32_t>(kEngines));
  // The pool keeps up to 33 idle workers whoever used them; a thread an engine would be 60.
  EXPECT_TRUE(Eventually([&] { return testing::ProcessThreadCount() <= threads_before + 40; }))
      << testing::ProcessThreadCount() << " threads for " << kEngines << " engines, " << threads_before << " before";

  Received r;
  IVqVideoStreamPtr s =
      engine_->SubscribeVideoStream(kSite, kCamera, 0, 640, 480, r.Handler(), suMonitoring, 0, false, false);
  TGUID stream;
  ASSERT_NO_FATAL_FAILURE(StartFirstSession(stream));
  engine_->OnTCPDisconnect(stream);
  ASSERT_TRUE(Eventually([&] { return engine_->Session(0)->closed == 1; }));
  ASSERT_TRUE(testing::AdvanceUntil(clock_.clock(), 30000, [&] { return engine_->Created() == 2; }));
  engine_->UnsubscribeVideoStream(s);

  // Half stop, half are let go while started; the ticks of both are withdrawn.
  // (A tick at work when its engine is let go holds it until the tick has armed the next.)
  for (size_t i = 0; i < kEngines / 2; ++i) engines[i]->Stop();
  engines.clear();
  EXPECT_TRUE(Eventually([&] { return delayed->GetCount() == calls_before; })) << delayed->GetCount();
  engine_->Stop();
  EXPECT_EQ(delayed->GetCount(), calls_before - 1);
  // Started again, it ticks again: a session that delivers nothing is still taken for lost.
  engine_->Start();
  Received again;
  s = engine_->SubscribeVideoStream(kSite, kCamera, 0, 640, 480, again.Handler(), suMonitoring, 0, false, false);
  engine_->OnTCPConnect(WaitForSession(2));
  ASSERT_TRUE(testing::AdvanceUntil(clock_.clock(), 20000, [&] { return engine_->Created() == 4; }));
  engine_->UnsubscribeVideoStream(s);
}

// Subscribers come and go on several threads while packets arrive and links drop: a handler
// runs at most once after its unsubscribe returned (a delivery already past its checks), a
// subscriber still present gets frames, and the engine stops cleanly. Run under
// ThreadSanitizer, this is the engine's race check.
TEST_F(LiveVideoMonitoringTest, SubscribeUnsubscribeAndLossesRaceSafely) {
  constexpr int kThreads = 4, kRounds = 40;
  std::atomic<int> most_late_calls{0};
  std::atomic<bool> done{false};

  // Packets to whatever sessions exist now, and now and then a lost link.
  std::thread feeder([&] {
    int32_t id = 1;
    for (int round = 0; !done; ++round) {
      std::vector<std::shared_ptr<FakeSession>> sessions;
      {
        std::lock_guard<std::mutex> g(engine_->lock);
        sessions = engine_->sessions;
      }
      for (const auto& session : sessions) {
        const TGUID stream = session->GetStreamID();
        if (stream.IsNull()) continue;
        engine_->OnRead(Packet(stream, id, id % 8 == 1));
        if (round % 25 == 24) engine_->OnTCPDisconnect(stream);
      }
      ++id;
      std::this_thread::yield();
    }
  });
  // Drives the time rules under the churn; the pause only paces the clock, no step waits for
  // anything.
  std::thread ticker([&] {
    while (!done) {
      clock_->Advance(500);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  std::vector<std::thread> subscribers;
  for (int t = 0; t < kThreads; ++t) {
    subscribers.emplace_back([&, t] {
      const TGUID camera = StringToGUID(t % 2 ? "{CA3E0000-0000-4000-8000-00000000AA01}"
                                              : "{CA3E0000-0000-4000-8000-00000000AA02}");
      for (int round = 0; round < kRounds; ++round) {
        auto gone = std::make_shared<std::atomic<bool>>(false);
        auto late = std::make_shared<std::atomic<int>>(0);
        IVqVideoStreamPtr stream = engine_->SubscribeVideoStream(
            kSite, camera, 0, 320 + 64 * t, 240,
            [gone, late, &most_late_calls](const IVqVideoStreamPtr&, const IVqVideoFramePtr&) {
              if (!*gone) return;
              const int n = ++*late;
              int most = most_late_calls.load();
              while (n > most && !most_late_calls.compare_exchange_weak(most, n)) {
              }
            },
            round % 3 == 2 ? suMonitoringLow : suMonitoring, static_cast<uint8_t>(round % 4), false, false);
        if (round % 2) engine_->SetTargetResolution(stream, 1920, 1080);
        // Subscriptions of different lengths per thread, so unsubscribes meet frames at every
        // stage: the length is the churn under test, not a wait.
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (t + 1)));
        engine_->UnsubscribeVideoStream(stream);
        *gone = true;
      }
    });
  }
  for (auto& s : subscribers) s.join();

  // One subscriber stays: frames reach it through all of that.
  Received last;
  IVqVideoStreamPtr stays =
      engine_->SubscribeVideoStream(kSite, kCamera, 0, 640, 480, last.Handler(), suMonitoring, 0, false, false);
  ASSERT_TRUE(Eventually([&] {
    const auto ids = last.Get();
    return std::count_if(ids.begin(), ids.end(), [](int32_t id) { return id != 0; }) >= 3;
  }));
  done = true;
  feeder.join();
  ticker.join();
  engine_->UnsubscribeVideoStream(stays);
  engine_->Stop();
  EXPECT_LE(most_late_calls.load(), 1);
  EXPECT_EQ(engine_->WaitingCount(), 0u);
}

// What a newcomer received while the camera's frames kept coming: each frame's ID with its
// delivery.
struct Delivered {
  int32_t id = 0;
  bool replay = false;
  int32_t following = 0;
  bool operator==(const Delivered&) const = default;
};
void PrintTo(const Delivered& d, std::ostream* os) {
  *os << d.id;
  if (d.replay) *os << " (replay, " << d.following << " to follow)";
}

struct Newcomer {
  std::mutex lock;
  std::vector<Delivered> got;
  std::vector<Delivered> Get() {
    std::lock_guard<std::mutex> g(lock);
    return got;
  }
  size_t LiveCount() {
    std::lock_guard<std::mutex> g(lock);
    return static_cast<size_t>(std::count_if(got.begin(), got.end(), [](const Delivered& d) { return !d.replay; }));
  }
  // Holds the newcomer: a delivery already past its checks may still come after the unsubscribe.
  static TVqVideoStreamReadEvent Handler(const std::shared_ptr<Newcomer>& newcomer) {
    return [newcomer](const IVqVideoStreamPtr&, const IVqVideoFramePtr& frame, const TVqFrameDelivery& delivery) {
      {
        std::lock_guard<std::mutex> g(newcomer->lock);
        newcomer->got.push_back({frame->GetFrameID(), delivery.Replay, delivery.ReplayFramesFollowing});
      }
      // A replayed frame takes a while, as a subscriber's decode would: a delivery of the
      // reader's beside the replay would land in the middle of it.
      if (delivery.Replay) {
        for (int i = 0; i < 100; ++i) std::this_thread::yield();
      }
    };
  }
};

// What a newcomer must have received: from the first frame on, one frame ID after the other,
// the first `replayed` of them a replay counting down to its newest.
std::vector<Delivered> ReplayThenLive(const std::vector<Delivered>& got) {
  const size_t replayed = static_cast<size_t>(
      std::find_if(got.begin(), got.end(), [](const Delivered& d) { return !d.replay; }) - got.begin());
  std::vector<Delivered> expected;
  for (size_t i = 0; i < got.size(); ++i) {
    const bool replay = i < replayed;
    expected.push_back({got.front().id + static_cast<int32_t>(i), replay,
                        replay ? static_cast<int32_t>(replayed - 1 - i) : 0});
  }
  return expected;
}

// Packets to one stream from a thread of its own, a few in flight at most, so the reader is
// always busy and never drops one; each waits until the first subscriber has the one
// kInFlight before it. Stops and joins when it goes.
class PacketFeeder {
 public:
  static constexpr size_t kInFlight = 4;
  PacketFeeder(TestEngine& engine, const TGUID& stream, Received& first)
      : thread_([this, &engine, stream, &first] {
          for (int32_t id = 1; !done_; ++id) {
            engine.OnRead(Packet(stream, id, id % 8 == 1));
            if (id > static_cast<int32_t>(kInFlight) && !first.WaitForCount(id - kInFlight)) {
              stalled_ = true;
              return;
            }
          }
        }) {}
  ~PacketFeeder() {
    done_ = true;
    thread_.join();
  }
  // A packet never reached the first subscriber.
  bool Stalled() const { return stalled_; }

 private:
  std::atomic<bool> done_{false};
  std::atomic<bool> stalled_{false};
  std::thread thread_;
};

// Newcomers join while the reader goes on delivering: each gets the camera's latest frames
// marked as a replay, the newest of them marked as the last, and then the live frames unmarked,
// with no frame missing, repeated or out of order where the two meet. Under ThreadSanitizer,
// the replay and the reader's deliveries to one stream must not race.
TEST_F(LiveVideoMonitoringTest, ANewcomersReplayIsMarkedAndItsLiveFramesAreNot) {
  Received first;
  IVqVideoStreamPtr a = engine_->SubscribeVideoStream(kSite, kCamera, 0, 640, 480, first.Handler(), suMonitoring, 0,
                                                      false, false);
  TGUID stream;
  ASSERT_NO_FATAL_FAILURE(StartFirstSession(stream));
  {
    PacketFeeder feeder(*engine_, stream, first);
    ASSERT_TRUE(first.WaitForCount(1));
    for (int round = 0; round < 30 && !feeder.Stalled(); ++round) {
      SCOPED_TRACE(round);
      auto newcomer = std::make_shared<Newcomer>();
      IVqVideoStreamPtr b = engine_->SubscribeVideoStream(kSite, kCamera, 0, 640, 480, Newcomer::Handler(newcomer),
                                                          suMonitoring, 0, false, false);
      ASSERT_TRUE(Eventually([&] { return newcomer->LiveCount() >= 3 || feeder.Stalled(); }));
      engine_->UnsubscribeVideoStream(b);
      const std::vector<Delivered> got = newcomer->Get();
      ASSERT_TRUE(!got.empty() && got.front().replay) << "the camera had frames: the newcomer's first are a replay";
      EXPECT_EQ(got, ReplayThenLive(got));
    }
    EXPECT_FALSE(feeder.Stalled()) << "a packet never reached the first subscriber";
  }
  engine_->UnsubscribeVideoStream(a);
}

// An engine whose first camera check, made inside its subscription command, waits for the
// test: the owner lets the engine go meanwhile, so the command's own hold is the last one.
class HeldCommandEngine final : public TVqVideoMonitoring {
 public:
  HeldCommandEngine() : TVqVideoMonitoring(vflLossOfServer) {}
  TVqCameraSessionPtr CreateCameraSession(const TVqCameraSubItemPtr&) override { return nullptr; }
  bool IsRealTimeMonitoringSupported(const TGUID&) override {
    std::unique_lock<std::mutex> l(lock_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return released_; });
    return false;
  }
  bool Entered() {
    std::lock_guard<std::mutex> g(lock_);
    return entered_;
  }
  void Release() {
    std::lock_guard<std::mutex> g(lock_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false;
};

TEST(LiveVideoMonitoringLastReferenceTest, AnEngineLetGoInsideItsOwnCommandEnds) {
  for (int round = 0; round < 20; ++round) {
    auto engine = std::make_shared<HeldCommandEngine>();
    engine->Start();
    IVqVideoStreamPtr stream = engine->SubscribeVideoStream(
        kSite, kCamera, 0, 640, 480, [](const IVqVideoStreamPtr&, const IVqVideoFramePtr&) {}, suMonitoring, 0,
        false, false);
    ASSERT_TRUE(Eventually([&] { return engine->Entered(); }));
    // The command holds the stream until it has ended, and with it the engine's end.
    const std::weak_ptr<IVqVideoStream> command_done = stream;
    stream.reset();
    HeldCommandEngine* held = engine.get();
    engine.reset();
    held->Release();
    ASSERT_TRUE(Eventually([&] { return command_done.expired(); }, std::chrono::seconds(20))) << "round " << round;
  }
}

// The engine's refusals are the phone's answer to its start: their texts reach it in the error
// document, not the generic internal-failure text that hides a server's own faults.
TEST(LiveVideoMonitoringRefusalTest, ThePhoneReadsTheEnginesRefusals) {
  const EVqVideoMonitoringException refusals[] = {
      EVqVideoMonitoringException("Real-time monitoring is not supported on this camera"),
      EVqVideoMonitoringException("Invalid CameraID: {5B1E0C2A-0000-4000-8000-000000000001}"),
  };
  for (const auto& refusal : refusals) {
    const IVqDataPtr doc = CreateErrorDocument(refusal);
    EXPECT_EQ(doc->ReadText("ErrorMessage"), refusal.Message());
    EXPECT_EQ(doc->ReadText("ExceptionClass"), "EVqVideoMonitoringException");
  }
}

}  // namespace
}  // namespace vq
