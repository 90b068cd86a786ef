/*
 * Fills a dispatch table with the site procedures the gateway forwards and the routes of its
 * components. MakeGatewayDispatchTable builds a fresh table through RegisterGatewayComponents, and
 * DefaultGatewayDispatchTable keeps one such table for the whole process. Registrations a caller
 * adds to a table of its own do not reach the shared one.
 */
#include "gateway/components/gateway_components.h"

#include <memory>

#include "gateway/components/gateway_camera_procs.h"
#include "gateway/components/gateway_client_alarm_manager.h"
#include "gateway/components/gateway_client_event_monitoring.h"
#include "gateway/components/gateway_client_event_query.h"
#include "gateway/components/gateway_client_playback.h"
#include "gateway/components/gateway_client_video_monitoring.h"
#include "gateway/components/gateway_kick_users.h"
#include "gateway/components/gateway_push.h"

namespace vq {

void RegisterGatewayComponents(TVqGatewayDispatchTable& table) {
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
  RegisterGatewayPushMessages(table);
}

TVqGatewayDispatchTable MakeGatewayDispatchTable() {
  TVqGatewayDispatchTable table;
  RegisterGatewayComponents(table);
  return table;
}

// Built on the first call; C++ runs a function's static initialiser once even when several threads
// arrive together. The table is const from then on.
TVqGatewayDispatchTablePtr DefaultGatewayDispatchTable() {
  static const TVqGatewayDispatchTablePtr table = std::make_shared<const TVqGatewayDispatchTable>(MakeGatewayDispatchTable());
  return table;
}

}  // namespace vq
