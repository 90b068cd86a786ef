#include "video/sharing/encode_group.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/clock.h"
#include "core/debug_log.h"
#include "core/rate_limited_line.h"
#include "core/threads/process_cpu_meter.h"
#include "platform/process.h"
#include "video/recompress/recompress_sizes.h"

namespace vq {
namespace {

// TVqOneShotSignal::Wait without a time limit: an encode always ends, and its end sets it.
constexpr uint32_t kNoLimit = 0xFFFFFFFFu;

std::string DescribeKey(const TVqEncodeGroupKey& key) {
  return key.Codec + " " + std::to_string(key.EncodeSize.cx) + "x" + std::to_string(key.EncodeSize.cy) + " " +
         std::to_string(key.BitRate) + " bit/s, turn " + std::to_string(int(key.Rotation)) +
         (key.HighQuality ? ", high quality" : "") + (key.FullSize ? ", full size" : "") +
         (key.CameraFrameRate ? ", camera frame rate" : "") + ", " + std::to_string(key.Masks.size()) +
         " masked zones";
}

struct TShedStep {
  int32_t Keep;
  int32_t Period;
};
// Each step leaves out a little more than the one before. Those past every other frame are
// taken only while the gateway's own CPUs are full (TVqEncodeShedding): on a machine short of
// CPU the intake of every phone's frames stays whatever the groups leave out, so the encodes
// and sends saved must make room for it. 1,800 phones on two CPUs that hold 1,200 kept falling
// behind at every other frame, and their readers then dropped seconds of pictures.
constexpr TShedStep kShedSteps[] = {{1, 1}, {5, 6}, {3, 4}, {2, 3}, {1, 2}, {2, 5}, {1, 3}, {1, 4}};
constexpr size_t kShedStepCount = sizeof(kShedSteps) / sizeof(kShedSteps[0]);
// The deepest step taken whatever keeps the readers late: every other frame.
constexpr size_t kShedLastStepAnyLoad = 4;

// The share of its CPUs the process used over the last half second or more.
double ProcessCpuShare() {
  static TVqProcessCpuMeter meter(500000);
  return meter.Share(platform::UsableCpuCount());
}

// Every camera sheds at once on a machine short of CPU: one line for all of them now and then.
TSharedRateLimitedLine& ShedLine() {
  static TSharedRateLimitedLine line(10000);
  return line;
}

}  // namespace

TVqEncodeShedding::~TVqEncodeShedding() {
  if (FTurns) FTurns->Forget(this);
}

void TVqEncodeShedding::SetTurns(TVqShedTurnsPtr turns) {
  if (FTurns) FTurns->Forget(this);
  FTurns = std::move(turns);
  FHeld = false;
}

uint64_t TVqEncodeShedding::ExtraDelay(int64_t delay_ms, uint64_t now) {
  if (FFloorAny) {
    // Risen by the time passed without a smaller delay: a lasting change of the road comes in.
    const int64_t rise = int64_t(now - FFloorTick) * kShedFloorRisePerMille / 1000;
    if (rise > 0) {
      FFloorMs += rise;
      FFloorTick += uint64_t(rise * 1000 / kShedFloorRisePerMille);
    }
  }
  if (!FFloorAny || delay_ms <= FFloorMs || delay_ms - FFloorMs > kShedClockJumpMs) {
    FFloorAny = true;
    FFloorMs = delay_ms;
    FFloorTick = now;
    return 0;
  }
  return uint64_t(delay_ms - FFloorMs);
}

void TVqEncodeShedding::NoteArrival(int64_t number, uint64_t now, bool first, bool measured, int64_t delay_ms) {
  Arrival& slot = FArrivals[size_t(uint64_t(number) % FArrivals.size())];
  uint64_t late = 0;
  if (measured && delay_ms != kNoDelay) late = ExtraDelay(delay_ms, now);
  if (first) {
    ++FCalls;
    slot = {number, now};
    FNewest = number;
    FAny = true;
  } else {
    if (!measured) return;
    ++FCalls;
    if (slot.Number == number) {
      late = std::max(late, now > slot.Tick ? now - slot.Tick : 0);
    } else if (FAny && number < FNewest - int64_t(FArrivals.size())) {
      late = UINT64_MAX;  // further behind than the arrivals kept
    } else if (delay_ms == kNoDelay) {
      --FCalls;
      return;  // a frame no reader brought first (passed over): no measure
    }
  }
  if (late > kShedLateMs) ++FLate;
  if (late > kShedCalmMs) ++FWarm;
}

bool TVqEncodeShedding::Encode(uint64_t now, double fps, const std::function<double()>& own_cpu) {
  if (!FWindowOpen) {
    FWindowOpen = true;
    FWindowStart = now;
  } else if (now - FWindowStart >= kShedWindowMs) {
    EndWindow(now, own_cpu);
  }
  if (FLevel == 0) {
    FCredit = 0;
    FLeftOut = 0;
    return true;
  }
  const TShedStep& step = kShedSteps[FLevel];
  const double frame_ms = 1000.0 / (fps > 0 ? fps : 25.0);
  // The frames left out in a row keep the pictures a phone shows at most kShedMaxGapMs apart.
  const int64_t max_left_out = std::max<int64_t>(0, int64_t(double(kShedMaxGapMs) / frame_ms) - 1);
  FCredit += step.Keep;
  if (FCredit >= step.Period || FLeftOut >= max_left_out) {
    FCredit = std::max(0, FCredit - step.Period);
    FLeftOut = 0;
    return true;
  }
  ++FLeftOut;
  return false;
}

void TVqEncodeShedding::EndWindow(uint64_t now, const std::function<double()>& own_cpu) {
  // Shares, not single frames: on a busy machine a reader among hundreds is now and then held
  // up a while whatever the load of the encodes.
  // A step back up is taken back as soon as its readers come more than kShedCalmMs late, not
  // only once they pass kShedLateMs: every camera of a gateway short of CPU steps up together, so
  // by the time their frames come that late the gateway is a second behind on every stream, and
  // every phone waits that long for its next picture.
  const bool relapsing = FSinceStepBack <= kShedRelapseWindows && FWarm * kShedLateShare > FCalls;
  const bool behind = FRefused > 0 || FLate * kShedLateShare > FCalls || relapsing;
  // Sampled when it decides (every late half second, and every half second of a camera in
  // turns), so that the share is the recent one; read once a half second.
  bool full_read = false, full = false;
  const auto own_full = [&] {
    if (!full_read) {
      full_read = true;
      full = own_cpu && own_cpu() >= kShedOwnCpuFull;
    }
    return full;
  };
  if (FTurns && own_full()) {
    FAnyFull = true;
    FLastFull = now;
  }
  // In turns a while after the CPU was last seen full: its share swings about the bound as the
  // cameras step, and a camera let out of the turns for a half second took the room the others
  // were waiting their turns for.
  const bool in_turns = FTurns && FAnyFull && now - FLastFull <= kShedTurnsFullMs;
  // Only while cameras sit past every other frame: those steps are taken only on a full CPU,
  // and above them the readers of a gateway that keeps up hold up one camera or another now and
  // then, which the turns would pass on to every camera (a run of 1,400 phones on two CPUs,
  // held at every frame by each camera alone, got 21 frames a second with turns at every
  // step). Nor while only a camera or two sit there, their own readers held up: the turns go
  // by the deepest camera once three in ten are there.
  const TVqShedTurns::TDeepSteps deep = in_turns ? FTurns->DeepSteps(this, now) : TVqShedTurns::TDeepSteps{};
  const size_t deep_step = deep.Shared > kShedLastStepAnyLoad ? deep.Deepest : 0;
  if (!in_turns) FHeld = false;
  if (FSinceStepBack <= kShedRelapseWindows && ++FSinceStepBack > kShedRelapseWindows && !behind) {
    FCalmNeeded = std::max(kShedCalmWindows, FCalmNeeded / 2);  // the step back held
  }
  if (behind) {
    FCalmWindows = 0;
    const bool full_now = own_full();
    const bool allowed = FLevel + 1 <= kShedLastStepAnyLoad || full_now;
    if (FLevel + 1 < kShedStepCount && allowed) {
      if (FSinceStepBack <= kShedRelapseWindows) {
        FCalmNeeded = std::min(kShedMaxCalmWindows, FCalmNeeded * 2);
        FSinceStepBack = kShedRelapseWindows + 1;
      }
      ++FLevel;
      FHeld = false;
      FChanged = true;
      FLastLatePercent = FCalls > 0 ? FLate * 100 / FCalls : 0;
      FLastRefused = FRefused;
      FLastStepBack = false;
      FLastRelapse = relapsing && FRefused == 0 && FLate * kShedLateShare <= FCalls;
      FLastWarmPercent = FCalls > 0 ? FWarm * 100 / FCalls : 0;
    }
  } else if (FWarm * kShedCalmShare <= FCalls && FLevel > 0) {
    CalmWindow(now, deep_step);
  } else {
    FCalmWindows = 0;
  }
  FCalls = FLate = FWarm = FRefused = 0;
  FWindowStart = now;
  if (FTurns) FTurns->Note(this, FLevel, now);
}

void TVqEncodeShedding::CalmWindow(uint64_t now, size_t deep_step) {
  const bool deeper = deep_step > FLevel;
  // Held: its calm counts from the first half second after the camera below came up to it, so
  // that the step that let it go shows whether the readers hold it before this one adds to it.
  if (FHeld && (deeper || !FLetGo)) {
    FLetGo = !deeper;
    FCalmWindows = 0;
    return;
  }
  if (++FCalmWindows < FCalmNeeded) return;
  if (deeper) {
    FHeld = true;
    FLetGo = false;
    FCalmWindows = 0;
    return;
  }
  // Another held camera's turn: its calm stands, and it asks again at its next half second.
  if (FHeld && !FTurns->TakeHeldTurn(now)) return;
  FHeld = false;
  FCalmWindows = 0;
  --FLevel;
  FChanged = true;
  FLastLatePercent = 0;
  FLastRefused = 0;
  FLastStepBack = true;
  FSinceStepBack = 0;
  if (FLevel == 0) FCalmNeeded = kShedCalmWindows;
}

int32_t TVqEncodeShedding::Keep() const { return kShedSteps[FLevel].Keep; }
int32_t TVqEncodeShedding::Period() const { return kShedSteps[FLevel].Period; }

TVqEncodeGroupParams MakeEncodeGroupParams(TVqSize original, TVqRotationType rotation, TVqSize target,
                                           int32_t scale_down, const TVqRecompressSettings& settings,
                                           const TVqMaskArray& masks) {
  TVqEncodeGroupParams p;
  p.Target = target;
  p.Settings = settings;
  TVqSize source = ScaledPictureSize(original, scale_down);
  TVqRotationType encode_rotation = rotation;
  // A decoded picture comes turned by the decoder (a half turn too); the others are turned
  // here a quarter where the client cannot.
  const bool turn = EncodesDecodedPicture(settings, !masks.empty())
                        ? rotation != rt0
                        : TurnedBeforeEncode(rotation, settings.ClientSupportsRotation);
  if (turn) {
    if (rotation != rt180) std::swap(source.cx, source.cy);
    encode_rotation = rt0;
  }
  p.Key.Codec = settings.Codec;
  p.Key.EncodeSize = RecompressEncodeSize(source, target, encode_rotation, settings);
  const bool h26x = settings.Codec == "h264" || settings.Codec == "h265";
  p.Key.BitRate = h26x ? RecompressEncoderBitRate(settings, p.Key.EncodeSize) : std::clamp(settings.Quality, 1, 100);
  p.Key.Rotation = turn ? rotation : rt0;
  p.Key.HighQuality = settings.HighEncodeQuality && settings.Codec == "h264";
  p.Key.Masks = masks;
  p.Key.ScaleDown = scale_down;
  p.Key.FullSize = settings.FullSize;
  p.Key.CameraFrameRate = settings.CameraFrameRate && h26x;
  return p;
}

TVqEncodeGroup::TVqEncodeGroup(TVqEncodeGroupParams params, TVqDecodeHubPtr hub, const TGUID& camera_id,
                               TVqEncodePool* pool)
    : FParams(std::move(params)),
      FHub(std::move(hub)),
      FCameraID(camera_id),
      FPool(pool),
      FStrand(pool != nullptr ? pool->CreateStrand() : nullptr) {
  DebugPrintFmt("Encode group started for camera %s: %s", GUIDToString(FCameraID).c_str(),
                DescribeKey(FParams.Key).c_str());
}

TVqEncodeGroup::~TVqEncodeGroup() {
  if (FPool != nullptr) FPool->Cancel(FStrand);
  DebugPrintFmt("Encode group ended for camera %s: %s", GUIDToString(FCameraID).c_str(),
                DescribeKey(FParams.Key).c_str());
}

uint64_t TVqEncodeGroup::RequestKeyFrame(uint64_t seen) {
  std::lock_guard<std::mutex> g(FLock);
  // A client behind the group reaches the key frame made after what it saw without a new one.
  if (FLastKey > seen) return FLastKey;
  FKeyRequested = true;
  // An encode in progress takes the next Sequence: a key frame if it builds one, else the
  // request is for the output after it.
  if (FPending && FPending->BuildsKey) return FSequence + 1;
  return FSequence + (FPending ? 2 : 1);
}

bool TVqEncodeGroup::PostEncode(const IVqVideoFramePtr& frame, const TVqSharedFrameKey& key) {
  if (FPool == nullptr) return false;
  std::lock_guard<std::mutex> g(FPostLock);
  if (FPostsHeld) return false;
  // Weak: a group whose members have all gone ends, queued frames or not.
  if (FPool->Post(FStrand, [weak = weak_from_this(), frame, key] {
        if (TVqEncodeGroupPtr group = weak.lock()) group->Encode(frame, key);
      })) {
    return true;
  }
  // A later frame encoded by the pool first would pass this one over for every member.
  FPostsHeld = true;
  FHeldFrameID = key.Number;
  return false;
}

void TVqEncodeGroup::Shed(int64_t number) {
  std::lock_guard<std::mutex> g(FLock);
  if ((!FKept.empty() && number <= FNewestID) || (FPending && FPending->FrameID >= number)) return;
  if (!FShed.empty() && FShed.back() >= number) return;
  if (FShed.size() >= kEncodeGroupKeptOutputs) FShed.pop_front();
  FShed.push_back(number);
}

uint64_t TVqEncodeGroup::GetShedCount() const {
  std::lock_guard<std::mutex> g(FLock);
  return FShedCount;
}

TVqEncodeGroupOutput TVqEncodeGroup::NextOutput(uint64_t after, bool run) {
  std::lock_guard<std::mutex> g(FLock);
  if (run && after < FSequence) {
    for (auto it = FKept.rbegin(); it != FKept.rend(); ++it) {
      if (it->Output.Sequence == after + 1) return it->Output;
      if (it->Output.Sequence != 0 && it->Output.Sequence <= after) break;
    }
  }
  for (auto it = FKept.rbegin(); it != FKept.rend(); ++it) {
    if (it->Output.Sequence <= after && it->Output.Sequence != 0) break;
    if (it->Output.Sequence > after && it->Output.Picture.KeyFrame) return it->Output;
  }
  // None kept: the next one the group makes is a key frame (at most one a key interval).
  if (!(run && after == FSequence)) FKeyRequested = true;
  return {};
}

uint64_t TVqEncodeGroup::GetEncodeCount() const {
  std::lock_guard<std::mutex> g(FLock);
  return FSequence;
}

TVqEncodeGroupResult TVqEncodeGroup::Encode(const IVqVideoFramePtr& frame, const TVqSharedFrameKey& key) {
  const int64_t id = key.Number;
  std::unique_lock<std::mutex> lock(FLock);
  for (;;) {
    for (const Kept& k : FKept) {
      if (k.FrameID != id) continue;
      if (k.Bytes != key.Bytes) return {TVqEncodeGroupStatus::Foreign, {}};
      return {TVqEncodeGroupStatus::Ok, k.Output};
    }
    // Left out: nothing to send, at once, whatever the group is encoding meanwhile.
    for (auto it = FShed.rbegin(); it != FShed.rend() && *it >= id; ++it) {
      if (*it == id) {
        ++FShedCount;
        return {TVqEncodeGroupStatus::Ok, {}};
      }
    }
    if (!FPending) break;
    // Another frame's encode, or this frame's with other bytes: what it leaves decides (the
    // group encodes in the order frames first reach it), so look again once it is done.
    const PendingPtr pending = FPending;
    lock.unlock();
    pending->Done.Wait(kNoLimit);
    if (pending->FrameID == id && pending->Made && pending->Bytes == key.Bytes) {
      return {TVqEncodeGroupStatus::Ok, pending->Output};
    }
    lock.lock();
  }
  if (!FKept.empty() && id <= FNewestID) {
    // A frame no member delivered in time was passed over: the outputs around it follow each
    // other without it, so its clients simply get nothing for it.
    if (id >= FKept.front().FrameID) return {TVqEncodeGroupStatus::Ok, {}};
    return {TVqEncodeGroupStatus::Old, {}};
  }
  return EncodeLocked(lock, frame, key);
}

TVqEncodeGroupResult TVqEncodeGroup::EncodeLocked(std::unique_lock<std::mutex>& lock, const IVqVideoFramePtr& frame,
                                                  const TVqSharedFrameKey& key) {
  const int64_t id = key.Number;
  const PendingPtr pending = std::make_shared<Pending>();
  pending->FrameID = id;
  pending->Bytes = key.Bytes;
  // On the process's clock: picture times stand still, go back or crawl (a camera's clock set
  // back, and a live intake moves a time that is not after its last one on by 1 ms).
  const uint64_t now = Clock().TickMs();
  const bool build_key =
      FKeyRequested && (FLastKey == 0 || now - FLastKeyTick >= uint64_t(kEncodeGroupMinKeyIntervalMs));
  pending->BuildsKey = build_key;
  FPending = pending;
  lock.unlock();
  // However the encode ends, its waiters are let go and the next frame may be encoded.
  struct Release {
    TVqEncodeGroup& group;
    const PendingPtr& pending;
    std::unique_lock<std::mutex>& lock;
    ~Release() {
      if (!lock.owns_lock()) lock.lock();
      group.FPending = nullptr;
      lock.unlock();
      pending->Done.Set();
    }
  } release{*this, pending, lock};
  const auto began = std::chrono::steady_clock::now();
  const bool decoded = EncodesDecodedPicture(FParams.Settings, !FParams.Key.Masks.empty());
  TVqSharedPicture picture;
  if (decoded) {
    picture = FHub->DecodedPicture(frame, key);
  } else if (ReadsDecodedPlanes(FParams.Settings, !FParams.Key.Masks.empty(), FParams.Key.ScaleDown,
                                frame->GetRotationType())) {
    // The decoder's own planes, read as their packed copy would be (TVqRecompressOutput): the
    // copy is not made.
    picture = FHub->PlanesOrPicture(frame, key);
  } else {
    picture = FHub->Picture(frame, FParams.Key.ScaleDown, key);
  }
  if (picture.Status == TVqSharedPictureStatus::Foreign) return {TVqEncodeGroupStatus::Foreign, {}};
  TVqEncodeGroupOutput output;
  output.Picture = FEncode.Encode(picture.Picture, decoded ? rt0 : frame->GetRotationType(), FParams.Target,
                                  FParams.Settings, FParams.Key.Masks, frame->GetImageTime(), build_key);
  const int64_t cost =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began).count();
  const int64_t was = FCostUs.load();
  FCostUs.store(was == 0 ? cost : (was * 7 + cost) / 8);
  lock.lock();
  if (output.Picture.Data != nullptr) {
    output.Sequence = ++FSequence;
    if (output.Picture.KeyFrame) {
      FKeyRequested = false;
      FLastKey = FSequence;
      FLastKeyTick = now;
    }
  }
  {
    std::lock_guard<std::mutex> p(FPostLock);
    if (FPostsHeld && id >= FHeldFrameID) FPostsHeld = false;
  }
  if (FKept.size() >= kEncodeGroupKeptOutputs) FKept.pop_front();
  FKept.push_back({id, key.Bytes, output});
  FNewestID = id;
  pending->Output = output;
  pending->Made = true;
  return {TVqEncodeGroupStatus::Ok, output};
}

TVqEncodeGroupPtr TVqEncodeGroupTable::Join(const TVqEncodeGroupParams& params) {
  std::lock_guard<std::mutex> g(FLock);
  std::erase_if(FGroups, [](const std::weak_ptr<TVqEncodeGroup>& w) { return w.expired(); });
  for (const auto& w : FGroups) {
    if (TVqEncodeGroupPtr group = w.lock(); group && group->GetKey() == params.Key) return group;
  }
  auto group = std::make_shared<TVqEncodeGroup>(params, FHub, FCameraID, FPool);
  FGroups.push_back(group);
  return group;
}

TVqEncodeGroupPtr TVqEncodeGroupTable::Nearest(const TVqEncodeGroupParams& params) {
  std::vector<TVqEncodeGroupPtr> groups;
  {
    std::lock_guard<std::mutex> g(FLock);
    for (const auto& w : FGroups) {
      if (TVqEncodeGroupPtr group = w.lock()) groups.push_back(std::move(group));
    }
  }
  const TVqEncodeGroupKey& want = params.Key;
  const auto area = [](TVqSize s) { return int64_t{s.cx} * s.cy; };
  TVqEncodeGroupPtr best;
  int64_t best_distance = 0;
  for (TVqEncodeGroupPtr& group : groups) {
    const TVqEncodeGroupKey& key = group->GetKey();
    // Only the size and bit rate may differ: the masks, the turn and the way the output is
    // made are what the stream's own output would have.
    if (key.Codec != want.Codec || key.Masks != want.Masks || key.Rotation != want.Rotation ||
        key.HighQuality != want.HighQuality || key.FullSize != want.FullSize ||
        key.CameraFrameRate != want.CameraFrameRate || group->GetEncodeCount() == 0) {
      continue;
    }
    const int64_t distance = key == want ? -1 : std::abs(area(key.EncodeSize) - area(want.EncodeSize));
    if (!best || distance < best_distance) {
      best = std::move(group);
      best_distance = distance;
    }
  }
  return best;
}

void TVqEncodeGroupTable::SetReaderBudget(std::chrono::microseconds budget) {
  std::lock_guard<std::mutex> g(FLock);
  FBudget = budget;
}

void TVqEncodeGroupTable::SetShedding(bool shed) {
  std::lock_guard<std::mutex> g(FLock);
  FShedding = shed;
}

void TVqEncodeGroupTable::SetOwnCpuProbe(std::function<double()> probe) {
  std::lock_guard<std::mutex> g(FLock);
  FOwnCpu = std::move(probe);
}

void TVqEncodeGroupTable::SetShedTurns(TVqShedTurnsPtr turns) {
  std::lock_guard<std::mutex> g(FLock);
  FShed.SetTurns(std::move(turns));
}

TVqEncodeGroupTable::TEncodeShare TVqEncodeGroupTable::GetEncodeShare() {
  std::lock_guard<std::mutex> g(FLock);
  return {FShed.Keep(), FShed.Period()};
}

void TVqEncodeGroupTable::Prefetch(const IVqVideoFramePtr& frame, const TVqSharedFrameKey& key, bool measured) {
  if (FPool == nullptr || frame->GetFrameType() != vftImage) return;
  std::vector<TVqEncodeGroupPtr> groups;  // let go after the lock: a group may end with it
  std::string shed_line;
  bool post = true;
  {
    // Never waited for: every reader of the camera comes here with every frame, and on a
    // machine short of CPU a reader that holds the lock is put off the CPU now and then, with
    // the others queued behind it, woken one at a time as the CPUs allow. 1,800 phones on two
    // CPUs had 110 readers waiting here at once, a camera's readers falling a second behind
    // together and each of its phones then waiting for a key frame. A reader that finds it
    // taken goes on: its arrival goes unmeasured, and a new frame is left for the next reader
    // that brings it (or, none getting the lock first, encoded by its groups as they get it).
    std::unique_lock<std::mutex> g(FLock, std::try_to_lock);
    if (!g.owns_lock()) {
      FPrefetchSkipped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (FRefusedUnnoted.load(std::memory_order_relaxed) != 0) {
      for (uint64_t n = FRefusedUnnoted.exchange(0, std::memory_order_relaxed); n > 0; --n) FShed.NoteRefused();
    }
    const int64_t id = key.Number;
    const bool first = !FPrefetchedAny || id > FPrefetchedID;
    const uint64_t now = FShedding ? Clock().TickMs() : 0;
    if (FShedding) {
      // A frame from before an alarm is old by its nature: its delay says nothing of the load.
      const TUTCTime picture = frame->GetIsPreAlarmFrame() ? 0 : frame->GetImageTime();
      FShed.NoteArrival(id, now, first, measured,
                        picture > 0 ? int64_t(Clock().UTCNow() - picture) : TVqEncodeShedding::kNoDelay);
    }
    if (!first) return;
    FPrefetchedAny = true;
    FPrefetchedID = id;
    std::chrono::microseconds cost{0};
    for (const auto& w : FGroups) {
      if (TVqEncodeGroupPtr group = w.lock()) {
        cost += group->GetEncodeCost();
        groups.push_back(std::move(group));
      }
    }
    const double fps = frame->GetCurrentFPS() > 0 ? frame->GetCurrentFPS() : 25.0;
    if (FShedding) {
      const bool encode = FShed.Encode(now, fps, FOwnCpu ? FOwnCpu : std::function<double()>(ProcessCpuShare));
      uint64_t lines = 0;
      if (FShed.TakeChanged() && ShedLine().Due(1, lines)) {
        char why[160];
        if (FShed.StepBack()) {
          std::snprintf(why, sizeof why, "its readers keep up");
        } else if (FShed.Relapse()) {
          std::snprintf(why, sizeof why,
                        "%llu %% of its readers' frames came over %llu ms late in the half second after its last step "
                        "back up",
                        static_cast<unsigned long long>(FShed.WarmPercent()),
                        static_cast<unsigned long long>(TVqEncodeShedding::kShedCalmMs));
        } else {
          std::snprintf(why, sizeof why,
                        "%llu %% of its readers' frames came over %llu ms after the first in the last half second, "
                        "%llu refused by the encode pool",
                        static_cast<unsigned long long>(FShed.LatePercent()),
                        static_cast<unsigned long long>(TVqEncodeShedding::kShedLateMs),
                        static_cast<unsigned long long>(FShed.Refused()));
        }
        char text[384];
        std::snprintf(text, sizeof text,
                      "Encode shedding for camera %s: its groups encode %d of every %d frames (%s); %llu changes over "
                      "all cameras since the last such line",
                      GUIDToString(FCameraID).c_str(), FShed.Keep(), FShed.Period(), why,
                      static_cast<unsigned long long>(lines));
        shed_line = text;
      }
      if (!encode) {
        // Under the table's lock: a member that brings the frame next finds it left out.
        for (const TVqEncodeGroupPtr& group : groups) group->Shed(id);
        ++FShedFrames;
        post = false;
      }
    }
    const std::chrono::microseconds budget =
        FBudget.count() >= 0 ? FBudget : std::chrono::microseconds(int64_t(500000.0 / fps));
    // One group gains nothing from another thread; the reader makes it (and waits for it) anyway.
    if (groups.size() < 2 || cost < budget) post = false;
  }
  if (!shed_line.empty()) DebugPrintFmt("%s", shed_line.c_str());
  if (!post) return;
  bool refused = false;
  for (const TVqEncodeGroupPtr& group : groups) {
    if (group->PostEncode(frame, key)) {
      ++FPooled;
    } else {
      refused = true;
    }
  }
  // Noted by the next reader that takes the lock: this one does not wait for it either.
  if (refused) FRefusedUnnoted.fetch_add(1, std::memory_order_relaxed);
}

size_t TVqEncodeGroupTable::GetGroupCount() {
  std::lock_guard<std::mutex> g(FLock);
  std::erase_if(FGroups, [](const std::weak_ptr<TVqEncodeGroup>& w) { return w.expired(); });
  return FGroups.size();
}

uint64_t TVqEncodeGroupTable::GetEncodeCount() {
  std::vector<TVqEncodeGroupPtr> groups;
  {
    std::lock_guard<std::mutex> g(FLock);
    for (const auto& w : FGroups) {
      if (TVqEncodeGroupPtr group = w.lock()) groups.push_back(std::move(group));
    }
  }
  // Outside the table's lock: each group's own is taken in turn.
  uint64_t count = 0;
  for (const TVqEncodeGroupPtr& group : groups) count += group->GetEncodeCount();
  return count;
}

void TVqEncodeGroupMember::Use(const TVqEncodeGroupTablePtr& table, const TVqEncodeGroupParams& params) {
  if (FGroup && FGroup->GetKey() == params.Key) return;
  Leave();
  // The key frame is asked for at the first output this client cannot take (Next): a group
  // that has just made one, for another member that joined with it, makes no second.
  FGroup = table->Join(params);
}

void TVqEncodeGroupMember::Leave() {
  FGroup = nullptr;
  FKeyDue = 0;
  FLastSequence = 0;
  FWaitForKey = true;
}

TVqEncodeGroupResult TVqEncodeGroupMember::Follow(const TVqEncodeGroupTablePtr& table,
                                                 const TVqEncodeGroupParams& params) {
  // A group that has made nothing new for a while has lost the members that fed it: the
  // nearest one is looked for again, and a run from it starts at its next key frame.
  constexpr uint32_t kIdleFrames = 25;
  if (!FGroup || FFollowIdle >= kIdleFrames) {
    TVqEncodeGroupPtr nearest = table->Nearest(params);
    if (nearest != FGroup) {
      Leave();
      FGroup = std::move(nearest);
    }
    FFollowIdle = 0;
    if (!FGroup) return {};
  }
  const TVqEncodeGroupOutput out = FGroup->NextOutput(FLastSequence, !FWaitForKey);
  if (out.Sequence == 0) {
    ++FFollowIdle;
    if (FWaitForKey) ++FDroppedAwaitingKey;
    return {};
  }
  FFollowIdle = 0;
  FWaitForKey = false;
  FLastSequence = out.Sequence;
  ++FFollowed;
  return {TVqEncodeGroupStatus::Ok, out};
}

TVqEncodeGroupResult TVqEncodeGroupMember::Next(const IVqVideoFramePtr& frame, int64_t offset) {
  if (!FGroup) return {};
  return Next(frame, FGroup->GetHub()->Key(frame, offset));
}

TVqEncodeGroupResult TVqEncodeGroupMember::Next(const IVqVideoFramePtr& frame, const TVqSharedFrameKey& frame_key) {
  if (!FGroup) return {};
  TVqEncodeGroupResult r = FGroup->Encode(frame, frame_key);
  if (r.Status != TVqEncodeGroupStatus::Ok) return r;
  if (r.Output.Picture.Data == nullptr) {
    ++FPassedOver;
    return r;
  }
  // An output this client has had: its site sent the frame again, or replayed its group after
  // its session started anew. Nothing more to send for it.
  if (!FWaitForKey && r.Output.Sequence <= FLastSequence) return {};
  const bool key = r.Output.Picture.KeyFrame;
  if (!key && (FWaitForKey || r.Output.Sequence != FLastSequence + 1)) {
    // The output refers to one this client has not received: nothing until a key frame. One
    // request per wait (a client catching up after its start sees many outputs from before
    // it), again only once the key frame asked for has gone by without reaching this client.
    const bool gap = !FWaitForKey;
    if (gap || (FForceKeyOnJoin && (FKeyDue == 0 || r.Output.Sequence > FKeyDue))) {
      FKeyDue = FGroup->RequestKeyFrame(r.Output.Sequence);
    }
    FWaitForKey = true;
    ++FDroppedAwaitingKey;
    return {};
  }
  FWaitForKey = false;
  FKeyDue = 0;
  FLastSequence = r.Output.Sequence;
  return r;
}

}  // namespace vq
