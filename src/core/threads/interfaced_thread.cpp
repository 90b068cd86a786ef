#include "core/threads/interfaced_thread.h"

namespace vq {

void TVqInterfacedThread::ReleaseLast(TVqInterfacedThread* p) noexcept {
  if (p->Started() && !p->Finished() && p->IsCurrentThread()) {
    // The last reference went inside Execute: the thread ends on its own and frees the object
    // once Execute has returned (see AfterExecute).
    p->StopThread();  // terminates and detaches
    p->free_on_exit_.store(true, std::memory_order_release);
    return;
  }
  p->StopThread();
  delete p;
}

void TVqInterfacedThread::AfterExecute() {
  if (free_on_exit_.load(std::memory_order_acquire)) delete this;
}

}  // namespace vq
