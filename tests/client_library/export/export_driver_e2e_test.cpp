// The engine's export driver against a real simulated recording site (two servers recording
// one camera in turn: 20 s recorded in every 30 s): a real playback engine on its own thread
// exports a span through the driver, which preloads, waits while serving the engine's thread,
// shows every recorded time and feeds the exporter. The files read back with ffprobe, ffmpeg and
// the ZKV3 reader; the controller sees the run's states; the gap jump, the failing first frame,
// the part split and the settle wait on the manual clock are covered too.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/utc_time.h"
#include "data/vq_data.h"
#include "client_library/export/export_driver.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/export_options.h"
#include "support/log_capture.h"
#include "support/recording_site.h"
#include "support/test_clock.h"
#include "support/tool_process.h"

namespace vq {
namespace {

using testing::Eventually;
using testing::LogCapture;

const bool kCatalogue = testing::RegisterSiteCatalogue();
const TGUID kCameraSite = *TryStringToGUID("{5A17E000-0000-4000-8000-000000000901}");
const TGUID kLobby = *TryStringToGUID("{CA3E0000-0000-4000-8000-000000000901}");
// The export end is inclusive: a span of 60 s ends a millisecond before the next minute.
constexpr TUTCTime kSpan = 59999;
constexpr uint64_t kSettleMsForTest = TVqPlaybackExportDriver::kSettleMs;

// What the caller's controller was told.
class Controller final : public IVqClientExportGUIController {
 public:
  void StateChanged(int32_t state, int32_t p1, int32_t p2, int32_t p3) override {
    std::lock_guard<std::mutex> g(lock);
    if (state == fail_at) throw Exception("The controller failed.");
    // The preload waits come and go with the data: kept once in a row.
    if (!states.empty() && (state == esWaitingForPreload || state == esPreloadDone) &&
        (states.back() == esWaitingForPreload || states.back() == esPreloadDone)) {
      states.back() = state;
    } else {
      states.push_back(state);
    }
    if (state == esExportFinished) finished_result = p1;
    if (state == esNextExporter) exporter_params = {p2, p3};
  }
  void ProgressChanged(TUTCTime, const TGUID&, float percent, int32_t) override {
    std::lock_guard<std::mutex> g(lock);
    progress.push_back(percent);
  }
  void ExportFinished(bool cancelled, bool audio_only, const std::string& file_name) override {
    std::lock_guard<std::mutex> g(lock);
    finished.push_back({cancelled, audio_only, file_name});
  }
  std::vector<float> Progress() {
    std::lock_guard<std::mutex> g(lock);
    return progress;
  }

  struct Finished {
    bool cancelled;
    bool audio_only;
    std::string file;
  };
  std::mutex lock;
  int32_t fail_at = -1;
  std::vector<int32_t> states;
  int32_t finished_result = -1;
  std::pair<int32_t, int32_t> exporter_params;
  std::vector<float> progress;
  std::vector<Finished> finished;
};

class Cancellation final : public IVqClientExportCancellation {
 public:
  bool IsCancelled() override { return event->WaitFor(0) == TWaitResult::wrSignaled; }
  IEventPtr GetCancelEvent() override { return event; }
  void Cancel() override { event->SetEvent(); }
  IEventPtr event = CreateEvent(true, false);
};

class ExportDriverE2E : public testing::RecordingSiteFixture {
 protected:
  void SetUp() override {
    RecordingSiteFixture::SetUp();
    dir = testing::ScratchPath("export_driver_e2e");
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    if (thread) thread->Shutdown();
    thread.reset();
    clock.reset();
    RecordingSiteFixture::TearDown();
    std::filesystem::remove_all(dir);
  }

  // The engine on its own thread; with a manual clock from here on when asked.
  void StartEngine(bool manual_clock = false) {
    if (manual_clock) clock = std::make_unique<ScopedManualClock>();
    IVqConnectionManagerPtr connections = manager;
    thread = TVqInterfacedThread::Create<TVqPlaybackEngineThread>("ExportEngine", [connections] {
      return TVqClientPlaybackManagerBase::Create(connections, 100, 3, false);
    });
    ASSERT_TRUE(thread->HasEngine());
    ASSERT_TRUE(thread->DoProc([this](TVqClientPlaybackManagerBase&) { engine_thread = std::this_thread::get_id(); }));
  }

  // The settle wait on the manual clock, told from the process's other sleepers: the engine's
  // thread asleep until kSettleMs after `start`, gone to sleep with the clock at `seen` or later.
  // The clock must stand still from `start` until the wait begins, which sets its deadline.
  std::function<bool(const TManualClock::Sleeper&)> SettleWait(uint64_t start, uint64_t seen) const {
    return [engine = engine_thread, start, seen](const TManualClock::Sleeper& s) {
      return s.thread == engine && s.deadline_ms == start + kSettleMsForTest && s.since_ms >= seen;
    };
  }

  struct Run {
    std::vector<std::string> created;
    std::string to_play;
    TVqExportResult result = erFail;
    bool ignore_locate_images = true;
  };
  // Exports [start, end) through the driver on the engine's thread.
  Run Export(const std::vector<TVqVideoExporterBase*>& exporters, TUTCTime start, TUTCTime end, bool jump_over_gaps,
             const std::string& descriptor = {}, IVqClientExportCancellationPtr cancellation = nullptr) {
    Run run;
    EXPECT_TRUE(thread->DoProc([&](TVqClientPlaybackManagerBase& e) {
      e.Settings().SetIgnoreLocateImages(false);
      TVqPlaybackExportDriver driver(e);
      driver.ExportToFile(start, end, exporters, {}, 0, descriptor, controller, nullptr, jump_over_gaps, cancellation,
                          false);
      run.created = driver.GetCreatedFiles();
      run.to_play = driver.GetFileNameToPlay();
      run.result = driver.GetLastResult();
      run.ignore_locate_images = e.Settings().GetIgnoreLocateImages();
      EXPECT_FALSE(driver.IsExportInProgress());
      EXPECT_FALSE(e.ItemSide().IsExportInProgress());
    }));
    return run;
  }

  TVqExportVideoOptions Options(TVqExportType type, const std::string& file, TUTCTime start, TUTCTime end) {
    return testing::ExportOptions(type, file, start, end, 5);
  }

  TVqExportCamera Lobby() {
    return TVqPlaybackExportDriver::DescribeCamera(manager, kCameraSite, kLobby);
  }

  std::string dir;
  std::unique_ptr<ScopedManualClock> clock;
  std::shared_ptr<TVqPlaybackEngineThread> thread;
  std::thread::id engine_thread;
  std::shared_ptr<Controller> controller = std::make_shared<Controller>();
};

// Both recorded stretches of [period, period + 60 s), 5 frames a second: 2 x 20 s.
std::vector<TUTCTime> RecordedTimes(TUTCTime period, TUTCTime recording_period) {
  std::vector<TUTCTime> want;
  for (TUTCTime start : {period, period + recording_period}) {
    for (TUTCTime t = start; t < start + 20000; t += 200) want.push_back(t);
  }
  return want;
}

std::vector<uint8_t> ReadBytes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The video packets' times of a file, in milliseconds from its start, and its codec line.
std::vector<std::string> ProbeLines(const std::string& file) {
  const testing::ProcessResult probe = testing::RunProcess(
      testing::FindOnPath("ffprobe").value_or("ffprobe"),
      {"-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
       "stream=codec_name,time_base,nb_read_packets:stream_tags=:format=duration", "-of", "csv=p=0", file});
  std::vector<std::string> lines;
  std::istringstream in(probe.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool DecodesCleanly(const std::string& file) {
  const testing::ProcessResult decode = testing::RunProcess(testing::FindOnPath("ffmpeg").value_or("ffmpeg"),
                                                            {"-v", "error", "-i", file, "-f", "null", "-"});
  return decode.exit_code == 0 && decode.err.empty();
}

TEST_F(ExportDriverE2E, SixtySecondsToMp4AndZkv3WithTheRunsStates) {
  StartEngine();
  const std::string mp4 = dir + "/lobby.mp4";
  const std::string zkv = dir + "/lobby.zkv3";
  TVqVideoExporterBase to_mp4(Lobby(), {}, Options(etMP4, mp4, period, period + kSpan), false);
  TVqVideoExporterBase to_zkv(Lobby(), {}, Options(etZKV, zkv, period, period + kSpan), false);
  const std::string descriptor = dir + "/lobby.vqd";
  const Run run = Export({&to_mp4, &to_zkv}, period, period + kSpan, false, descriptor);
  EXPECT_EQ(run.result, erOk);
  EXPECT_EQ(run.created, (std::vector<std::string>{mp4, zkv}));
  // Two video exporters made files: the descriptor lists them and is the file to play.
  EXPECT_EQ(run.to_play, descriptor);
  const IVqDataPtr listed = CreateVqData();
  listed->LoadFromFile(descriptor);
  EXPECT_EQ(listed->ReadVqData("Interval")->ReadUTCTime("Start"), period);
  EXPECT_EQ(listed->ReadVqData("Interval")->ReadUTCTime("End"), period + kSpan);
  const IVqDataPtr files = listed->ReadVqData("Files");
  ASSERT_EQ(files->GetCount(), 2);
  EXPECT_EQ(files->ReadVqData(0)->ReadString("FileName"), "lobby.mp4");
  EXPECT_EQ(files->ReadVqData(1)->ReadString("FileName"), "lobby.zkv3");

  // The MP4 file: every recorded frame once, the gap kept as time, decodable.
  const std::vector<std::string> probe = ProbeLines(mp4);
  ASSERT_EQ(probe.size(), 2u);
  EXPECT_EQ(probe[0], "h264,1/1000,200");
  EXPECT_NEAR(std::stod(probe[1]), 49.8, 0.3);
  EXPECT_TRUE(DecodesCleanly(mp4));

  // The ZKV3 file: the same frames as records, in order.
  const TVqZKV3Contents contents = ReadZKV3(ReadBytes(zkv));
  std::vector<TUTCTime> times;
  for (const IVqDataPtr& f : contents.Frames) times.push_back(f->ReadUTCTime("ImageTime"));
  EXPECT_EQ(times, RecordedTimes(period, kPeriod));
  EXPECT_EQ(contents.Header->ReadInteger("PlayingFPS"), 15);

  // Begins, per exporter: next, subscribing, exporting, preload waits, finished; then the end.
  const std::vector<int32_t> one = {esNextExporter, esSubscribing, esExporting, esPreloadDone, esExporterFinished};
  std::vector<int32_t> want = {esExportBegins};
  for (int i = 0; i < 2; ++i) want.insert(want.end(), one.begin(), one.end());
  want.push_back(esExportFinished);
  EXPECT_EQ(controller->states, want);
  EXPECT_EQ(controller->finished_result, static_cast<int32_t>(erOk));
  EXPECT_EQ(controller->exporter_params, (std::pair<int32_t, int32_t>{2, 2}));
  ASSERT_EQ(controller->finished.size(), 1u);
  EXPECT_FALSE(controller->finished[0].cancelled);
  EXPECT_EQ(controller->finished[0].file, descriptor);
  EXPECT_FALSE(controller->Progress().empty());
  EXPECT_EQ(controller->Progress().back(), 100.0f);
}

// A span that ends inside a recording gap: with jumps, the gap is crossed by locating one
// millisecond before the next recorded time, and the engine's own setting of showing located
// pictures is what it was before the export.
TEST_F(ExportDriverE2E, JumpsAGapOneMillisecondBeforeTheNextRecordingAndRestoresTheEngine) {
  StartEngine();
  LogCapture log;
  const std::string mp4 = dir + "/gap.mp4";
  const TUTCTime end = period + 25000;  // recorded until 20 s, the next recording at 30 s
  TVqVideoExporterBase exporter(Lobby(), {}, Options(etMP4, mp4, period, end), false);
  const Run run = Export({&exporter}, period, end, true);
  EXPECT_EQ(run.result, erOk);
  EXPECT_EQ(LogCapture::Count("Export: no recording until " + UTCTimeToStr(period + kPeriod)), 1);
  EXPECT_FALSE(run.ignore_locate_images) << "the gap jump left the engine ignoring located pictures";
  EXPECT_EQ(run.created, std::vector<std::string>{mp4});
  EXPECT_EQ(run.to_play, mp4);
  const std::vector<std::string> probe = ProbeLines(mp4);
  ASSERT_FALSE(probe.empty());
  EXPECT_EQ(probe[0], "h264,1/1000,100");
}

// An exporter that refuses its first frame (AVI of pictures, which this system does not
// make): the export ends with "Fail to export the video.", the controller is told the result
// and no file is offered.
TEST_F(ExportDriverE2E, ARefusedFirstFrameFailsTheExport) {
  StartEngine();
  LogCapture log;
  TVqVideoExporterBase exporter(Lobby(), {}, Options(etVideo, dir + "/pictures.avi", period, period + 5000), false);
  const Run run = Export({&exporter}, period, period + 5000, false);
  EXPECT_EQ(run.result, erCreateStreamError);
  EXPECT_GE(LogCapture::Count("Fail to export the video."), 1);
  EXPECT_EQ(controller->finished_result, static_cast<int32_t>(erCreateStreamError));
  EXPECT_TRUE(controller->finished.empty());
  EXPECT_TRUE(run.created.empty());
}

// A size limit splits the span into numbered parts; every part is a created file, begins with a
// key frame and decodes, and together they hold every recorded frame once.
TEST_F(ExportDriverE2E, ASizeLimitSplitsTheSpanIntoNumberedParts) {
  StartEngine();
  const std::string mp4 = dir + "/split.mp4";
  // Eight minutes of recording (1600 frames, about 1.7 MB) are more than the smallest limit,
  // 1 MiB; they end well before the site started.
  const TUTCTime start = period - 16 * kPeriod;
  const TUTCTime end = start + 16 * kPeriod - 1;
  TVqExportVideoOptions o = Options(etMP4, mp4, start, end);
  o.FileSizeLimit = 1;
  TVqVideoExporterBase exporter(Lobby(), {}, o, false);
  const Run run = Export({&exporter}, start, end, false);
  EXPECT_EQ(run.result, erOk);
  ASSERT_EQ(run.created.size(), 2u);
  EXPECT_EQ(run.created[0], mp4);
  EXPECT_EQ(run.created[1], dir + "/split_001.mp4");
  int packets = 0;
  for (const std::string& part : run.created) {
    const std::vector<std::string> probe = ProbeLines(part);
    ASSERT_EQ(probe.size(), 2u) << part;
    packets += std::stoi(probe[0].substr(probe[0].rfind(',') + 1));
    EXPECT_TRUE(DecodesCleanly(part)) << part;
  }
  EXPECT_EQ(packets, 1600);
  EXPECT_EQ(run.to_play, mp4);
}

// On the manual clock: the export never waits for time except after the last frame, where
// it lets the last frames settle for 100 ms while serving the engine's thread. With the clock
// standing still only the first frame is a preview frame, which comes before the first step:
// progress is reported at the start and at 100 % only.
TEST_F(ExportDriverE2E, OnlyTheSettleWaitTakesClockTimeAndProgressFollowsPreviewFrames) {
  StartEngine(true);
  const uint64_t start = (*clock)->TickMs();
  const std::string zkv = dir + "/still.zkv3";
  TVqVideoExporterBase exporter(Lobby(), {}, Options(etZKV, zkv, period, period + 9999), false);
  std::future<Run> run = std::async(std::launch::async, [&] { return Export({&exporter}, period, period + 9999, false); });
  ASSERT_TRUE(Eventually([&] {
    const std::vector<float> p = controller->Progress();
    return !p.empty() && p.back() == 100.0f;
  }));
  // Any other sleeper of the process would let the 99 ms land before the settle wait has its
  // deadline, which then lies 99 ms further and is never reached.
  ASSERT_TRUE(testing::WaitForSleeper(clock->clock(), SettleWait(start, start)));
  EXPECT_NE(run.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  {
    std::lock_guard<std::mutex> g(controller->lock);
    EXPECT_EQ(std::count(controller->states.begin(), controller->states.end(), esExporterFinished), 0);
  }
  (*clock)->Advance(99);
  // The settle wait saw the 99 ms and slept on.
  ASSERT_TRUE(testing::WaitForSleeper(clock->clock(), SettleWait(start, start + 99)));
  EXPECT_NE(run.wait_for(std::chrono::milliseconds(0)), std::future_status::ready) << "settled before 100 ms";
  (*clock)->Advance(1);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(run.get().result, erOk);
  const std::vector<float> progress = controller->Progress();
  EXPECT_EQ(progress, (std::vector<float>{0.0f, 100.0f}));
  EXPECT_EQ(ReadZKV3(ReadBytes(zkv)).Frames.size(), 50u);
}

// The engine's thread shut down while an export waits (here in its settle wait, the clock
// standing still): the release runs inside the export's wait, the engine lives on until the
// export has returned, and the thread then ends.
TEST_F(ExportDriverE2E, AShutdownDuringAnExportWaitsForItsEnd) {
  StartEngine(true);
  const uint64_t start = (*clock)->TickMs();
  TVqVideoExporterBase exporter(Lobby(), {}, Options(etZKV, dir + "/shutdown.zkv3", period, period + 9999), false);
  std::future<Run> run = std::async(std::launch::async, [&] { return Export({&exporter}, period, period + 9999, false); });
  ASSERT_TRUE(Eventually([&] {
    const std::vector<float> p = controller->Progress();
    return !p.empty() && p.back() == 100.0f;
  }));
  ASSERT_TRUE(testing::WaitForSleeper(clock->clock(), SettleWait(start, start)));
  std::future<void> shutdown = std::async(std::launch::async, [&] { thread->Shutdown(); });
  // The release is handled inside the export's wait; the engine is gone for new callers.
  ASSERT_TRUE(Eventually([&] { return !thread->HasEngine(); }));
  (*clock)->Advance(kSettleMsForTest);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(run.get().result, erOk);
  ASSERT_EQ(shutdown.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  thread.reset();
  EXPECT_EQ(ReadZKV3(ReadBytes(dir + "/shutdown.zkv3")).Frames.size(), 50u);
}

// A cancellation ends the run: the controller hears the cancel, no file is offered as finished.
TEST_F(ExportDriverE2E, ACancelledExportStopsAndReportsIt) {
  StartEngine();
  auto cancellation = std::make_shared<Cancellation>();
  cancellation->Cancel();
  TVqVideoExporterBase exporter(Lobby(), {}, Options(etMP4, dir + "/cancelled.mp4", period, period + kSpan), false);
  TVqVideoExporterBase second(Lobby(), {}, Options(etMP4, dir + "/second.mp4", period, period + kSpan), false);
  const Run run = Export({&exporter, &second}, period, period + kSpan, false, {}, cancellation);
  EXPECT_EQ(run.result, erOk);
  std::lock_guard<std::mutex> g(controller->lock);
  EXPECT_EQ(controller->states.back(), esExportCancelled);
  EXPECT_EQ(std::count(controller->states.begin(), controller->states.end(), esNextExporter), 1);
  ASSERT_EQ(controller->finished.size(), 1u);
  EXPECT_TRUE(controller->finished[0].cancelled);
}

// An exception out of the run (here the caller's controller) reaches the caller after the
// engine stopped the export play and dropped the export's subscriptions, whose handlers belong
// to the driver; the controller still hears the export finish.
TEST_F(ExportDriverE2E, AnEscapingExceptionLeavesTheEngineStoppedAndUnsubscribed) {
  StartEngine();
  controller->fail_at = esPreloadDone;
  TVqVideoExporterBase exporter(Lobby(), {}, Options(etMP4, dir + "/failing.mp4", period, period + kSpan), false);
  bool raised = false, subscribed = true;
  TVqPlayingMode playing = pmForward;
  ASSERT_TRUE(thread->DoProc([&](TVqClientPlaybackManagerBase& e) {
    {
      TVqPlaybackExportDriver driver(e);
      try {
        driver.ExportToFile(period, period + kSpan, {&exporter}, {}, 0, {}, controller, nullptr, false, nullptr, false);
      } catch (const Exception& ex) {
        raised = std::string(ex.what()) == "The controller failed.";
      }
    }
    subscribed = e.Subscriptions().IsSubdeviceSubscribled(kLobby);
    playing = e.GetPlayingState();
    EXPECT_FALSE(e.ItemSide().IsExportInProgress());
    // The engine goes on: a locate shows the camera's picture to no dead handler.
    e.Locate(period + 1000, true, true);
  }));
  EXPECT_TRUE(raised);
  EXPECT_FALSE(subscribed);
  EXPECT_EQ(playing, pmStopped);
  std::lock_guard<std::mutex> g(controller->lock);
  ASSERT_EQ(controller->finished.size(), 1u);
  EXPECT_FALSE(controller->finished[0].cancelled);
}

class Frames final : public IVqClientExportCallback {
 public:
  void OnFrame(const IVqVideoFramePtr& frame) override {
    std::lock_guard<std::mutex> g(lock);
    times.push_back(frame->GetImageTime());
  }
  void OnEndOfRecords() override {
    std::lock_guard<std::mutex> g(lock);
    ++ends;
  }
  std::mutex lock;
  std::vector<TUTCTime> times;
  int ends = 0;
};

// One camera from a time until now, its frames to the caller's callback instead of a file: the
// recorded frames arrive once each, in order, until the recordings end (the site's start), which
// the callback hears; the export's "LogEvent" records reach both servers of the primary site.
TEST_F(ExportDriverE2E, ACameraToTheCallbackUntilTheRecordingsEndWithLogEvents) {
  manager->SetPrimarySiteConnection(connection);
  StartEngine();
  const TUTCTime start = period + 6 * kPeriod;  // two minutes before the site started
  auto frames = std::make_shared<Frames>();
  ASSERT_TRUE(thread->DoProc([&](TVqClientPlaybackManagerBase& e) {
    TVqPlaybackExportDriver driver(e);
    driver.ExportCamera(start, kLobby, kCameraSite, frames, controller, false, nullptr, true);
    EXPECT_TRUE(driver.GetCreatedFiles().empty());
  }));
  std::lock_guard<std::mutex> g(frames->lock);
  EXPECT_EQ(frames->ends, 1);
  ASSERT_GE(frames->times.size(), 3u * 100u);
  EXPECT_EQ(frames->times.front(), start);
  EXPECT_TRUE(std::is_sorted(frames->times.begin(), frames->times.end()));
  EXPECT_EQ(std::adjacent_find(frames->times.begin(), frames->times.end()), frames->times.end());
  for (const char* name : {"PlaybackVideoExportStarted", "PlaybackVideoExported"}) {
    int servers = 0;
    for (const std::string& r : site->Requests("LogEvent")) servers += testing::Contains(r, name) ? 1 : 0;
    EXPECT_EQ(servers, 2) << name << "\n" << site->RequestLog();
  }
}

}  // namespace
}  // namespace vq
