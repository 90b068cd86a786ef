#include "gateway/components/gateway_client_event_query.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "client/events/event_query_manager.h"
#include "core/clock.h"
#include "core/debug_log.h"
#include "core/guid_array.h"
#include "data/vq_data.h"
#include "gateway/gateway_dispatch.h"
#include "gateway/gateway_errors.h"
#include "site/events/event.h"

namespace vq {
namespace {

// All alarm and non-alarm signals and simple events of the normal category.
IVqDataPtr CreateFilterData() {
  IVqDataPtr filter = CreateVqData();
  filter->WriteBoolean("All", false);
  IVqDataPtr alarm = filter->WriteVqData("Alarm");
  alarm->WriteBoolean("Alarm", true);
  alarm->WriteBoolean("NonAlarm", true);
  IVqDataPtr type = filter->WriteVqData("Type");
  type->WriteBoolean("Signal", true);
  type->WriteBoolean("Event", true);
  type->WriteBoolean("Restore", false);
  IVqDataPtr category = filter->WriteVqData("Category");
  category->WriteBoolean("Normal", true);
  category->WriteBoolean("Technical", false);
  return filter;
}

const IVqDataPtr& FilterData() {
  static const IVqDataPtr filter = CreateFilterData();
  return filter;
}

// The detectors of the request in parts of one search each; duplicates are searched once. No
// detectors gives no part: nothing is searched and nothing found (the site's search manager
// would refuse a search without a session, which a phone could only read as a failure).
std::vector<TGUIDArray> DetectorParts(const TGUIDArray& detectors) {
  TGUIDArray unique;
  std::set<TGUID> seen;
  for (const TGUID& id : detectors) {
    if (seen.insert(id).second) unique.push_back(id);
  }
  std::vector<TGUIDArray> parts;
  for (size_t at = 0; at < unique.size(); at += size_t(kGatewayEventQueryMaxDetectors)) {
    const size_t end = std::min(unique.size(), at + size_t(kGatewayEventQueryMaxDetectors));
    parts.emplace_back(unique.begin() + std::ptrdiff_t(at), unique.begin() + std::ptrdiff_t(end));
  }
  return parts;
}

class TVqGatewayClientEventQuery final : public IVqGatewayComponent {
 public:
  explicit TVqGatewayClientEventQuery(IVqGatewayComponentContext& context) {
    if (IVqSiteConnectionPtr site = context.GetSiteConnection()) {
      event_query_mgr_ = site->ManagerAs<TVqClientEventQueryManager>(TVqClientComponentOrder::EventQueryManager);
    }
  }
  ~TVqGatewayClientEventQuery() override {
    DebugPrintProcBegin();
    Stop();
    DebugPrintProcEnd();
  }

  IVqDataPtr OnStartEventQuery(const TVqGatewayCallArgs& call) {
    return DoEventQuery(call.Data ? call.Data : CreateVqData(), call.TimeoutS);
  }
  // Every other procedure: an empty document.
  IVqDataPtr OnOther(const TVqGatewayCallArgs&) { return CreateVqData(); }

  void Stop() override {
    IVqEventQueryPtr query;
    {
      std::lock_guard<std::mutex> g(lock_);
      stopped_ = true;
      query = current_query_;
      done_.notify_all();
    }
    if (!query) return;
    try {
      query->StopIfNotCompleted();
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }

 private:
  IVqDataPtr DoEventQuery(const IVqDataPtr& data, int32_t timeout_s) {
    IVqDataPtr reply = CreateVqData();
    if (!event_query_mgr_) return reply;
    IVqDataPtr params = data->ReadVqData("Params");
    const TUTCTime start_time = params->ReadUTCTime("StartTime", 0);
    const int32_t count = params->ReadInteger("Count", 0);
    const bool forward = params->ReadBoolean("Forward", true);
    if (start_time < 0) RaiseGatewayBadRequest("EventQueryManager.StartEventQuery", "StartTime is before 0");
    TVqEventQueryCountParams p;
    p.FStartTime = start_time;
    // The site is asked for no more than the answer can hold.
    p.FEventCount = std::min(count, kGatewayEventQueryMaxCount);
    p.FDirection = forward ? eqdForward : eqdBackward;
    p.FCompression = true;
    p.FCacheEventCount = p.FEventCount;
    const std::vector<TGUIDArray> parts = DetectorParts(data->ReadVqData("DetectorIDs")->ReadGUIDs());

    // One search per client at a time: the next waits until this one has ended.
    std::lock_guard<std::mutex> serial(query_lock_);
    // Only a wake-up: whether a part has ended is the part's own state. A completion can be
    // reported after the waiter already saw its part end, when the next part has started, so
    // it must not be read as the end of whichever part is under way.
    p.FFinishCallback = [this](const IVqEventQueryPtr&, int event, int) {
      if (event != kEventQueryCompleted) return;
      std::lock_guard<std::mutex> g(lock_);
      done_.notify_all();
    };
    const uint64_t wait_ms =
        timeout_s > 0 ? std::min<uint64_t>(kGatewayEventQueryTimeoutMs, uint64_t(timeout_s) * 1000)
                      : kGatewayEventQueryTimeoutMs;
    const uint64_t deadline = Clock().TickMs() + wait_ms;
    {
      std::lock_guard<std::mutex> g(lock_);
      stopped_ = false;
    }
    TVqEventQueryPick pick(start_time, count, forward);
    for (const TGUIDArray& detectors : parts) {
      {
        std::lock_guard<std::mutex> g(lock_);
        if (stopped_) return reply;
        current_query_ = nullptr;
      }
      IVqEventQueryPtr query = event_query_mgr_->StartAllEventsCountQuery(p, detectors, FilterData());
      bool completed = false;
      {
        std::unique_lock<std::mutex> g(lock_);
        current_query_ = query;
        const auto ended = [&] { return stopped_ || query->Completed(); };
        completed = Clock().WaitUntil(done_, g, deadline, ended) && !stopped_;
      }
      if (!completed) {
        DebugPrintFmt("Event query of %zu detectors did not complete within %llu ms: stopped", detectors.size(),
                      static_cast<unsigned long long>(wait_ms));
        query->StopIfNotCompleted();
        return reply;
      }
      pick.Add(query->Results());
    }
    IVqDataPtr events = reply->WriteVqData("Events");
    for (const IVqEventPtr& event : pick.Events()) events->AddVqData(WriteEventToStreamMobile(event));
    return reply;
  }

  IVqClientEventQueryManagerPtr event_query_mgr_;
  std::mutex query_lock_;  // held for one whole call, all its parts
  std::mutex lock_;        // the fields below
  std::condition_variable done_;
  IVqEventQueryPtr current_query_;
  bool stopped_ = false;  // Stop was called: the call under way ends, its next parts do not start
};

}  // namespace

TVqEventQueryPick::TVqEventQueryPick(TUTCTime start_time, int32_t count, bool forward)
    : start_(start_time), count_(count), forward_(forward) {}

void TVqEventQueryPick::Add(const TVqEventQueryResults& results) {
  for (const auto& result : results) {
    const TUTCTime time = result.first;
    if (!any_ || (forward_ ? time < first_examined_ : time > first_examined_)) first_examined_ = time;
    any_ = true;
    if (OnSide(time)) kept_.push_back(result);
  }
  std::stable_sort(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const size_t limit = size_t(count_ > 0 ? std::min(count_, kGatewayEventQueryMaxCount) : kGatewayEventQueryMaxCount);
  if (kept_.size() <= limit) return;
  if (forward_) {
    kept_.erase(kept_.begin() + std::ptrdiff_t(limit), kept_.end());
  } else {
    kept_.erase(kept_.begin(), kept_.end() - std::ptrdiff_t(limit));
  }
}

std::vector<IVqEventPtr> TVqEventQueryPick::Events() const {
  std::vector<IVqEventPtr> events;
  // With a Count of 0 the scan ends after the first examined event unless that one is taken.
  if (count_ == 0 && any_ && !OnSide(first_examined_)) return events;
  for (const auto& kept : kept_) events.push_back(kept.second);
  return events;
}

void RegisterGatewayEventQuery(TVqGatewayDispatchTable& table) {
  using Queries = TVqGatewayClientEventQuery;
  table.RegisterProcs<Queries>(
      "EventQueryManager", {{"StartEventQuery", &Queries::OnStartEventQuery}, {"", &Queries::OnOther}},
      kGatewaySiteCallTimeoutS);
}

}  // namespace vq
