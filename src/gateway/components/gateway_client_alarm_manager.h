// The gateway's "AlarmManager" for one client: a phone lists the site's detectors, partitions and
// actions, arms and disarms partitions and executes actions. The calls are not forwarded as they
// are; they are answered from the client alarm manager that the phone user's own site
// connection keeps (alarms/client_alarm_manager.h), so every command reaches the site under the
// phone user's own login and rights. Replies carry each object's own saved document.
//
//   "GetDetectors"            one unnamed document per detector, in the manager's order; the
//                             client's first one loads the list with the site's states
//   "GetPartitions"           the partitions, after a refresh (a failed refresh is logged and the
//                             partitions already known are answered)
//   "GetActions"              the actions, each with "ScreenCameraIDs" (unnamed GUIDs) when
//                             cameras show it on screen
//   "SetPartitionArmedState"  {PartitionID, Armed (default false)} or {Partitions: [{PartitionID,
//                             Armed}]}: an empty document; the site's refusal reaches the phone
//   "ExecuteAction"           {ActionID}: an empty document; the site's refusal reaches the phone
//   anything else             an empty document
//
// The RTSP server's own login gets no alarm calls: its site connection is not a phone user's.
#pragma once

namespace vq {

class TVqGatewayDispatchTable;
// "AlarmManager": the five procedures above, and every other one. The component also follows the site's event stream (through
// an event monitoring engine of the user's own, made on the client's first alarm call), so
// detector states stay current between two loads of the detector list; what happened before
// that call reaches the phone through the load of its first "GetDetectors".
void RegisterGatewayAlarmManager(TVqGatewayDispatchTable& table);

}  // namespace vq
