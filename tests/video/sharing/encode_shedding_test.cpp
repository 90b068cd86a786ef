// A camera's encode groups under load: when its readers fall behind, or the encode pool cannot
// take its frames, every group of the camera leaves out the same frames, evenly spaced, so each
// phone of every size gets fewer frames at one rate, its run never broken and never a gap over
// the bound; once the readers keep up, every frame is encoded again. Time is the manual process
// clock, moved on 40 ms a picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "support/eventually.h"
#include "support/test_gate.h"
#include "video/recompress_test_clip.h"
#include "video/sharing/decode_hub.h"
#include "video/sharing/encode_group.h"
#include "video/sharing/encode_pool.h"

namespace vq {
namespace {
// Named: the test files of a unity batch share one anonymous namespace.
namespace encode_shedding {

constexpr int kWidth = 320, kHeight = 192;
constexpr int kFrameMs = 40;
const TVqRecompressSettings kH264{"h264", 0, false, false};

uint8_t Moving(int i, int x, int) { return (x / 16) == (i % 20) ? 220 : 100; }

struct Camera {
  std::vector<IVqMemPtr> Data;
  std::vector<bool> Key;
  explicit Camera(int frames, int gop = 30) {
    testing::EncodeOptions o;
    o.width = kWidth;
    o.height = kHeight;
    o.frames = frames;
    o.gop = gop;
    Data = testing::EncodeCustomFrames(o, Moving);
    for (size_t i = 0; i < Data.size(); ++i) Key.push_back(i % size_t(gop) == 0);
  }
  // One subscription's own frame objects, pictures kFrameMs apart.
  std::vector<IVqVideoFramePtr> Subscribe() const {
    return testing::ReadFrames(testing::MakeTestStream(), Data, Key, rt0, kFrameMs);
  }
};

// The display sizes of the test: three groups of one camera.
const TVqSize kSizes[] = {{320, 192}, {240, 144}, {160, 96}};

// A camera's table that sheds, every encode made on its readers (the test decides who brings
// what, and when), with the gateway's own CPU share read as `own_cpu`.
// turns: the cameras it steps back up in turns with, as the process's live cameras do.
TVqEncodeGroupTablePtr MakeSheddingTable(TVqEncodePool& pool, double own_cpu, const TVqShedTurnsPtr& turns = {}) {
  auto table = std::make_shared<TVqEncodeGroupTable>(std::make_shared<TVqDecodeHub>(), TGUID{}, &pool);
  table->SetShedding(true);
  table->SetReaderBudget(std::chrono::hours(1));
  table->SetOwnCpuProbe([own_cpu] { return own_cpu; });
  if (turns) table->SetShedTurns(turns);
  return table;
}

TVqEncodeGroupParams ParamsOf(TVqSize size) {
  return MakeEncodeGroupParams({kWidth, kHeight}, rt0, size, size.cx * 2 <= kWidth ? 2 : 1, kH264, {});
}

// What one phone was given: the frame index of each output, and whether its run held.
struct Phone {
  TVqEncodeGroupMember Member;
  std::vector<int> Shown;
  uint64_t LastSequence = 0;
  bool Broken = false;

  void Take(const IVqVideoFramePtr& frame, int index) {
    const TVqEncodeGroupResult r = Member.Next(frame);
    ASSERT_EQ(r.Status, TVqEncodeGroupStatus::Ok) << "frame " << index;
    if (r.Output.Picture.Data == nullptr) return;
    if (LastSequence != 0 && r.Output.Sequence != LastSequence + 1) Broken = true;
    LastSequence = r.Output.Sequence;
    Shown.push_back(index);
  }
  // The longest time between two pictures shown, in the camera's milliseconds, from `from` on.
  int LongestGapMs(int from) const {
    int longest = 0, last = -1;
    for (int i : Shown) {
      if (i < from) continue;
      if (last >= 0) longest = std::max(longest, (i - last) * kFrameMs);
      last = i;
    }
    return longest;
  }
  std::vector<int> ShownBetween(int from, int to) const {
    std::vector<int> v;
    for (int i : Shown)
      if (i >= from && i < to) v.push_back(i);
    return v;
  }
};

// Readers of one camera at three sizes: the first readers bring each frame as it comes; the
// others bring it `lag` frames later (their queue held up), as the schedule says.
TEST(EncodeSheddingTest, ReadersFallingBehindMakeEverySizeLeaveOutTheSameFramesEvenly) {
  constexpr int kCalm = 20, kBehind = 60, kCaughtUp = 200;
  constexpr int kFrames = kCalm + kBehind + kCaughtUp;
  constexpr int kLag = 10;  // 400 ms behind the first reader
  const Camera camera(kFrames);
  const std::vector<IVqVideoFramePtr> first = camera.Subscribe(), late = camera.Subscribe();
  ScopedManualClock clock;
  TVqEncodePool pool(1, 4);
  auto table = std::make_shared<TVqEncodeGroupTable>(std::make_shared<TVqDecodeHub>(), TGUID{}, &pool);
  table->SetShedding(true);
  // Every encode on the readers: the test decides who brings what, and when.
  table->SetReaderBudget(std::chrono::hours(1));
  std::vector<std::unique_ptr<Phone>> fast, slow;
  for (const TVqSize size : kSizes) {
    fast.push_back(std::make_unique<Phone>());
    slow.push_back(std::make_unique<Phone>());
    fast.back()->Member.Use(table, ParamsOf(size));
    slow.back()->Member.Use(table, ParamsOf(size));
  }
  const auto late_by = [&](int i) { return i >= kCalm && i < kCalm + kBehind ? kLag : 0; };
  int slow_next = 0;  // the next frame the late readers bring
  uint64_t shed_at_catch_up = 0;
  for (int i = 0; i < kFrames; ++i) {
    clock->Advance(kFrameMs);
    table->Prefetch(first[size_t(i)]);
    for (auto& p : fast) ASSERT_NO_FATAL_FAILURE(p->Take(first[size_t(i)], i));
    // The late readers bring what they are behind on, up to `lag` frames before the newest.
    for (; slow_next <= i - late_by(i); ++slow_next) {
      table->Prefetch(late[size_t(slow_next)]);
      for (auto& p : slow) ASSERT_NO_FATAL_FAILURE(p->Take(late[size_t(slow_next)], slow_next));
    }
    if (i == kCalm + kBehind - 1) shed_at_catch_up = table->GetShedFrames();
  }
  EXPECT_EQ(table->GetGroupCount(), std::size(kSizes));
  // Readers behind: frames were left out, the same ones at every size, for the late readers
  // as for the first.
  EXPECT_GT(shed_at_catch_up, uint64_t(kBehind / 8)) << "readers 400 ms behind for 2.4 s shed too little";
  const std::vector<int> reference = fast[0]->ShownBetween(0, kFrames);
  EXPECT_LT(fast[0]->ShownBetween(kCalm, kCalm + kBehind).size(), size_t(kBehind * 7 / 8));
  for (size_t s = 0; s < std::size(kSizes); ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(fast[s]->ShownBetween(0, kFrames), reference) << "every size shows the same frames";
    EXPECT_EQ(slow[s]->ShownBetween(0, kFrames), reference) << "a late reader shows the same frames";
    for (const Phone* p : {fast[s].get(), slow[s].get()}) {
      EXPECT_FALSE(p->Broken) << "a run broken: the phone would wait for a key frame";
      EXPECT_EQ(p->Member.GetDroppedAwaitingKey(), 0u);
      EXPECT_LE(p->LongestGapMs(0), int(TVqEncodeShedding::kShedMaxGapMs));
    }
  }
  // Evenly: the frames left out come singly, the share never keeping fewer than half.
  int longest_run = 0, run = 0;
  for (int i = kCalm; i < kCalm + kBehind; ++i) {
    run = std::binary_search(reference.begin(), reference.end(), i) ? 0 : run + 1;
    longest_run = std::max(longest_run, run);
  }
  EXPECT_EQ(longest_run, 1);
  // Caught up: a few calm half seconds later every frame is encoded again.
  const std::vector<int> end = fast[0]->ShownBetween(kFrames - 25, kFrames);
  EXPECT_EQ(end.size(), 25u) << "the share did not come back once the readers kept up";
  EXPECT_EQ(table->GetEncodeShare().Keep, table->GetEncodeShare().Period);
}

// Every reader, the first of each frame too, brings the camera's frames 400 ms later than they
// came while the machine kept up (a gateway whose CPUs cannot take all of its phones): none is
// behind another, yet the groups leave frames out. Past every other frame only while the
// gateway itself uses its CPUs (the probe): readers held up by other programs are not brought
// back by fewer frames. Once the frames come in time again, every frame is encoded again.
TEST(EncodeSheddingTest, EveryReaderLateShedsEvenlyAndDeeperOnlyWhileTheGatewaysOwnCpusAreFull) {
  constexpr int kCalm = 20, kLate = 150, kAfter = 300;
  constexpr int kFrames = kCalm + kLate + kAfter;
  constexpr int kLateMs = 400;
  const Camera camera(kFrames);
  for (const double own_cpu : {0.3, 1.0}) {
    SCOPED_TRACE("own CPU share " + std::to_string(own_cpu));
    const std::vector<IVqVideoFramePtr> frames = camera.Subscribe();
    ScopedManualClock clock;
    TVqEncodePool pool(1, 4);
    auto table = MakeSheddingTable(pool, own_cpu);
    std::vector<std::unique_ptr<Phone>> phones;
    for (const TVqSize size : kSizes) {
      phones.push_back(std::make_unique<Phone>());
      phones.back()->Member.Use(table, ParamsOf(size));
    }
    // The clock when frame i comes: 40 ms a frame, 400 ms later while late; frames that come
    // at once after the lateness (their readers catching up) leave it where it is.
    const TUTCTime start = Clock().UTCNow();
    double deepest = 1.0;
    for (int i = 0; i < kFrames; ++i) {
      const TUTCTime due = start + TUTCTime(kFrameMs) * (i + 1) + (i >= kCalm && i < kCalm + kLate ? kLateMs : 0);
      if (due > Clock().UTCNow()) clock->Advance(due - Clock().UTCNow());
      table->Prefetch(frames[size_t(i)]);
      for (auto& p : phones) ASSERT_NO_FATAL_FAILURE(p->Take(frames[size_t(i)], i));
      const TVqEncodeGroupTable::TEncodeShare share = table->GetEncodeShare();
      deepest = std::min(deepest, double(share.Keep) / double(share.Period));
    }
    const std::vector<int> late = phones[0]->ShownBetween(kCalm, kCalm + kLate);
    EXPECT_LT(late.size(), size_t(kLate * 3 / 4)) << "every reader 400 ms late for 6 s shed too little";
    if (own_cpu < TVqEncodeShedding::kShedOwnCpuFull) {
      EXPECT_EQ(deepest, 0.5) << "not down to every other frame, or past it with the CPUs busy with others";
      EXPECT_GE(late.size(), size_t(kLate / 2 - 1));
    } else {
      EXPECT_LT(deepest, 0.5) << "the gateway's own CPUs full: no deeper than every other frame";
    }
    for (const auto& p : phones) {
      EXPECT_EQ(p->ShownBetween(0, kFrames), phones[0]->ShownBetween(0, kFrames)) << "every size the same frames";
      EXPECT_FALSE(p->Broken);
      EXPECT_LE(p->LongestGapMs(0), int(TVqEncodeShedding::kShedMaxGapMs));
    }
    EXPECT_EQ(phones[0]->ShownBetween(kFrames - 25, kFrames).size(), 25u)
        << "the share did not come back once the frames came in time";
  }
}

// The share's steps alone, half a second of frames at a time, every frame of each its first
// arrival: a step back up that the readers cannot hold doubles the calm the next one needs, so
// a machine that holds its phones at one share does not try the next every second; a step back
// that holds halves it again.
TEST(EncodeSheddingTest, AStepBackTheReadersCannotHoldMakesTheNextWaitLonger) {
  TVqEncodeShedding shed;
  uint64_t now = 1000;
  int64_t number = 0;
  const auto cpu_busy_elsewhere = [] { return 0.2; };
  // Half a second of frames, all 400 ms later than the least delay, or in time; the level after it.
  const auto window = [&](bool late) {
    // 20 frames a second: each half second of the shedding's is one of these (a half second
    // ends as the next new frame is to be encoded, before it is counted).
    for (int i = 0; i < 10; ++i, now += 50) {
      shed.Encode(now, 20.0, cpu_busy_elsewhere);
      shed.NoteArrival(++number, now, true, true, late ? 400 : 0);
    }
    return shed.Level();
  };
  // Calm half seconds until the level steps back up (at most `limit`).
  const auto calm_until_step_back = [&](int limit) {
    const size_t level = shed.Level();
    for (int n = 1; n <= limit; ++n) {
      if (window(false) < level) return n;
    }
    return -1;
  };
  window(false);
  window(false);
  ASSERT_EQ(shed.Level(), 0u);
  window(true);
  window(true);
  window(true);
  window(false);  // the late half second before ends as this one begins
  ASSERT_EQ(shed.Level(), 3u);
  EXPECT_EQ(shed.CalmNeeded(), TVqEncodeShedding::kShedCalmWindows);
  const int first = calm_until_step_back(40);
  EXPECT_GE(first, TVqEncodeShedding::kShedCalmWindows - 1);
  ASSERT_EQ(shed.Level(), 2u);
  // Late again at once: a step down, and the next step back waits twice as long.
  window(true);
  window(false);
  ASSERT_EQ(shed.Level(), 3u);
  EXPECT_EQ(shed.CalmNeeded(), 2 * TVqEncodeShedding::kShedCalmWindows);
  const int second = calm_until_step_back(40);
  EXPECT_GE(second, first + TVqEncodeShedding::kShedCalmWindows);
  ASSERT_EQ(shed.Level(), 2u);
  // Once more: twice again, up to the bound.
  window(true);
  window(false);
  EXPECT_EQ(shed.CalmNeeded(), 4 * TVqEncodeShedding::kShedCalmWindows);
  for (int i = 0; i < 10; ++i) {
    window(true);
    window(false);
    while (calm_until_step_back(40) < 0) {
    }
  }
  EXPECT_EQ(shed.CalmNeeded(), TVqEncodeShedding::kShedMaxCalmWindows);
  // A step back that holds: the calm needed halves.
  const int before = shed.CalmNeeded();
  ASSERT_GT(calm_until_step_back(40), 0);
  for (int i = 0; i < TVqEncodeShedding::kShedRelapseWindows + 1 && shed.Level() > 0; ++i) window(false);
  EXPECT_LE(shed.CalmNeeded(), before / 2);
  // Every frame again in the end, and the calm needed back where it began.
  ASSERT_GT(calm_until_step_back(200), 0);
  for (int i = 0; i < 200 && shed.Level() > 0; ++i) window(false);
  EXPECT_EQ(shed.Level(), 0u);
  EXPECT_EQ(shed.CalmNeeded(), TVqEncodeShedding::kShedCalmWindows);
}

// The share as a fraction of the camera's frames.
double ShareOf(const TVqEncodeGroupTable::TEncodeShare& share) { return double(share.Keep) / double(share.Period); }

// A step back up that the gateway's CPUs cannot hold: its readers, in time before it, come
// 200 ms late from the next frame on, later than a calm half second allows but short of the
// late bound. The step is taken back within a second, before the readers fall further behind
// (every camera of a gateway short of CPU steps up together, and readers let fall past the
// late bound are a second behind on every stream by the time the share steps down). Every
// size still shows the same frames, every run unbroken.
TEST(EncodeSheddingTest, AStepBackUpWhoseReadersComeLateIsTakenBackBeforeTheyPassTheLateBound) {
  constexpr int kCalm = 20, kLate = 40, kFrames = 320;
  constexpr int kLateMs = 400, kWarmMs = 200;
  const Camera camera(kFrames);
  const std::vector<IVqVideoFramePtr> frames = camera.Subscribe();
  ScopedManualClock clock;
  TVqEncodePool pool(1, 4);
  auto table = MakeSheddingTable(pool, 1.0);
  std::vector<std::unique_ptr<Phone>> phones;
  for (const TVqSize size : kSizes) {
    phones.push_back(std::make_unique<Phone>());
    phones.back()->Member.Use(table, ParamsOf(size));
  }
  const TUTCTime start = Clock().UTCNow();
  int stepped_up = -1, taken_back = -1;  // frames after which the share rose, and fell again
  double before_step = 0, after_step = 0;
  for (int i = 0; i < kFrames; ++i) {
    TUTCTime late = i >= kCalm && i < kCalm + kLate ? kLateMs : 0;
    if (stepped_up >= 0) late = kWarmMs;
    const TUTCTime due = start + TUTCTime(kFrameMs) * (i + 1) + late;
    if (due > Clock().UTCNow()) clock->Advance(due - Clock().UTCNow());
    const double was = ShareOf(table->GetEncodeShare());
    table->Prefetch(frames[size_t(i)]);
    for (auto& p : phones) ASSERT_NO_FATAL_FAILURE(p->Take(frames[size_t(i)], i));
    const double now = ShareOf(table->GetEncodeShare());
    if (stepped_up < 0 && i >= kCalm + kLate && now > was) {
      stepped_up = i;
      before_step = was;
      after_step = now;
    } else if (stepped_up >= 0 && taken_back < 0 && now < was) {
      taken_back = i;
    }
  }
  ASSERT_GE(stepped_up, 0) << "the share never stepped back up after the readers came in time";
  ASSERT_LT(before_step, 1.0);
  ASSERT_GE(taken_back, 0) << "a step back up whose readers came " << kWarmMs << " ms late was held (share "
                           << after_step << ") with no end";
  EXPECT_LE((taken_back - stepped_up) * kFrameMs, 1000) << "the step back up was taken back too late";
  EXPECT_EQ(ShareOf(table->GetEncodeShare()), before_step) << "not back where the readers kept up, or further";
  for (const auto& p : phones) {
    EXPECT_EQ(p->ShownBetween(0, kFrames), phones[0]->ShownBetween(0, kFrames)) << "every size the same frames";
    EXPECT_FALSE(p->Broken);
    EXPECT_EQ(p->Member.GetDroppedAwaitingKey(), 0u);
    EXPECT_LE(p->LongestGapMs(0), int(TVqEncodeShedding::kShedMaxGapMs));
  }
}

// A join on a gateway with room: every reader of every camera 400 ms late for two seconds, the
// gateway's own CPUs full meanwhile, so each camera steps well down; then their frames come in
// time again, give or take less than the calm bound. Each camera, on its own readers' calm,
// is back at every frame within a few seconds, all of them at once: a gateway that holds its
// phones does not keep them starved after a join. The cameras step back up in turns, as the
// process's do, and the CPU share reads full throughout (a gateway that holds its phones at
// every frame may use 85-97 % of its CPUs): the turns do not hold them back.
TEST(EncodeSheddingTest, AfterAJoinAGatewayWithRoomBringsEveryCameraBackToEveryFrameSoon) {
  constexpr int kCameras = 4;
  constexpr int kCalm = 20, kJoin = 50, kAfter = 400;
  constexpr int kFrames = kCalm + kJoin + kAfter;
  constexpr int kLateMs = 400;
  constexpr int kBoundMs = 10000;
  const Camera camera(kFrames);
  ScopedManualClock clock;
  TVqEncodePool pool(1, 4);
  std::vector<TVqEncodeGroupTablePtr> tables;
  std::vector<std::vector<IVqVideoFramePtr>> frames;
  const auto turns = std::make_shared<TVqShedTurns>();
  for (int c = 0; c < kCameras; ++c) {
    tables.push_back(MakeSheddingTable(pool, 1.0, turns));
    frames.push_back(camera.Subscribe());
  }
  // In time after the join: each camera's frames up to 100 ms late in turn (under the calm bound).
  const TUTCTime jitter[] = {0, 60, 100, 30, 80};
  const TUTCTime start = Clock().UTCNow();
  double deepest = 1.0;
  std::vector<int> back_at(kCameras, -1);  // the first frame from which the camera stays at every frame
  for (int i = 0; i < kFrames; ++i) {
    const bool joining = i >= kCalm && i < kCalm + kJoin;
    for (int c = 0; c < kCameras; ++c) {
      const TUTCTime late = joining ? kLateMs : i >= kCalm + kJoin ? jitter[size_t(i + c) % std::size(jitter)] : 0;
      const TUTCTime due = start + TUTCTime(kFrameMs) * (i + 1) + late;
      if (due > Clock().UTCNow()) clock->Advance(due - Clock().UTCNow());
      tables[size_t(c)]->Prefetch(frames[size_t(c)][size_t(i)]);
      const double share = ShareOf(tables[size_t(c)]->GetEncodeShare());
      deepest = std::min(deepest, share);
      if (share < 1.0) {
        back_at[size_t(c)] = -1;
      } else if (back_at[size_t(c)] < 0 && i >= kCalm + kJoin) {
        back_at[size_t(c)] = i;
      }
    }
  }
  EXPECT_LT(deepest, 0.5) << "the join did not step the cameras down past every other frame";
  for (int c = 0; c < kCameras; ++c) {
    SCOPED_TRACE("camera " + std::to_string(c));
    ASSERT_GE(back_at[size_t(c)], 0) << "never back at every frame";
    EXPECT_LE((back_at[size_t(c)] - (kCalm + kJoin)) * kFrameMs, kBoundMs)
        << "a gateway with room kept the camera short of every frame after the join";
  }
}

// A gateway whose CPUs make `capacity` of its cameras' frames a frame time, driving each
// camera's shedding (in turns with the others when given turns): every kept frame costs the same, the frames the CPUs cannot make in
// time wait (every reader of every camera later by that wait), and the gateway's CPU share is
// what it made against what it could. The cameras' half seconds begin a frame apart, as
// cameras that started at different times do, and each camera's readers add a little delay of
// their own (under the calm bound). Time is the cameras' 40 ms frames.
class ShortGateway {
 public:
  ShortGateway(int cameras, double capacity, const TVqShedTurnsPtr& turns) : FCapacity(capacity) {
    for (int c = 0; c < cameras; ++c) {
      FCameras.push_back(std::make_unique<TVqEncodeShedding>());
      if (turns) FCameras.back()->SetTurns(turns);
    }
  }
  size_t Cameras() const { return FCameras.size(); }
  // The times (Now) at which a camera held ahead of another stepped back up.
  const std::vector<uint64_t>& HeldSteps() const { return FAllHeldSteps; }
  // Frames kept by each camera since the last call.
  std::vector<int> TakeKept() { return std::exchange(FKept, std::vector<int>(FCameras.size(), 0)); }
  // One frame time: each camera's frame, then the wait of what the CPUs could not make.
  // extra_ms: every reader that much later besides (a join).
  void Frame(int64_t extra_ms = 0) { Frame(std::vector<int64_t>(FCameras.size(), extra_ms)); }
  // extra_ms[c]: camera c's readers that much later besides.
  void Frame(const std::vector<int64_t>& extra_ms) {
    FNow += kFrameMs;
    ++FNumber;
    if (FKept.empty()) FKept.assign(FCameras.size(), 0);
    const auto own_cpu = [this] { return FBusy; };
    double made = 0;
    for (size_t c = 0; c < FCameras.size(); ++c) {
      TVqEncodeShedding& shed = *FCameras[c];
      // Not begun yet: the cameras' half seconds a frame apart.
      if (FNumber <= int64_t(c)) continue;
      const bool held = shed.Held();
      const size_t level = shed.Level();
      if (shed.Encode(FNow, 25.0, own_cpu)) {
        made += 1;
        ++FKept[c];
      }
      if (held && shed.Level() < level) FAllHeldSteps.push_back(FNow);
      const int64_t own = int64_t((FNumber * 7 + int64_t(c) * 13) % 60);
      shed.NoteArrival(FNumber, FNow, true, true, 20 + int64_t(FWaitMs) + own + extra_ms[c]);
    }
    // What the CPUs could not make this frame time waits for the next.
    FWaitMs = std::max(0.0, FWaitMs + (made / FCapacity - 1.0) * kFrameMs);
    const double busy = FWaitMs > 0 ? 1.0 : made / FCapacity;
    FBusy = FBusy * 0.9 + busy * 0.1;
  }
  std::vector<size_t> Levels() const {
    std::vector<size_t> v;
    for (const auto& c : FCameras) v.push_back(c->Level());
    return v;
  }

 private:
  const double FCapacity;
  std::vector<std::unique_ptr<TVqEncodeShedding>> FCameras;
  std::vector<uint64_t> FAllHeldSteps;
  std::vector<int> FKept;
  uint64_t FNow = 1000;
  int64_t FNumber = 0;
  double FWaitMs = 0;
  double FBusy = 0;
};

// The levels' spread: the deepest step less the shallowest.
size_t Spread(const std::vector<size_t>& levels) {
  const auto [lo, hi] = std::minmax_element(levels.begin(), levels.end());
  return *hi - *lo;
}

// Ten cameras on a gateway that makes 4 of their frames in each frame time, the readers of
// seven of them held up at the start (their phones joined). Each camera alone, their shares
// drift apart, some at 1 of 4 while others keep twice that: a step back up is taken back from
// the camera that took it, while those that came up first keep their room, and which camera
// steps down first is which one's half second ends first. In turns, none coming back up more
// than a step above the deepest, they end within one step of each other and their frames
// within a step's share, and the cameras held meanwhile never step back up two in one half
// second.
TEST(EncodeSheddingTest, UnderAFullCpuTheCamerasEndWithinOneStepOfEachOther) {
  constexpr int kJoinSeconds = 6, kSeconds = 120, kLastSeconds = 30;
  for (const bool turns : {false, true}) {
    SCOPED_TRACE(turns ? "in turns" : "each camera alone");
    ShortGateway gateway(10, 4.0, turns ? std::make_shared<TVqShedTurns>() : nullptr);
    std::vector<int64_t> joining(gateway.Cameras(), 600);
    std::fill(joining.begin(), joining.begin() + 3, 0);
    size_t widest = 0;
    for (int i = 0; i < kSeconds * 25; ++i) {
      if (i == (kSeconds - kLastSeconds) * 25) gateway.TakeKept();
      gateway.Frame(i < kJoinSeconds * 25 ? joining : std::vector<int64_t>(gateway.Cameras(), 0));
      if (i >= (kSeconds - kLastSeconds) * 25) widest = std::max(widest, Spread(gateway.Levels()));
    }
    const std::vector<int> kept = gateway.TakeKept();
    const auto [fewest, most] = std::minmax_element(kept.begin(), kept.end());
    std::string levels;
    for (const size_t l : gateway.Levels()) levels += std::to_string(l) + " ";
    if (!turns) {
      // The model shows what the turns are for: alone, the cameras stay far apart.
      EXPECT_GT(widest, 2u) << "levels " << levels;
      continue;
    }
    EXPECT_LE(Spread(gateway.Levels()), 1u) << "levels " << levels;
    EXPECT_LE(widest, 2u) << "levels " << levels;
    EXPECT_GE(double(*fewest) / double(*most), 0.7) << "frames kept " << *fewest << " against " << *most;
    const std::vector<uint64_t>& held = gateway.HeldSteps();
    ASSERT_FALSE(held.empty()) << "no camera was held: the model no longer shows the turns";
    for (size_t i = 1; i < held.size(); ++i) {
      EXPECT_GE(held[i] - held[i - 1], TVqShedTurns::kShedHeldTurnMs) << "two held cameras stepped back up at "
                                                                     << held[i - 1] << " and " << held[i];
    }
  }
}

// Three cameras in turns, the gateway's CPUs full, past every other frame: A one step deeper
// than B and C. B and C, their readers calm, are held while A sits deeper; A comes up to them;
// then each counts its calm afresh (the calm half seconds a step needs, from the half second
// after A's step) and they step back up a half second apart, not together. Calm from then on,
// every camera is back at every frame.
TEST(EncodeSheddingTest, HeldCamerasStepBackUpAfterAFreshCalmAndNeverTwoInOneHalfSecond) {
  const auto turns = std::make_shared<TVqShedTurns>();
  std::vector<std::unique_ptr<TVqEncodeShedding>> cameras;
  for (int c = 0; c < 3; ++c) {
    cameras.push_back(std::make_unique<TVqEncodeShedding>());
    cameras.back()->SetTurns(turns);
  }
  TVqEncodeShedding& a = *cameras[0];
  uint64_t now = 1000;
  int64_t number = 0;
  const auto full = [] { return 1.0; };
  struct Step {
    size_t Camera;
    uint64_t At;
    size_t To;
    bool WasHeld;
  };
  std::vector<Step> ups;
  // Half a second of frames, each camera's readers 400 ms late or in time (20 frames a second;
  // a half second ends as the next new frame is to be encoded).
  const auto window = [&](std::vector<bool> late) {
    for (int i = 0; i < 10; ++i, now += 50) {
      ++number;
      for (size_t c = 0; c < cameras.size(); ++c) {
        const size_t level = cameras[c]->Level();
        const bool held = cameras[c]->Held();
        cameras[c]->Encode(now, 20.0, full);
        if (cameras[c]->Level() < level) ups.push_back({c, now, cameras[c]->Level(), held});
        cameras[c]->NoteArrival(number, now, true, true, late[c] ? 400 : 0);
      }
    }
  };
  window({false, false, false});
  window({false, false, false});
  for (int w = 0; w < 5; ++w) window({true, true, true});
  window({true, false, false});
  window({false, false, false});  // the late half second before ends as this one begins
  ASSERT_EQ(a.Level(), 6u);
  ASSERT_EQ(cameras[1]->Level(), 5u);
  ASSERT_EQ(cameras[2]->Level(), 5u);
  ups.clear();
  for (int w = 0; w < 60; ++w) window({false, false, false});
  for (const auto& c : cameras) EXPECT_EQ(c->Level(), 0u) << "calm readers and the turns left a camera short";
  // A's step up to B and C, and theirs from there.
  uint64_t a_up = 0;
  std::vector<Step> held_ups;
  for (const Step& s : ups) {
    if (s.Camera == 0 && s.To == 5) a_up = s.At;
    if (s.Camera != 0 && s.To == 4) held_ups.push_back(s);
  }
  ASSERT_NE(a_up, 0u) << "the deeper camera never stepped up";
  ASSERT_EQ(held_ups.size(), 2u);
  for (const Step& s : held_ups) {
    SCOPED_TRACE("camera " + std::to_string(s.Camera));
    EXPECT_TRUE(s.WasHeld) << "not held while the deeper camera sat below it";
    EXPECT_GE(s.At, a_up + TVqEncodeShedding::kShedCalmWindows * TVqEncodeShedding::kShedWindowMs)
        << "stepped back up without a fresh calm after the deeper camera's step";
  }
  const uint64_t apart = held_ups[1].At - held_ups[0].At;
  EXPECT_GE(apart, TVqShedTurns::kShedHeldTurnMs) << "two held cameras stepped back up in one half second";
}

// Ten cameras in turns, the gateway's CPUs full: every camera's readers late for a second and
// a half (each camera three steps down), then those of a few cameras stay late and take them
// to the deepest step while the others' come in time. Three in ten that deep is the gateway
// short of CPU: the others do not come back up while they sit there. Two are a camera or two
// held up on their own: the others come back to every frame. Once all are calm, every camera
// is back at every frame.
TEST(EncodeSheddingTest, CamerasComeBackWhileDeepOnesSitPastEveryOtherFrameOnlyWhileFewerThanThreeInTen) {
  for (const size_t deep : {size_t(2), size_t(3)}) {
    SCOPED_TRACE(std::to_string(deep) + " cameras late");
    const auto turns = std::make_shared<TVqShedTurns>();
    std::vector<std::unique_ptr<TVqEncodeShedding>> cameras;
    for (int c = 0; c < 10; ++c) {
      cameras.push_back(std::make_unique<TVqEncodeShedding>());
      cameras.back()->SetTurns(turns);
    }
    uint64_t now = 1000;
    int64_t number = 0;
    const auto full = [] { return 1.0; };
    // Half a second of frames (20 a second), the first `late` cameras' readers 400 ms late.
    const auto window = [&](size_t late) {
      for (int i = 0; i < 10; ++i, now += 50) {
        ++number;
        for (size_t c = 0; c < cameras.size(); ++c) {
          cameras[c]->Encode(now, 20.0, full);
          cameras[c]->NoteArrival(number, now, true, true, c < late ? 400 : 0);
        }
      }
    };
    window(0);
    window(0);
    for (int w = 0; w < 3; ++w) window(cameras.size());
    // 20 s more: the late cameras' least delay rises 200 ms meanwhile, and they stay behind.
    for (int w = 0; w < 40; ++w) window(deep);
    for (size_t c = 0; c < cameras.size(); ++c) {
      SCOPED_TRACE("camera " + std::to_string(c));
      if (c < deep) {
        EXPECT_EQ(cameras[c]->Level(), 7u) << "a late camera not at the deepest step";
      } else if (deep < 3) {
        EXPECT_EQ(cameras[c]->Level(), 0u) << "held back by two cameras held up on their own";
      } else {
        EXPECT_EQ(cameras[c]->Level(), 3u) << "came back up while three in ten sat at the deepest step";
      }
    }
    for (int w = 0; w < 120; ++w) window(0);
    for (size_t c = 0; c < cameras.size(); ++c) EXPECT_EQ(cameras[c]->Level(), 0u) << "camera " << c;
  }
}

using Gate = testing::TestGate;

// The pool held (its one worker busy): the groups' queues fill and the pool refuses the
// camera's frames, so the table leaves frames out for every group alike, even with no reader
// behind; a left-out frame is answered at once, the pool still held.
TEST(EncodeSheddingTest, APoolThatCannotTakeTheFramesMakesEveryGroupLeaveOutTheSameOnes) {
  constexpr int kFrames = 60;
  const Camera camera(kFrames);
  const std::vector<IVqVideoFramePtr> frames = camera.Subscribe();
  ScopedManualClock clock;
  Gate gate;
  TVqEncodePool pool(1, 4);
  const Gate::OpenAtEnd open_at_end{gate};
  auto table = std::make_shared<TVqEncodeGroupTable>(std::make_shared<TVqDecodeHub>(), TGUID{}, &pool);
  table->SetShedding(true);
  table->SetReaderBudget(std::chrono::microseconds(0));  // every frame to the pool
  std::vector<std::unique_ptr<Phone>> phones;
  for (const TVqSize size : {kSizes[0], kSizes[2]}) {
    phones.push_back(std::make_unique<Phone>());
    phones.back()->Member.Use(table, ParamsOf(size));
  }
  std::atomic<bool> held{false};
  ASSERT_TRUE(pool.Post(pool.CreateStrand(), [&] {
    held = true;
    gate.Wait();
  }));
  ASSERT_TRUE(testing::Eventually([&] { return held.load(); }));
  std::vector<bool> left_out(kFrames, false);
  for (int i = 0; i < kFrames; ++i) {
    clock->Advance(kFrameMs);
    const uint64_t before = table->GetShedFrames();
    table->Prefetch(frames[size_t(i)]);
    left_out[size_t(i)] = table->GetShedFrames() != before;
  }
  const int shed = int(std::count(left_out.begin(), left_out.end(), true));
  EXPECT_GT(shed, 5) << "a pool refusing every frame for 2.4 s left none out";
  // Answered without waiting for the held pool: nothing to send.
  for (int i = 0; i < kFrames; ++i) {
    if (!left_out[size_t(i)]) continue;
    for (auto& p : phones) {
      const TVqEncodeGroupResult r = p->Member.Next(frames[size_t(i)]);
      EXPECT_EQ(r.Status, TVqEncodeGroupStatus::Ok);
      EXPECT_EQ(r.Output.Picture.Data, nullptr) << "frame " << i;
    }
  }
  gate.Open();
  // Every phone of either size shows exactly the frames not left out, as one unbroken run.
  for (int i = 0; i < kFrames; ++i) {
    for (auto& p : phones) ASSERT_NO_FATAL_FAILURE(p->Take(frames[size_t(i)], i));
  }
  std::vector<int> kept;
  for (int i = 0; i < kFrames; ++i)
    if (!left_out[size_t(i)]) kept.push_back(i);
  for (auto& p : phones) {
    EXPECT_EQ(p->Shown, kept);
    EXPECT_FALSE(p->Broken);
    EXPECT_LE(p->LongestGapMs(0), int(TVqEncodeShedding::kShedMaxGapMs));
  }
}

// Every reader of a camera passes through its table with every frame. A reader put off the CPU
// while it holds the table (here while it reads the gateway's CPU share for a late half second,
// that probe held up) holds up no other reader: they take that frame and the next ones on,
// each encoded by its group, every run unbroken, and the share goes on once it is let go.
TEST(EncodeSheddingTest, AReaderHeldUpInTheCamerasTableHoldsUpNoOtherReader) {
  constexpr int kCalm = 20, kLate = 100, kAfter = 300;
  constexpr int kFrames = kCalm + kLate + kAfter;
  constexpr int kLateMs = 400;
  constexpr int kHeldFrames = 10;  // 400 ms of the camera's frames
  const Camera camera(kFrames);
  const std::vector<IVqVideoFramePtr> first = camera.Subscribe(), others = camera.Subscribe();
  ScopedManualClock clock;
  TVqEncodePool pool(1, 4);
  auto table = std::make_shared<TVqEncodeGroupTable>(std::make_shared<TVqDecodeHub>(), TGUID{}, &pool);
  table->SetShedding(true);
  table->SetReaderBudget(std::chrono::hours(1));
  struct Hold {
    std::mutex Lock;
    std::condition_variable Changed;
    bool Armed = false, Holding = false, Released = false, TimedOut = false;
    bool Through = false;  // the first reader of the frame went through
    int At = -1;  // the frame whose reader it held up
    int Frame = -1;  // the frame the first reader brings now
  } hold;
  table->SetOwnCpuProbe([&hold] {
    std::unique_lock<std::mutex> g(hold.Lock);
    if (!hold.Armed || hold.At >= 0) return 1.0;
    hold.At = hold.Frame;
    hold.Holding = true;
    hold.Changed.notify_all();
    // Bounded only so that a reader that waits for the table fails the test instead of hanging it.
    if (!hold.Changed.wait_for(g, std::chrono::seconds(20), [&] { return hold.Released; })) hold.TimedOut = true;
    hold.Holding = false;
    return 1.0;
  });
  const auto release = [&hold] {
    std::lock_guard<std::mutex> g(hold.Lock);
    hold.Released = true;
    hold.Changed.notify_all();
  };
  std::thread held;
  struct Join {
    std::thread& Held;
    std::function<void()> Release;
    ~Join() {
      Release();
      if (Held.joinable()) Held.join();
    }
  } join{held, release};
  std::vector<std::unique_ptr<Phone>> phones;
  for (const TVqSize size : kSizes) {
    phones.push_back(std::make_unique<Phone>());
    phones.back()->Member.Use(table, ParamsOf(size));
  }
  const TUTCTime start = Clock().UTCNow();
  int release_at = -1;
  for (int i = 0; i < kFrames; ++i) {
    const TUTCTime due = start + TUTCTime(kFrameMs) * (i + 1) + (i >= kCalm && i < kCalm + kLate ? kLateMs : 0);
    if (due > Clock().UTCNow()) clock->Advance(due - Clock().UTCNow());
    if (!held.joinable()) {
      // The first reader of the frame, on a thread of its own: held up or through.
      {
        std::lock_guard<std::mutex> g(hold.Lock);
        hold.Frame = i;
        hold.Armed = i >= kCalm + 15;
        hold.Through = false;
      }
      held = std::thread([&table, &first, &hold, i] {
        table->Prefetch(first[size_t(i)]);
        std::lock_guard<std::mutex> g(hold.Lock);
        hold.Through = true;
        hold.Changed.notify_all();
      });
      std::unique_lock<std::mutex> g(hold.Lock);
      ASSERT_TRUE(hold.Changed.wait_for(g, std::chrono::seconds(60), [&] { return hold.Through || hold.Holding; }));
      if (!hold.Holding) {
        g.unlock();
        held.join();
      } else {
        release_at = i + kHeldFrames;
      }
    }
    // The others bring the frame meanwhile.
    table->Prefetch(others[size_t(i)]);
    for (auto& p : phones) ASSERT_NO_FATAL_FAILURE(p->Take(others[size_t(i)], i));
    if (i == release_at) {
      {
        std::lock_guard<std::mutex> g(hold.Lock);
        EXPECT_TRUE(hold.Holding) << "the held reader was let go before the others went on";
      }
      release();
      held.join();
    }
  }
  ASSERT_GE(hold.At, 0) << "no late half second asked for the CPU share";
  EXPECT_FALSE(hold.TimedOut) << "the other readers waited for the reader held up in the table";
  EXPECT_GE(table->GetPrefetchSkipped(), uint64_t(kHeldFrames));
  for (const auto& p : phones) {
    // While the table was held no frame was left out: each reader's group encoded them all.
    EXPECT_EQ(p->ShownBetween(hold.At + 1, hold.At + kHeldFrames).size(), size_t(kHeldFrames - 1));
    EXPECT_FALSE(p->Broken);
    EXPECT_EQ(p->Member.GetDroppedAwaitingKey(), 0u);
    EXPECT_LE(p->LongestGapMs(0), int(TVqEncodeShedding::kShedMaxGapMs));
  }
  EXPECT_GT(table->GetShedFrames(), uint64_t(kLate / 8)) << "the share did not go on after the held reader";
  EXPECT_EQ(phones[0]->ShownBetween(kFrames - 25, kFrames).size(), 25u);
}

}  // namespace encode_shedding
}  // namespace
}  // namespace vq
