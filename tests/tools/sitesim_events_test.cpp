// The simulated site's events without a network: the event document's items in the site's
// order with the values a request names, and the subscriptions' refusals and clean-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "data/vq_data.h"
#include "sitesim/event_source.h"
#include "sitesim/site_errors.h"
#include "sitesim/stream_output.h"

namespace vq::tools {
namespace {

// The null request stands for a call that names nothing, so the 26 names are the items present
// without being asked for. They are compared as an ordered list: an item added, dropped or moved
// fails here.
TEST(SiteEventsTest, TheDocumentHasTheSiteOrderAndTheNamedValues) {
  const TGUID site = CreateGUID();
  IVqDataPtr plain = BuildEventDocument(nullptr, site);
  EXPECT_EQ(plain->GetNames(),
            (std::vector<std::string>{"EventCode", "MessageCode", "Enabled", "MessageText", "EventType",
                                      "EventCategory", "DetectorEventType", "EventID", "SiteID", "DetectorID",
                                      "DetectorName", "DetectorClassName", "DetectorClassType", "DetectorVersion",
                                      "EventTime", "Priority", "State", "DetectorState", "LocationType", "HasImages",
                                      "SourceName", "ViewActionID", "ViewActionSiteID", "ViewActionType",
                                      "ViewActionRestoreTime", "EnabledInILV"}));
  EXPECT_EQ(plain->ReadGUID("SiteID"), site);
  EXPECT_FALSE(plain->ReadGUID("EventID").IsNull());
  // Two builds from the same input differ in EventID, so a repeated event is a new event to
  // whoever receives it.
  EXPECT_NE(BuildEventDocument(nullptr, site)->ReadGUID("EventID"), plain->ReadGUID("EventID"));

  // The optional items appear in their places when named.
  IVqDataPtr given = CreateVqData();
  // EventCode and MessageText are in the plain list and only take the given value; FilterOut,
  // RelatedEventID, SourceID and EventInfo are not in it and must be added. The umlaut in the
  // message would show text damaged on its way through the document.
  given->WriteInteger("EventCode", 77);
  given->WriteText("MessageText", "Tür offen");
  given->WriteBoolean("FilterOut", true);
  given->WriteGUID("RelatedEventID", CreateGUID());
  given->WriteGUID("SourceID", CreateGUID());
  IVqDataPtr info = CreateVqData();
  info->WriteText("Text", "zone 3");
  given->WriteVqData("EventInfo", info);
  IVqDataPtr full = BuildEventDocument(given, site);
  const std::vector<std::string> names = full->GetNames();
  // False when either name is missing, so each check below proves that the item is there as well
  // as where it stands.
  auto before = [&](const std::string& a, const std::string& b) {
    auto ia = std::find(names.begin(), names.end(), a), ib = std::find(names.begin(), names.end(), b);
    return ia != names.end() && ib != names.end() && ia < ib;
  };
  // The outer two names of each pair of checks are neighbours in the plain list. FilterOut, for
  // one, must fall between DetectorEventType and EventID, so no item of the plain order may slip
  // in between.
  EXPECT_TRUE(before("DetectorEventType", "FilterOut") && before("FilterOut", "EventID"));
  EXPECT_TRUE(before("EventID", "RelatedEventID") && before("RelatedEventID", "SiteID"));
  EXPECT_TRUE(before("HasImages", "SourceID") && before("SourceID", "SourceName"));
  EXPECT_TRUE(before("SourceName", "EventInfo") && before("EventInfo", "ViewActionID"));
  EXPECT_EQ(full->ReadInteger("EventCode"), 77);
  EXPECT_EQ(full->ReadText("MessageText"), "Tür offen");
  EXPECT_EQ(full->ReadVqData("EventInfo")->ReadText("Text"), "zone 3");
}

TEST(SiteEventsTest, SubscriptionsRefuseWhatIsNotTheirsAndForgetGoneStreams) {
  const TGUID site = CreateGUID();
  EventSource events(std::make_shared<StreamOutput>(), site);
  auto args = [&](const TGUID& s, const TGUID& stream) {
    IVqDataPtr d = CreateVqData();
    d->WriteGUID("SiteID", s);
    d->WriteGUID("StreamID", stream);
    return d;
  };
  // A null answer means that the call is left to others; a call that is the source's own but
  // wrongly made throws instead, as the next three do.
  EXPECT_EQ(events.HandleCall("GetEvents", args(site, CreateGUID())), nullptr);  // not ours
  // In turn: another site's ID, a null stream ID and no arguments at all. The count checked after
  // them shows that a refused start leaves no subscription behind.
  EXPECT_THROW(events.HandleCall("StartEventMonitoringTCP", args(CreateGUID(), CreateGUID())), EVqSite);
  EXPECT_THROW(events.HandleCall("StartEventMonitoringTCP", args(site, TGUID{})), EVqSite);
  EXPECT_THROW(events.HandleCall("StartEventMonitoringTCP", nullptr), EVqSite);
  EXPECT_EQ(events.SubscriptionCount(), 0u);

  const TGUID stream = CreateGUID();
  ASSERT_NE(events.HandleCall("StartEventMonitoringTCP", args(site, stream)), nullptr);
  EXPECT_EQ(events.SubscriptionCount(), 1u);
  EXPECT_NE(events.HandleCall("StopEventMonitoringTCP", args(site, CreateGUID())), nullptr);  // unknown: fine
  EXPECT_EQ(events.SubscriptionCount(), 1u);
  // Counts just below zero and just above kMaxCount are refused by an exception, even with a
  // subscriber waiting.
  EXPECT_THROW(events.Send(nullptr, -1), EVqSite);
  EXPECT_THROW(events.Send(nullptr, EventSource::kMaxCount + 1), EVqSite);
  // No session is bound to the stream: nothing is sent and the subscription goes.
  EXPECT_EQ(events.Send(nullptr, 1).sent, 0);
  // The clean-up happens within Send: one subscription before the call, none after it. Nobody
  // called stop, so a stream that went away without one is dropped at the next event.
  EXPECT_EQ(events.SubscriptionCount(), 0u);
}

// A user is withheld the events of the cameras he has no right to, by the event's source or its
// view action; the other users, and his other events, are not.
TEST(SiteEventsTest, RightsWithholdTheEventsOfADeniedCameraFromItsUserAlone) {
  const TGUID denied = CreateGUID(), allowed = CreateGUID();
  EventRights rights;
  // The denial is held under the user's name as written, which is why "Guest" and "demo" below
  // receive everything.
  rights.DenyCameras("guest", GUIDToString(denied));
  struct Case {
    const char* user;
    TGUID source;
    const char* view_type;
    TGUID view_id;
    bool receives;
  } cases[] = {
      {"guest", denied, "vatNone", TGUID{}, false},
      {"guest", TGUID{}, "vatCamera", denied, false},
      {"guest", allowed, "vatCamera", denied, false},
      {"guest", TGUID{}, "vatView", denied, true},  // a view, not a camera
      {"guest", allowed, "vatNone", TGUID{}, true},
      {"guest", TGUID{}, "vatNone", TGUID{}, true},
      {"Guest", denied, "vatNone", TGUID{}, true},  // another login name
      {"demo", denied, "vatCamera", denied, true},
  };
  // Either path to the denied camera is enough: in the third case the source is allowed, but the
  // view action shows the denied camera, so the event is withheld. With vatView the same ID does
  // not count, because the type says whether ViewActionID means a camera.
  for (const Case& c : cases) {
    IVqDataPtr given = CreateVqData();
    // A null source leaves SourceID out of the document altogether, so those cases also cover an
    // event without a source.
    if (!c.source.IsNull()) given->WriteGUID("SourceID", c.source);
    given->WriteString("ViewActionType", c.view_type);
    given->WriteGUID("ViewActionID", c.view_id);
    EXPECT_EQ(rights.MayReceive(c.user, *BuildEventDocument(given, CreateGUID())), c.receives)
        << c.user << " " << c.view_type;
  }
}

}  // namespace
}  // namespace vq::tools
