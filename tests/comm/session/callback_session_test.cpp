// The callback rendezvous between the thread that asks the peer to dial back and the thread
// that accepts the link.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "comm/session/callback_session.h"
#include "data/messages/comm_errors.h"
#include "support/thread_state.h"

namespace vq {
namespace {

TVqCallbackSessionPtr MakeRendezvous() {
  return std::make_shared<TVqCallbackSession>(CreateGUID(), TVqNetworkAddress("127.0.0.1", 4711));
}

TEST(CallbackRendezvousTest, HandsOverAcrossThreadsAndClosesOnce) {
  auto r = MakeRendezvous();
  // The accepting thread: wait for the asker's signal, take the session, close.
  auto accepting = std::async(std::launch::async, [r] {
    r->WaitForSignal();
    IVqClientCallbackSessionPtr s = r->WaitForSession();
    r->Close();
    return s == nullptr;  // no real session object is needed for the hand-over itself
  });
  r->Signal();
  r->SignalSession(nullptr);
  r->WaitForClose();
  EXPECT_TRUE(accepting.get());
  EXPECT_FALSE(r->GetCancelled());
}

TEST(CallbackRendezvousTest, CancelWakesWaitersAndStaysCancelled) {
  auto r = MakeRendezvous();
  std::atomic<uint32_t> waiter{0};
  auto waiting = std::async(std::launch::async, [r, &waiter] {
    waiter = testing::CurrentThreadID();
    try {
      r->WaitForEvent(CreateEvent(true, false), 60000);  // an event nobody sets; only the cancel ends it
    } catch (const EVqCommConnectCancelled&) {
      return true;
    }
    return false;
  });
  ASSERT_TRUE(testing::WaitUntilBlocked(waiter));
  r->Cancel();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  r->Signal();  // a signal after the cancel does not undo it
  EXPECT_THROW(r->WaitForSignal(), EVqCommConnectCancelled);
  EXPECT_THROW(r->SignalSession(nullptr), EVqCommConnectFailed);
  EXPECT_THROW(r->WaitForSession(), EVqCommConnectCancelled);
}

TEST(CallbackRendezvousTest, AWaitThatRunsOutFailsToConnect) {
  auto r = MakeRendezvous();
  IEventPtr never = CreateEvent(true, false);
  try {
    r->WaitForEvent(never, 30);
    FAIL() << "no exception";
  } catch (const EVqCommConnectCancelled&) {
    FAIL() << "not cancelled";
  } catch (const EVqCommConnectFailed&) {
  }
  IEventPtr set = CreateEvent(true, false);
  set->SetEvent();
  EXPECT_NO_THROW(r->WaitForEvent(set, 0));
}

}  // namespace
}  // namespace vq
