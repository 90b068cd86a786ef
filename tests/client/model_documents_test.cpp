// The documents of the intelligent live view presets, audio sources and map settings: each
// record type loaded from a fixture and saved again gives the same bytes, and the readers'
// defaults and lookups behave as the site's clients expect.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <typeindex>

#include "client/devices/audio_source.h"
#include "client/views/ilv_presets.h"
#include "client/views/map_config.h"
#include "data/vq_data.h"
#include "data/vq_data_text.h"
#include "model_test_util.h"

namespace vq::testing {
namespace {

const std::string kModelDocumentsFixtures = std::string(VQ_SOURCE_DIR) + "/tests/client/fixtures/modules/";

// A missing fixture reads as empty text. EXPECT_FALSE then records a failure with the file's name
// but does not stop the test, so the empty text still goes to the parser.
IVqDataPtr LoadFixture(const std::string& name) {
  std::ifstream in(kModelDocumentsFixtures + name);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return VqDataFromText(text.str());
}

// ---- Round trips ---------------------------------------------------------------------------

struct RoundTrip {
  const char* fixture;
  // Loads the record from the document and saves it into a new one.
  std::function<IVqDataPtr(const IVqDataPtr&)> load_and_save;
  // The record class the loader must build (audio sources), or none.
  std::type_index expected_class = typeid(void);
};

// Gives back the saved document and, through built, the class the factory chose. Applying typeid
// to a reference to the object yields its dynamic type; applied to the pointer it would give only
// the pointer's type.
IVqDataPtr AudioRoundTrip(const IVqDataPtr& document, std::type_index& built) {
  IVqAudioSourcePtr source = CreateAudioSourceFromVqData(document);
  const auto& built_source = *source;
  built = typeid(built_source);
  return source->SaveToVqData();
}

// Presets and map settings bring their own load-and-save function. The audio rows leave it null
// and go through AudioRoundTrip, which also reports the class that was built, so a new audio class
// needs only a fixture and its expected type here.
TEST(ModelDocumentsTest, EveryRecordTypeSavesTheBytesItLoaded) {
  const std::vector<RoundTrip> cases = {
      {"ilv_presets.txt",
       [](const IVqDataPtr& d) {
         TVqIntelligentLiveViewPresets presets;
         presets.LoadFromVqData(*d);
         return presets.SaveToVqData();
       }},
      {"map_config.txt",
       [](const IVqDataPtr& d) {
         TVqMapConfig config;
         config.LoadFromVqData(*d);
         return config.SaveToVqData();
       }},
      {"audio_source_base.txt", nullptr, typeid(TVqAudioSource)},
      {"audio_source_rtsp.txt", nullptr, typeid(TVqRtspStreamDeviceAudioClientSource)},
      {"audio_source_rtsp_audio.txt", nullptr, typeid(TVqRtspAudioStreamDeviceAudioClientSource)},
      {"audio_source_axis_c8033.txt", nullptr, typeid(TVqAxisC8033WaveRecorderDeviceAudioClientSource)},
      {"audio_source_hikvision.txt", nullptr, typeid(TVqHikvisionAudioClientSource)},
      {"audio_source_onvif.txt", nullptr, typeid(TVqOnvifAudioClientSource)},
      {"audio_source_samsung.txt", nullptr, typeid(TVqSamsungAudioClientSource)},
      {"audio_source_axis_vapix3.txt", nullptr, typeid(TVqAxisVapix3AudioClientSource)},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.fixture);
    IVqDataPtr document = LoadFixture(c.fixture);
    // For rows with their own function this stays typeid(void), which is also the default of
    // expected_class, so the class check at the end of the loop holds for them without a special
    // case.
    std::type_index built = typeid(void);
    IVqDataPtr saved = c.load_and_save ? c.load_and_save(document) : AudioRoundTrip(document, built);
    // The text comparison shows a readable difference when a save goes wrong; the byte comparison
    // then checks the serialized form itself.
    EXPECT_EQ(VqDataToText(saved), VqDataToText(document));
    EXPECT_EQ(saved->SaveToBytes(), document->SaveToBytes());
    EXPECT_TRUE(built == c.expected_class);
  }
}

// ---- Intelligent live view -----------------------------------------------------------------

using TPreset = TVqIntelligentLiveViewPresets::TPreset;
using TCameraConfig = TVqIntelligentLiveViewPresets::TCameraConfig;

TEST(ModelDocumentsTest, PresetDefaultsAndOnlyNonDefaultCamerasAreWritten) {
  IVqDataPtr bare = CreateVqData();
  // Only the ID is present, so the three times and the camera list checked below come from the
  // reader's defaults.
  bare->WriteGUID("ID", ModelId(1));
  TPreset loaded(*bare);
  EXPECT_TRUE(loaded.Cameras().empty());
  EXPECT_EQ(loaded.WaitBeforeCameraRemoveMs(), 5000);
  EXPECT_EQ(loaded.WaitBeforeLayoutReductionMs(), 5000);
  EXPECT_EQ(loaded.AutoRestartAfterMs(), 0);

  TPreset preset("Hall");
  EXPECT_FALSE(preset.ID().IsNull());
  preset.AddCamera(TCameraConfig(ModelId(0x11), true, true, false));
  preset.AddCamera(TCameraConfig(ModelId(0x12), false, true, false));  // the default setting
  preset.AddCamera(TCameraConfig(ModelId(0x13), false, false, false));
  IVqDataPtr cameras = preset.SaveToVqData()->ReadVqData("Cameras");
  // Three cameras were added, but 0x12 has the default flags false, true, false and is not
  // written. The saved list therefore holds 0x11 at index 0 and 0x13 at index 1. Leaving it out
  // loses nothing, because GetCamera answers with the same defaults for a camera that is not
  // listed.
  ASSERT_EQ(cameras->GetCount(), 2);
  EXPECT_EQ(cameras->ReadVqData(0)->ReadGUID("CameraID"), ModelId(0x11));
  EXPECT_EQ(cameras->ReadVqData(1)->ReadGUID("CameraID"), ModelId(0x13));
  // A camera the preset does not list behaves as the default, under its own ID; the answer is
  // a value, so a later lookup cannot change an earlier one.
  const TCameraConfig unlisted = preset.GetCamera(ModelId(0x20));
  const TCameraConfig other = preset.GetCamera(ModelId(0x21));
  // Both lookups are made before either is checked, so a shared default object would show here
  // with the ID 0x21 instead of 0x20.
  EXPECT_EQ(unlisted, TCameraConfig(ModelId(0x20), false, true, false));
  EXPECT_EQ(other.CameraID, ModelId(0x21));
  EXPECT_EQ(preset.GetCamera(ModelId(0x13)), TCameraConfig(ModelId(0x13), false, false, false));
}

// The first flag of a camera setting marks it as always visible. Prepare puts only those cameras
// to the callback and removes the ones it answers with false.
TEST(ModelDocumentsTest, PrepareDropsInaccessibleAlwaysVisibleCamerasAndChecksNoOthers) {
  TPreset preset("Prepared");
  preset.AddCamera(TCameraConfig(ModelId(0xA), true, true, false));
  preset.AddCamera(TCameraConfig(ModelId(0xB), true, true, false));
  preset.AddCamera(TCameraConfig(ModelId(0xC), false, true, false));
  preset.AddCamera(TCameraConfig(ModelId(0xD), true, false, true));
  std::vector<TGUID> asked;
  preset.Prepare([&](const TGUID& camera) {
    asked.push_back(camera);
    return camera != ModelId(0xB);
  });
  // The cameras are asked about from last to first. 0xC is missing because its first flag is
  // false, so the callback has no say over it.
  EXPECT_EQ(asked, (std::vector<TGUID>{ModelId(0xD), ModelId(0xB), ModelId(0xA)}));
  std::vector<TGUID> kept, always;
  for (const auto& camera : preset.Cameras()) kept.push_back(camera->CameraID);
  for (const auto& camera : preset.AlwaysVisibleCameras()) always.push_back(camera->CameraID);
  // Of the four cameras only 0xB was refused. 0xC stays without having been asked about, and the
  // remaining cameras keep the order in which they were added.
  EXPECT_EQ(kept, (std::vector<TGUID>{ModelId(0xA), ModelId(0xC), ModelId(0xD)}));
  // The always-visible list is the kept list without 0xC.
  EXPECT_EQ(always, (std::vector<TGUID>{ModelId(0xA), ModelId(0xD)}));
  // The always-visible list never outlives the camera list it was built from.
  preset.LoadFromVqData(*CreateVqData());
  EXPECT_TRUE(preset.AlwaysVisibleCameras().empty());
}

TEST(ModelDocumentsTest, CollectionLookupsEditsAndDeepCopies) {
  TVqIntelligentLiveViewPresets presets;
  presets.LoadFromVqData(*LoadFixture("ilv_presets.txt"));
  ASSERT_EQ(presets.Presets().size(), 2u);
  EXPECT_EQ(presets.GetPresetByName("Night")->ID(), ModelId(2));
  // Preset names are matched with case, so "night" does not find "Night", and the existence check
  // on the next line follows the same rule.
  EXPECT_EQ(presets.GetPresetByName("night"), nullptr);
  EXPECT_FALSE(presets.CheckPresetNameExsist("NIGHT"));
  EXPECT_EQ(presets.GetPresetByID(ModelId(1))->Name(), "Lobby \u00DCbersicht");

  TVqIntelligentLiveViewPresets copy;
  // Assign copies the presets themselves, not just the pointers to them. The rename and the
  // deletion below would otherwise show up in the original collection.
  copy.Assign(presets);
  copy.ModifyPresetName(ModelId(2), "Day");
  copy.DeletePresetByID(ModelId(1));
  EXPECT_EQ(presets.GetPresetByID(ModelId(2))->Name(), "Night");
  ASSERT_EQ(copy.Presets().size(), 1u);
  // Both collections hold a preset with ID 2, but as two separate objects.
  EXPECT_NE(copy.Presets()[0].get(), presets.GetPresetByID(ModelId(2)).get());
  copy.DeletePresetByName("Day");
  // Deleting a name that is not there does nothing and does not raise.
  copy.DeletePresetByName("absent");
  EXPECT_TRUE(copy.Presets().empty());
}

TEST(ModelDocumentsTest, HostilePresetDocumentsLoadWhatTheyCan) {
  // Entries that are not documents, a "Presets" that is text, and a camera list that is a
  // number: none of them is a setting, and nothing raises.
  IVqDataPtr doc = CreateVqData();
  IVqDataPtr list = doc->WriteVqData("Presets");
  list->AddInteger(7);
  IVqDataPtr preset = list->AddVqData();
  preset->WriteText("Name", "Odd");
  preset->WriteInteger("Cameras", 3);
  list->AddText("not a preset");
  TVqIntelligentLiveViewPresets presets;
  presets.LoadFromVqData(*doc);
  // Of the three entries only the one that is a document becomes a preset; the integer and the
  // text are skipped. Its "Cameras" item is the number 3, which reads as an empty camera list.
  ASSERT_EQ(presets.Presets().size(), 1u);
  EXPECT_TRUE(presets.Presets()[0]->Cameras().empty());
  IVqDataPtr text = CreateVqData();
  text->WriteText("Presets", "none");
  // The same collection is loaded again, so this also shows that the preset from the previous
  // document is dropped when "Presets" is not a list.
  presets.LoadFromVqData(*text);
  EXPECT_TRUE(presets.Presets().empty());
}

// ---- Audio sources -------------------------------------------------------------------------

IVqDataPtr SourceDocument(const std::string& device_class) {
  IVqDataPtr doc = CreateVqData();
  doc->WriteGUID("SubDeviceID", ModelId(0x30));
  doc->WriteString("DeviceClass", device_class);
  return doc;
}

// The device class must match to the letter: a different case, a trailing space or an empty string
// falls back to the base class TVqAudioSource instead of raising. Two names, "Hikvision" and
// "HikvisionOEM", share one class.
TEST(ModelDocumentsTest, AudioSourceClassFollowsTheExactDeviceClass) {
  const std::vector<std::pair<std::string, std::type_index>> cases = {
      {"Hikvision", typeid(TVqHikvisionAudioClientSource)},
      {"HikvisionOEM", typeid(TVqHikvisionAudioClientSource)},
      {"hikvision", typeid(TVqAudioSource)},
      {"rtsp", typeid(TVqAudioSource)},
      {"RTSP", typeid(TVqRtspStreamDeviceAudioClientSource)},
      {"", typeid(TVqAudioSource)},
      {"Onvif ", typeid(TVqAudioSource)},
  };
  for (const auto& [device_class, expected] : cases) {
    IVqAudioSourcePtr source = CreateAudioSourceFromVqData(SourceDocument(device_class));
    const auto& built_source = *source;
    EXPECT_TRUE(std::type_index(typeid(built_source)) == expected) << "'" << device_class << "'";
  }
}

TEST(ModelDocumentsTest, AudioSourceFlagsFeaturesAndMissingItems) {
  IVqAudioSourcePtr source = CreateAudioSourceFromVqData(LoadFixture("audio_source_base.txt"));
  EXPECT_EQ(source->GetAudioSourceID(), ModelId(0x21));
  EXPECT_EQ(source->GetDeviceID(), ModelId(0x90));
  EXPECT_EQ(source->GetDisplayName(), "Mic Axis");
  EXPECT_EQ(source->GetDescription(), "Entrance \u00E9");
  EXPECT_EQ(source->GetCurrentServerID(), ModelId(0xA2));
  EXPECT_EQ(source->GetRegisteredServerID(), ModelId(0xA1));
  EXPECT_EQ(source->GetAssignedCameraIDList(), (TGUIDArray{ModelId(0x11), ModelId(0x12)}));
  EXPECT_EQ(source->GetAudioDetectorConfig().ThresholdPercent, 42);
  EXPECT_TRUE(source->GetEnabled());
  // Feature names are compared without regard to case, unlike device classes.
  for (const char* feature : {"AUDIOALARM", "audioalarm", "TwoWay"}) EXPECT_TRUE(source->IsFeatureSupported(feature));
  EXPECT_FALSE(source->IsFeatureSupported("PTZ"));

  IVqDataPtr disabled = SourceDocument("Axis");
  disabled->WriteBoolean("Enabled", true);
  disabled->WriteBoolean("ExplicitDisabled", true);
  source->LoadFromVqData(disabled);
  // "ExplicitDisabled" wins over "Enabled": with both set to true the source counts as disabled.
  EXPECT_FALSE(source->GetEnabled());
  EXPECT_TRUE(source->GetExplicitDisabled());
  // Reloaded in place: every member the document lacks is back at its default.
  EXPECT_TRUE(source->GetAssignedCameraIDList().empty());
  EXPECT_FALSE(source->IsFeatureSupported("audioalarm"));
  IVqDataPtr missing = SourceDocument("Axis");
  source->LoadFromVqData(missing);
  // A document without "Enabled" reads as disabled, so a source is in use only when the site says
  // so.
  EXPECT_FALSE(source->GetEnabled());
}

TEST(ModelDocumentsTest, OnvifTokenAndSamsungDetectorReadTheirItems) {
  struct TokenCase {
    bool token, version;
    TVqOnvifMediaProfileToken expected;
  };
  // The three rows cover both items, the token alone and the version alone. With both, 0x102 is
  // cut to its low byte and gives version 2. Without a version it is 0, and a version without a
  // token is ignored, which leaves version 0 and an empty token.
  for (const TokenCase& c : {TokenCase{true, true, {2, u"Profile_1"}}, TokenCase{true, false, {0, u"Profile_1"}},
                             TokenCase{false, true, {0, u""}}}) {
    IVqDataPtr doc = SourceDocument("Onvif");
    IVqDataPtr config = doc->WriteVqData("OnvifDeviceConfig");
    if (c.version) config->WriteInteger("MediaProfileTokenVersion", 0x102);  // only the low 8 bits count
    if (c.token) config->WriteText("MediaProfileToken", "Profile_1");
    auto onvif = std::dynamic_pointer_cast<TVqOnvifAudioClientSource>(CreateAudioSourceFromVqData(doc));
    ASSERT_NE(onvif, nullptr);
    EXPECT_EQ(onvif->GetOnvifAudioClientSourceConfig().MediaProfileToken, c.expected)
        << c.token << c.version;
  }

  const TVqOnvifMediaProfileToken token{0, u"Main"};
  EXPECT_EQ(token, (TVqOnvifMediaProfileToken{0, u"Main"}));
  // Equality takes in the version as well as the text, and the text with its case. AsMedia2Profile
  // returns a new token with version 2 and the same text.
  EXPECT_NE(token, token.AsMedia2Profile());
  EXPECT_NE(token, (TVqOnvifMediaProfileToken{0, u"main"}));
  EXPECT_EQ(token.AsMedia2Profile(), (TVqOnvifMediaProfileToken{2, u"Main"}));

  // Without "AudioDetector" the detection type is unset, outside the enumeration.
  auto samsung = std::dynamic_pointer_cast<TVqSamsungAudioClientSource>(CreateAudioSourceFromVqData(SourceDocument("Samsung")));
  ASSERT_NE(samsung, nullptr);
  // The value -1 tells "no setting" apart from the real modes, so code that switches over the
  // enumeration has to expect it.
  EXPECT_EQ(samsung->GetSamsungAudioDetectorConfig().AudioAlarmDetectionType, -1);
  EXPECT_EQ(samsung->GetAudioDetectorConfig().ThresholdPercent, 0);
  // An unknown mode name is unset too.
  IVqDataPtr odd = SourceDocument("Samsung");
  odd->WriteVqData("AudioDetector")->WriteString("AudioAlarmDetectionType", "sadSometimes");
  samsung->LoadFromVqData(odd);
  EXPECT_EQ(samsung->GetSamsungAudioDetectorConfig().AudioAlarmDetectionType, -1);
}

// ---- Map settings --------------------------------------------------------------------------

TEST(ModelDocumentsTest, MapConfigDefaultsAndItsSpelling) {
  TVqMapConfig config;
  // A value that is neither the default nor plausible is set first, so the check for 5 proves that
  // loading an empty document resets the member instead of leaving it alone.
  config.DynamicMaxActive = -3;
  config.LoadFromVqData(*CreateVqData());
  EXPECT_EQ(config, TVqMapConfig{});
  EXPECT_EQ(config.DynamicMaxActive, 5);
  EXPECT_EQ(config.DynamicPreviewSize, 0.5);
  EXPECT_EQ(config.DynamicPreviewRadius, 0.2);
  EXPECT_TRUE(config.DynamicPreviewEnable && config.EnableJumpOnAlarm && config.EnableFlyAnimation);
  EXPECT_EQ(config.DefaultView, map3D);
  IVqDataPtr saved = config.SaveToVqData();
  // The item is stored under exactly this spelling, and whatever reads or writes the document has
  // to use the same one.
  EXPECT_EQ(saved->ReadVqData("Misc")->ReadString("DefautlView"), "map3D");
  TVqMapConfig again;
  // The target starts with the other view, so the equality below can come only from the loaded
  // document.
  again.DefaultView = map2D;
  again.LoadFromVqData(*saved);
  EXPECT_EQ(again, config);
  // A view name the type does not have reads as the default.
  saved->ReadVqData("Misc")->WriteString("DefautlView", "map4D");
  // again holds map3D from the load before, so here the unknown name is seen not to raise and to
  // end at map3D.
  again.LoadFromVqData(*saved);
  EXPECT_EQ(again.DefaultView, map3D);
}

}  // namespace
}  // namespace vq::testing
