#include "client/component/client_notify.h"

#include "core/clock.h"
#include "core/debug_log.h"
#include "core/exception.h"
#include "data/vq_data.h"
#include "site/site_connection_intf.h"

namespace vq {

TVqClientNotify::TVqClientNotify(const TVqClientSiteComponentCreateParams& params,
                                 std::shared_ptr<IVqClientNotifyEvents> events, size_t queue_capacity)
    : TVqClientSiteComponent(params),
      FNotifyEvents(std::move(events)),
      FShared(std::make_shared<TShared>(queue_capacity)) {
  FThread = std::thread([this] { Run(); });
}

TVqClientNotify::~TVqClientNotify() {
  IVqClientSessionPtr session;
  {
    std::lock_guard<std::mutex> g(FSessionLock);
    FWantSession = false;
    session.swap(FSession);
  }
  if (session) session->Disconnect();
  FShared->Queue.Shutdown();
  if (FThread.joinable()) FThread.join();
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

bool TVqClientNotify::HasSession() const {
  std::lock_guard<std::mutex> g(FSessionLock);
  return FSession != nullptr;
}

void TVqClientNotify::OnSiteConnect() {
  TVqClientSiteComponent::OnSiteConnect();
  {
    std::lock_guard<std::mutex> g(FSessionLock);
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
    generation = ++FGeneration;
  }
  const std::weak_ptr<TShared> shared = FShared;
  const auto lost = [shared, generation] {
    if (auto s = shared.lock()) {
      s->LostGeneration.store(generation);
      s->Queue.Wake();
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
          if (auto s = shared.lock()) s->Queue.TryPush(datagram);
        },
        [lost](const IVqSessionPtr&) { lost(); });
    session->Start(events);
    bool keep = false;
    {
      std::lock_guard<std::mutex> g(FSessionLock);
      keep = FWantSession && generation == FGeneration;
      if (keep) FSession = session;
    }
    if (!keep) session->Disconnect();
  } catch (...) {
    // Retried by the dispatch thread, after the delay, while the site stays connected.
    if (auto s = shared.lock()) {
      s->FailedGeneration.store(generation);
      s->Queue.Wake();
    }
    throw;
  }
}

bool TVqClientNotify::ReopenSession() {
  {
    std::lock_guard<std::mutex> g(FSessionLock);
    if (FShared->LostGeneration.load() == FGeneration) FSession.reset();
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

void TVqClientNotify::Run() {
  SetCurrentThreadName("ClientNotify dispatch");
  uint64_t seen_lost = 0;
  uint64_t seen_failed = 0;
  bool reopen_pending = false;
  uint64_t retry_at = 0;
  for (;;) {
    TVqNotifyQueue::TItem item = FShared->Queue.Pop(reopen_pending ? retry_at : UINT64_MAX);
    if (item.Shutdown) break;
    try {
      if (item.Datagram) {
        ProcessDatagram(*item.Datagram);
      } else if (!item.RefreshComponents.empty()) {
        RefreshComponents(item.RefreshComponents);
      }
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
    if (const uint64_t lost = FShared->LostGeneration.load(); lost != seen_lost) {
      seen_lost = lost;
      reopen_pending = true;
      retry_at = Clock().TickMs();
    }
    // A failed open (here or in OnSiteConnect) waits the delay; one made by the attempt below
    // has already set it.
    if (const uint64_t failed = FShared->FailedGeneration.load(); failed != seen_failed) {
      seen_failed = failed;
      if (!reopen_pending) {
        reopen_pending = true;
        retry_at = Clock().TickMs() + kReopenDelayMs;
      }
    }
    if (reopen_pending && Clock().TickMs() >= retry_at) {
      reopen_pending = !ReopenSession();
      retry_at = Clock().TickMs() + kReopenDelayMs;
    }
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
  if (command.empty()) command = payload->ReadString("Command");
  if (FNotifyEvents) FNotifyEvents->OnNotify(component_id, command, payload);
}

void TVqClientNotify::RefreshComponents(const std::set<std::string>& component_ids) {
  for (const std::string& id : component_ids) {
    if (id == kComponentID) continue;
    auto component = std::dynamic_pointer_cast<TVqClientSiteComponent>(GetSiteConnection()->GetComponent(id));
    if (!component) continue;
    DebugPrintFmt("%s: refreshing %s after lost notifications", kComponentID, id.c_str());
    try {
      component->RefreshComponent();
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }
}

}  // namespace vq
