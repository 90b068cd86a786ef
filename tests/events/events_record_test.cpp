/*
 * Checks how an event record is filled from a document or from its full constructor, what it
 * derives from that input, and what it writes back. Most tests build a small document, construct a
 * TVqEvent from it and compare the getters with expected values. The detector version decides
 * which of the two states is the source and which is derived from it, so the old and new rules
 * have a table each. Later tests save a record and load it again, comparing raw bytes to show that
 * a round trip loses nothing and that reading leaves a document as it was.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/utc_time.h"
#include "data/vq_data.h"
#include "events/event.h"
#include "events/event_info_parser.h"
#include "support/event_documents.h"
#include "support/expect_raise.h"

namespace vq {
namespace {

const TGUID kSite = StringToGUID("{11111111-2222-3333-4444-555555555555}");
const TGUID kDetector = StringToGUID("{AAAAAAAA-2222-3333-4444-555555555555}");

// The default version of -1 writes no "DetectorVersion" item at all, while 0 is written as a real
// value. Tests that rely on a missing version must therefore leave the argument out and not pass
// 0.
IVqDataPtr Doc(std::initializer_list<std::pair<const char*, const char*>> strings, int32_t version = -1) {
  IVqDataPtr d = CreateVqData();
  for (const auto& [name, value] : strings) d->WriteString(name, value);
  if (version >= 0) d->WriteInteger("DetectorVersion", version);
  return d;
}

// A plate event of a v2.0 detector with every optional part present.
IVqEventPtr PlateEvent() {
  // The entry's detSignal matters later: the event gets no state of its own, so its signal states
  // have to come from this entry.
  auto message = std::make_shared<TVqAlarmEventMessage>(3, 0x102801, etAlarm, ecNormal, detSignal);
  message->SetMessageText("Plate found");
  return std::make_shared<const TVqEvent>(message, 133000000000000, kDetector, "Gate camera", "AlarmDetectorLPR",
                                          TVqVersion(2, 0), ctOnBoardCamera, true, ltOnBoard, kSite,
                                          StringToGUID("{BBBBBBBB-2222-3333-4444-555555555555}"), "Gate",
                                          testing::PlateEventInfo());
}

TEST(EventsRecordTest, ADocumentWithOnlyAClassNameTakesEveryDefault) {
  // Taken before the event is built, because a document without "EventTime" gets the current time,
  // which can then only be equal or later.
  const int64_t before = GetSystemTimeAsUTCTime();
  TVqEvent e(Doc({{"DetectorClassName", "AlarmDetectorMotion"}}));
  EXPECT_EQ(e.GetEventCode(), 0);
  EXPECT_EQ(e.GetMessageCode(), 0);
  EXPECT_TRUE(e.GetEnabled());
  EXPECT_FALSE(e.IsAlarm());
  EXPECT_FALSE(e.IsTechnical());
  EXPECT_EQ(e.GetEventCategory(), kVqEnumNone);
  EXPECT_EQ(e.GetDetectorEventType(), kVqEnumNone);
  EXPECT_GE(e.GetEventTime(), before);
  // A missing version counts as 0, so the rule for old detectors applies and the event state below
  // decides the detector state: desInitBegin gives dsInit.
  EXPECT_EQ(e.GetDetectorVersion().AsInteger(), 0u);
  EXPECT_EQ(e.GetState(), desInitBegin);
  EXPECT_EQ(e.GetDetectorState(), dsInit);
  EXPECT_EQ(e.GetLocationType(), ltOnBoard);
  EXPECT_EQ(e.GetDetectorClassType(), ctSystem);
  EXPECT_EQ(e.GetViewActionType(), vatUndefined);
  EXPECT_TRUE(e.GetEnabledInILV());
  EXPECT_EQ(e.GetEventInfo(), nullptr);
  EXPECT_EQ(e.GetDetectorClassName(), "AlarmDetectorMotion");
}

TEST(EventsRecordTest, StatesOfOldDetectorsFollowTheEventState) {
  // Each row gives the "State" text, the event state read from it and the detector state that
  // follows. Names match whatever their case, as "DESSIGNAL" shows. An unknown name such as
  // "nonsense" becomes desSimpleEvent, unlike a missing item, which gives desInitBegin when there
  // is no detector event type either.
  const struct {
    const char* state;
    uint8_t event_state, detector_state;
  } cases[] = {
      {"desInitBegin", desInitBegin, dsInit},         {"desInitCompleted", desInitCompleted, dsNormal},
      {"desInitFailed", desInitFailed, dsError},      {"desRestored", desRestored, dsNormal},
      {"desSignal", desSignal, dsSignal},             {"desSimpleEvent", desSimpleEvent, dsNormal},
      {"desInactive", desInactive, dsUnableToOperate}, {"desActive", desActive, dsNormal},
      {"DESSIGNAL", desSignal, dsSignal},             {"nonsense", desSimpleEvent, dsNormal},
  };
  for (const auto& c : cases) {
    // "DetectorState" says otherwise: for versions below 2.0 the event state decides.
    TVqEvent e(Doc({{"State", c.state}, {"DetectorState", "dsError"}}, 0x10000));
    EXPECT_EQ(e.GetState(), c.event_state) << c.state;
    EXPECT_EQ(e.GetDetectorState(), c.detector_state) << c.state;
  }
  // With no "State" item, the detector event type supplies the event state: detRestore gives
  // desRestored, and from that follows dsNormal.
  TVqEvent by_type(Doc({{"DetectorEventType", "detRestore"}}, 0));
  EXPECT_EQ(by_type.GetState(), desRestored);
  EXPECT_EQ(by_type.GetDetectorState(), dsNormal);
}

TEST(EventsRecordTest, StatesOfNewDetectorsFollowTheDetectorState) {
  // From version 2.0 the derivation runs the other way. A detector state that reports a fault, a
  // start or a disabled detector settles the event state whatever the type says: dsError with
  // detSignal is still desInitFailed. For dsNormal and dsSignal the detector event type has its
  // say.
  const struct {
    const char* detector_state;
    const char* detector_event_type;
    uint8_t event_state;
  } cases[] = {
      {"dsNotConfigured", "detSignal", desInitFailed}, {"dsInit", "detSignal", desInitBegin},
      {"dsError", "detSignal", desInitFailed},         {"dsUnableToOperate", "detSignal", desInactive},
      {"dsDisabled", "detSignal", desInactive},        {"dsNormal", "detRestore", desRestored},
      {"dsSignal", "detSignal", desSignal},            {"dsNormal", "detSimpleEvent", desSimpleEvent},
      {"dsSignal", "", desSimpleEvent},
  };
  for (const auto& c : cases) {
    TVqEvent e(Doc({{"DetectorState", c.detector_state}, {"DetectorEventType", c.detector_event_type}}, 0x20000));
    EXPECT_EQ(e.GetState(), c.event_state) << c.detector_state << " " << c.detector_event_type;
  }
  // Without "DetectorState" the "State" item is read as a detector state.
  TVqEvent from_state(Doc({{"State", "dsDisabled"}}, 0x20000));
  EXPECT_EQ(from_state.GetDetectorState(), dsDisabled);
  EXPECT_EQ(from_state.GetState(), desInactive);
  // "desSignal" names an event state, not a detector state, so a new detector's record does not
  // recognise it here and falls back to dsNormal.
  TVqEvent event_state_name(Doc({{"State", "desSignal"}}, 0x20000));
  EXPECT_EQ(event_state_name.GetDetectorState(), dsNormal);
}

TEST(EventsRecordTest, MessageTexts) {
  // The two texts differ only where the event code is -1. With a message code of 3 and the text
  // "Door open", the plain text is still "Door open", but the text with event information gives
  // "[Invalid eventcode]". Where there is no text, a message code of -1 makes the placeholder name
  // the event code in decimal; otherwise it names the message code in hexadecimal.
  const struct {
    int32_t event_code, message_code;
    const char* text;
    const char* message;
    const char* with_info;
  } cases[] = {
      {5, 17, "Door open", "Door open", "Door open"},
      {5, -1, "", "[Unknown eventcode (5)]", "[Unknown eventcode (5)]"},
      {-1, -1, "", "[Unknown eventcode (-1)]", "[Invalid eventcode]"},
      {-1, 3, "Door open", "Door open", "[Invalid eventcode]"},
      {0, 0x7FFF0001, "", "[Unknown message (7FFF0001)]", "[Unknown message (7FFF0001)]"},
  };
  for (const auto& c : cases) {
    IVqDataPtr d = CreateVqData();
    d->WriteInteger("EventCode", c.event_code);
    d->WriteInteger("MessageCode", c.message_code);
    d->WriteText("MessageText", c.text);
    TVqEvent e(d);
    EXPECT_EQ(e.GetEventMessageText(), c.message) << c.event_code << " " << c.message_code;
    EXPECT_EQ(e.GetEventMessageTextWithEventInfo(), c.with_info) << c.event_code << " " << c.message_code;
  }
}

TEST(EventsRecordTest, EventInfoJoinsTheTextOnlyWhenItSaysSomething) {
  // The same document is changed step by step below, and a new TVqEvent is built from it after
  // each change so that no record from an earlier step is reused.
  IVqDataPtr d = PlateEvent()->SaveToVqData();
  EXPECT_EQ(TVqEvent(d).GetEventMessageTextWithEventInfo(),
            std::string("Plate found (") + testing::kPlateEventInfoText + ")");
  EXPECT_EQ(TVqEvent(d).GetEventInfoAsText(), testing::kPlateEventInfoText);
  // A reader that finds nothing to say: no parentheses.
  d->WriteVqData("EventInfo")->WriteString("Plate", "");
  EXPECT_EQ(TVqEvent(d).GetEventMessageTextWithEventInfo(), "Plate found");
  // An empty nested document is no event information, and is not saved.
  d->WriteVqData("EventInfo");
  TVqEvent empty_info(d);
  EXPECT_EQ(empty_info.GetEventInfo(), nullptr);
  EXPECT_FALSE(empty_info.SaveToVqData()->Exists("EventInfo"));
}

// A saved event reads back into the same record, and reading it (texts included) leaves the
// document's bytes as they were: a read never adds an item.
TEST(EventsRecordTest, SavedDocumentsRoundTripAndReadsLeaveThemUnchanged) {
  // The order matters: the checks after the loop pick the external detector's document as docs[1]
  // and the smart area's as docs[2].
  std::vector<IVqDataPtr> docs;
  docs.push_back(PlateEvent()->SaveToVqData());
  docs.push_back(Doc({{"DetectorClassName", "ExternalAlarmDetector"}}, 0x10000));
  docs.back()->WriteUTCTime("EventTime", 133000000000000);
  docs.back()->WriteVqData("EventInfo")->WriteText("ErrorMessage", "Tamper");
  docs.push_back(Doc({{"DetectorClassName", "SmartLiveArea"}, {"State", "desSignal"}}, 0x30001));
  docs.back()->WriteUTCTime("EventTime", 133000000000000);
  docs.back()->WriteVqData("EventInfo")->WriteVqData("Descriptors")->AddVqData()->WriteInteger("ObjectType", 1);
  // A plate event that came without event information: its readers find none to read.
  docs.push_back(Doc({{"DetectorClassName", "AlarmDetectorLPR"}}, 0x20000));
  docs.back()->WriteInteger("EventCode", 3);
  docs.back()->WriteUTCTime("EventTime", 133000000000000);
  size_t without_info = 0;
  for (const IVqDataPtr& doc : docs) {
    // The first save fills in the defaults, so the comparison below starts from a complete
    // document. Comparing with the sparse input would fail on every default item.
    const std::vector<uint8_t> first = TVqEvent(doc).SaveToVqData()->SaveToBytes();
    IVqDataPtr saved = CreateVqData();
    saved->LoadFromBytes(first);
    // The baseline is taken after loading and before any getter runs, so a later difference can
    // only come from the reads.
    const std::vector<uint8_t> bytes = saved->SaveToBytes();
    TVqEvent e(saved);
    (void)e.GetEventMessageTextWithEventInfo();
    (void)e.GetEventInfoAsText();
    (void)ReadEventInfoText(e.GetDetectorClassName(), e.GetEventCode(), e.GetEventInfo());
    EXPECT_EQ(saved->SaveToBytes(), bytes) << "reading changed the document";
    // Byte equality is stricter than comparing getters: an item that is added, lost or changed in
    // the saved record fails here too.
    EXPECT_EQ(e.SaveToVqData()->SaveToBytes(), bytes) << "the record did not round-trip";
    if (doc->Exists("EventInfo")) continue;
    ++without_info;
    for (const char* name : {"DetailsData", "MMRData", "EventMeta", "EventInfo", "Items"}) {
      EXPECT_FALSE(saved->Exists(name)) << name;
      EXPECT_FALSE(e.SaveToVqData()->Exists(name)) << name;
    }
  }
  // Guards the name checks in the loop: if each document had event information, they would be
  // skipped and the test would pass without running them.
  EXPECT_EQ(without_info, 1u);
  // The items that must not appear by reading, checked by name on the event information.
  TVqEvent external(docs[1]);
  (void)external.GetEventMessageTextWithEventInfo();
  EXPECT_FALSE(external.GetEventInfo()->Exists("DetailsData"));
  TVqEvent smart(docs[2]);
  (void)smart.GetEventMessageTextWithEventInfo();
  EXPECT_FALSE(smart.GetEventInfo()->Exists("EventMeta"));
  IVqDataPtr plate_info = testing::PlateEventInfo();
  // Covers an item written with a null document. The reader must cope with it and must not put an
  // empty document in its place, which the byte comparison would show.
  plate_info->WriteVqData("MMRData", nullptr);
  const std::vector<uint8_t> plate_bytes = plate_info->SaveToBytes();
  (void)ReadEventInfoText("AlarmDetectorLPR", 3, plate_info);
  EXPECT_EQ(plate_info->SaveToBytes(), plate_bytes);
  IVqDataPtr bare = Doc({{"DetectorClassName", "AlarmDetectorLPR"}});
  TVqEvent from_bare(bare);
  // Building the record must not create the nested document in its source either.
  EXPECT_FALSE(bare->Exists("EventInfo"));
}

TEST(EventsRecordTest, OldVersionsDeriveTheDetectorStateAgainAfterARoundTrip) {
  // A version 2.0 record keeps the saved dsError, from which the event state is derived again.
  TVqEvent v2(Doc({{"DetectorState", "dsError"}}, 0x20000));
  TVqEvent v2_again(v2.SaveToVqData());
  EXPECT_EQ(v2_again.GetState(), v2.GetState());
  EXPECT_EQ(v2_again.GetDetectorState(), dsError);
  // For version 1.0, desInactive overrules the contradicting dsError both on the first load and
  // after the round trip, giving dsUnableToOperate.
  TVqEvent v1(Doc({{"State", "desInactive"}, {"DetectorState", "dsError"}}, 0x10000));
  EXPECT_EQ(TVqEvent(v1.SaveToVqData()).GetDetectorState(), dsUnableToOperate);
}

TEST(EventsRecordTest, TheFullConstructorNeedsAnEntryAndDerivesItsStates) {
  // A null entry is refused with an exception, since the event takes its codes and types from it.
  EXPECT_TRUE(testing::Raises<EVqAlarmEventMessage>(
      [] { TVqEvent(nullptr, 0, kDetector, "", "", TVqVersion(), ctSystem, false, ltSystem, kSite, TGUID{}, "", nullptr); },
      [](const EVqAlarmEventMessage& e) { EXPECT_EQ(e.Message(), "Invalid event message."); }));
  IVqEventPtr e = PlateEvent();
  // No state was passed to the constructor; both come from the entry's detSignal.
  EXPECT_EQ(e->GetState(), desSignal);
  EXPECT_EQ(e->GetDetectorState(), dsSignal);
  EXPECT_TRUE(e->IsAlarm());
  EXPECT_EQ(e->GetViewActionType(), vatUndefined);
  EXPECT_TRUE(e->GetEventID().IsNull());
  IVqDataPtr saved = e->SaveToVqData();
  // A null event ID leaves no item behind, whereas the view action items in the list below are
  // written even though this event's action type is undefined.
  EXPECT_FALSE(saved->Exists("EventID"));
  EXPECT_FALSE(saved->Exists("FilterOut"));
  const std::vector<std::string> order = saved->GetNames();
  // The whole list is compared in sequence, so adding, removing or moving an item in the saved
  // form means changing this list as well.
  const std::vector<std::string> expected = {
      "EventCode",     "MessageCode",  "Enabled",      "MessageText",          "EventType",
      "EventCategory", "DetectorEventType", "SiteID",  "DetectorID",           "DetectorName",
      "DetectorClassName", "DetectorClassType", "DetectorVersion", "EventTime", "Priority",
      "State",         "DetectorState", "LocationType", "HasImages",           "SourceID",
      "SourceName",    "EventInfo",    "ViewActionID", "ViewActionSiteID",     "ViewActionType",
      "ViewActionRestoreTime", "EnabledInILV"};
  EXPECT_EQ(order, expected);
}

TEST(EventsRecordTest, EntryCodesAndSetValuesSurviveALaterLoad) {
  TVqAlarmEventMessage entry(5, 9, etSignal, ecTechnical, detSignal);
  IVqDataPtr d = CreateVqData();
  d->WriteInteger("EventCode", 7);
  d->WriteString("EventCategory", "ecNormal");
  d->WriteString("EventType", "nonsense");
  // Set before the load on purpose. The document has no such item, and the load puts the flag back
  // to false, while the codes and types given to the constructor win over the document: event code
  // 5 stays although it holds 7.
  entry.SetFilterOut(true);
  entry.LoadFromVqData(d);
  EXPECT_EQ(entry.GetEventCode(), 5);
  EXPECT_EQ(entry.GetEventCategory(), ecTechnical);
  EXPECT_EQ(entry.GetAlarmType(), etSignal);
  EXPECT_FALSE(entry.GetFilterOut());
}

}  // namespace
}  // namespace vq
