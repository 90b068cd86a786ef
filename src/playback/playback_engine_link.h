// How the threads the engine never waits for (its server sessions' events) reach the playback
// engine. The engine makes one link and hands it to every server item it makes; the link is
// shared, so it outlives the engine and every item, however long a session event holds its
// item. The engine cuts the link as the first step of going away: a use begun before waits for
// nothing and is waited for, so it finishes with the engine whole; every later use finds no
// engine. An item that left its site (its last sub-device unsubscribed) is reached just as well
// as one still listed, since the engine need not find an item to cut its way in.
//
// Threading: Use on any thread; Cut once, on the thread that destroys the engine, which must
// not hold a use itself. A use must only do what returns without waiting for the engine's
// thread or for a lock held while the engine goes (queue, post, read): Cut waits for it.
// Failures: none raise.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace vq {

class IVqPlaybackEngine;

class TVqPlaybackEngineLink {
 public:
  // The engine while it is used; null once the link is cut.
  class TUse {
   public:
    TUse() = default;
    TUse(TUse&& other) noexcept : FLink(other.FLink), FEngine(other.FEngine) {
      other.FLink = nullptr;
      other.FEngine = nullptr;
    }
    TUse& operator=(TUse&&) = delete;
    TUse(const TUse&) = delete;
    TUse& operator=(const TUse&) = delete;
    ~TUse();

    IVqPlaybackEngine* Engine() const { return FEngine; }
    explicit operator bool() const { return FEngine != nullptr; }

   private:
    friend class TVqPlaybackEngineLink;
    TUse(TVqPlaybackEngineLink* link, IVqPlaybackEngine* engine) : FLink(link), FEngine(engine) {}
    TVqPlaybackEngineLink* FLink = nullptr;  // set while the use counts
    IVqPlaybackEngine* FEngine = nullptr;
  };

  explicit TVqPlaybackEngineLink(IVqPlaybackEngine* engine) : FEngine(engine) {}
  TVqPlaybackEngineLink(const TVqPlaybackEngineLink&) = delete;
  TVqPlaybackEngineLink& operator=(const TVqPlaybackEngineLink&) = delete;

  TUse Use();
  // From now on no use finds the engine; returns once the uses begun before have ended.
  void Cut();

 private:
  void EndUse();

  std::mutex FLock;
  std::condition_variable FIdle;
  IVqPlaybackEngine* FEngine;  // under FLock; null once cut
  int64_t FUses = 0;           // under FLock
};
using TVqPlaybackEngineLinkPtr = std::shared_ptr<TVqPlaybackEngineLink>;

}  // namespace vq
