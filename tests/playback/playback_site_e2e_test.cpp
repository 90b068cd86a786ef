// The site item against a real simulated site of two recording servers: it opens both servers
// at once, locates, and plays forward across a gap of one server into the other server's
// recording, the pushed data of both merged in time order; the requests match the playback
// protocol field for field; with one server down it goes on with the other.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client/client_components.h"
#include "data/vq_data.h"
#include "playback/site_item.h"
#include "site/site_test_util.h"
#include "support/playback_stand_in.h"
#include "support/recording_site.h"
#include "support/tool_process.h"
#include "video/image.h"

namespace vq {
namespace {

using testing::AdminAt;
using testing::Contains;
using testing::Eventually;
using testing::PlaybackEngineStandIn;
using testing::SiteSim;

const bool kPlaybackSiteE2eCatalogue = testing::RegisterSiteCatalogue();
const TGUID kPlaybackSiteE2eCameraSite = *TryStringToGUID("{5A17E000-0000-4000-8000-000000000901}");
const TGUID kPlaybackSiteE2eLobby = *TryStringToGUID("{CA3E0000-0000-4000-8000-000000000901}");


// What the reader was handed: the times of the pictures.
struct PlaybackSiteE2eShown {
  std::mutex lock;
  std::vector<TUTCTime> times;
  std::vector<IVqVideoFramePtr> frames;
  TVqPlaybackStreamReadEvent Reader() {
    return [this](const TGUID&, const TGUID&, const TVqPlaybackEvent& e) {
      if (!e.FrameValid || !e.Frame.VideoFrame) return;
      std::lock_guard<std::mutex> g(lock);
      times.push_back(e.Frame.VideoFrame->GetImageTime());
      frames.push_back(e.Frame.VideoFrame);
    };
  }
  TUTCTime Last() {
    std::lock_guard<std::mutex> g(lock);
    return times.empty() ? 0 : times.back();
  }
};

// The lines of a request-log record's document, from its second line on.
std::vector<std::string> FieldNames(const std::string& record) {
  std::vector<std::string> names;
  size_t at = record.find('\n');
  while (at != std::string::npos && at + 1 < record.size()) {
    const size_t end = record.find('\n', at + 1);
    const std::string line = record.substr(at + 1, end - at - 1);
    const size_t open = line.find('"');
    if (!line.empty() && line[0] != ' ' && open != std::string::npos) {
      names.push_back(line.substr(0, open - 1) + " " + line.substr(open + 1, line.find('"', open + 1) - open - 1));
    }
    at = end;
  }
  return names;
}

class PlaybackSiteE2E : public testing::RecordingSiteFixture {
 protected:
  // Runs the data the servers pushed on this thread (the engine's) until `done`.
  template <class Done>
  bool Pump(Done done) {
    return Eventually([&] {
      engine.RunPosted();
      return done();
    });
  }
};

TEST_F(PlaybackSiteE2E, PlaysAcrossBothServersInTimeOrder) {
  PlaybackSiteE2eShown shown;
  bool failed = true;
  TVqPlaybackSiteItem item(&engine, kPlaybackSiteE2eCameraSite, true, failed);
  ASSERT_FALSE(failed);
  ASSERT_EQ(item.GetServerCount(), 2) << site->RequestLog();
  EXPECT_TRUE(item.IsAllServerSupportFeature("DoubleSpeedMultipler"));
  item.AddDevice("Camera", "Camera", kPlaybackSiteE2eLobby, shown.Reader(), false);
  EXPECT_EQ(item.GetDeviceCount(), 1);

  // Locate: the last picture at or before the time, from the server that recorded it.
  item.Locate(period + 5300, false, true);
  EXPECT_EQ(shown.Last(), period + 5200);

  // Play from 2 s before server 0's gap to 2 s into server 1's next period.
  engine.mode = pmForward;
  engine.time = period + 18000;
  const TUTCTime load_to = period + 32000;
  engine.last_loaded = load_to;
  item.PlayForward(period + 18000);
  item.PlaybackStep(load_to);
  ASSERT_TRUE(Pump([&] { return item.IsPreloadDone(); })) << site->RequestLog();

  // The clock's walk through the merged caches: every picture once, in time order, the gap of
  // server 0 bridged by server 1's recording.
  std::vector<TUTCTime> walk;
  TUTCTime t = period + 18000;
  for (int guard = 0; guard < 100 && TimeValid(t) && t <= load_to; ++guard) {
    engine.time = t;
    item.UpdateChannelImages(ntSmallest, t, ccmCheckNone);
    item.ShowNearestCameras(t, ntBigest, utPlayForwad, true, false);
    walk.push_back(shown.Last());
    TNoMoreData no_more = nmdHasData;
    t = item.GetNextEventTime(no_more);
  }
  std::vector<TUTCTime> want;
  for (TUTCTime s : {period + 18000, period + 19000, period + 30000, period + 31000, period + 32000}) {
    for (int i = 0; i < 5 && s + i * 200 <= load_to; ++i) want.push_back(s + i * 200);
  }
  EXPECT_EQ(walk, want);
  // The last frame of a group is a predicted frame of sitesim's H.264: it decodes through
  // the frames before it.
  ASSERT_GE(shown.frames.size(), 2u);
  const IVqVideoFramePtr predicted = shown.frames[shown.frames.size() - 2];
  EXPECT_EQ(predicted->GetImageTime(), period + 31800);
  EXPECT_FALSE(predicted->GetIsKeyFrame());
  const IVqImagePtr picture = predicted->DecodeImage(1, pfYUV420P, false, true, false);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->GetWidth(), 160);

  item.Stop(period + 32000);
  const std::vector<std::string> plays = site->Requests("command=PlayForward");
  ASSERT_EQ(plays.size(), 2u);
  EXPECT_EQ(FieldNames(plays[0]), (std::vector<std::string>{"UTCTime ReferenceTime", "Integer PlaybackID",
                                                            "Integer BandwithLimitInKB", "Double SpeedMultipler"}))
      << plays[0];
  const std::vector<std::string> opens = site->Requests("command=OpenPlayback");
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(FieldNames(opens[0]), (std::vector<std::string>{"UTCTime Time", "Boolean CanRecompressWhileStepping",
                                                            "Integer BandwithLimitInKB"}));
  const std::vector<std::string> locates = site->Requests("command=LocateBackward");
  ASSERT_EQ(locates.size(), 2u);
  EXPECT_EQ(FieldNames(locates[0]),
            (std::vector<std::string>{"UTCTime Time", "Integer BandwithLimitInKB", "VqData DisabledDevices"}));
  const std::vector<std::string> adds = site->Requests("command=AddSubDevice");
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(FieldNames(adds[0]),
            (std::vector<std::string>{"GUID SubDeviceID", "String Category", "Boolean NeedLocate"}));
  const std::vector<std::string> stops = site->Requests("command=Stop");
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(FieldNames(stops[0]), (std::vector<std::string>{"UTCTime Time", "Integer PlaybackID"}));
  std::set<std::string> servers;
  for (const std::string& r : plays) servers.insert(r.substr(r.find("server="), 8));
  EXPECT_EQ(servers.size(), 2u);
}

TEST_F(PlaybackSiteE2E, GoesOnWithOneServerDown) {
  PlaybackSiteE2eShown shown;
  bool failed = true;
  auto item = std::make_unique<TVqPlaybackSiteItem>(&engine, kPlaybackSiteE2eCameraSite, false, failed);
  ASSERT_EQ(item->GetServerCount(), 2);
  item->AddDevice("Camera", "Camera", kPlaybackSiteE2eLobby, shown.Reader(), false);

  // Server 1 goes down: its session is lost, the engine is asked to open it again, and steps
  // go on with server 0's recording.
  site->StopServer(1);
  ASSERT_TRUE(Eventually([&] { return engine.reopen_requests.load() >= 1; }));
  EXPECT_FALSE(item->CheckDisconnected());
  item->Locate(period + 1000, false, true);
  EXPECT_EQ(shown.Last(), period + 1000);
  engine.time = period + 1000;
  EXPECT_EQ(item->StepForward(true, true), period + 1200);
  engine.time = period + 1200;
  EXPECT_EQ(item->StepBackward(true), period + 1000);
  const std::vector<std::string> steps = site->Requests("command=StepForward");
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(FieldNames(steps[0]),
            (std::vector<std::string>{"UTCTime ReferenceTime", "VqData ItemsInCache", "VqData DisabledDevices"}));
  const std::vector<std::string> backs = site->Requests("command=StepBackward");
  ASSERT_EQ(backs.size(), 1u);
  EXPECT_TRUE(Contains(backs[0], "server=0 ")) << backs[0];

  // A new site item opens the server that answers and lists the one that does not.
  item.reset();
  TVqPlaybackSiteItem again(&engine, kPlaybackSiteE2eCameraSite, true, failed);
  EXPECT_FALSE(failed);
  EXPECT_EQ(again.GetServerCount(), 1);
  ASSERT_EQ(again.GetFailedServers().size(), 1u);
  EXPECT_EQ(again.GetFailedServers()[0].TCPPort, site->Address(1).TCPPort);
}

}  // namespace
}  // namespace vq
