// Alarm sounds: one set's document form, the sound manager's load from the site (names that are
// no plain file names dropped, a reply without globals keeping them), the lookup chain of an
// event's sound as a table, the setters that never keep an empty set, and the save request.
#include <gtest/gtest.h>

#include "alarms/alarms_test_util.h"
#include "alarms/client_alarm_manager.h"
#include "client/domain/site_manager.h"
#include "client/files/sound_manager.h"
#include "data/features/site_common.h"
#include "support/fake_site_connection.h"

namespace vq {
namespace {

using testing::FakeSiteConnection;
using testing::Guid;
using testing::ParamsOf;

TEST(AlarmSoundSetTest, SetAndUnsetSoundsAndEventsRoundTrip) {
  IVqDataPtr data = CreateVqData();
  data->WriteText("Signal", "");
  IVqDataPtr events = data->WriteVqData("Events");
  // Code 5 appears twice to show that the earlier entry answers, and code 7 has an empty name to
  // show that silence set for an event differs from no setting: the lookup returns true with an
  // empty sound for 7, but false for 8.
  for (auto [code, name] : {std::pair{5, "Bell"}, std::pair{5, "Horn"}, std::pair{7, ""}}) {
    IVqDataPtr child = events->AddVqData();
    child->WriteInteger("EventCode", code);
    child->WriteText("Sound", name);
  }
  TVqDetectorSound set;
  set.LoadFromVqData(*data);
  EXPECT_EQ(set.GetSound(false), TVqNullableSound(""));  // set to silence
  EXPECT_FALSE(set.GetSound(true));                      // not set
  EXPECT_FALSE(set.IsEmpty());
  std::string sound;
  EXPECT_TRUE(set.TryGetEventSound(5, sound));
  EXPECT_EQ(sound, "Bell");  // the first of two
  EXPECT_TRUE(set.TryGetEventSound(7, sound));
  EXPECT_EQ(sound, "");
  EXPECT_FALSE(set.TryGetEventSound(8, sound));

  IVqDataPtr saved = CreateVqData();
  set.SaveToVqData(*saved);
  // Only what is set gets written. Signal is there although it is empty, because silence is a
  // setting; Alarm was never set and has no item, so loading the result leaves it unset again.
  EXPECT_EQ(saved->GetNames(), (std::vector<std::string>{"Signal", "Events"}));
  TVqDetectorSound again;
  again.LoadFromVqData(*saved);
  EXPECT_EQ(again.GetSound(false), set.GetSound(false));
  EXPECT_EQ(again.GetSound(true), set.GetSound(true));
  EXPECT_EQ(again.GetEvents(), set.GetEvents());

  // Only a set without any setting counts as empty. The one above is not, though an empty name
  // alone would already have made it so.
  TVqDetectorSound empty;
  empty.LoadFromVqData(*CreateVqData());
  EXPECT_TRUE(empty.IsEmpty());
}

TEST(AlarmSoundSetTest, OnlyBareNamesAreTakenFromTheSite) {
  // Refused are path separators of either kind, a colon, a leading dot and a control character. A
  // dot inside the name, spaces and letters outside ASCII are fine, and the empty name has to pass
  // because it means silence.
  for (const char* bad : {"../alarm", "..", ".hidden", "sub/alarm", "C:\\alarm", "a\\b", "bell\n", "x:y"}) {
    EXPECT_FALSE(IsAcceptableSoundName(bad)) << bad;
  }
  for (const char* good : {"", "Bell", "Door bell 2", "siren.wav", "Glocke-ä"}) {
    EXPECT_TRUE(IsAcceptableSoundName(good)) << good;
  }
  IVqDataPtr data = CreateVqData();
  data->WriteText("Alarm", "../../etc/passwd");
  IVqDataPtr child = data->WriteVqData("Events")->AddVqData();
  child->WriteInteger("EventCode", 3);
  child->WriteText("Sound", "/tmp/x");
  TVqDetectorSound set;
  set.LoadFromVqData(*data);
  // Refused names must leave no trace. Stored as empty names they would count as silence, the set
  // would not be empty, and the sounds further down the lookup chain would be cut off.
  EXPECT_TRUE(set.IsEmpty());
}

const TGUID kDoor = Guid("{DE7E0000-0000-4000-8000-000000000002}");  // an input of the fixture
const TGUID kUnknown = Guid("{DE7E0000-0000-4000-8000-0000000000FF}");

class AlarmSoundManagerTest : public ::testing::Test {
 protected:
  // The feature level and the detectors' reply have to be in place before the steps that use them:
  // the alarm manager's sound support depends on the former, and the refresh reads the latter to
  // make the door known. A failed ASSERT here keeps the test body from running with null pointers.
  void SetUp() override {
    site_ = std::make_shared<FakeSiteConnection>();
    site_->features.FMaxSupportedSmallFeature = ssfFileRepositoryAndAlarmSoundManager;
    CreateClientSiteComponent<TVqClientSiteManager>(ParamsOf(site_));
    auto local = std::make_shared<TVqLocalSounds>();
    // These files stand behind the names "Signal" and "Alarm" and also serve as the global sounds,
    // so the tests can tell from the path which setting was used.
    local->DefaultFiles = {"/snd/signal.wav", "/snd/alarm.wav"};
    site_->RegisterComponent(CreateClientSoundManager(site_, local));
    site_->SetReply("AlarmManager.GetDetectors", testing::AlarmFixture("AlarmManager.GetDetectors"));
    alarms_ = TVqClientAlarmManager::Create(ParamsOf(site_), nullptr);
    alarms_->RefreshDetectorList(false);
    sounds_ = alarms_->GetAlarmSoundManager();
    ASSERT_TRUE(sounds_->GetSupported());
    door_ = alarms_->Objects().GetDetector(kDoor);
    ASSERT_TRUE(door_);
    // Class settings are stored under class name and version together. Taking both from the door
    // makes settings under this key the ones its lookup reaches.
    class_ = TVqDetectorClassAndVersion(door_->GetDetectorClass(), door_->GetDetectorVersion());
  }
  void TearDown() override {
    alarms_->ReleaseComponent();
    site_->Disconnect();
  }

  std::shared_ptr<FakeSiteConnection> site_;
  IVqClientAlarmManagerPtr alarms_;
  IVqClientAlarmSoundManagerPtr sounds_;
  IVqAlarmDetectorPtr door_;
  TVqDetectorClassAndVersion class_;
};

TEST_F(AlarmSoundManagerTest, TheLookupChainEndsAtTheFirstSettingAndFallsBackToTheGlobalSound) {
  // "Signal" and "Alarm" have files; "Missing" has none. Code 5 is the event's code.
  struct Setting {
    int level;  // 0 detector event code, 1 detector sound, 2 class event code, 3 class sound
    bool alarm;
    const char* name;
  };
  struct Case {
    const char* what;
    TGUID detector;
    bool alarm;
    std::vector<Setting> settings;
    const char* file;
  };
  // The lookup stops at the first level that has a setting, even a silent one, and only then looks
  // for the file. With "Missing" at level 1 it never gets to the class's "Alarm"; it finds no file
  // and takes the global signal sound. A setting of the other kind does not stop it: a signal
  // event passes over an alarm sound at level 1 and finds "Alarm" at level 2.
  const std::vector<Case> cases = {
      {"nothing set: the global sound", kDoor, true, {}, "/snd/alarm.wav"},
      {"silent event code beats the detector's sound", kDoor, true, {{0, false, ""}, {1, true, "Signal"}}, ""},
      {"the detector's event code", kDoor, false, {{0, false, "Alarm"}, {1, false, "Signal"}}, "/snd/alarm.wav"},
      {"the detector's own kind", kDoor, true, {{1, true, "Signal"}, {2, false, "Alarm"}}, "/snd/signal.wav"},
      {"the other kind is skipped for the class event code", kDoor, false, {{1, true, "Signal"}, {2, false, "Alarm"}},
       "/snd/alarm.wav"},
      {"the class sound", kDoor, false, {{3, false, "Alarm"}}, "/snd/alarm.wav"},
      {"a silent class sound", kDoor, false, {{3, false, ""}}, ""},
      {"a name without a file: the global sound, not the class's", kDoor, false,
       {{1, false, "Missing"}, {3, false, "Alarm"}}, "/snd/signal.wav"},
      {"an unknown detector skips the class", kUnknown, false, {{3, false, "Alarm"}}, "/snd/signal.wav"},
      {"an unknown detector's own setting", kUnknown, true, {{1, true, "Signal"}}, "/snd/signal.wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const Setting& s : c.settings) {
      switch (s.level) {
        case 0: sounds_->SetDetectorEventSound(c.detector, 5, std::string(s.name)); break;
        case 1: sounds_->SetDetectorSound(c.detector, s.alarm, std::string(s.name)); break;
        case 2: sounds_->SetDetectorEventDefaultSound(class_, 5, std::string(s.name)); break;
        default: sounds_->SetDetectorDefaultSound(class_, s.alarm, std::string(s.name)); break;
      }
    }
    EXPECT_EQ(sounds_->GetDetectorEventSoundFileName(c.detector, 5, c.alarm), c.file);
    // Clearing every setting leaves no set behind.
    for (const Setting& s : c.settings) {
      switch (s.level) {
        case 0: sounds_->SetDetectorEventSound(c.detector, 5, std::nullopt); break;
        case 1: sounds_->SetDetectorSound(c.detector, s.alarm, std::nullopt); break;
        case 2: sounds_->SetDetectorEventDefaultSound(class_, 5, std::nullopt); break;
        default: sounds_->SetDetectorDefaultSound(class_, s.alarm, std::nullopt); break;
      }
    }
    std::string sound;
    EXPECT_FALSE(sounds_->GetDetectorSound(c.detector, c.alarm, sound));
    EXPECT_FALSE(sounds_->GetDetectorDefaultSound(class_, false, sound));
  }
}

// The flag decides whether the reply has the Globals item at all, which is not the same as having
// it with empty names. The door's empty Signal is a setting, so its set is kept, unlike that of
// the class "Empty".
IVqDataPtr SoundsReply(bool with_globals) {
  IVqDataPtr reply = CreateVqData();
  if (with_globals) {
    IVqDataPtr globals = reply->WriteVqData("Globals");
    globals->WriteText("Signal", "Chime");
    globals->WriteText("Alarm", "../siren");  // no plain name: the alarm sound stays
  }
  IVqDataPtr defaults = reply->WriteVqData("DetectorDefaults");
  IVqDataPtr class_set = defaults->AddVqData();
  class_set->WriteString("DetectorClassName", "AlarmDetectorIO");
  class_set->WriteInteger("DetectorVersion", 0);  // the fixture input's version
  class_set->WriteText("Alarm", "Horn");
  defaults->AddVqData()->WriteString("DetectorClassName", "Empty");  // no setting: not kept
  IVqDataPtr detectors = reply->WriteVqData("Detectors");
  IVqDataPtr door = detectors->AddVqData();
  door->WriteGUID("DetectorID", kDoor);
  door->WriteText("Signal", "");
  return reply;
}

TEST_F(AlarmSoundManagerTest, RefreshKeepsGlobalsTheReplyLacksAndSavesWhatIsSet) {
  site_->SetReply("AlarmManager.GetDetectorSounds", SoundsReply(false));
  sounds_->Refresh();
  // No "Globals": the built-in sounds stay (they used to become silence).
  EXPECT_EQ(sounds_->GetDefaultSound(false), "Signal");
  EXPECT_EQ(sounds_->GetDefaultSound(true), "Alarm");
  std::string sound;
  // A default TVqVersion matches the version 0 in the reply, so this key finds the class's set.
  // The alarm sound "Horn" has no file here, which does not matter, as the name alone is asked
  // for.
  EXPECT_TRUE(sounds_->GetDetectorDefaultSound(TVqDetectorClassAndVersion("AlarmDetectorIO", TVqVersion()), true, sound));
  EXPECT_EQ(sound, "Horn");
  EXPECT_FALSE(sounds_->GetDetectorDefaultSound(TVqDetectorClassAndVersion("Empty", TVqVersion()), true, sound));
  EXPECT_TRUE(sounds_->GetDetectorSound(kDoor, false, sound));
  EXPECT_EQ(sound, "");
  const IVqDataPtr request = site_->Requests().back();
  EXPECT_EQ(request->GetNames(), (std::vector<std::string>{"GetGlobals", "GetDetectorDefaults", "GetDetectors"}));

  site_->SetReply("AlarmManager.GetDetectorSounds", SoundsReply(true));
  sounds_->Refresh();
  EXPECT_EQ(sounds_->GetDefaultSound(false), "Chime");
  EXPECT_EQ(sounds_->GetDefaultSound(true), "Alarm");

  // A failed refresh changes nothing.
  site_->RemoveReply("AlarmManager.GetDetectorSounds");
  // Without a reply the call throws. The sets of the earlier load must survive that, so nothing
  // may be cleared before a reply has arrived.
  EXPECT_ANY_THROW(sounds_->Refresh());
  EXPECT_TRUE(sounds_->GetDetectorSound(kDoor, false, sound));

  site_->SetReply("AlarmManager.SetDetectorSound", CreateVqData());
  // Only the first of the two flags is set, so the class's sounds go along under DetectorDefaults.
  // The door's own set follows at the top level: Signal because silence is a setting, no Alarm
  // because none is set, and Events even though no event has a sound.
  sounds_->SaveDetectorSounds(kDoor, true, false);
  IVqDataPtr save = site_->Requests().back();
  EXPECT_EQ(save->GetNames(), (std::vector<std::string>{"DetectorID", "SetDetectorDefaults", "SetDetectorEventDefaults",
                                                        "DetectorClassName", "DetectorVersion", "DetectorDefaults",
                                                        "Signal", "Events"}));
  EXPECT_EQ(save->ReadVqData("DetectorDefaults")->ReadText("Alarm"), "Horn");
  // A detector the alarm manager does not know: both flags false and no class items.
  sounds_->SaveDetectorSounds(kUnknown, true, true);
  save = site_->Requests().back();
  // The call passed true for both flags, yet the request must say false, because without a known
  // detector there is no class to save for. Reading with the default true makes an absent item
  // fail as well.
  EXPECT_FALSE(save->ReadBoolean("SetDetectorDefaults", true));
  EXPECT_FALSE(save->ReadBoolean("SetDetectorEventDefaults", true));
  EXPECT_FALSE(save->Exists("DetectorClassName"));
}

TEST_F(AlarmSoundManagerTest, ARestoreEventIsSilentWhateverIsConfigured) {
  // Every level names a sound with a file, so any other event of the detector plays one.
  sounds_->SetDetectorEventSound(kDoor, 5, std::string("Alarm"));
  sounds_->SetDetectorSound(kDoor, true, std::string("Alarm"));
  sounds_->SetDetectorSound(kDoor, false, std::string("Signal"));
  sounds_->SetDetectorEventDefaultSound(class_, 5, std::string("Alarm"));
  sounds_->SetDetectorDefaultSound(class_, true, std::string("Alarm"));
  // EventType carries the kind, alarm or signal, and DetectorEventType says separately what the
  // detector reported. Keeping them apart lets the cases try a restore with either kind.
  const auto event = [](const char* detector_event_type, bool alarm) {
    IVqDataPtr d = CreateVqData();
    d->WriteInteger("EventCode", 5);
    d->WriteString("EventType", alarm ? "etAlarm" : "etSignal");
    d->WriteString("DetectorEventType", detector_event_type);
    d->WriteString("DetectorClassName", "AlarmDetectorIO");
    d->WriteGUID("DetectorID", kDoor);
    return TVqEvent::Create(d);
  };
  struct Case {
    const char* type;
    bool alarm;
    const char* file;
  };
  // Both restores are silent although the code 5 setting would match them. The last case is of the
  // signal kind and still plays alarm.wav, because the door's sound for code 5 comes before its
  // signal sound.
  for (const Case& c : {Case{"detRestore", true, ""}, Case{"detRestore", false, ""}, Case{"detSignal", true, "/snd/alarm.wav"},
                        Case{"detSimpleEvent", false, "/snd/alarm.wav"}}) {
    SCOPED_TRACE(std::string(c.type) + (c.alarm ? " alarm" : " signal"));
    const IVqEventPtr e = event(c.type, c.alarm);
    // Makes sure the event was read with the configured code, so that the sounds expected below
    // really come from the settings for code 5.
    ASSERT_EQ(e->GetEventCode(), 5);
    EXPECT_EQ(sounds_->GetEventSoundFileName(e), c.file);
  }
}

TEST_F(AlarmSoundManagerTest, ASiteWithoutTheFeatureOrAVirtualSiteIsAskedNothing) {
  struct Case {
    const char* what;
    TVqServerSupportedSmallFeature feature;
    bool virtual_site;
  };
  // Each case fails just one of the two conditions: the first site is not virtual but lacks the
  // feature, the second has the feature but is virtual. Either must be enough to switch the sounds
  // off.
  for (const Case& c : {Case{"without the feature", ssfNone, false},
                        Case{"a virtual site", ssfFileRepositoryAndAlarmSoundManager, true}}) {
    SCOPED_TRACE(c.what);
    // A site of its own is needed for each case, because the feature and the virtual mark are set
    // before the alarm manager is created, and because its call list must start empty.
    auto site = std::make_shared<FakeSiteConnection>();
    site->features.FMaxSupportedSmallFeature = c.feature;
    auto site_manager = CreateClientSiteComponent<TVqClientSiteManager>(ParamsOf(site));
    IVqDataPtr info = CreateVqData();
    info->WriteGUID("SiteID", site->site_id);
    info->WriteBoolean("VirtualSite", c.virtual_site);
    site_manager->RefreshSiteFromVqData(*info);
    // A reply that would change the global sounds, were it asked for.
    site->SetReply("AlarmManager.GetDetectorSounds", SoundsReply(true));
    auto alarms = TVqClientAlarmManager::Create(ParamsOf(site), nullptr);
    EXPECT_FALSE(alarms->GetAlarmSoundManager()->GetSupported());
    alarms->GetAlarmSoundManager()->Refresh();
    // Refresh has to return quietly without a request. The reply above would turn the signal sound
    // into "Chime", so the unchanged "Signal" confirms from the other side that it was not loaded.
    EXPECT_TRUE(site->Calls().empty());
    EXPECT_EQ(alarms->GetAlarmSoundManager()->GetDefaultSound(false), "Signal");
    alarms->ReleaseComponent();
    site->Disconnect();
  }
}

}  // namespace
}  // namespace vq
