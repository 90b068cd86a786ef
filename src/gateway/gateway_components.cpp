#include "gateway/gateway_components.h"

#include <memory>

#include "gateway/gateway_camera_procs.h"
#include "gateway/gateway_client_alarm_manager.h"
#include "gateway/gateway_client_event_monitoring.h"
#include "gateway/gateway_client_event_query.h"
#include "gateway/gateway_client_playback.h"
#include "gateway/gateway_client_video_monitoring.h"
#include "gateway/gateway_kick_users.h"

namespace vq {

void RegisterGatewayComponents(TVqGatewayDispatchTable& table) {
  // Known components whose handlers are not built yet: refused as not available, so a phone
  // can tell a missing feature from an empty answer. Each relay replaces its rows when it
  // registers below.
  for (const char* proc : {"SubscribePushMessages", "UnsubscribePushMessages", "UpdateSettings"}) {
    table.Refuse("PushMessageManager", proc);
  }
  // The answer holds RTSP users' passwords: only the RTSP server's own login gets it.
  table.Forward("SecurityManager", "QueryRTSPUser", kGatewaySiteCallTimeoutS, ctRTSPGateway);
  table.Forward("DeviceManager", "GetDeviceList", 0);

  RegisterGatewayKickUsers(table);
  RegisterGatewayCameraProcs(table);
  RegisterGatewayEventRelay(table);
  RegisterGatewayVideoRelay(table);
  RegisterGatewayAlarmManager(table);
  RegisterGatewayEventQuery(table);
  RegisterGatewayPlaybackRelay(table);
}

TVqGatewayDispatchTable MakeGatewayDispatchTable() {
  TVqGatewayDispatchTable table;
  RegisterGatewayComponents(table);
  return table;
}

TVqGatewayDispatchTablePtr DefaultGatewayDispatchTable() {
  static const TVqGatewayDispatchTablePtr table = std::make_shared<const TVqGatewayDispatchTable>(MakeGatewayDispatchTable());
  return table;
}

}  // namespace vq
