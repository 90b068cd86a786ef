/*
 * Receives a site's notifications on a session of its own and hands them to the receiver from pool
 * tasks. The session's callbacks touch only TShared, pushing datagrams or noting a loss there, and
 * then kick the dispatch; they hold it weakly, so a late callback cannot reach a destroyed
 * component. A pass drains the queue and after each item checks whether the session has to be
 * reopened. Generation numbers tell the current session from earlier ones. FSessionLock guards the
 * session and DispatchLock the life of a pass, and the code never takes one inside the other.
 */
#include "client/component/client_notify.h"

#include <algorithm>
#include <utility>

#include "core/clock.h"
#include "core/debug_log.h"
#include "core/exception.h"
#include "core/threads/delayed_process_thread.h"
#include "data/vq_data.h"
#include "site/site_connection_intf.h"

namespace vq {

TVqClientNotify::TVqClientNotify(const TVqClientSiteComponentCreateParams& params,
                                 std::shared_ptr<IVqClientNotifyEvents> events, size_t queue_capacity)
    : TVqClientSiteComponent(params),
      FNotifyEvents(std::move(events)),
      FShared(std::make_shared<TShared>(this, queue_capacity)) {}

TVqClientNotify::~TVqClientNotify() {
  IVqClientSessionPtr session;
  {
    std::lock_guard<std::mutex> g(FSessionLock);
    // Cleared first, so an open still under way on another thread finds its session unwanted and
    // disconnects it instead of storing it.
    FWantSession = false;
    session.swap(FSession);
  }
  if (session) session->Disconnect();
  IVqThreadPoolTaskPtr task;
  {
    std::lock_guard<std::mutex> g(FShared->DispatchLock);
    FShared->Owner = nullptr;
    FShared->Going.store(true);
    // Read under the lock that RunPasses takes to fetch the owner: either the pass sees the null
    // owner and leaves, or its task is seen here and dealt with below.
    if (FShared->Dispatching) task = FShared->Task;
  }
  FShared->Queue.Shutdown();
  // A pass that let the component go from within a receiver finds it gone once the receiver
  // returns; any other pass is waited for, so none touches the component after this.
  if (task && !task->GetCurrentThreadIsTaskThread()) task->WaitFor(0xFFFFFFFFu);
  // No pass arms a reopen any more.
  std::shared_ptr<TProc> reopen;
  {
    std::lock_guard<std::mutex> g(FShared->DispatchLock);
    reopen.swap(FShared->ReopenCall);
  }
  // Withdrawn only after the wait, since a pass may have stored its call but not yet handed it to
  // the delayed thread when the owner was cleared.
  if (TVqDelayedProcessThread* delayed = reopen ? DelayedProcessThread() : nullptr) delayed->RemoveAnonymProc(reopen);
}

void TVqClientNotify::TShared::Kick() {
  // Already set: its kick saw to a pass, and the pass clears it before it looks at the queue,
  // so whatever this kick brought is seen.
  if (KickedAgain.exchange(true)) return;
  IVqThreadPoolTaskPtr task;
  {
    std::lock_guard<std::mutex> g(DispatchLock);
    if (!Owner || Dispatching) return;
    Dispatching = true;
    // The task holds the state weakly because the state holds the task: a strong capture would
    // form a cycle and keep both alive.
    std::weak_ptr<TShared> weak = weak_from_this();
    task = TVqThreadPool::CreateTask(
        [weak] {
          if (auto shared = weak.lock()) shared->RunPasses();
        },
        "ClientNotify dispatch");
    Task = task;
  }
  try {
    TVqThreadPool::QueueLongRunningTask(task);
  } catch (const std::exception& e) {
    // Only once the runtime has ended: what is queued goes with the component.
    DebugPrintProcException(e);
    std::lock_guard<std::mutex> g(DispatchLock);
    if (Task == task) {
      // Both flags are undone, or later kicks would return early, waiting for a pass that does not
      // exist.
      Dispatching = false;
      KickedAgain.store(false);
    }
  }
}

void TVqClientNotify::TShared::RunPasses() {
  for (;;) {
    TVqClientNotify* owner;
    // Cleared before the queue is read: a push during the pass sets it again and earns another
    // round.
    KickedAgain.store(false);
    {
      std::lock_guard<std::mutex> g(DispatchLock);
      owner = Owner;
      if (!owner) {
        Dispatching = false;
        return;
      }
    }
    // The destructor waits for this task before the owner goes, unless it runs inside it.
    owner->DispatchPass(*this);
    std::lock_guard<std::mutex> g(DispatchLock);
    // Decided under the lock, so no kick is lost: one that came earlier is seen here and loops,
    // and one that comes later waits for the lock and finds Dispatching false, so it starts a new
    // task.
    if (!KickedAgain.load() || !Owner) {
      Dispatching = false;
      return;
    }
  }
}

bool TVqClientNotify::TShared::Ended() { return Going.load(); }

bool TVqClientNotify::Enqueue(const IVqDatagramPtr& datagram) {
  if (!FShared->Queue.TryPush(datagram)) return false;
  FShared->Kick();
  return true;
}

bool TVqClientNotify::IsDispatching() const {
  std::lock_guard<std::mutex> g(FShared->DispatchLock);
  return FShared->Dispatching;
}

IVqDataPtr TVqClientNotify::GetDebugData() {
  IVqDataPtr data = TVqClientSiteComponent::GetDebugData();
  data->WriteBoolean("Session", HasSession());
  data->WriteInteger("Queued", static_cast<int32_t>(FShared->Queue.Count()));
  data->WriteInt64("Dropped", static_cast<int64_t>(FShared->Queue.DroppedCount()));
  return data;
}

std::string TVqClientNotify::SessionThreadName(const std::string& site_name, const std::string& address) {
  return "ClientNotification for site " + site_name + " (" + address + ")";
}

// Tells whether a session is held, not whether it works: a lost one counts until the dispatch
// drops it in ReopenSession.
bool TVqClientNotify::HasSession() const {
  std::lock_guard<std::mutex> g(FSessionLock);
  return FSession != nullptr;
}

void TVqClientNotify::OnSiteConnect() {
  TVqClientSiteComponent::OnSiteConnect();
  {
    std::lock_guard<std::mutex> g(FSessionLock);
    // Set before the open, which does nothing unless a session is wanted. It stays set if the open
    // raises, and that lets the dispatch retry.
    FWantSession = true;
  }
  OpenSession();
}

void TVqClientNotify::OnSiteDisconnect() {
  IVqClientSessionPtr session;
  {
    std::lock_guard<std::mutex> g(FSessionLock);
    FWantSession = false;
    session.swap(FSession);
  }
  if (session) session->Disconnect();
  TVqClientSiteComponent::OnSiteDisconnect();
}

void TVqClientNotify::OpenSession() {
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> g(FSessionLock);
    if (!FWantSession || FSession) return;
    // Each attempt gets its own number, which its callbacks carry. If session 1 is replaced by
    // session 2 and the loss of 1 is reported late, 1 does not match FGeneration 2 and the newer
    // session is kept.
    generation = ++FGeneration;
  }
  const std::weak_ptr<TShared> shared = FShared;
  const auto lost = [shared, generation] {
    if (auto s = shared.lock()) {
      s->LostGeneration.store(generation);
      s->Kick();
    }
  };
  try {
    const IVqSiteConnectionPtr& connection = GetSiteConnection();
    const TGUID primary_id = connection->GetPrimaryServerID();
    const std::string name =
        SessionThreadName(connection->GetDisplayName(), connection->GetPrimaryServerConnectionAddress().ToString());
    IVqClientSessionPtr session = connection->CreateSession(primary_id, kComponentID, name);
    auto events = std::make_shared<TVqSessionEventsWrapper>(
        nullptr,
        [shared](const IVqDatagramPtr& datagram) {
          if (auto s = shared.lock(); s && s->Queue.TryPush(datagram)) s->Kick();
        },
        [lost](const IVqSessionPtr&) { lost(); });
    session->Start(events);
    bool keep = false;
    {
      std::lock_guard<std::mutex> g(FSessionLock);
      // The session was started without the lock, so the site may have disconnected or a newer
      // attempt begun meanwhile. In either case this session is closed, not stored.
      keep = FWantSession && generation == FGeneration;
      if (keep) FSession = session;
    }
    if (!keep) session->Disconnect();
  } catch (...) {
    // Retried by the dispatch, after the delay, while the site stays connected.
    if (auto s = shared.lock()) {
      s->FailedGeneration.store(generation);
      s->Kick();
    }
    throw;
  }
}

bool TVqClientNotify::ReopenSession() {
  {
    std::lock_guard<std::mutex> g(FSessionLock);
    if (FShared->LostGeneration.load() == FGeneration) FSession.reset();
    // Reporting success when no session is wanted ends the retry schedule after the site
    // disconnects.
    if (!FWantSession) return true;
    if (FSession) return true;
  }
  try {
    OpenSession();
    DebugPrintProcMsg("Notification session reopened.");
    return true;
  } catch (const std::exception& e) {
    DebugPrintProcException(e);
  }
  return false;
}

void TVqClientNotify::DispatchPass(TShared& shared) {
  for (;;) {
    TVqNotifyQueue::TItem item = shared.Queue.TryPop();
    if (item.Shutdown) return;
    // A handler's exception is logged per item, so one bad notification does not hold up those
    // behind it.
    try {
      if (item.Datagram) {
        ProcessDatagram(*item.Datagram);
      } else if (!item.RefreshComponents.empty()) {
        RefreshComponents(item.RefreshComponents);
      }
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
    // Has to come before any member is touched: the receiver may have destroyed the component
    // during the item. That is also why the pass works on `shared` and not on FShared.
    if (shared.Ended()) return;
    CheckSession(shared);
    // An empty item ends the pass only after the session check, so a kick for a loss is acted on
    // even when nothing is queued.
    if (item.Empty()) return;
  }
}

void TVqClientNotify::CheckSession(TShared& shared) {
  // A new loss is due at once. If it is seen at tick 10000 and the attempt fails at 12000, the
  // next is due at 17000; the kick from that failure finds a reopen pending and leaves the time
  // alone.
  if (const uint64_t lost = shared.LostGeneration.load(); lost != FSeenLost) {
    FSeenLost = lost;
    FReopenPending = true;
    FRetryAt = Clock().TickMs();
  }
  // A failed open (here or in OnSiteConnect) waits the delay; one made by the attempt below
  // has already set it.
  if (const uint64_t failed = shared.FailedGeneration.load(); failed != FSeenFailed) {
    FSeenFailed = failed;
    if (!FReopenPending) {
      FReopenPending = true;
      FRetryAt = Clock().TickMs() + kReopenDelayMs;
    }
  }
  if (FReopenPending && Clock().TickMs() >= FRetryAt) {
    FReopenPending = !ReopenSession();
    FRetryAt = Clock().TickMs() + kReopenDelayMs;
  }
  if (FReopenPending) ArmReopen(shared, FRetryAt);
}

void TVqClientNotify::ArmReopen(TShared& shared, uint64_t at_ms) {
  TVqDelayedProcessThread* delayed = DelayedProcessThread();
  if (!delayed) return;  // the runtime has ended
  std::weak_ptr<TShared> weak = shared.weak_from_this();
  // The call knows itself by raw pointer, for comparison only: capturing its own shared pointer
  // would keep it alive forever.
  auto call = std::make_shared<TProc>();
  *call = [weak, self = call.get()] {
    auto s = weak.lock();
    if (!s) return;
    {
      // Gone from the waiting calls: the next pass that still needs one arms it again.
      std::lock_guard<std::mutex> g(s->DispatchLock);
      // A call that was replaced may still run, and it must not clear its successor.
      if (s->ReopenCall.get() == self) s->ReopenCall = nullptr;
    }
    s->Kick();
  };
  std::shared_ptr<TProc> replaced;
  {
    std::lock_guard<std::mutex> g(shared.DispatchLock);
    // Repeated passes with the same due time keep the call that is already waiting.
    if (!shared.Owner || (shared.ReopenCall && FArmedAt == at_ms)) return;
    // Stored before it is scheduled, so a call that fires at once finds itself here and clears the
    // entry.
    replaced = std::exchange(shared.ReopenCall, call);
  }
  if (replaced) delayed->RemoveAnonymProc(replaced);
  const uint64_t now = Clock().TickMs();
  // A due time already past gives 0, as the unsigned difference would wrap: due 17000 at tick
  // 12001 waits 4999, at tick 17003 nothing.
  const uint64_t delay = at_ms > now ? at_ms - now : 0;
  FArmedAt = at_ms;
  if (!delayed->AddAnonymProc(static_cast<uint32_t>(std::min<uint64_t>(delay, UINT32_MAX)), call)) {
    std::lock_guard<std::mutex> g(shared.DispatchLock);
    if (shared.ReopenCall == call) shared.ReopenCall = nullptr;
  }
}

void TVqClientNotify::ProcessDatagram(const IVqDatagram& datagram) {
  const std::string component_id = NotifyComponentID(datagram);
  // This component has no notifications of its own; not holding a reference to it here keeps
  // its destruction off this thread.
  if (component_id.empty() || component_id == kComponentID) return;
  IVqDataPtr data = datagram.GetData();
  IVqDataPtr payload = data->ReadVqData("Data");
  std::string command = data->ReadString("Command");
  // The command in the outer data wins; the payload's own is read only when that one is empty.
  if (command.empty()) command = payload->ReadString("Command");
  if (FNotifyEvents) FNotifyEvents->OnNotify(component_id, command, payload);
}

void TVqClientNotify::RefreshComponents(const std::set<std::string>& component_ids) {
  for (const std::string& id : component_ids) {
    if (id == kComponentID) continue;
    auto component = std::dynamic_pointer_cast<TVqClientSiteComponent>(GetSiteConnection()->GetComponent(id));
    if (!component) continue;
    DebugPrintFmt("%s: refreshing %s after lost notifications", kComponentID, id.c_str());
    // Guarded one by one, so a component that fails to refresh does not keep the others from it.
    try {
      component->RefreshComponent();
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }
}

}  // namespace vq
