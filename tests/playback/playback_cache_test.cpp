// The playback caches: time positioning, key groups, the camera cache's five loaders, trimming,
// locating and reporting, and the flat event and audio caches.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/guid.h"
#include "data/vq_data.h"
#include "playback/camera_cache.h"
#include "playback/event_audio_cache.h"
#include "playback/playback_cache.h"
#include "support/playback_stand_in.h"

namespace vq {
namespace {

using testing::FrameItem;
using testing::KeyItem;
using testing::MakeVideoItem;
using testing::PlaybackEngineStandIn;

// Fixed ids, shared by the whole suite. The event and audio cache tests use kCamera as the id of
// their source too.
const TGUID kCamera = StringToGUID("{5D8A3C52-0B11-4E6B-9A5E-1C2D3E4F5A60}");
const TGUID kSite = StringToGUID("{0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9}");

// The cache as text: each group "[K<key time>:<frame>,<frame>]", "-" for a group without key
// frame, "N" for a no-data group, "*" after the active frame, "^" after the active group.
std::string Layout(const TVqPlaybackCameraItem& cache) {
  std::string out;
  for (int32_t g = 0; g < cache.GetKeyGroupCount(); ++g) {
    const TVqKeyGroup* group = cache.GetKeyGroup(g);
    out += "[";
    out += group->FGroupForNoData ? "N" : "";
    // The key frame is read from the group and not from its frame list, so a group can have one
    // and still list no frames: that prints as "[K1000:]".
    if (group->GetKeyFrame()) {
      out += "K";
      out += std::to_string(group->GetKeyFrameTime());
    } else {
      out += "-";
    }
    out += ":";
    for (int32_t f = 0; f < group->GetFrameCount(); ++f) {
      if (f > 0) out += ",";
      out += std::to_string(group->GetFrame(f)->FTimeStamp);
      // Each group keeps an active frame of its own, so a group that is no longer the active one
      // can still show a star, as in "[K2000:2000*][K3000:3000*]^".
      if (f == group->GetActiveFrameIndex()) out += "*";
    }
    out += "]";
    if (g == cache.GetActiveKeyGroupIndex()) out += "^";
  }
  return out;
}

// Collects what a cache reports, in order, and drops the two ids. The sink holds a pointer to this
// object, so the object must stay in place and outlive the cache it is given to.
struct Reports {
  std::vector<TVqPlaybackEvent> events;
  TVqPlaybackStreamReadEvent Sink() {
    return [this](const TGUID&, const TGUID&, const TVqPlaybackEvent& e) { events.push_back(e); };
  }
};

class PlaybackCameraCacheTest : public ::testing::Test {
 protected:
  // The order of these members matters: the cache is built with a pointer to the engine and a sink
  // into the reports, so both have to exist before it and go after it.
  PlaybackEngineStandIn engine_;
  Reports reports_;
  TVqPlaybackCameraItem cache_{&engine_, "Camera", kCamera, kSite, reports_.Sink(), 3};

  // Loads the items in the order given. Loading forward makes no group active, which is why the
  // tests call GetClosestItem with true before they trim or show.
  void Forward(std::initializer_list<IVqDataPtr> items) {
    for (const IVqDataPtr& i : items) cache_.LoadFromStepForward(i);
  }
};

TEST(PlaybackRecordsTest, TimeTestsAndPlayingState) {
  struct Case {
    TUTCTime t;
    bool valid;
    bool not_valid;
  };
  // The two tests are not opposites: 0 is neither valid nor "not valid". A negative time such as
  // -5 still counts as valid; only the two end markers are refused.
  for (const Case& c : {Case{0, false, false}, Case{kMinUTCTime, false, true}, Case{kMaxUTCTime, false, true},
                        Case{1, true, false}, Case{-5, true, false}}) {
    EXPECT_EQ(TimeValid(c.t), c.valid) << c.t;
    EXPECT_EQ(TimeNotValid(c.t), c.not_valid) << c.t;
  }
  TVqPlayingState s = TVqPlayingState::Create(pmForward, 2.0);
  s.Clear();
  EXPECT_EQ(s.PlayingState, pmStopped);
  EXPECT_EQ(s.SpeedMultipler, 0.0);
}

TEST(PlaybackRecordsTest, ServerTimesOutsideTheCalendarReadAsNone) {
  IVqDataPtr doc = CreateVqData();
  doc->WriteUTCTime("A", kMaxUTCTime - 1);
  doc->WriteUTCTime("B", -7);
  doc->WriteUTCTime("C", 13000000000000);
  // Reading is stricter than TimeValid, which accepts -5: a stored -7 comes back as 0. The default
  // passed by the caller is for a field that is absent, as the last line shows.
  EXPECT_EQ(ReadPlaybackTime(doc, "A"), 0);
  EXPECT_EQ(ReadPlaybackTime(doc, "B"), 0);
  EXPECT_EQ(ReadPlaybackTime(doc, "C"), 13000000000000);
  EXPECT_EQ(ReadPlaybackTime(doc, "Missing", kMinUTCTime), kMinUTCTime);
}

// Two cameras, a detector and an audio source, with the entries a list of them skips.
class ExportSubDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kinds are compared with letter case, so "camera" is skipped and cam2 gets no entry at all.
    // The last line adds cam1 a second time, and that entry is kept beside the first.
    d.Add(kSite, cam1, "Camera", "one");
    d.Add(kSite, cam2, "camera", "ignored: letter case");
    d.Add(kSite, cam2, "Lens", "ignored: unknown");
    d.Add(kSite, det, "AlarmManager", "detector");
    d.Add(kSite, audio, "AudioSource", "mic");
    d.Add(kSite, cam1, "Camera", "one again");
  }
  const TGUID cam1 = CreateGUID(), cam2 = CreateGUID(), det = CreateGUID(), audio = CreateGUID();
  TVqExportSubDevices d;
};

TEST_F(ExportSubDevicesTest, KnownKindsOnlyOncePerDevice) {
  // Both camera entries belong to cam1, "one" and "one again".
  EXPECT_EQ(d.CameraCount(), 2);
  EXPECT_EQ(d.DetectorCount(), 1);
  EXPECT_EQ(d.AudioCount(), 1);
  EXPECT_TRUE(d.IsContainSubdevice({det}));
  // Asking with empty braces finds nothing, even though the list has entries.
  EXPECT_FALSE(d.IsContainSubdevice({}));
  EXPECT_FALSE(d.IsContainSubdevice({cam2}));
}

TEST_F(ExportSubDevicesTest, TheDocumentFormLoadsBackAndACameraCanBeRemoved) {
  const IVqDataPtr saved = d.SaveToVqData();
  // No camera here was given an event document, so the saved form has no such field. The load
  // below still gives the entry an empty document, so code that reads a loaded entry finds one in
  // place.
  EXPECT_LT(saved->ReadVqData("Cameras")->ReadVqData(0)->IndexOf("EventData"), 0);
  TVqExportSubDevices loaded;
  loaded.LoadFromVqData(saved);
  ASSERT_EQ(loaded.CameraCount(), 2);
  ASSERT_TRUE(loaded.Cameras[0].EventData);
  EXPECT_EQ(loaded.Cameras[0].EventData->GetCount(), 0);
  EXPECT_EQ(loaded.Cameras[1].DisplayName, "one again");

  // Both entries carry the id of cam1, yet one call takes out only the first of them, so "one
  // again" is what remains.
  loaded.RemoveCamera(cam1);
  ASSERT_EQ(loaded.CameraCount(), 1);
  EXPECT_EQ(loaded.Cameras[0].DisplayName, "one again");
}

// A copy shares the event documents and gives entries without one an empty document; a copy of
// the audio list is the caller's own.
TEST_F(ExportSubDevicesTest, CopiesShareEventDocumentsAndOwnTheirLists) {
  TVqExportSubDevices source;
  source.Add(kSite, cam1, "Camera", "with event");
  source.Add(kSite, cam2, "Camera", "without");
  source.Cameras[0].EventData = CreateVqData();
  source.Cameras[0].EventData->WriteInteger("Code", 7);
  TVqExportSubDevices copy;
  copy.Init(source);
  ASSERT_EQ(copy.CameraCount(), 2);
  // Compares the pointers: both lists refer to one document, so an event changed through the copy
  // is changed in the source as well.
  EXPECT_EQ(copy.Cameras[0].EventData, source.Cameras[0].EventData);
  ASSERT_TRUE(copy.Cameras[1].EventData);
  EXPECT_EQ(copy.Cameras[1].EventData->GetCount(), 0);
  TVqExportSubDeviceDataArray audios = d.CopyAudios();
  // Growing the returned list must not reach the one inside d, which stays at one entry.
  audios.push_back({});
  EXPECT_EQ(d.AudioCount(), 1);
}

TEST_F(ExportSubDevicesTest, ALoadWithoutAudioSourcesDropsTheOldOnes) {
  IVqDataPtr no_audios = CreateVqData();
  // Creates an empty camera list. The document says nothing of audio sources, and a load has to
  // read that as "none" rather than keep what the object held before.
  no_audios->WriteVqData("Cameras");
  TVqExportSubDevices partial;
  partial.Add(kSite, audio, "AudioSource", "stale");
  partial.LoadFromVqData(no_audios);
  EXPECT_EQ(partial.AudioCount(), 0);
}

TEST(PlaybackTimePositionTest, PositionsAroundTheTimes) {
  struct Case {
    std::vector<TUTCTime> times;
    TUTCTime t;
    TVqTimePosition want;
  };
  const std::vector<TUTCTime> list{100, 200, 300};
  // A time in the list is its own neighbour on both sides, so 100 gives {0, 0, 100, 100}, while
  // 150 lies between indexes 0 and 1. A side without a neighbour has index -1 and an end marker as
  // its time. Of equal times the first is taken: 200 in {100, 200, 200, 300} gives index 1.
  const Case cases[] = {
      {list, 50, {-1, 0, kMinUTCTime, 100}},       {list, 100, {0, 0, 100, 100}},
      {list, 150, {0, 1, 100, 200}},               {list, 300, {2, 2, 300, 300}},
      {list, 350, {2, -1, 300, kMaxUTCTime}},      {list, kMaxUTCTime, {2, -1, 300, kMaxUTCTime}},
      {{}, 100, {-1, -1, kMinUTCTime, kMaxUTCTime}}, {{100, 200, 200, 300}, 200, {1, 1, 200, 200}},
  };
  for (const Case& c : cases) {
    const TVqTimePosition p = GetTimePosition(c.times, c.t);
    EXPECT_EQ(p.BeforeIndex, c.want.BeforeIndex) << c.t;
    EXPECT_EQ(p.AfterIndex, c.want.AfterIndex) << c.t;
    EXPECT_EQ(p.BeforeTime, c.want.BeforeTime) << c.t;
    EXPECT_EQ(p.AfterTime, c.want.AfterTime) << c.t;
  }
}

TEST(PlaybackTimePositionTest, DebugTimeText) {
  EXPECT_EQ(playback::UTCTimeToStr(0), "Invalid Time(0)");
  EXPECT_EQ(playback::UTCTimeToStr(kMaxUTCTime), "Invalid Time(MAX)");
  EXPECT_EQ(playback::UTCTimeToStr(kMinUTCTime), "Invalid Time(MIN)");
  const std::string t = playback::UTCTimeToStr(13000000000123);
  // Only the length, the opening bracket and the milliseconds are checked: 13000000000123 ends in
  // 123. The eight characters between are left open.
  ASSERT_EQ(t.size(), 14u);
  EXPECT_EQ(t.front(), '[');
  EXPECT_EQ(t.substr(9), ".123]");
}

// A group of frames at the given times (no key frame), for the group's own rules.
TVqKeyGroup GroupOf(std::initializer_list<TUTCTime> times) {
  // The group is built without a key frame. The 50 is the key time each frame carries, and the
  // false lets a frame in even if its time is already there.
  TVqKeyGroup g(nullptr);
  for (TUTCTime t : times) g.Add(FrameItem(kCamera, t, 50), false);
  return g;
}

TEST(PlaybackKeyGroupTest, LocateBackwardTakesTheLastFrameAtOrBeforeTheTime) {
  struct Case {
    std::vector<TUTCTime> times;
    TUTCTime target;
    bool found;
    int32_t index;
  };
  const Case cases[] = {
      {{100, 200, 300}, 250, true, 1}, {{100, 200, 300}, 200, true, 1}, {{100, 200, 300}, 350, true, 2},
      {{100, 200, 300}, 50, false, -1}, {{100}, 350, true, 0},          {{100}, 50, false, -1},
      {{}, 100, false, -1},
  };
  for (const Case& c : cases) {
    // A new group for each case, so that the index of -1 after a miss is the state of a group in
    // which no frame was made active.
    TVqKeyGroup g(nullptr);
    for (TUTCTime t : c.times) g.Add(FrameItem(kCamera, t, 50), false);
    EXPECT_EQ(g.LocateBackward(c.target), c.found) << c.target;
    EXPECT_EQ(g.GetActiveFrameIndex(), c.index) << c.target;
  }
}

TEST(PlaybackKeyGroupTest, AddInsertFirstAndReplace) {
  TVqKeyGroup g = GroupOf({100, 200, 300});
  // With true a time already in the group is left out, so the count stays at 3. The same frame
  // with false goes in, which makes two frames at 200.
  g.Add(FrameItem(kCamera, 200, 50), true);
  EXPECT_EQ(g.GetFrameCount(), 3);
  g.Add(FrameItem(kCamera, 200, 50), false);
  EXPECT_EQ(g.GetFrameCount(), 4);
  EXPECT_EQ(g.GetTimeOccurence(200), 2);

  // The active index follows the active frame wherever a backward-loaded frame lands.
  TVqKeyGroup h = GroupOf({100, 200, 300, 400});
  // Makes 300 active, at index 2. The frame at 50 goes in ahead of it and moves it to index 3.
  h.SetFrame(2);
  h.InsertFirst(FrameItem(kCamera, 50, 50), false);
  EXPECT_EQ(h.GetActiveFrameIndex(), 3);
  EXPECT_EQ(h.GetActiveFrameTime(), 300);
  // This frame is later than the active one in spite of the method's name, so the check is on the
  // active time and not on an index.
  h.InsertFirst(FrameItem(kCamera, 350, 50), false);
  EXPECT_EQ(h.GetActiveFrameTime(), 300);
}

TEST(PlaybackKeyGroupTest, ReplaceKeyFrameOnlyForANewPicture) {
  TVqKeyGroup g(KeyItem(kCamera, 1000, 64));
  // Puts the key frame into the frame list as well, so the test can see that a replacement changes
  // both places.
  g.Add(g.GetKeyFrame(), false);
  const TVqPlaybackFramePtr first = g.GetKeyFrame();
  // Same time and same width of 64: the frame object already there has to stay, so whoever holds
  // it goes on sharing it with the group. Only the width of 128 below makes it a new picture.
  g.ReplaceKeyFrame(KeyItem(kCamera, 1000, 64));
  EXPECT_EQ(g.GetKeyFrame(), first);
  g.ReplaceKeyFrame(KeyItem(kCamera, 1000, 128));
  ASSERT_NE(g.GetKeyFrame(), first);
  EXPECT_EQ(g.GetFrame(0), g.GetKeyFrame());
  EXPECT_EQ(g.GetKeyFrame()->FVideoFrame->GetOriginalWidth(), 128);
}

TEST(PlaybackKeyGroupTest, ClearingAroundTheActiveFrame) {
  TVqKeyGroup keyed(KeyItem(kCamera, 1000));
  keyed.Add(keyed.GetKeyFrame(), false);
  keyed.Add(FrameItem(kCamera, 1040, 1000), false);
  // The key frame itself is active here, so clearing everything else leaves it both in the list
  // and as the group's key frame.
  keyed.SetFrame(0);
  keyed.ClearWithoutActive();
  ASSERT_EQ(keyed.GetFrameCount(), 1);
  EXPECT_EQ(keyed.GetFrame(0), keyed.GetKeyFrame());

  TVqKeyGroup plain(KeyItem(kCamera, 1000));
  plain.Add(plain.GetKeyFrame(), false);
  plain.Add(FrameItem(kCamera, 1040, 1000), false);
  plain.Add(FrameItem(kCamera, 1080, 1000), false);
  plain.SetFrame(2);
  // Drops the frames before 1080. The key frame at 1000 is one of them, and the group must let go
  // of it too: a key frame that is no longer listed would still be given out.
  plain.ClearBackward();
  EXPECT_EQ(plain.GetFrameCount(), 1);
  EXPECT_EQ(plain.GetActiveFrameTime(), 1080);
  EXPECT_EQ(plain.GetKeyFrame(), nullptr);

  TVqKeyGroup other(KeyItem(kCamera, 1000));
  other.Add(other.GetKeyFrame(), false);
  other.Add(FrameItem(kCamera, 1040, 1000), false);
  other.SetFrame(1);
  // The active frame is 1040, not the key frame, so the key frame goes and the group lives on
  // without one.
  other.ClearWithoutActive();
  EXPECT_EQ(other.GetFrameCount(), 1);
  EXPECT_EQ(other.GetKeyFrame(), nullptr);
}

// The loaders: each row starts from a cache built by its setup and loads one item.
TEST_F(PlaybackCameraCacheTest, LoaderTable) {
  struct Row {
    const char* name;
    std::function<void(TVqPlaybackCameraItem&)> setup;
    std::function<void(TVqPlaybackCameraItem&)> load;
    std::string want;
  };
  // The closing lookup with true makes 1040 the active frame of the first group. The backward rows
  // depend on that, since their loaders place new groups in relation to the active one.
  auto two_groups = [](TVqPlaybackCameraItem& c) {
    c.LoadFromStepForward(KeyItem(kCamera, 1000));
    c.LoadFromStepForward(FrameItem(kCamera, 1040, 1000));
    c.LoadFromStepForward(KeyItem(kCamera, 2000));
    c.GetClosestItem(1040, ntSmallest, true);
  };
  auto nothing = [](TVqPlaybackCameraItem&) {};
  // An item with time 0 stands for "no data here", and each loader treats it in its own way.
  const IVqDataPtr no_time = MakeVideoItem(kCamera, {.time = 0});
  // Frames find their group by the key time they carry, so 2040 with key time 2000 joins [K2000].
  // When no such group is cached, the step loaders open one without a key frame, "[-:3040]", while
  // backward play drops the frame. An empty text means a cache without groups.
  const Row rows[] = {
      {"forward key frames and frames", nothing,
       [](auto& c) {
         for (auto i : {KeyItem(kCamera, 1000), FrameItem(kCamera, 1040, 1000), FrameItem(kCamera, 1080, 1000),
                        KeyItem(kCamera, 2000), FrameItem(kCamera, 2040, 2000)}) {
           c.LoadFromStepForward(i);
         }
       },
       "[K1000:1000,1040,1080][K2000:2000,2040]"},
      {"forward frame without its key frame", two_groups, [](auto& c) { c.LoadFromStepForward(FrameItem(kCamera, 3040, 3000)); },
       "[K1000:1000,1040*]^[K2000:2000][-:3040]"},
      {"play forward twice the same frame", two_groups,
       [](auto& c) {
         // The same frame arrives twice and is listed once.
         c.LoadFromPlayForward(FrameItem(kCamera, 2040, 2000));
         c.LoadFromPlayForward(FrameItem(kCamera, 2040, 2000));
       },
       "[K1000:1000,1040*]^[K2000:2000,2040]"},
      {"forward item without time ignored", two_groups, [&](auto& c) { c.LoadFromStepForward(no_time); },
       "[K1000:1000,1040*]^[K2000:2000]"},
      {"step back key frame before the active group", two_groups, [](auto& c) { c.LoadFromStepBackward(KeyItem(kCamera, 500)); },
       "[K500:500][K1000:1000,1040*]^[K2000:2000]"},
      {"step back frame of a cached group", two_groups,
       [](auto& c) { c.LoadFromStepBackward(FrameItem(kCamera, 1020, 1000)); }, "[K1000:1000,1020,1040*]^[K2000:2000]"},
      {"step back frame without its group", two_groups,
       [](auto& c) { c.LoadFromStepBackward(FrameItem(kCamera, 540, 500)); }, "[-:540][K1000:1000,1040*]^[K2000:2000]"},
      {"step back without time: marker before the active group", two_groups,
       [&](auto& c) { c.LoadFromStepBackward(no_time); }, "[-:][K1000:1000,1040*]^[K2000:2000]"},
      {"step back without time and without active group: refused", nothing,
       [&](auto& c) { c.LoadFromStepBackward(no_time); }, ""},
      {"play back frame of an uncached group ignored", two_groups,
       [](auto& c) { c.LoadFromPlayBackward(FrameItem(kCamera, 540, 500)); }, "[K1000:1000,1040*]^[K2000:2000]"},
      {"play back key frame", two_groups, [](auto& c) { c.LoadFromPlayBackward(KeyItem(kCamera, 500)); },
       "[K500:500][K1000:1000,1040*]^[K2000:2000]"},
      {"locate key frame", nothing, [](auto& c) { c.LoadFromLocate(KeyItem(kCamera, 1000), 1500, true); }, "[K1000:1000*]^"},
      {"locate frame after the target ignored", nothing,
       [](auto& c) {
         c.LoadFromLocate(KeyItem(kCamera, 1000), 1500, true);
         // Later than the target of 1500, so it is dropped, although its group is the active one.
         // The next frame, at 1040, lies before the target and becomes the active frame in place
         // of the key frame.
         c.LoadFromLocate(FrameItem(kCamera, 1600, 1000), 1500, true);
         c.LoadFromLocate(FrameItem(kCamera, 1040, 1000), 1500, true);
       },
       "[K1000:1000,1040*]^"},
      {"locate without time: no-data group", nothing, [&](auto& c) { c.LoadFromLocate(no_time, 1500, true); }, "[N-:]^"},
      {"locate frame without active group ignored", nothing,
       [](auto& c) { c.LoadFromLocate(FrameItem(kCamera, 1040, 1000), 1500, true); }, ""},
      {"out-of-place key frame has no entry", nothing,
       [](auto& c) { c.LoadFromStepForward(MakeVideoItem(kCamera, {.time = 1000, .key = true, .out_of_place = true})); },
       "[K1000:]"},
  };
  for (const Row& r : rows) {
    // A cache of its own for each row, so no row sees what another one loaded. It has no sink, as
    // nothing is shown here.
    TVqPlaybackCameraItem cache(&engine_, "Camera", kCamera, kSite, nullptr, 3);
    r.setup(cache);
    r.load(cache);
    EXPECT_EQ(Layout(cache), r.want) << r.name;
  }
}

TEST_F(PlaybackCameraCacheTest, TrimmingKeepsTheActiveGroupAndANeighbour) {
  Forward({KeyItem(kCamera, 1000), KeyItem(kCamera, 2000), KeyItem(kCamera, 3000)});
  cache_.GetClosestItem(2000, ntSmallest, true);
  // The active group is the second one, and the group right before it is kept, so nothing goes.
  // Once 3000 is active below, the group at 1000 is two places away and is removed.
  cache_.CheckCacheSize(ccmCheckBegin);
  EXPECT_EQ(Layout(cache_), "[K1000:1000][K2000:2000*]^[K3000:3000]");
  cache_.GetClosestItem(3000, ntSmallest, true);
  cache_.CheckCacheSize(ccmCheckBegin);
  EXPECT_EQ(Layout(cache_), "[K2000:2000*][K3000:3000*]^");
  cache_.GetClosestItem(2000, ntSmallest, true);
  // At the end no neighbour is kept here: the group at 3000 goes although it directly follows the
  // active one.
  cache_.CheckCacheSize(ccmCheckEnd);
  EXPECT_EQ(Layout(cache_), "[K2000:2000*]^");
  // With true the cache keeps one empty active group without a key frame; with false it has no
  // group at all.
  cache_.Clear(true);
  EXPECT_EQ(Layout(cache_), "[-:]^");
  cache_.Clear(false);
  EXPECT_EQ(Layout(cache_), "");
}

TEST_F(PlaybackCameraCacheTest, ClosestItemAndLocate) {
  Forward({KeyItem(kCamera, 1000), FrameItem(kCamera, 1040, 1000), KeyItem(kCamera, 2000),
           FrameItem(kCamera, 2040, 2000)});
  // ntSmallest gives the last time at or before the target and ntBigest the first at or after it.
  // The final argument decides whether the active place moves there. The second lookup passes
  // false, so the active time is still 2000 below.
  EXPECT_EQ(cache_.GetClosestItem(2020, ntSmallest, true), 2000);
  EXPECT_EQ(cache_.GetActiveKeyGroupIndex(), 1);
  EXPECT_EQ(cache_.GetClosestItem(2020, ntBigest, false), 2040);
  // Nothing lies at or before 500, so the answer is the end marker, and the active place stays
  // where it was although true was passed.
  EXPECT_EQ(cache_.GetClosestItem(500, ntSmallest, true), kMinUTCTime);
  EXPECT_EQ(cache_.ActiveTime(), 2000);
  EXPECT_EQ(cache_.NextTime(), 2040);
  // The step back crosses into the previous group, whose last frame is at 1040.
  EXPECT_EQ(cache_.PrevTime(), 1040);
  EXPECT_EQ(cache_.LastTime(), 2040);
  // The test is on the whole span from the first to the last time, so 1500 counts although no
  // frame is there. 2041 is one past the end.
  EXPECT_TRUE(cache_.IsTimeInCache(1500));
  EXPECT_FALSE(cache_.IsTimeInCache(2041));

  struct Case {
    TUTCTime target;
    bool found;
    TUTCTime active;
  };
  // The last frame at or before the target, the last group and exact key times included.
  for (const Case& c : {Case{1500, true, 1040}, Case{2000, true, 2000}, Case{2500, true, 2040},
                        Case{1040, true, 1040}, Case{900, false, 0}}) {
    EXPECT_EQ(cache_.UpdateFromLocate(c.target), c.found) << c.target;
    if (c.found) {
      EXPECT_EQ(cache_.ActiveTime(), c.active) << c.target;
    }
  }
  // Groups out of time order (a frame whose key frame never came, loaded backward) are
  // searched in list order, as they stand.
  TVqPlaybackCameraItem unordered(&engine_, "Camera", kCamera, kSite, nullptr, 3);
  unordered.LoadFromStepForward(KeyItem(kCamera, 1000));
  unordered.LoadFromStepForward(FrameItem(kCamera, 1040, 1000));
  unordered.GetClosestItem(1000, ntSmallest, true);
  // Its key time of 5000 matches no group, so it opens one directly before the active group, and
  // the list of times reads 5040, 1000, 1040.
  unordered.LoadFromStepBackward(FrameItem(kCamera, 5040, 5000));
  ASSERT_EQ(Layout(unordered), "[-:5040][K1000:1000*,1040]^");
  // The search stops at the first time that is not before the target. For 1020 that is 5040 at
  // once, so nothing is before it and 5040 itself comes after. For 6000 it runs to the end and
  // takes 1040, the last in the list, not the largest.
  EXPECT_EQ(unordered.GetClosestItem(1020, ntSmallest, false), kMinUTCTime);
  EXPECT_EQ(unordered.GetClosestItem(1020, ntBigest, false), 5040);
  EXPECT_EQ(unordered.GetClosestItem(6000, ntSmallest, false), 1040);

  const IVqDataPtr cached = cache_.GetCachedItems(utStepForwad);
  EXPECT_EQ(cached->GetCount(), 4);
  // A disabled cache hands out an empty document, although its four frames are not cleared by this
  // call.
  cache_.SetEnabled(false);
  EXPECT_EQ(cache_.GetCachedItems(utStepForwad)->GetCount(), 0);
}

// The closest time is looked up in an index of all groups' times, kept between lookups: after
// every kind of change (a frame into a group, a new group, trimming, clearing, a group changed
// through its own interface) it answers as a search of the cache as it now stands.
TEST_F(PlaybackCameraCacheTest, ClosestItemFollowsEveryChangeBetweenLookups) {
  // The reference answer: it gathers the times of all groups anew on each call and searches that
  // list, so it cannot be out of date.
  auto expected = [](const TVqPlaybackCameraItem& cache, TUTCTime target, TVqNearestType near) {
    std::vector<TUTCTime> times;
    for (int32_t g = 0; g < cache.GetKeyGroupCount(); ++g) {
      for (TUTCTime t : cache.GetKeyGroup(g)->GetTimes()) times.push_back(t);
    }
    // A cache without groups answers kMinUTCTime in both directions. The position search alone
    // would give kMaxUTCTime for the time after, and that is the right answer only when there are
    // groups but no frames, as after Clear(true).
    if (cache.GetKeyGroupCount() == 0) return kMinUTCTime;
    const TVqTimePosition p = GetTimePosition(times, target);
    return near == ntSmallest ? p.BeforeTime : p.AfterTime;
  };
  auto check = [&](const char* step) {
    for (TUTCTime target : {500, 1000, 1020, 1040, 1500, 2000, 2060, 3000, 3040, 3500, 4020, 9000}) {
      for (TVqNearestType near : {ntSmallest, ntBigest}) {
        // Passes false so that checking leaves the active place alone for the next step. These
        // lookups also make sure that an index exists before the next change is made.
        EXPECT_EQ(cache_.GetClosestItem(target, near, false), expected(cache_, target, near))
            << step << ", target " << target << ", " << (near == ntSmallest ? "before" : "after") << ", "
            << Layout(cache_);
      }
    }
  };
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  // The steps build on one another: each starts from the cache the one before it left, so their
  // order is part of the test.
  const std::vector<Step> steps = {
      {"one group", [&] { Forward({KeyItem(kCamera, 1000), FrameItem(kCamera, 1040, 1000)}); }},
      {"a frame into it", [&] { Forward({FrameItem(kCamera, 1080, 1000)}); }},
      {"a new group", [&] { Forward({KeyItem(kCamera, 2000), FrameItem(kCamera, 2040, 2000)}); }},
      {"a third group", [&] { Forward({KeyItem(kCamera, 3000), FrameItem(kCamera, 3040, 3000)}); }},
      {"trimmed at the start",
       [&] {
         // The group at 3000 has to be active first, as trimming keeps the group before the active
         // one. Only then can the group at 1000 go, and the next step finds the group at 2000 at
         // index 0.
         cache_.GetClosestItem(3000, ntSmallest, true);
         cache_.CheckCacheSize(ccmCheckBegin);
       }},
      {"a group changed through its interface", [&] { cache_.GetKeyGroup(0)->Add(KeyItem(kCamera, 2060), false); }},
      {"cleared forward",
       [&] {
         // Makes 2040 active, so that there is something after it to clear: 2060 in its own group
         // and the whole group at 3000.
         cache_.GetClosestItem(2040, ntSmallest, true);
         cache_.ClearForward();
       }},
      {"loaded backward", [&] { cache_.LoadFromStepBackward(FrameItem(kCamera, 4020, 4000)); }},
      {"cleared without the active frame", [&] { cache_.ClearWithoutActive(); }},
      {"cleared to an empty group", [&] { cache_.Clear(true); }},
      {"loaded again", [&] { Forward({KeyItem(kCamera, 1000), FrameItem(kCamera, 1040, 1000)}); }},
  };
  for (const Step& step : steps) {
    step.change();
    check(step.name);
  }
}

// The look-up of the clock over caches of each spacing: even steps (buckets of the steps' size
// or of a power of two the times fall on), uneven ones, two frames close together in even steps
// (two entries in a bucket), a gap beside close steps (no buckets: the binary search), one frame
// and two. Around every time, on and between the bucket starts, before all and after all, each
// answer and the active group and frame it leaves are those of a walk of the cache's times.
TEST(PlaybackCameraCacheLookupTest, ClosestItemOverEachSpacingOfTimes) {
  struct Case {
    const char* name;
    std::vector<std::vector<TUTCTime>> groups;  // each group's times, its key frame first
  };
  // Gives count times, the first one included. steps(4096, 64, 20) ends at 5312, and the next
  // group starts at 5376, so the even spacing runs on across the border between the two groups.
  auto steps = [](TUTCTime first, TUTCTime step, int count) {
    std::vector<TUTCTime> times;
    for (int i = 0; i < count; ++i) times.push_back(first + i * step);
    return times;
  };
  const Case cases[] = {
      {"one frame", {{1000}}},
      {"two frames", {{1000, 1040}}},
      {"three groups of 50 at 25 frames a second", {steps(13000000000000, 40, 50), steps(13000000002000, 40, 50),
                                                     steps(13000000004000, 40, 50)}},
      {"steps of a power of two, on the bucket starts", {steps(4096, 64, 20), steps(5376, 64, 20)}},
      {"uneven steps of 30 frames a second", {{1000, 1033, 1067, 1100, 1133, 1167}, {1200, 1233, 1267}}},
      {"two frames 1 apart among steps of 40", {{1000, 1040, 1041, 1080, 1120}, {1160, 1161, 1200}}},
      {"a burst of steps of 1", {{1000, 1001, 1002, 1003, 1004, 1040, 1080}}},
      {"a gap of a day beside steps of 40", {steps(1000, 40, 10), steps(86401000, 40, 10)}},
      {"a group of one frame between two", {{1000, 1040}, {1080}, {1120, 1160}}},
  };
  PlaybackEngineStandIn engine;
  for (const Case& c : cases) {
    TVqPlaybackCameraItem cache(&engine, "Camera", kCamera, kSite, nullptr, 10);
    std::vector<TUTCTime> all;
    for (const std::vector<TUTCTime>& g : c.groups) {
      for (TUTCTime t : g) {
        // The first time of a group becomes its key frame. The others carry that time as their key
        // time, and this is how the forward loader puts them into the same group.
        cache.LoadFromStepForward(t == g.front() ? KeyItem(kCamera, t) : FrameItem(kCamera, t, g.front()));
        all.push_back(t);
      }
    }
    // The walk below turns an index in the flat list into a group and a frame by the sizes in the
    // case, which holds only if the cache was grouped the same way.
    ASSERT_EQ(cache.GetKeyGroupCount(), static_cast<int32_t>(c.groups.size())) << c.name;
    // The end markers, and targets far outside the cached times, where a bucket computed from the
    // distance to the first time would lie outside the index.
    std::vector<TUTCTime> targets = {kMinUTCTime, 0, all.front() - 1000, all.back() + 1000, all.back() + 100000000,
                                     kMaxUTCTime};
    for (TUTCTime t : all) {
      // One before, on and one after each time: the places where taking the wrong neighbour shows.
      for (TUTCTime d : {-1, 0, 1}) targets.push_back(t + d);
    }
    // A sweep in steps of 16 that also meets places between the frames. The limit is for the case
    // with the gap of a day, which would otherwise add about 5.4 million targets.
    for (TUTCTime t = all.front() - 64; t <= all.back() + 64 && targets.size() < 5000; t += 16) targets.push_back(t);
    for (TUTCTime target : targets) {
      const TVqTimePosition want = GetTimePosition(all, target);
      // Taken before the lookup, since a target without a frame at or before it must leave both as
      // they were. At the first target no group is active yet; the 0 then only fills the variable
      // and is not compared.
      const int32_t group_before = cache.GetActiveKeyGroupIndex();
      const TUTCTime frame_before = group_before >= 0 ? cache.GetKeyGroup(group_before)->GetActiveFrameTime() : 0;
      ASSERT_EQ(cache.GetClosestItem(target, ntSmallest, true), want.BeforeTime) << c.name << ", target " << target;
      if (want.BeforeIndex < 0) {
        // Nothing at or before it: the active place stays.
        EXPECT_EQ(cache.GetActiveKeyGroupIndex(), group_before) << c.name << ", target " << target;
        if (group_before >= 0) {
          EXPECT_EQ(cache.GetKeyGroup(group_before)->GetActiveFrameTime(), frame_before) << c.name;
        }
        continue;
      }
      // Walks from the flat index to group and frame: with groups of 50, index 60 is past the
      // first group and becomes frame 10 of group 1. No time occurs twice in a case, so there is
      // one right place.
      int32_t group = 0;
      int32_t index = want.BeforeIndex;
      while (index >= static_cast<int32_t>(c.groups[static_cast<size_t>(group)].size())) {
        index -= static_cast<int32_t>(c.groups[static_cast<size_t>(group)].size());
        ++group;
      }
      ASSERT_EQ(cache.GetActiveKeyGroupIndex(), group) << c.name << ", target " << target;
      EXPECT_EQ(cache.GetKeyGroup(group)->GetActiveFrameIndex(), index) << c.name << ", target " << target;
    }
  }
}

TEST_F(PlaybackCameraCacheTest, ShowReportsEachFrameOnceUnlessForced) {
  engine_.mode = pmForward;
  // A locate makes the loaded frame active, so no lookup is needed before Show.
  cache_.LoadFromLocate(KeyItem(kCamera, 1000), 1000, true);
  cache_.Show(1000, utLocate, true);
  // The same frame again: no second report.
  cache_.Show(1000, utLocate, true);
  ASSERT_EQ(reports_.events.size(), 1u);
  EXPECT_TRUE(reports_.events[0].FrameValid);
  EXPECT_TRUE(reports_.events[0].ShowImmediately);
  EXPECT_EQ(reports_.events[0].Source, utLocate);
  ASSERT_TRUE(reports_.events[0].Frame.VideoFrame);
  // The frame shown is a key frame, so the report names the same object in both fields.
  EXPECT_EQ(reports_.events[0].Frame.VideoFrame, reports_.events[0].Frame.KeyFrame);
  cache_.SetForceShowAllItem(true);
  // Forced, the same frame is reported once more. The time is still that of the frame, so the
  // picture is not greyed.
  cache_.Show(1000, utLocate, true);
  EXPECT_EQ(reports_.events.size(), 2u);
  EXPECT_FALSE(reports_.events[1].ShowGrayed);

  // Older than six hours: greyed, and shown again next time.
  const TUTCTime later = 1000 + 21600001;
  cache_.Show(later, utPlayForwad, true);
  cache_.SetForceShowAllItem(false);
  // Not forced any more, yet reported: a greyed picture does not count as already shown.
  cache_.Show(later, utPlayForwad, true);
  ASSERT_EQ(reports_.events.size(), 4u);
  EXPECT_TRUE(reports_.events[2].ShowGrayed);
  EXPECT_TRUE(reports_.events[3].ShowGrayed);
  // The same call with false as its last argument adds no report.
  cache_.Show(later, utPlayForwad, false);
  EXPECT_EQ(reports_.events.size(), 4u);
}

TEST_F(PlaybackCameraCacheTest, LossOfSignalShowsThePreviousPicture) {
  // The second item belongs to the group of 1000 but tells of a lost signal.
  Forward({KeyItem(kCamera, 1000), MakeVideoItem(kCamera, {.time = 1040, .key_time = 1000, .loss_of_signal = true})});
  cache_.GetClosestItem(1040, ntSmallest, true);
  cache_.Show(1040, utStepForwad, true);
  ASSERT_EQ(reports_.events.size(), 1u);
  EXPECT_TRUE(reports_.events[0].Frame.LossOfSignal);
  // The report carries the picture of the key frame at 1000 together with the loss flag, so a
  // viewer can keep the last good picture on screen.
  EXPECT_EQ(reports_.events[0].Frame.VideoFrame, cache_.GetKeyGroup(0)->GetKeyFrame()->FVideoFrame);
}

TEST_F(PlaybackCameraCacheTest, HideReportsNoDataOnlyForANoDataGroup) {
  Forward({KeyItem(kCamera, 1000)});
  cache_.GetClosestItem(1000, ntSmallest, true);
  cache_.Show(1000, utStepForwad, true);
  // The active group has a real picture, so hiding changes nothing: the cache stays visible and no
  // report is made.
  cache_.Hide(5000);
  EXPECT_TRUE(cache_.GetVisible());
  cache_.Clear(false);
  // Locating with an item without time leaves an active no-data group, the one state in this test
  // in which Hide takes effect.
  cache_.LoadFromLocate(MakeVideoItem(kCamera, {.time = 0}), 5000, true);
  cache_.Hide(5000);
  EXPECT_FALSE(cache_.GetVisible());
  ASSERT_EQ(reports_.events.size(), 2u);
  EXPECT_TRUE(reports_.events[1].Frame.NoData);
  // The report gives the time passed to Hide, as the group has no frame to take one from.
  EXPECT_EQ(reports_.events[1].Frame.ReferenceTime, 5000);
}

TEST_F(PlaybackCameraCacheTest, BackwardPlayPreDecompressesFromThePreviousGroup) {
  engine_.mode = pmBackward;
  Forward({KeyItem(kCamera, 1000), FrameItem(kCamera, 1040, 1000), FrameItem(kCamera, 1080, 1000),
           KeyItem(kCamera, 2000)});
  // The active group holds one frame: the previous group's last frame is decoded ahead.
  cache_.GetClosestItem(2000, ntSmallest, true);
  cache_.Show(2000, utPlayBackward, true);
  ASSERT_EQ(reports_.events.size(), 1u);
  const IVqVideoFramePtr ahead = reports_.events[0].Frame.PreDecompressFrame;
  ASSERT_TRUE(ahead);
  // Index 2 is the frame at 1080, the last of the group before. Backward play needs it next, once
  // the only frame of the group at 2000 is done.
  EXPECT_EQ(ahead, cache_.GetKeyGroup(0)->GetFrame(2)->FVideoFrame);
  // The two frames are marked differently: the one ahead for early decoding, the one on show for
  // reverse playback.
  EXPECT_TRUE(ahead->HasFlag(vffPreDecompress));
  EXPECT_TRUE(reports_.events[0].Frame.VideoFrame->HasFlag(vffReversePlayback));
}

TEST(PlaybackEventCacheTest, LoadingTrimmingAndReporting) {
  Reports reports;
  TVqPlaybackEventItem cache("Detector", kCamera, kSite, reports.Sink());
  auto event = [](TUTCTime t) {
    IVqDataPtr item = CreateVqData();
    item->WriteUTCTime("TimeStamp", t);
    return item;
  };
  cache.Clear(true);
  // The first event loaded after the clear is the active one, at index 0.
  cache.LoadFromStepBackward(event(200));
  EXPECT_EQ(cache.GetEvents(), (std::vector<TUTCTime>{200}));
  EXPECT_EQ(cache.GetActiveIndex(), 0);
  // The second 300 is left out although 400 came between: the whole list is searched for the time,
  // not just its end.
  for (TUTCTime t : {300, 400, 300}) cache.LoadFromStepForward(event(t));
  EXPECT_EQ(cache.GetEvents(), (std::vector<TUTCTime>{200, 300, 400}));
  cache.GetClosestItem(300, ntSmallest, true);
  // Goes in at the front, so the active event at 300 moves from index 1 to 2 and stays the active
  // one.
  cache.LoadFromStepBackward(event(50));
  EXPECT_EQ(cache.GetActiveIndex(), 2);
  EXPECT_EQ(cache.ActiveTime(), 300);
  EXPECT_EQ(cache.NextTime(), 400);
  EXPECT_EQ(cache.PrevTime(), 200);

  cache.Show(0, utStepForwad, true);
  cache.Show(0, utStepForwad, true);
  ASSERT_EQ(reports.events.size(), 1u);
  EXPECT_TRUE(reports.events[0].EventValid);
  // The time reported is that of the active event, not the 0 passed to Show. The second Show above
  // adds nothing, as that event was already reported.
  EXPECT_EQ(reports.events[0].Event.Time, 300);

  // Seven more events, 500 to 1100, which with 50, 200, 300 and 400 make eleven.
  for (TUTCTime t = 500; t < 1200; t += 100) cache.LoadFromStepForward(event(t));
  ASSERT_EQ(cache.GetEvents().size(), 11u);
  cache.GetClosestItem(600, ntSmallest, true);
  ASSERT_EQ(cache.GetActiveIndex(), 5);
  // Removes the event at 50. The index has to go down by one with it, from 5 to 4, or it would
  // point at 700 instead of 600.
  cache.CheckCacheSize(ccmCheckBegin);
  EXPECT_EQ(cache.GetActiveIndex(), 4);
  EXPECT_EQ(cache.GetEvents().front(), 200);
  // Brings the count back to eleven, so that trimming at the end has one to remove: the event just
  // added.
  cache.LoadFromStepForward(event(1200));
  cache.CheckCacheSize(ccmCheckEnd);
  EXPECT_EQ(cache.LastTime(), 1100);
  cache.GetClosestItem(500, ntSmallest, true);
  // Drops the events before 500, so the active one becomes the first in the list.
  cache.ClearBackward();
  EXPECT_EQ(cache.GetActiveIndex(), 0);
  EXPECT_EQ(cache.ActiveTime(), 500);
}

TEST(PlaybackAudioCacheTest, FragmentsOfTwoSeconds) {
  PlaybackEngineStandIn engine;
  TVqPlaybackAudioItem cache(&engine, "Audio", kCamera, kSite, nullptr, nullptr);
  auto fragment = [](TUTCTime t) {
    IVqDataPtr item = CreateVqData();
    item->WriteUTCTime("TimeStamp", t);
    return item;
  };
  cache.LoadFromStepForward(fragment(10000));
  // A lone fragment is also the last one, and the last is left out of the search, so not even its
  // own start time is found.
  EXPECT_FALSE(cache.IsTimeInCache(10000));
  EXPECT_FALSE(cache.UpdateFromLocate(10000));
  cache.LoadFromStepForward(fragment(12000));
  cache.LoadFromStepForward(fragment(11500));  // within the first fragment's two seconds
  EXPECT_EQ(cache.GetFragmentCount(), 2);
  cache.LoadFromStepForward(fragment(12500));  // the last fragment's window is never tested
  // Inside the two seconds from 10000, a fragment that now has others after it, so it is left out
  // and the count is 3.
  cache.LoadFromStepForward(fragment(10500));
  EXPECT_EQ(cache.GetFragmentCount(), 3);
  // 14000 is exactly two seconds after 12000 and is still taken, so a window does not include its
  // end.
  for (TUTCTime t : {14000, 16000}) cache.LoadFromStepForward(fragment(t));
  ASSERT_EQ(cache.GetFragmentCount(), 5);
  // Both 12000 and 12500 cover this time. The earlier fragment wins, which is index 1, although
  // another one starts exactly at 12500.
  EXPECT_TRUE(cache.UpdateFromLocate(12500));
  EXPECT_EQ(cache.GetActiveIndex(), 1);
  cache.GetClosestItem(14000, ntSmallest, true);
  ASSERT_EQ(cache.GetActiveIndex(), 3);
  // The fragment at 10000 goes, and the active index moves from 3 to 2 so that it still points at
  // 14000.
  cache.CheckCacheSize(ccmCheckBegin);
  EXPECT_EQ(cache.GetActiveIndex(), 2);
  EXPECT_EQ(cache.GetFragmentTime(0), 12000);
}

}  // namespace
}  // namespace vq
