// How the live cameras of a process keep even shares while they shed on a full CPU. Each
// camera's shedding (TVqEncodeShedding, encode_group.h) decides on its own readers, and on a
// gateway short of CPU every camera's readers are late together and calm together: the camera
// whose half second ended first took the step down for all of them, and a step back up that
// found no room was taken back from the camera that took it while those that had come up
// first kept theirs. At 1,800 phones on two CPUs that hold 1,200, three cameras were back at
// every frame while seven sat at 1 of 4 for a minute and a half, their phones at 7 frames a
// second against the others' 25.
//
// While at least three in ten of the other cameras sit past every other frame (steps taken only
// on a full CPU) a camera steps back up no further than one step above the deepest camera: it
// is held there, and the cameras come back up from the bottom together instead of those that
// came up first keeping the room. A held camera that is let go (the camera below came up to
// it) counts its calm afresh from the half second after, so that the step that let it go shows
// whether it holds before this one adds to it, and the held cameras step back up a half second
// apart at the least, not all at once into a CPU that has no room for them. Cameras at one
// step (as after a join) step back up on their own calm, as do all while fewer cameras sit
// that deep: there the readers of a gateway that keeps up hold up one camera or another now
// and then, which the turns would pass on to every camera. (Cameras ahead made to follow the
// deepest down as well evened the shares at 1,800 phones, but every camera then sat at the
// deepest one's share: 11 frames a second on average against 18 each camera alone.)
//
// A camera counts while it was heard from within kShedTurnsHeardMs: a camera without frames or
// readers holds no one up. Held cameras count among the deep ones: so one or two cameras whose
// readers stay late on their own, once every camera sat deep, keep the others held a step above
// them for as long as the CPU share reads full (kShedTurnsFullMs after it falls, they go).
// Leaving held cameras out of the count mended that but let the shares drift apart again.
//
// Threading: any thread; its own lock, taken under a camera table's lock, never the other way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vq {

class TVqShedTurns {
 public:
  static constexpr uint64_t kShedTurnsHeardMs = 2000;
  // A camera or two shedding alone, their own readers held up now and then on a gateway that
  // keeps up, hold no one back: the others go by the cameras this share of them reach.
  static constexpr size_t kShedDeepShareTenths = 3;
  // The least time between two held cameras' steps back up: a half second of the shedding's.
  static constexpr uint64_t kShedHeldTurnMs = 500;

  // The camera `who` sits at step `level` at `now` (the process clock's milliseconds).
  void Note(const void* who, size_t level, uint64_t now);
  // The camera is gone.
  void Forget(const void* who);
  // Of the cameras other than `who` heard from within kShedTurnsHeardMs: the deepest step any
  // sits at, and the deepest that at least kShedDeepShareTenths in ten of them (one at the
  // least) sit at or past; 0: none.
  struct TDeepSteps {
    size_t Deepest = 0;
    size_t Shared = 0;
  };
  TDeepSteps DeepSteps(const void* who, uint64_t now);
  // A held camera's step back up at `now`: true (and the turn taken) when no other held camera
  // stepped back up within kShedHeldTurnMs.
  bool TakeHeldTurn(uint64_t now);

 private:
  struct Camera {
    size_t Level = 0;
    uint64_t Heard = 0;
  };
  std::mutex FLock;  // everything below
  std::unordered_map<const void*, Camera> FCameras;
  std::vector<size_t> FLevels;  // DeepSteps', kept for its capacity
  uint64_t FLastHeld = 0;  // when a held camera last stepped back up, once FAnyHeld
  bool FAnyHeld = false;
};
using TVqShedTurnsPtr = std::shared_ptr<TVqShedTurns>;

}  // namespace vq
