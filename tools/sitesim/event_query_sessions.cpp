/*
 * Stored events are first filtered by detector and by the user's rights into a time-sorted list,
 * then selected by time and count. Because filtering comes first, withheld events never use up a
 * requested count. A playback call returns its selection as one document, while a search session
 * makes its selection at admission and sends it in batches from the OnConnected callback.
 */
#include "sitesim/event_query_sessions.h"

#include <algorithm>
#include <vector>

#include "core/guid_array.h"
#include "data/compressed_reply.h"
#include "data/vq_data.h"
#include "sitesim/activity_log.h"
#include "sitesim/site_errors.h"

namespace vq::tools {
namespace {

// The time is read once for sorting and comparing; an event without "EventTime" gets 0 and so
// counts as older than any positive time.
struct StoredEvent {
  TUTCTime time = 0;
  IVqDataPtr document;
};

// What the user asking may receive of the stored events.
struct Reader {
  // Both members are references, so a Reader must not outlive the rights and the login name it was
  // built from.
  const EventRights& rights;
  const std::string& login_name;
};

// The stored events of the detectors that the reader may receive, oldest first.
std::vector<StoredEvent> DetectorEvents(const IVqDataPtr& stored, const TGUIDArray& detectors, const Reader& reader) {
  std::vector<StoredEvent> events;
  IVqDataPtr list = stored->ReadVqData("Events");
  for (int i = 0; i < list->GetCount(); ++i) {
    if (list->GetDataType(i) != dtVqData) continue;
    IVqDataPtr event = list->ReadVqData(i);
    if (std::find(detectors.begin(), detectors.end(), event->ReadGUID("DetectorID")) == detectors.end()) continue;
    if (!reader.rights.MayReceive(reader.login_name, *event)) continue;
    events.push_back({event->ReadUTCTime("EventTime", 0), event});
  }
  // The sort is stable: events with equal times keep their stored order, so a count limit that
  // falls among them cuts at the same place each time.
  std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
  return events;
}

// Up to count of the events nearest to t on one side (strictly before or strictly after it),
// oldest first.
std::vector<StoredEvent> NearestEvents(const std::vector<StoredEvent>& events, TUTCTime t, size_t count, bool before) {
  std::vector<StoredEvent> picked;
  if (before) {
    // Walking from the newest end makes the first hits the nearest ones. With times 10, 20, 30,
    // 40, t = 40 and count 2, this picks 30 then 20, and the reversal returns 20, 30.
    for (auto it = events.rbegin(); it != events.rend() && picked.size() < count; ++it) {
      if (it->time < t) picked.push_back(*it);
    }
    std::reverse(picked.begin(), picked.end());
  } else {
    for (const StoredEvent& e : events) {
      if (picked.size() >= count) break;
      if (e.time > t) picked.push_back(e);
    }
  }
  return picked;
}

IVqDataPtr StoredEventsOf(const FixtureStore& fixtures) {
  Fixture stored = fixtures.Find("EventQueryManager.StoredEvents");
  // A missing fixture and one that carries an error both become an empty document, so callers
  // never hold a null pointer.
  return stored.document && !stored.error ? stored.document : CreateVqData();
}

// The detector's stored events that the query asks for, oldest first.
std::vector<StoredEvent> MatchingEvents(const IVqDataPtr& stored, const IVqDataPtr& query_data, const Reader& reader) {
  const TUTCTime start = query_data->ReadUTCTime("StartTime", 0);
  const std::vector<StoredEvent> events = DetectorEvents(stored, {query_data->ReadGUID("DetectorID")}, reader);
  std::vector<StoredEvent> picked;
  if (query_data->Exists("EventCount")) {
    // The clamp must come before the cast: a count of -1 becomes 0 here, but cast directly to
    // size_t it would be a huge number.
    const size_t count = size_t(std::clamp(query_data->ReadInteger("EventCount", 0), 0,
                                           EventQuerySessions::kMaxEventsPerSession));
    // Any direction other than "eqdBackward", a missing one included, searches forward.
    picked = NearestEvents(events, start, count, query_data->ReadString("Direction") == "eqdBackward");
  } else {
    const TUTCTime end = query_data->ReadUTCTime("EndTime", 0);
    for (const StoredEvent& e : events) {
      // The list is ascending, so when a range holds more events than the cap, the oldest are kept
      // and the later ones dropped.
      if (e.time >= start && e.time <= end && picked.size() < size_t(EventQuerySessions::kMaxEventsPerSession)) {
        picked.push_back(e);
      }
    }
  }
  return picked;
}

}  // namespace

IVqDataPtr AnswerEventsAroundTime(const FixtureStore& fixtures, bool before, const IVqDataPtr& arguments,
                                  const EventRights& rights, const std::string& login_name) {
  const IVqDataPtr request = arguments ? arguments : CreateVqData();
  const IVqDataPtr ids = request->ReadVqData("SubDevices");
  // The detector list is searched linearly for each stored event, so its length is bounded before
  // any filtering starts.
  if (ids->GetCount() > EventQuerySessions::kMaxEventsPerSession) {
    throw EVqSite("Too many detectors in one event list request (" + std::to_string(ids->GetCount()) + ").");
  }
  const size_t count =
      size_t(std::clamp(request->ReadInteger("EventCount", 0), 0, EventQuerySessions::kMaxEventsPerSession));
  const std::vector<StoredEvent> events =
      DetectorEvents(StoredEventsOf(fixtures), ids->ReadGUIDs(), Reader{rights, login_name});
  std::vector<StoredEvent> picked = NearestEvents(events, request->ReadUTCTime("Time", 0), count, before);
  // Nearest to the time first.
  if (before) std::reverse(picked.begin(), picked.end());
  IVqDataPtr answer = CreateVqData();
  IVqDataPtr list = answer->WriteVqData("Events");
  for (const StoredEvent& e : picked) list->AddVqData(e.document);
  return answer;
}

IVqDataPtr EventQuerySessions::RegisteredCommands() {
  IVqDataPtr answer = CreateVqData();
  // This must name the same command that OnSessionConnecting accepts, which compares it exactly.
  answer->WriteVqData("QueryCommands")->AddString("AllEvents");
  answer->WriteVqData("Features");
  return answer;
}

// The whole query is evaluated here, before the session is connected. An unsupported command
// throws, so no admission is returned for it.
TVqSessionAdmission EventQuerySessions::OnSessionConnecting(const TVqSessionInfo& info, const IVqDataPtr& user_request) {
  const IVqDataPtr request = user_request ? user_request : CreateVqData();
  if (request->ReadString("QueryCommand") != "AllEvents") {
    throw EVqSite("Command not supported on this server: " + request->ReadString("QueryCommand") + ".");
  }
  const IVqDataPtr query_data = request->ReadVqData("QueryData");
  const IVqDataPtr stored_events = StoredEventsOf(fixtures_);
  const TGUIDArray held = stored_events->ReadVqData("HeldDetectorIDs")->ReadGUIDs();
  const bool hold = std::find(held.begin(), held.end(), query_data->ReadGUID("DetectorID")) != held.end();
  const bool compress = request->ReadVqData("__Compressions")->StringExists("ZLib");
  const std::string user = info.FLogin ? info.FLogin->GetLoginName() : std::string();
  std::vector<StoredEvent> events = MatchingEvents(stored_events, query_data, Reader{rights_, user});
  // Built before the events are moved into the callback, because it reports how many there are.
  const std::string what = "event query of " + Printable(user) +
                           " for detector " + GUIDToString(query_data->ReadGUID("DetectorID")) + " on server " +
                           std::to_string(server_index_) + ": " + std::to_string(events.size()) + " events" +
                           (hold ? ", held" : "");
  TVqSessionAdmission admission;
  admission.Events = shared_from_this();
  // The callback owns its events and flags by value and does not capture this object, so sending
  // needs neither the fixtures nor the rights any more.
  admission.OnConnected = [events = std::move(events), hold, compress, what](const IVqSessionPtr& session) {
    Report(what);
    size_t sent = 0;
    try {
      // The body runs at least once, so a search without matches still sends its "Completed"
      // datagram. 120 events go out as 50, 50 and 20, with "Completed" on the third only.
      do {
        IVqDataPtr data = CreateVqData();
        IVqDataPtr list = data->WriteVqData("Events");
        for (int n = 0; n < kEventsPerDatagram && sent < events.size(); ++n) list->AddVqData(events[sent++].document);
        if (sent > 0) data->WriteUTCTime("RecentTime", events[sent - 1].time);
        const bool last = sent == events.size();
        if (last && !hold) data->WriteBoolean("Completed", true);
        // A held detector without matching events sends nothing at all, as an empty datagram is
        // only worth sending to complete a search.
        if (list->GetCount() > 0 || (last && !hold)) {
          session->SendDatagram("Events", compress ? ServerCompressResponse(data) : data);
        }
      } while (sent < events.size());
    } catch (const std::exception& e) {
      // A failed send leaves the loop, so the remaining events are not tried, and the exception
      // does not reach the caller of the callback.
      Report(std::string("event query datagram not sent: ") + e.what());
    }
  };
  return admission;
}

// No state is kept per session in this object, so "Stop" has nothing to look up or release and
// only answers.
void EventQuerySessions::OnRequest(const IVqRequestPtr& request) {
  if (request->GetCommand() != "Stop") throw EVqSite("Unknown command (" + Printable(request->GetCommand()) + ").");
  Report("event query stopped on server " + std::to_string(server_index_));
  IVqDataPtr answer = CreateVqData();
  answer->WriteUTCTime("RecentTime", 0);
  request->SendResponse(answer);
}

}  // namespace vq::tools
