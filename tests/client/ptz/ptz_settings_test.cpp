// PTZ settings: presets addressed by position or token, the sensitivity curve, the settings
// document both ways, and what a site's malformed document does (nothing that raises or steers
// a camera with a value that is not a number).
#include "client/ptz/ptz_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/exception.h"
#include "data/vq_data.h"

namespace vq::testing {
namespace {

// Builds TVqPTZSettings objects in memory and reads back what they hold. The mode given to the
// constructor decides whether a preset carries a number or a token, so several tests put similar
// data into objects of different modes. A document saved by one object is loaded by others, which
// shows what survives a change of mode. Lookups that find nothing answer with -1 or an empty
// string, while a bad index or a refused argument raises.
TEST(PTZSettings, PresetModeByDeviceClassIsExact) {
  EXPECT_EQ(GetPTZSettingsPresetModeByDeviceClass("Onvif"), ppmTokens);
  EXPECT_EQ(GetPTZSettingsPresetModeByDeviceClass("onvif"), ppmPositions);
  EXPECT_EQ(GetPTZSettingsPresetModeByDeviceClass("ONVIF"), ppmPositions);
  EXPECT_EQ(GetPTZSettingsPresetModeByDeviceClass(""), ppmPositions);
  EXPECT_EQ(GetPTZSettingsPresetModeByDeviceClass("Axis"), ppmPositions);
}

TEST(PTZSettings, PositionText) {
  // The whole text has to be one decimal int32_t with at most one sign, otherwise the answer is
  // -1. 2147483647 is the largest int32_t and is kept; 2147483648 is one more and gives -1 instead
  // of wrapping. Text after the digits is not skipped, so "3x" is not read as 3.
  const std::pair<const char*, int32_t> cases[] = {
      {"3", 3}, {"-7", -7}, {"+12", 12}, {"0", 0}, {"2147483647", 2147483647}, {"2147483648", -1},
      {"", -1}, {"abc", -1}, {"3x", -1}, {" 3", -1}, {"-", -1}, {"+-3", -1}, {"1.5", -1}};
  for (const auto& [text, position] : cases) EXPECT_EQ(PresetPositionFromText(text), position) << text;
}

TEST(PTZSettings, PresetsByPositionAndByToken) {
  TVqPTZSettings positions(ppmPositions);
  positions.AddPreset("Door", 3);
  positions.AddPreset("Door", 9);  // a taken name is not added again
  positions.AddPreset("Gate", std::string("x"));
  EXPECT_EQ(positions.GetPresetCount(), 2);
  EXPECT_EQ(positions.GetPresetNameByPosition(3), "Door");
  EXPECT_EQ(positions.GetPresetPositionByName("Door"), 3);
  EXPECT_EQ(positions.GetPresetPositionByIndex(1), -1);  // "x" is no number
  EXPECT_EQ(positions.GetPresetPositionByName("door"), -1);  // names are case-sensitive
  EXPECT_EQ(positions.GetPresetTokenByIndex(0), "");
  positions.SetPresetNameByPosition(3, "Front door");
  EXPECT_EQ(positions.GetPresetByIndex(0), "Front door");
  positions.SetPresetTokenByName("Front door", "t");  // wrong mode: nothing
  EXPECT_EQ(positions.GetPresetPositionByIndex(0), 3);
  // An index past either end raises, unlike the lookups by name, which return -1. With two presets
  // the valid indexes are 0 and 1.
  EXPECT_THROW(positions.GetPresetByIndex(2), EListError);
  EXPECT_THROW(positions.GetPresetPositionByIndex(-1), EListError);

  TVqPTZSettings tokens(ppmTokens);
  tokens.AddPreset("Door", std::string("Profile_1_Preset_3"));
  // In token mode the number is turned into the text "4". It can be found as a token at index 1,
  // but it does not count as a position.
  tokens.AddPreset("Gate", 4);
  EXPECT_EQ(tokens.GetPresetPositionByIndex(0), -1);
  EXPECT_EQ(tokens.GetPresetPositionByIndex(1), -1);
  EXPECT_EQ(tokens.GetPresetNameByToken("Profile_1_Preset_3"), "Door");
  EXPECT_EQ(tokens.IndexOfToken("4"), 1);
  tokens.RenamePreset("Gate", "Yard");
  tokens.RemovePreset("Door");
  EXPECT_EQ(tokens.GetPresetNames(), std::vector<std::string>{"Yard"});
  EXPECT_EQ(tokens.GetPresetNameByPosition(4), "");
}

TEST(PTZSettings, SensitivityCurve) {
  struct Case {
    double sensitivity, input, output;
  };
  // The rows fit |input| raised to 3^-sensitivity, with the sign put back. Sensitivity 1 gives the
  // cube root, 0.125 to 0.5; -1 gives the cube, 0.5 to 0.125; 2 gives the ninth root. At
  // sensitivity 0 an input of 1.5 passes through unclamped.
  const Case cases[] = {
      {1, -0.125, -0.5}, {0, -0.125, -0.125}, {1, 0.125, 0.5},  {-1, 0.5, 0.125},
      {1, 0, 0},         {-1, 0, 0},          {1, 1, 1},        {2, 0.5, std::pow(0.5, 1.0 / 9)},
      {0, 1.5, 1.5},     {1, -1, -1},         {-1, -0.5, -0.125}};
  for (const Case& c : cases) {
    TVqPTZSettings settings(ppmPositions);
    settings.SetSensitivity(c.sensitivity, -c.sensitivity);
    EXPECT_NEAR(settings.GetPanMovement(c.input), c.output, 1e-12) << c.sensitivity << " " << c.input;
    TVqPTZSettings tilt(ppmPositions);
    tilt.SetSensitivity(0, c.sensitivity);
    EXPECT_NEAR(tilt.GetTiltMovement(c.input), c.output, 1e-12) << c.sensitivity << " " << c.input;
  }
}

TEST(PTZSettings, SensitivityOutsideTheRangeIsRefusedOrIgnored) {
  TVqPTZSettings settings(ppmPositions);
  // Two different non-zero values make it visible below if a refused call changes one axis or
  // swaps them.
  settings.SetSensitivity(1, 2);
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -11.0, 10.5}) {
    EXPECT_THROW(settings.SetSensitivity(bad, 0), EArgumentException) << bad;
    EXPECT_THROW(settings.SetSensitivity(0, bad), EArgumentException) << bad;
  }
  double pan = 0, tilt = 0;
  settings.GetSensitivity(pan, tilt);
  EXPECT_EQ(pan, 1);
  EXPECT_EQ(tilt, 2);

  IVqDataPtr document = CreateVqData();
  // Loading does not raise as the setter does: the NaN becomes 0, not the earlier 1, and -10 is
  // accepted.
  document->WriteDouble("PanSensitivity", std::numeric_limits<double>::quiet_NaN());
  document->WriteDouble("TiltSensitivity", -10);
  settings.LoadSensitivityFromVqData(document);
  settings.GetSensitivity(pan, tilt);
  EXPECT_EQ(pan, 0);
  EXPECT_EQ(tilt, -10);
  EXPECT_TRUE(std::isfinite(settings.GetPanMovement(0.3)));
}

TEST(PTZSettings, DocumentRoundTripAndModes) {
  TVqPTZSettings source(ppmTokens);
  source.AddPreset("Door", std::string("tok-1"));
  source.AddPreset("100% %s %n", std::string("tok-2"));
  source.SetSensitivity(0.5, -0.25);
  source.SetEnabled(false);
  const IVqDataPtr document = source.SaveToVqData();
  const char* items[] = {"Presets", "Tokens", "Sensitivity", "Enabled"};
  ASSERT_EQ(document->GetCount(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(document->GetName(i), items[i]);

  TVqPTZSettings same(ppmTokens);
  same.LoadFromVqData(document);
  EXPECT_EQ(same.GetPresetNames(), (std::vector<std::string>{"Door", "100% %s %n"}));
  EXPECT_EQ(same.GetPresetTokenByIndex(1), "tok-2");
  double pan = 0, tilt = 0;
  same.GetSensitivity(pan, tilt);
  EXPECT_EQ(pan, 0.5);
  EXPECT_EQ(tilt, -0.25);
  EXPECT_FALSE(same.GetEnabled());

  // Saved with tokens, loaded with positions: the names stay, every position is -1.
  TVqPTZSettings positions(ppmPositions);
  positions.LoadFromVqData(document);
  ASSERT_EQ(positions.GetPresetCount(), 2);
  EXPECT_EQ(positions.GetPresetPositionByIndex(0), -1);
  EXPECT_EQ(positions.GetPresetPositionByIndex(1), -1);
  // Saving writes one position per preset, -1 included, so the list stays parallel to the names.
  EXPECT_EQ(positions.SaveToVqData()->ReadVqData("Positions")->ReadIntegers(), (std::vector<int32_t>{-1, -1}));

  TVqPTZSettings none(ppmNone);
  none.LoadFromVqData(document);
  const IVqDataPtr plain = none.SaveToVqData();
  EXPECT_EQ(plain->IndexOf("Positions"), -1);
  EXPECT_EQ(plain->IndexOf("Tokens"), -1);

  TVqPTZSettings empty(ppmPositions);
  empty.LoadFromVqData(CreateVqData());
  EXPECT_EQ(empty.GetPresetCount(), 0);
  EXPECT_TRUE(empty.GetEnabled());
  // pan and tilt still hold 0.5 and -0.25 from the earlier read, so the zeros below must come from
  // this call.
  empty.GetSensitivity(pan, tilt);
  EXPECT_EQ(pan, 0);
  EXPECT_EQ(tilt, 0);
}

TEST(PTZSettings, MalformedDocumentFromTheSiteLoadsWhatItCan) {
  IVqDataPtr document = CreateVqData();
  IVqDataPtr names = document->WriteVqData("Presets");
  names->AddText("A");
  names->AddText("B");
  names->AddText("C");
  // Names and positions pair up by index: "A" takes 5, "B" meets a text item and gets -1, "C" is
  // past the end of the list and gets -1.
  IVqDataPtr positions = document->WriteVqData("Positions");
  positions->AddInteger(5);
  positions->AddText("6");  // not an Integer item
  // "C" has no position; a surplus item past the names is ignored.
  IVqDataPtr surplus = CreateVqData();
  surplus->AddInteger(1);
  surplus->AddInteger(2);
  surplus->AddInteger(3);
  surplus->AddInteger(4);
  TVqPTZSettings settings(ppmPositions);
  settings.LoadFromVqData(document);
  EXPECT_EQ(settings.GetPresetPositionByIndex(0), 5);
  EXPECT_EQ(settings.GetPresetPositionByIndex(1), -1);
  EXPECT_EQ(settings.GetPresetPositionByIndex(2), -1);

  // The four-item list takes the place of the two-item one. Index 2 now reads 3, and the fourth
  // item makes no fourth preset.
  document->WriteVqData("Positions", surplus);
  document->WriteVqData("Tokens", surplus);
  // Text stands where a nested document belongs; the load has to go on without raising and still
  // take the presets.
  document->WriteString("Sensitivity", "not a document");
  TVqPTZSettings again(ppmPositions);
  again.LoadFromVqData(document);
  EXPECT_EQ(again.GetPresetCount(), 3);
  EXPECT_EQ(again.GetPresetPositionByIndex(2), 3);
  TVqPTZSettings tokens(ppmTokens);
  tokens.LoadFromVqData(document);
  EXPECT_EQ(tokens.GetPresetCount(), 3);
  tokens.LoadFromVqData(nullptr);
  EXPECT_EQ(tokens.GetPresetCount(), 0);
}

}  // namespace
}  // namespace vq::testing
