// The playback engine's parts on their own: what the site items' threads read of the engine
// (whether an export runs, whether a clock runs) is read safely while the engine's thread
// changes it (the ThreadSanitizer build reports a race otherwise), and the queries refuse to
// reach a site without a connection manager instead of dereferencing it.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "core/threads/message_thread.h"
#include "playback/playback_clock_host.h"
#include "playback/playback_engine.h"
#include "playback/playback_queries.h"
#include "support/eventually.h"

namespace vq {
namespace {

using testing::Eventually;

// Reads probe on a thread of its own until stopped; counts the reads. A test waits for its
// first read before it changes what is read: on a loaded machine the thread may otherwise get
// no turn until the changes are over.
class ReaderThread {
 public:
  explicit ReaderThread(std::function<void()> probe)
      : thread_([this, probe = std::move(probe)] {
          while (!stop_.load()) {
            probe();
            reads_.fetch_add(1);
          }
        }) {}
  ~ReaderThread() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool FirstReadDone() const {
    return Eventually([&] { return reads_.load() > 0; });
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> reads_{0};
  std::thread thread_;
};

class NoHook final : public IVqPlaybackExportHook {};

// A session's thread asks whether an export runs (to decide on a re-open) while the export
// driver sets and clears its hook on the engine's thread.
TEST(PlaybackEngineParts, WhetherAnExportRunsIsReadWhileTheHookChanges) {
  auto thread = TVqInterfacedThread::Create<TVqPlaybackEngineThread>("PlaybackPartsTest", [] {
    return TVqClientPlaybackManagerBase::Create(nullptr, 100, 3, false);
  });
  ASSERT_TRUE(thread->HasEngine());
  IVqPlaybackEngine* items = nullptr;
  IVqPlaybackExportSeam* seam = nullptr;
  ASSERT_TRUE(thread->DoProc([&](TVqClientPlaybackManagerBase& e) {
    items = &e.ItemSide();
    seam = &e.ExportSeam();
  }));
  ReaderThread reader([items] { (void)items->IsExportInProgress(); });
  ASSERT_TRUE(reader.FirstReadDone());
  const auto hook = std::make_shared<NoHook>();
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(thread->DoProc([&](TVqClientPlaybackManagerBase&) { seam->SetExportHook(hook); }));
    EXPECT_TRUE(items->IsExportInProgress());
    ASSERT_TRUE(thread->DoProc([&](TVqClientPlaybackManagerBase&) { seam->SetExportHook(nullptr); }));
    EXPECT_FALSE(items->IsExportInProgress());
  }
  reader.Stop();
  EXPECT_EQ(hook.use_count(), 1) << "the engine keeps no hook once it is cleared";
  thread->Shutdown();
}

// The clock's side started and stopped on the engine's thread (here the test's) while a
// session's thread asks whether a clock runs.
TEST(PlaybackEngineParts, WhetherAClockRunsIsReadWhileItStartsAndStops) {
  TVqPlaybackTimeline timeline(1000);
  TVqPlaybackSiteRegistry sites;
  std::atomic<TVqPlayingMode> playing{pmStopped};
  TVqPlaybackSound sound;
  // The engine's thread never runs what the clock hands over: each clock waits for its first
  // hand-over until it is stopped.
  std::mutex lock;
  std::deque<std::function<void()>> posted;
  TVqPlaybackClockHost host({.Post =
                                 [&](std::function<void()> task) {
                                   std::lock_guard<std::mutex> g(lock);
                                   posted.push_back(std::move(task));
                                 },
                             .ApplyTime = [](TUTCTime) {},
                             .Ended = [](TNoMoreData) {},
                             .Jump = [](TUTCTime) {},
                             .LoopEnd = [] {}},
                            timeline, sites, playing, sound);
  auto handed_over = [&] {
    std::lock_guard<std::mutex> g(lock);
    return posted.size();
  };
  ReaderThread reader([&host] { (void)host.Running(); });
  ASSERT_TRUE(reader.FirstReadDone());
  constexpr size_t kClocks = 50;
  for (size_t i = 0; i < kClocks; ++i) {
    host.Start();
    EXPECT_TRUE(host.Running());
    ASSERT_TRUE(Eventually([&] { return handed_over() > i; })) << "clock " << i << " asked nothing";
    host.Stop();
    EXPECT_FALSE(host.Running());
  }
  reader.Stop();
  // What the stopped clocks handed over is dropped when the engine's thread comes to it.
  std::deque<std::function<void()>> left;
  {
    std::lock_guard<std::mutex> g(lock);
    left.swap(posted);
  }
  EXPECT_EQ(left.size(), kClocks);
  for (const auto& task : left) task();
  EXPECT_EQ(timeline.Now(), 1000);
}

// The simple image calls of a playback without a connection manager (a client logged out
// meanwhile) ask nobody and fill in nothing.
TEST(PlaybackEngineParts, SimpleImagesWithoutAConnectionManagerAskNobody) {
  TVqPlaybackSiteRegistry sites;
  TVqPlaybackQueries queries(nullptr, sites);
  TVqGetSimpleImageResults results(1);
  results[0].CameraID = CreateGUID();
  results[0].SiteID = CreateGUID();
  results[0].ServerID = CreateGUID();
  results[0].ImageTime = 13000000000000;
  queries.GetSimpleImage(results);
  EXPECT_EQ(results[0].VideoFrame, nullptr);
  EXPECT_TRUE(queries.GetSimpleImageTimeAndServer(TVqPlaybackQueries::CreateSimpleImageRequest(
                                                      13000000000000, {results[0].CameraID}, true, true, false, nullptr))
                  .empty());
}

}  // namespace
}  // namespace vq
