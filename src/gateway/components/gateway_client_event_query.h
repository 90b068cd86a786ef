// The gateway's "EventQueryManager" for one client: a phone browses the site's stored events
// with one synchronous call, "StartEventQuery", while the site answers searches asynchronously
// (one session per detector and server, events pushed back as they are found; see
// client/events/event_query_manager.h). The component starts a counted search of all event kinds with a
// fixed filter through the user's own site connection, waits until it completes, and answers
//   {Events: [the event's mobile document, ...]}
// with at most "Count" events strictly after (Forward) or before (backward) "StartTime", oldest
// first. Events keep the site's own site ID.
//
// Request: {Params: {StartTime (UTC time, 0), Count (Integer), Forward (Boolean, true)},
//           DetectorIDs: {GUID items}}.
// Limits: Count 1 to kGatewayEventQueryMaxCount, 1 to kGatewayEventQueryMaxDetectors detectors,
// a StartTime not before 0; anything else is refused with a coded "bad request" error naming the
// limit. A search that does not complete within kGatewayEventQueryTimeoutMs (or the call's own
// shorter time-out) is stopped, its site sessions closed, and the answer is an empty document
// (no "Events"). One search runs per client at a time; a second call waits for the first.
// Any other procedure answers an empty document.
#pragma once

#include <cstdint>

namespace vq {

inline constexpr int32_t kGatewayEventQueryMaxCount = 1000;
inline constexpr int32_t kGatewayEventQueryMaxDetectors = 64;
inline constexpr uint32_t kGatewayEventQueryTimeoutMs = 120000;

class TVqGatewayDispatchTable;
// "EventQueryManager": "StartEventQuery", and every other procedure answered with an empty
// document.
void RegisterGatewayEventQuery(TVqGatewayDispatchTable& table);

}  // namespace vq
