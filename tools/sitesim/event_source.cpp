/*
 * Subscription calls maintain a map from stream to user, and Send works through a copy of it: for
 * each stream it builds the event documents, checks them against that user's rights and writes
 * them. The mutex guards the map alone and is not held while documents are built or written, so a
 * slow stream does not block starts and stops. Send also prunes the map when a write shows that a
 * stream is gone.
 */
#include "sitesim/event_source.h"

#include <exception>
#include <vector>

#include "core/utc_time.h"
#include "data/vq_data.h"
#include "events/event.h"
#include "sitesim/activity_log.h"
#include "sitesim/site_errors.h"
#include "sitesim/stream_output.h"

namespace vq::tools {
namespace {

// This and the helpers below let BuildEventDocument treat a null document like one that names no
// values.
std::string Str(const IVqDataPtr& given, const char* name, const char* def) {
  return given ? given->ReadString(name, def) : std::string(def);
}
std::string Txt(const IVqDataPtr& given, const char* name, const char* def) {
  return given ? given->ReadText(name, def) : std::string(def);
}
int32_t Int(const IVqDataPtr& given, const char* name, int32_t def) {
  return given ? given->ReadInteger(name, def) : def;
}
bool Bool(const IVqDataPtr& given, const char* name, bool def) {
  return given ? given->ReadBoolean(name, def) : def;
}
TGUID Guid(const IVqDataPtr& given, const char* name) { return given ? given->ReadGUID(name) : TGUID{}; }

}  // namespace

IVqDataPtr BuildEventDocument(const IVqDataPtr& given, const TGUID& site_id) {
  IVqDataPtr d = CreateVqData();
  // The event message's part.
  d->WriteInteger("EventCode", Int(given, "EventCode", 1));
  d->WriteInteger("MessageCode", Int(given, "MessageCode", 0));
  d->WriteBoolean("Enabled", Bool(given, "Enabled", true));
  d->WriteText("MessageText", Txt(given, "MessageText", "Simulated event"));
  d->WriteString("EventType", Str(given, "EventType", "etSignal"));
  d->WriteString("EventCategory", Str(given, "EventCategory", "ecNormal"));
  d->WriteString("DetectorEventType", Str(given, "DetectorEventType", "detSimpleEvent"));
  // Written only when true, so an ordinary event does not carry the item at all.
  if (Bool(given, "FilterOut", false)) d->WriteBoolean("FilterOut", true);
  // The event's own part.
  const TGUID event_id = Guid(given, "EventID");
  // A null ID means none was named, so each call makes a new one. Sending 3 events to 2 streams
  // builds 6 documents with 6 IDs, whereas a named ID is repeated in all of them.
  d->WriteGUID("EventID", event_id.IsNull() ? CreateGUID() : event_id);
  if (TGUID related = Guid(given, "RelatedEventID"); !related.IsNull()) d->WriteGUID("RelatedEventID", related);
  const TGUID given_site = Guid(given, "SiteID");
  d->WriteGUID("SiteID", given_site.IsNull() ? site_id : given_site);
  // Written even when null, unlike "RelatedEventID" and "SourceID", which are left out in that
  // case.
  d->WriteGUID("DetectorID", Guid(given, "DetectorID"));
  d->WriteText("DetectorName", Txt(given, "DetectorName", "Simulated detector"));
  d->WriteString("DetectorClassName", Str(given, "DetectorClassName", "TVqSimulatedDetector"));
  d->WriteString("DetectorClassType", Str(given, "DetectorClassType", "ctSystem"));
  d->WriteInteger("DetectorVersion", Int(given, "DetectorVersion", 1));
  d->WriteUTCTime("EventTime", given ? given->ReadUTCTime("EventTime", GetSystemTimeAsUTCTime())
                                     : GetSystemTimeAsUTCTime());
  d->WriteInteger("Priority", Int(given, "Priority", 0));
  d->WriteString("State", Str(given, "State", "desSimpleEvent"));
  d->WriteString("DetectorState", Str(given, "DetectorState", "dsNormal"));
  d->WriteString("LocationType", Str(given, "LocationType", "ltSystem"));
  d->WriteBoolean("HasImages", Bool(given, "HasImages", false));
  if (TGUID source = Guid(given, "SourceID"); !source.IsNull()) d->WriteGUID("SourceID", source);
  d->WriteText("SourceName", Txt(given, "SourceName", ""));
  if (given && given->Exists("EventInfo")) d->WriteVqData("EventInfo", given->ReadVqData("EventInfo"));
  d->WriteGUID("ViewActionID", Guid(given, "ViewActionID"));
  d->WriteGUID("ViewActionSiteID", Guid(given, "ViewActionSiteID"));
  d->WriteString("ViewActionType", Str(given, "ViewActionType", "vatNone"));
  d->WriteInteger("ViewActionRestoreTime", Int(given, "ViewActionRestoreTime", 0));
  d->WriteBoolean("EnabledInILV", Bool(given, "EnabledInILV", false));
  // What goes out is the event record's own document, as a server writes it.
  return TVqEvent(d).SaveToVqData();
}

IVqDataPtr EventSource::HandleCall(const std::string& procedure, const IVqDataPtr& arguments,
                                   const std::string& login_name) {
  if (procedure != "StartEventMonitoringTCP" && procedure != "StopEventMonitoringTCP") return nullptr;
  const TGUID site = arguments ? arguments->ReadGUID("SiteID") : TGUID{};
  const TGUID stream = arguments ? arguments->ReadGUID("StreamID") : TGUID{};
  if (site != site_id_) throw EVqSite("Unknown site " + GUIDToString(site));
  // This check also covers null arguments, which give a null stream ID. The code below can
  // therefore use the arguments pointer without testing it again.
  if (stream.IsNull()) throw EVqSite("No StreamID");
  if (procedure == "StartEventMonitoringTCP") {
    std::lock_guard<std::mutex> g(lock_);
    // The limit applies only to new streams: at 4096 entries, a stream already listed can still
    // start again.
    if (subscriptions_.size() >= kMaxSubscriptions && !subscriptions_.count(stream)) {
      throw EVqSite("Too many event subscriptions");
    }
    // A second start on the same stream replaces its host and login name, so later events follow
    // the new user's rights.
    subscriptions_[stream] = Subscriber{arguments->ReadGUID("HostID"), login_name};
  } else {
    std::lock_guard<std::mutex> g(lock_);
    // Erasing an unknown stream does nothing, so a repeated stop gets the same empty answer as the
    // first.
    subscriptions_.erase(stream);
  }
  if (procedure == "StartEventMonitoringTCP") {
    Report("events started on stream " + GUIDToString(stream) + " for host " +
           GUIDToString(arguments->ReadGUID("HostID")));
  } else {
    Report("events stopped on stream " + GUIDToString(stream));
  }
  return CreateVqData();
}

EventSource::SendResult EventSource::Send(const IVqDataPtr& event, int count) {
  if (count < 0 || count > kMaxCount) throw EVqSite("Event count out of range");
  std::vector<std::pair<TGUID, std::string>> targets;
  {
    std::lock_guard<std::mutex> g(lock_);
    // The targets are copied so that the lock is free during the writes. A stream that subscribes
    // after this point gets nothing from this call, and one stopped meanwhile may still be written
    // to.
    for (const auto& [stream, subscriber] : subscriptions_) targets.emplace_back(stream, subscriber.login_name);
  }
  // Without a writer every target starts as not bound, so a send with a positive count drops all
  // of them.
  IVqStreamWriterControlPtr writer = streams_ ? streams_->Get() : nullptr;
  SendResult result;
  for (const auto& [stream, user] : targets) {
    bool bound = writer != nullptr;
    bool withheld = false;
    for (int n = 0; n < count && bound; ++n) {
      IVqDataPtr document = BuildEventDocument(event, site_id_);
      // The check runs on the finished document, so it sees the values that would really go out. A
      // withheld event leaves the stream bound and keeps its subscription.
      if (!rights_.MayReceive(user, *document)) {
        withheld = true;
        ++result.withheld;
        continue;
      }
      // The first failed write ends the loop for this stream. If the second of 3 events fails, one
      // is counted as sent and the third is not tried.
      bound = writer->WriteTCPStreamSync(stream, "Event", document);
      if (bound) ++result.sent;
    }
    if (withheld) Report("events withheld from " + Printable(user) + ": no right to the event's camera");
    // A stream no longer bound (the client closed it, the link died) is forgotten.
    if (!bound && count > 0) {
      // A count of 0 never gets here: no write was tried, so nothing is known about the stream and
      // its subscription stays.
      std::lock_guard<std::mutex> g(lock_);
      subscriptions_.erase(stream);
      Report("events of stream " + GUIDToString(stream) + " ended: the stream is not bound");
    }
  }
  return result;
}

size_t EventSource::SubscriptionCount() const {
  std::lock_guard<std::mutex> g(lock_);
  return subscriptions_.size();
}

}  // namespace vq::tools
