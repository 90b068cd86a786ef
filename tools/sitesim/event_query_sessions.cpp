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

struct StoredEvent {
  TUTCTime time = 0;
  IVqDataPtr document;
};

// The detector's stored events that the query asks for, oldest first.
std::vector<StoredEvent> MatchingEvents(const IVqDataPtr& stored, const IVqDataPtr& query_data) {
  const TGUID detector = query_data->ReadGUID("DetectorID");
  const TUTCTime start = query_data->ReadUTCTime("StartTime", 0);
  std::vector<StoredEvent> events;
  IVqDataPtr list = stored->ReadVqData("Events");
  for (int i = 0; i < list->GetCount(); ++i) {
    if (list->GetDataType(i) != dtVqData) continue;
    IVqDataPtr event = list->ReadVqData(i);
    if (event->ReadGUID("DetectorID") != detector) continue;
    events.push_back({event->ReadUTCTime("EventTime", 0), event});
  }
  std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
  std::vector<StoredEvent> picked;
  if (query_data->Exists("EventCount")) {
    const size_t count = size_t(std::clamp(query_data->ReadInteger("EventCount", 0), 0,
                                           EventQuerySessions::kMaxEventsPerSession));
    if (query_data->ReadString("Direction") == "eqdBackward") {
      for (auto it = events.rbegin(); it != events.rend() && picked.size() < count; ++it) {
        if (it->time < start) picked.push_back(*it);
      }
      std::reverse(picked.begin(), picked.end());
    } else {
      for (const StoredEvent& e : events) {
        if (picked.size() >= count) break;
        if (e.time > start) picked.push_back(e);
      }
    }
  } else {
    const TUTCTime end = query_data->ReadUTCTime("EndTime", 0);
    for (const StoredEvent& e : events) {
      if (e.time >= start && e.time <= end && picked.size() < size_t(EventQuerySessions::kMaxEventsPerSession)) {
        picked.push_back(e);
      }
    }
  }
  return picked;
}

}  // namespace

IVqDataPtr EventQuerySessions::RegisteredCommands() {
  IVqDataPtr answer = CreateVqData();
  answer->WriteVqData("QueryCommands")->AddString("AllEvents");
  answer->WriteVqData("Features");
  return answer;
}

TVqSessionAdmission EventQuerySessions::OnSessionConnecting(const TVqSessionInfo& info, const IVqDataPtr& user_request) {
  const IVqDataPtr request = user_request ? user_request : CreateVqData();
  if (request->ReadString("QueryCommand") != "AllEvents") {
    throw EVqSite("Command not supported on this server: " + request->ReadString("QueryCommand") + ".");
  }
  const IVqDataPtr query_data = request->ReadVqData("QueryData");
  Fixture stored = fixtures_.Find("EventQueryManager.StoredEvents");
  const IVqDataPtr stored_events = stored.document && !stored.error ? stored.document : CreateVqData();
  const TGUIDArray held = stored_events->ReadVqData("HeldDetectorIDs")->ReadGUIDs();
  const bool hold = std::find(held.begin(), held.end(), query_data->ReadGUID("DetectorID")) != held.end();
  const bool compress = request->ReadVqData("__Compressions")->StringExists("ZLib");
  std::vector<StoredEvent> events = MatchingEvents(stored_events, query_data);
  const std::string what = "event query of " + Printable(info.FLogin ? info.FLogin->GetLoginName() : std::string()) +
                           " for detector " + GUIDToString(query_data->ReadGUID("DetectorID")) + " on server " +
                           std::to_string(server_index_) + ": " + std::to_string(events.size()) + " events" +
                           (hold ? ", held" : "");
  TVqSessionAdmission admission;
  admission.Events = shared_from_this();
  admission.OnConnected = [events = std::move(events), hold, compress, what](const IVqSessionPtr& session) {
    Report(what);
    size_t sent = 0;
    try {
      do {
        IVqDataPtr data = CreateVqData();
        IVqDataPtr list = data->WriteVqData("Events");
        for (int n = 0; n < kEventsPerDatagram && sent < events.size(); ++n) list->AddVqData(events[sent++].document);
        if (sent > 0) data->WriteUTCTime("RecentTime", events[sent - 1].time);
        const bool last = sent == events.size();
        if (last && !hold) data->WriteBoolean("Completed", true);
        if (list->GetCount() > 0 || (last && !hold)) {
          session->SendDatagram("Events", compress ? ServerCompressResponse(data) : data);
        }
      } while (sent < events.size());
    } catch (const std::exception& e) {
      Report(std::string("event query datagram not sent: ") + e.what());
    }
  };
  return admission;
}

void EventQuerySessions::OnRequest(const IVqRequestPtr& request) {
  if (request->GetCommand() != "Stop") throw EVqSite("Unknown command (" + Printable(request->GetCommand()) + ").");
  Report("event query stopped on server " + std::to_string(server_index_));
  IVqDataPtr answer = CreateVqData();
  answer->WriteUTCTime("RecentTime", 0);
  request->SendResponse(answer);
}

}  // namespace vq::tools
