// A gate a pool task waits on until the test opens it.
#pragma once

#include <condition_variable>
#include <mutex>

namespace vq::testing {

class TestGate {
 public:
  void Open() {
    std::lock_guard<std::mutex> g(FLock);
    FOpen = true;
    FChanged.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> g(FLock);
    FChanged.wait(g, [&] { return FOpen; });
  }
  // Opens the gate when a test ends early, so the pool (made after the gate) can stop.
  struct OpenAtEnd {
    TestGate& Opened;
    ~OpenAtEnd() { Opened.Open(); }
  };

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FOpen = false;
};

}  // namespace vq::testing
