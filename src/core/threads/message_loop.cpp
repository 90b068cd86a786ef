#include "core/threads/message_loop.h"

#include "platform/os_thread.h"

namespace vq {

struct TMessageLoop::SendState {
  std::mutex lock;
  std::condition_variable done_cv;
  bool done = false;
  intptr_t result = 0;

  void Answer(intptr_t r) {
    std::lock_guard<std::mutex> guard(lock);
    result = r;
    done = true;
    done_cv.notify_all();
  }
};

namespace {
thread_local TMessageLoop* tls_current_loop = nullptr;
}

TMessageLoop::TMessageLoop() = default;

TMessageLoop::~TMessageLoop() {
  Close();
  if (tls_current_loop == this) tls_current_loop = nullptr;
}

TMessageLoop* TMessageLoop::Current() { return tls_current_loop; }

void TMessageLoop::BindToCurrentThread() {
  FThreadId.store(platform::CurrentThreadId());
  tls_current_loop = this;
}

bool TMessageLoop::IsLoopThread() const { return FThreadId.load() == platform::CurrentThreadId(); }

TWindowHandle TMessageLoop::AllocateWindow(TWindowProc AProc) {
  std::lock_guard<std::mutex> guard(FLock);
  const TWindowHandle h = FNextWindow++;
  FWindows.emplace(h, std::move(AProc));
  return h;
}

void TMessageLoop::DeallocateWindow(TWindowHandle AWindow) {
  TWindowProc dropped;
  std::unique_lock<std::mutex> lock(FLock);
  auto it = FWindows.find(AWindow);
  if (it == FWindows.end()) return;
  dropped = std::move(it->second);
  FWindows.erase(it);
  if (!IsLoopThread()) FDispatchDone.wait(lock, [&] { return FDispatching != AWindow; });
  lock.unlock();
  dropped = nullptr;  // released outside the lock
}

TWindowProc TMessageLoop::FindWindow(TWindowHandle AWindow) {
  std::lock_guard<std::mutex> guard(FLock);
  auto it = FWindows.find(AWindow);
  return it == FWindows.end() ? TWindowProc() : it->second;
}

bool TMessageLoop::PostMessage(TWindowHandle AWindow, uint32_t AMsg, uintptr_t AWParam, intptr_t ALParam) {
  std::lock_guard<std::mutex> guard(FLock);
  if (FClosed) return false;
  if (AWindow != 0 && FWindows.find(AWindow) == FWindows.end()) return false;
  FQueue.push_back({AWindow, TMessage{AMsg, AWParam, ALParam, 0}, nullptr});
  FWake.notify_one();
  return true;
}

intptr_t TMessageLoop::SendMessage(TWindowHandle AWindow, uint32_t AMsg, uintptr_t AWParam, intptr_t ALParam) {
  if (IsLoopThread()) {
    TWindowProc proc = FindWindow(AWindow);
    TMessage m{AMsg, AWParam, ALParam, 0};
    if (proc) proc(m);
    return m.Result;
  }
  auto reply = std::make_shared<SendState>();
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (FClosed || FWindows.find(AWindow) == FWindows.end()) return 0;
    FQueue.push_back({AWindow, TMessage{AMsg, AWParam, ALParam, 0}, reply});
    FWake.notify_one();
  }
  std::unique_lock<std::mutex> lock(reply->lock);
  reply->done_cv.wait(lock, [&] { return reply->done; });
  return reply->result;
}

bool TMessageLoop::ProcessNextMessage(const std::function<void(TMessage&)>& AThreadHandler) {
  Queued q;
  {
    std::unique_lock<std::mutex> lock(FLock);
    FWake.wait(lock, [this] { return !FQueue.empty(); });
    q = std::move(FQueue.front());
    FQueue.pop_front();
  }
  if (q.Window == 0 && q.Message.Msg == WM_QUIT) return false;
  // Whatever happens in the handler, a sender gets an answer.
  struct Answer {
    Queued& q;
    ~Answer() {
      if (q.Reply) q.Reply->Answer(q.Message.Result);
    }
  } answer{q};
  if (q.Window == 0) {
    if (AThreadHandler) AThreadHandler(q.Message);
    return true;
  }
  TWindowProc proc;
  {
    std::lock_guard<std::mutex> guard(FLock);
    auto it = FWindows.find(q.Window);
    if (it == FWindows.end()) return true;
    proc = it->second;
    FDispatching = q.Window;
  }
  struct Done {
    TMessageLoop& loop;
    ~Done() {
      std::lock_guard<std::mutex> guard(loop.FLock);
      loop.FDispatching = 0;
      loop.FDispatchDone.notify_all();
    }
  } done{*this};
  proc(q.Message);
  return true;
}

void TMessageLoop::Close() {
  std::deque<Queued> left;
  {
    std::lock_guard<std::mutex> guard(FLock);
    FClosed = true;
    left.swap(FQueue);
  }
  for (Queued& q : left) {
    if (q.Reply) q.Reply->Answer(0);
  }
}

}  // namespace vq
