// The gateway's "EventQueryManager" for one client: a phone browses the site's stored events
// with one synchronous call, "StartEventQuery", while the site answers searches asynchronously
// (one session per detector and server, events pushed back as they are found; see
// client/events/event_query_manager.h). The component starts a counted search of all event
// kinds with a fixed filter through the user's own site connection, waits until it completes,
// and answers
//   {Events: [the event's mobile document, ...]}
// with at most "Count" events strictly after (Forward) or before (backward) "StartTime", oldest
// first. Events keep the site's own site ID.
//
// Request: {Params: {StartTime (UTC time, 0), Count (Integer, 0), Forward (Boolean, true)},
//           DetectorIDs: {GUID items}}.
// What a request means is the search's own rule (TVqEventQueryPick): the scan of the found
// events stops once it holds Count events, so a Count of 0 gives every event on the requested
// side when the nearest found event lies there and none otherwise. What it costs is bounded: an
// answer holds at most kGatewayEventQueryMaxCount events (a larger Count is cut to it, also in
// what the site is asked for), one site search takes at most kGatewayEventQueryMaxDetectors
// detectors (more are searched in parts, one after the other, and merged in time order), and
// the whole call ends at kGatewayEventQueryTimeoutMs (or the call's own shorter time-out): a
// part that has not completed then is stopped, its site sessions closed, and the answer is an
// empty document (no "Events"). No detectors at all searches nothing and answers an empty
// "Events"; a lost site connection raises; a StartTime before 0 is refused as a bad request.
// One search runs per client at a time; a second call waits for the first. Any other procedure
// answers an empty document.
#pragma once

#include <cstdint>
#include <vector>

#include "client/events/event_query_manager.h"

namespace vq {

inline constexpr int32_t kGatewayEventQueryMaxCount = 1000;
inline constexpr int32_t kGatewayEventQueryMaxDetectors = 64;
inline constexpr uint32_t kGatewayEventQueryTimeoutMs = 120000;

// The events a "StartEventQuery" answers, picked from the results of its searches as they
// complete (each oldest first). Forward: the found events are scanned oldest first and those
// strictly after the start are taken; backward: newest first, those strictly before it. The
// scan stops once the events taken number exactly `count` (tested after every examined event,
// also one not taken), or kGatewayEventQueryMaxCount. Only what the answer can still need is
// kept between searches.
class TVqEventQueryPick {
 public:
  TVqEventQueryPick(TUTCTime start_time, int32_t count, bool forward);
  void Add(const TVqEventQueryResults& results);
  // The picked events, oldest first.
  std::vector<IVqEventPtr> Events() const;

 private:
  bool OnSide(TUTCTime time) const { return forward_ ? time > start_ : time < start_; }

  const TUTCTime start_;
  const int32_t count_;
  const bool forward_;
  // At most the events the answer may hold, nearest to the start, oldest first.
  TVqEventQueryResults kept_;
  // The first event the scan examines: the oldest found (forward) or the newest (backward).
  bool any_ = false;
  TUTCTime first_examined_ = 0;
};

class TVqGatewayDispatchTable;
// "EventQueryManager": "StartEventQuery", and every other procedure answered with an empty
// document.
void RegisterGatewayEventQuery(TVqGatewayDispatchTable& table);

}  // namespace vq
