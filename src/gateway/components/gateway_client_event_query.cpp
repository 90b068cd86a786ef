#include "gateway/components/gateway_client_event_query.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "client/events/event_query_manager.h"
#include "core/clock.h"
#include "core/debug_log.h"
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
      query = current_query_;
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
    TVqEventQueryCountParams p;
    p.FStartTime = params->ReadUTCTime("StartTime", 0);
    p.FEventCount = params->ReadInteger("Count", 0);
    p.FDirection = params->ReadBoolean("Forward", true) ? eqdForward : eqdBackward;
    p.FCompression = true;
    p.FCacheEventCount = p.FEventCount;
    const TGUIDArray detectors = data->ReadVqData("DetectorIDs")->ReadGUIDs();
    CheckLimits(p, detectors);

    // One search per client at a time: the next waits until this one has ended.
    std::lock_guard<std::mutex> serial(query_lock_);
    p.FFinishCallback = [this](const IVqEventQueryPtr& source, int event, int) {
      if (event != kEventQueryCompleted || !source) return;
      std::lock_guard<std::mutex> g(lock_);
      if (source == current_query_ || !current_query_) completed_ = true;
      done_.notify_all();
    };
    {
      std::lock_guard<std::mutex> g(lock_);
      completed_ = false;
      current_query_ = nullptr;
    }
    IVqEventQueryPtr query = event_query_mgr_->StartAllEventsCountQuery(p, detectors, FilterData());
    const uint64_t wait_ms =
        timeout_s > 0 ? std::min<uint64_t>(kGatewayEventQueryTimeoutMs, uint64_t(timeout_s) * 1000)
                      : kGatewayEventQueryTimeoutMs;
    bool completed = false;
    {
      std::unique_lock<std::mutex> g(lock_);
      current_query_ = query;
      completed = Clock().WaitFor(done_, g, wait_ms, [&] { return completed_ || query->Completed(); });
    }
    if (!completed) {
      DebugPrintFmt("Event query of %zu detectors did not complete within %llu ms: stopped", detectors.size(),
                    static_cast<unsigned long long>(wait_ms));
      query->StopIfNotCompleted();
      return reply;
    }
    const TVqEventQueryResults results = query->Results();
    std::deque<IVqEventPtr> picked;
    const size_t count = static_cast<size_t>(p.FEventCount);
    if (p.FDirection == eqdForward) {
      for (const auto& [time, event] : results) {
        if (time > p.FStartTime) picked.push_back(event);
        if (picked.size() == count) break;
      }
    } else {
      for (auto it = results.rbegin(); it != results.rend(); ++it) {
        if (it->first < p.FStartTime) picked.push_front(it->second);
        if (picked.size() == count) break;
      }
    }
    IVqDataPtr events = reply->WriteVqData("Events");
    for (const IVqEventPtr& event : picked) events->AddVqData(WriteEventToStreamMobile(event));
    return reply;
  }

  static void CheckLimits(const TVqEventQueryCountParams& p, const TGUIDArray& detectors) {
    if (p.FEventCount < 1 || p.FEventCount > kGatewayEventQueryMaxCount) {
      RaiseGatewayBadRequest("EventQueryManager.StartEventQuery",
                             "Count must be 1 to " + std::to_string(kGatewayEventQueryMaxCount));
    }
    if (detectors.empty() || detectors.size() > size_t(kGatewayEventQueryMaxDetectors)) {
      RaiseGatewayBadRequest("EventQueryManager.StartEventQuery",
                             "DetectorIDs must name 1 to " + std::to_string(kGatewayEventQueryMaxDetectors) +
                                 " detectors");
    }
    if (p.FStartTime < 0) RaiseGatewayBadRequest("EventQueryManager.StartEventQuery", "StartTime is before 0");
  }

  IVqClientEventQueryManagerPtr event_query_mgr_;
  std::mutex query_lock_;  // held for one whole search
  std::mutex lock_;        // the fields below
  std::condition_variable done_;
  IVqEventQueryPtr current_query_;
  bool completed_ = false;
};

}  // namespace

void RegisterGatewayEventQuery(TVqGatewayDispatchTable& table) {
  using Queries = TVqGatewayClientEventQuery;
  table.RegisterProcs<Queries>(
      "EventQueryManager", {{"StartEventQuery", &Queries::OnStartEventQuery}, {"", &Queries::OnOther}},
      kGatewaySiteCallTimeoutS);
}

}  // namespace vq
