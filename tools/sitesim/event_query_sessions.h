// The "EventQueryManager" search sessions of a simulated server. A client opens one session per
// detector and server with the query as its opening request ({QueryCommand, QueryData:
// {DetectorID, StartTime, EndTime | EventCount + Direction, ...}}); the server answers from its
// stored events, the fixture "EventQueryManager.StoredEvents" ({Events: [event documents],
// HeldDetectorIDs: [GUIDs]}; a "server<index>/" fixture gives one server its own), and pushes
// the detector's matching events back in "Events" datagrams of at most kEventsPerDatagram,
// oldest first, the last one with "Completed" true. The search of a held detector never
// completes (the client's time-out or "Stop" is what ends it). A count query takes the EventCount events nearest to StartTime on
// its side (strictly after it forward, strictly before it backward); a time-range query those in
// [StartTime, EndTime]. "Stop" answers {RecentTime}. Replies are compressed when the request
// asked for it. "GetRegisteredCommands" of the component answers {QueryCommands: ["AllEvents"],
// Features: {}}.
//
// The playback event lists ("PlaybackManager"."GetEventsBeforeTime" / "GetEventsAfterTime",
// {Time, EventCount, SubDevices: [detector IDs]}) are answered from the same stored events:
// {Events: [...]}, up to EventCount of the listed detectors' events strictly before (after)
// Time, the nearest first. Both leave out the events the asking user may not receive
// (event_rights.h).
#pragma once

#include <memory>

#include "comm/session/session_intf.h"
#include "sitesim/event_rights.h"
#include "sitesim/fixture_store.h"

namespace vq::tools {

// The answer to "GetEventsBeforeTime" (before) or "GetEventsAfterTime" from the server's stored
// events; raises EVqSite on more detectors than a session may send events.
IVqDataPtr AnswerEventsAroundTime(const FixtureStore& fixtures, bool before, const IVqDataPtr& arguments,
                                  const EventRights& rights, const std::string& login_name);

class EventQuerySessions final : public IVqSessionManager,
                                 public IVqSessionEvents,
                                 public std::enable_shared_from_this<EventQuerySessions> {
 public:
  static constexpr int kEventsPerDatagram = 50;
  // At most this many events of one detector are sent to one session.
  static constexpr int kMaxEventsPerSession = 10000;

  EventQuerySessions(const FixtureStore& fixtures, int server_index, EventRights rights = {})
      : fixtures_(fixtures), server_index_(server_index), rights_(std::move(rights)) {}

  TVqSessionAdmission OnSessionConnecting(const TVqSessionInfo& info, const IVqDataPtr& user_request) override;
  void OnRequest(const IVqRequestPtr& request) override;
  void OnDatagram(const IVqDatagramPtr&) override {}
  void OnDisconnect(const IVqSessionPtr&) override {}

  // The answer to "EventQueryManager"."GetRegisteredCommands".
  static IVqDataPtr RegisteredCommands();

 private:
  const FixtureStore& fixtures_;
  const int server_index_;
  const EventRights rights_;
};

}  // namespace vq::tools
