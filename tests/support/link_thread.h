// A link's reader thread for a test: runs what it is handed in order on a thread of its own, as
// a session's link reader hands on each packet it reads. Where the test's own thread would hand
// them on, a subscriber held up inside would hold the test up with it; here it holds up only
// its own link, whose packets wait their turn meanwhile.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace vq::testing {

class LinkThread {
 public:
  LinkThread() : FThread([this] { Run(); }) {}
  // Lets the task that runs end, drops those still waiting and joins the thread: whatever holds
  // a task up must be let go first.
  ~LinkThread() {
    {
      std::lock_guard<std::mutex> g(FLock);
      FStopping = true;
      FTasks.clear();
    }
    FChanged.notify_all();
    FThread.join();
  }
  LinkThread(const LinkThread&) = delete;
  LinkThread& operator=(const LinkThread&) = delete;

  void Post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> g(FLock);
      FTasks.push_back(std::move(task));
    }
    FChanged.notify_all();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> g(FLock);
    for (;;) {
      FChanged.wait(g, [&] { return FStopping || !FTasks.empty(); });
      if (FStopping) return;
      std::function<void()> task = std::move(FTasks.front());
      FTasks.pop_front();
      g.unlock();
      task();
      task = nullptr;  // what it holds goes on this thread, before the next one runs
      g.lock();
    }
  }

  std::mutex FLock;
  std::condition_variable FChanged;
  std::deque<std::function<void()>> FTasks;
  bool FStopping = false;
  std::thread FThread;  // last: started once the members above are made
};

}  // namespace vq::testing
