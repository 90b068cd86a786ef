#include "gateway/components/gateway_client_alarm_manager.h"

#include <atomic>
#include <mutex>

#include "alarms/client_alarm_manager.h"
#include "core/debug_log.h"
#include "data/vq_data.h"
#include "gateway/gateway_dispatch.h"
#include "gateway/gateway_errors.h"
#include "site/events/client_event_monitoring.h"

namespace vq {
namespace {

template <class T>
IVqDataPtr SavedDocuments(const std::vector<std::shared_ptr<T>>& objects) {
  IVqDataPtr reply = CreateVqData();
  for (const auto& object : objects) reply->AddVqData(object->SaveToVqData());
  return reply;
}

class TVqGatewayClientAlarmManager final : public IVqGatewayComponent {
 public:
  explicit TVqGatewayClientAlarmManager(IVqGatewayComponentContext& context) : client_type_(context.GetClientType()) {
    if (client_type_ == ctRTSPGateway) return;  // no phone user: every call is refused
    IVqSiteConnectionPtr site = context.GetSiteConnection();
    IVqConnectionManagerPtr manager = context.GetConnectionManager();
    if (!site || !manager) return;  // logged out meanwhile: every call answers an empty document
    // The manager of the phone user's own site connection: its commands run under that login.
    alarm_mgr_ = site->ManagerAs<TVqClientAlarmManager>(TVqClientComponentOrder::AlarmManager);
    // The user's own engine, seen by the site under the gateway's host ID, keeps detector states
    // current between two loads of the list.
    monitoring_ = CreateClientEventMonitoring(manager, false, context.GetLocalHostID());
    monitoring_->Start();
    alarm_mgr_->SetEventMonitoring(monitoring_);
  }
  ~TVqGatewayClientAlarmManager() override {
    DebugPrintProc();
    Stop();
  }

  // The procedures, one row of the table each.
  IVqDataPtr OnGetDetectors(const TVqGatewayCallArgs& call) {
    return Serve(call, [&] { return GetDetectors(); });
  }
  IVqDataPtr OnGetPartitions(const TVqGatewayCallArgs& call) {
    return Serve(call, [&] { return GetPartitions(); });
  }
  IVqDataPtr OnSetPartitionArmedState(const TVqGatewayCallArgs& call) {
    return Serve(call, [&] { return SetPartitionArmedState(*Request(call)); });
  }
  IVqDataPtr OnGetActions(const TVqGatewayCallArgs& call) {
    return Serve(call, [&] { return GetActions(); });
  }
  IVqDataPtr OnExecuteAction(const TVqGatewayCallArgs& call) {
    return Serve(call, [&] { return ExecuteAction(*Request(call)); });
  }
  IVqDataPtr OnOther(const TVqGatewayCallArgs& call) {
    return Serve(call, [] { return CreateVqData(); });
  }

  void Stop() override {
    if (!monitoring_ || stopped_.exchange(true)) return;
    try {
      alarm_mgr_->SetEventMonitoring(nullptr);
      monitoring_->Stop();
    } catch (const std::exception& e) {
      DebugPrintProcException(e);
    }
  }

 private:
  static IVqDataPtr Request(const TVqGatewayCallArgs& call) { return call.Data ? call.Data : CreateVqData(); }
  // The RTSP server's login is refused; without a site login every call answers an empty
  // document.
  template <typename Answer>
  IVqDataPtr Serve(const TVqGatewayCallArgs& call, Answer answer) {
    if (client_type_ == ctRTSPGateway) RaiseGatewayNotAllowed("AlarmManager." + call.ProcName);
    if (!alarm_mgr_) return CreateVqData();
    return answer();
  }

  // The site's events are followed only from this component's start, while the list was loaded
  // at the login's join: a signal in between would never show. The first list loads the site's
  // current states (a failed load is logged, the list as it is answers and the next list tries
  // again); the event stream keeps them current from then on.
  IVqDataPtr GetDetectors() {
    {
      std::lock_guard<std::mutex> g(reload_lock_);
      if (!reloaded_) {
        try {
          alarm_mgr_->ReloadDetectorList(true);
          reloaded_ = true;
        } catch (const std::exception& e) {
          DebugPrintProcLnException(e);
        }
      }
    }
    return SavedDocuments(alarm_mgr_->Objects().GetDetectors());
  }

  IVqDataPtr GetPartitions() {
    try {
      alarm_mgr_->RefreshPartitionList();
    } catch (const std::exception& e) {
      DebugPrintProcLnException(e);
    }
    return SavedDocuments(alarm_mgr_->Objects().GetPartitions());
  }

  IVqDataPtr GetActions() {
    IVqDataPtr reply = CreateVqData();
    for (const auto& action : alarm_mgr_->Objects().GetActions()) {
      IVqDataPtr doc = action->SaveToVqData();
      const TGUIDArray cameras = alarm_mgr_->GetCameraOnScreenActionCameras(action->GetItemID());
      if (!cameras.empty()) {
        IVqDataPtr list = doc->WriteVqData("ScreenCameraIDs");
        for (const TGUID& camera : cameras) list->AddGUID(camera);
      }
      reply->AddVqData(doc);
    }
    return reply;
  }

  // A refusal of the site (no right, unknown partition) reaches the phone as the site's error:
  // a phone told "done" for an arm that never happened would show a wrong state.
  IVqDataPtr SetPartitionArmedState(const IVqData& request) {
    try {
      if (request.Exists("PartitionID")) {
        alarm_mgr_->SetPartitionArmedState(request.ReadGUID("PartitionID"), request.ReadBoolean("Armed", false));
      } else {
        IVqDataPtr partitions = request.ReadVqData("Partitions");
        for (int i = 0; i < partitions->GetCount(); ++i) {
          IVqDataPtr item = partitions->ReadVqData(i);
          const TGUID id = item->ReadGUID("PartitionID");
          if (id.IsNull()) continue;
          alarm_mgr_->SetPartitionArmedState(id, item->ReadBoolean("Armed", false));
        }
      }
    } catch (const std::exception& e) {
      DebugPrintProcLnException(e);
      throw;
    }
    return CreateVqData();
  }

  IVqDataPtr ExecuteAction(const IVqData& request) {
    const TGUID action_id = request.ReadGUID("ActionID");
    try {
      if (!action_id.IsNull()) alarm_mgr_->ExecuteAction(action_id);
    } catch (const std::exception& e) {
      DebugPrintProcLnException(e);
      throw;
    }
    return CreateVqData();
  }

  const TVqClientType client_type_;
  IVqClientAlarmManagerPtr alarm_mgr_;
  IVqEventMonitoringPtr monitoring_;
  std::atomic<bool> stopped_{false};
  std::mutex reload_lock_;  // held across the first list's load, so a second call waits for it
  bool reloaded_ = false;
};

}  // namespace

void RegisterGatewayAlarmManager(TVqGatewayDispatchTable& table) {
  using Alarms = TVqGatewayClientAlarmManager;
  table.RegisterProcs<Alarms>("AlarmManager",
                              {{"GetDetectors", &Alarms::OnGetDetectors},
                               {"GetPartitions", &Alarms::OnGetPartitions},
                               {"SetPartitionArmedState", &Alarms::OnSetPartitionArmedState},
                               {"GetActions", &Alarms::OnGetActions},
                               {"ExecuteAction", &Alarms::OnExecuteAction},
                               {"", &Alarms::OnOther}});
}

}  // namespace vq
