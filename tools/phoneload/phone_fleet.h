// The phones of a load run, all in this process over one communication manager: each its own
// connection and login to the gateway and its live watch (vqclient/phone_watch.h) of one
// camera, counting the video frames that reach it. Phones start and stop from a few threads
// at once, as a crowd of phones would arrive.
//
// A phone may be one that stops reading (Setup::stop_reading): after its first video frame its
// stream's reader stays inside the frame's callback until the fleet stops, so the link's TCP
// window closes as a phone's does that froze or lost its radio, while its other links go on.
//
// Threading: Start, Counts and Stop from one thread; the counters are written by the phones'
// stream readers. Failures: a phone that cannot connect, log in or subscribe is left out and
// counted (Failed), with the first reason kept; the others run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <algorithm>
#include <map>
#include <utility>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comm/manager/communication.h"
#include "vqclient/phone_watch.h"

namespace vq::tools {

// Counts by text, the most first.
inline std::vector<std::pair<std::string, int>> MostFirst(const std::map<std::string, int>& counts) {
  std::vector<std::pair<std::string, int>> sorted(counts.begin(), counts.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return sorted;
}

class PhoneFleet {
 public:
  struct Setup {
    int port = 0;
    std::string user, password;
    std::vector<PhoneWatchRequest> watches;  // one phone each
    std::vector<bool> stop_reading;          // per watch (missing: false)
    int32_t timeout_s = 30;
  };

  explicit PhoneFleet(IVqCommunicationPtr communication) : communication_(std::move(communication)) {}
  ~PhoneFleet() { Stop(); }
  PhoneFleet(const PhoneFleet&) = delete;
  PhoneFleet& operator=(const PhoneFleet&) = delete;

  // Starts every phone of setup, `parallel` at a time; returns once each is watching or failed.
  void Start(const Setup& setup, int parallel);
  // Video frames each phone that reads has received so far (failed phones and those that stop
  // reading are not listed).
  std::vector<uint64_t> Counts() const;
  // Starts each reading phone's longest gap between two frames anew, as if a frame came now.
  void StartGaps();
  // Each reading phone's longest time without a frame since StartGaps, in milliseconds, the
  // time since its last frame counted as a gap too (listed as Counts lists).
  std::vector<double> LongestGapsMs() const;
  // A time over a second between two frames of a phone since StartGaps, with what tells its
  // cause: the picture time moved on by about one frame (the stream stood still and went on
  // where it was: its frames were held up) or by far more (frames were left out or dropped and
  // the stream went on from a later one, often a key frame it had waited for).
  struct Gap {
    double at_s = 0;          // when the last frame before it came, from StartGaps
    double gap_ms = 0;
    double advance_ms = 0;    // the picture time from the frame before it to the one after
    bool key = false;         // the frame after it is a key frame
    int64_t index_jump = 0;   // "FrameIndex" after less before (1: no record lost on the way)
    int64_t delay_before_ms = 0, delay_after_ms = 0;  // wall clock less picture time, each side
  };
  // Each reading phone's gaps (listed as Counts lists), at most 64 a phone.
  std::vector<std::vector<Gap>> LongGaps() const;
  // Phones that read whose stream the server ended while they watched.
  int Ended() const;
  // Phones that stop reading and subscribed.
  int StoppedReading() const;
  int Failed() const { return failed_.load(); }
  // Of those, the phones that failed in their connect (the handshake), their login and their
  // watch (the "SiteManager" session and the subscription).
  struct FailedSteps {
    int connect = 0, login = 0, watch = 0;
  };
  FailedSteps FailedByStep() const { return {failed_connect_.load(), failed_login_.load(), failed_watch_.load()}; }
  // The first failure's step and message.
  std::string FirstFailure() const;
  // How many failed with each step and message ("login: <message>"), most first.
  std::vector<std::pair<std::string, int>> FailuresByMessage() const;
  // Unsubscribes and logs out every phone, `parallel` at a time.
  void Stop(int parallel = 8);

 private:
  struct Phone;

  // Where the readers of phones that stop reading wait until Stop.
  struct ReadGate {
    std::mutex lock;
    std::condition_variable open;
    bool opened = false;
  };

  IVqCommunicationPtr communication_;
  const std::shared_ptr<ReadGate> gate_ = std::make_shared<ReadGate>();
  std::vector<std::shared_ptr<Phone>> phones_;
  std::atomic<int> failed_{0};
  std::atomic<int> failed_connect_{0}, failed_login_{0}, failed_watch_{0};
  mutable std::mutex failure_lock_;
  std::string first_failure_;
  std::map<std::string, int> failures_by_message_;
};

}  // namespace vq::tools
