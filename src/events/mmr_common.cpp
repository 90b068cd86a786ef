/*
 * Reads plate and vehicle details out of event documents and maps them to display names. Text of
 * uncertain encoding goes through DecodeUtf8OrWindows1252, and integers of varying width through
 * ReadAnyInteger. Vehicle colours and categories are looked up in two constant tables, built on
 * first use, whose first row stands for an unknown value and has an empty Text but a filter text.
 * TVqLPRGroupDatas loads and saves a plate's group index and colour together with its additional
 * groups, with -1 for values that are absent.
 */
#include "events/mmr_common.h"

#include <limits>

#include "core/text.h"

namespace vq {
namespace {

constexpr std::string_view kPlateMovingDirection[] = {"lmdApproach", "lmdAway", "lmdUndefined"};
constexpr std::string_view kPlateLanguage[] = {"plStandart", "plArabic", "plUnknow"};
constexpr std::string_view kMMRViewType[] = {"vtNone", "vtFrontal", "vtRear"};

// Windows-1252 0x80..0x9F; 0 where the code page has no character (kept as U+FFFD).
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Length of the valid UTF-8 sequence at s[i], 0 when none starts there.
size_t Utf8SequenceAt(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  char32_t cp, min;
  // The lead byte gives the sequence length, its own payload bits and the smallest code point that
  // needs this length. A stray continuation byte such as 0x80 matches no pattern and gives 0.
  if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07, min = 0x10000;
  else return 0;
  // A sequence cut off by the end of the text is not valid, and the loop below must not read past
  // it.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms, surrogates and values beyond Unicode. Bytes C0 80, for example, decode
  // to 0, which is below the two-byte minimum of 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Each row ties one colour name to the packed values that count as it. FindVehicleColor takes the
// first match, so a value repeated in a later row would never reach that row.
std::vector<TVqVehicleColorData> MakeColorTable() {
  const std::string unknown_filter = "(Unknown)";
  auto row = [](std::string name, std::vector<std::string_view> webs, std::string text) {
    TVqVehicleColorData d;
    d.Name = std::move(name);
    for (std::string_view w : webs) d.Colors.push_back(WebColor(w));
    d.Text = text;
    d.FilterText = std::move(text);
    return d;
  };
  std::vector<TVqVehicleColorData> t;
  // Text stays empty so that an unknown colour adds nothing to an event line, while filters still
  // have a label for it.
  TVqVehicleColorData unknown;
  unknown.Name = "UNKNOWN";
  unknown.Colors = {kNoVehicleColor};
  unknown.FilterText = unknown_filter;
  t.push_back(std::move(unknown));
  t.push_back(row("BLACK", {"#000000"}, "Black"));
  t.push_back(row("BLUE", {"#0000FF"}, "Blue"));
  t.push_back(row("PURPLE", {"#800080"}, "Purple"));
  t.push_back(row("RED", {"#FF0000"}, "Red"));
  t.push_back(row("GREEN", {"#00FF00"}, "Green"));
  t.push_back(row("ORANGE", {"#FF8000", "#FFA500"}, "Orange"));
  t.push_back(row("YELLOW", {"#FFFF00"}, "Yellow"));
  t.push_back(row("GRAY", {"#808080"}, "Gray"));
  t.push_back(row("WHITE", {"#FFFFFF"}, "White"));
  t.push_back(row("BRONZE", {"#CD7F32"}, "Bronze"));
  t.push_back(row("BURGUNDY", {"#800020"}, "Burgundy"));
  t.push_back(row("PINK", {"#FF1493"}, "Pink"));
  t.push_back(row("CREAM", {"#FFE4C4"}, "Cream"));
  t.push_back(row("LIME", {"#ADFF2F"}, "Lime"));
  t.push_back(row("GOLD", {"#FFD700"}, "Gold"));
  t.push_back(row("TURQUOISE", {"#40E0D0"}, "Turquoise"));
  t.push_back(row("BROWN", {"#804000", "#8B4513", "#964B00"}, "Brown"));
  t.push_back(row("SILVER", {"#C0C0C0"}, "Silver"));
  t.push_back(row("CYAN", {"#00FFFF"}, "Cyan"));
  return t;
}

std::vector<TVqVehicleCategoryData> MakeCategoryTable() {
  auto row = [](std::vector<std::string> names, std::string text) {
    return TVqVehicleCategoryData{std::move(names), text, text};
  };
  std::vector<TVqVehicleCategoryData> t;
  // The empty name makes a missing category match this row, with the same empty Text as an unknown
  // colour.
  t.push_back(TVqVehicleCategoryData{{"", "UNK"}, "", "(Unknown)"});
  t.push_back(row({"MTB", "MOTORBIKE"}, "Motorbike"));
  t.push_back(row({"CAR"}, "Car"));
  t.push_back(row({"VAN"}, "Van"));
  t.push_back(row({"PICK UP"}, "Pickup"));
  t.push_back(row({"BUS"}, "Bus"));
  t.push_back(row({"LGT"}, "Light Truck"));
  t.push_back(row({"TRUCK"}, "Truck"));
  t.push_back(row({"HVT"}, "Heavy Truck"));
  t.push_back(row({"CARAVAN"}, "Caravan"));
  t.push_back(row({"TRAILER"}, "Trailer"));
  return t;
}

// Ignores case for the letters a to z only; other bytes, including those of multi-byte characters,
// must match exactly.
bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// A character that is no hex digit counts as 0, so a malformed colour still gives a number instead
// of an error.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

}  // namespace

const TVqEnumInfo kPlateMovingDirectionNames{kPlateMovingDirection};
const TVqEnumInfo kPlateLanguageNames{kPlateLanguage};
const TVqEnumInfo kMMRViewTypeNames{kMMRViewType};

// Decides byte by byte, so one text may mix both encodings. A valid UTF-8 sequence is copied as it
// is; otherwise a single byte is read as Windows-1252 and re-encoded. A lone 0xE9 becomes U+00E9
// and a lone 0x80 becomes U+20AC.
std::string DecodeUtf8OrWindows1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    if (const size_t n = Utf8SequenceAt(bytes, i)) {
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    }
    const auto c = static_cast<unsigned char>(bytes[i++]);
    // ASCII was already taken as a one-byte sequence, so c is at least 0x80 here and the table
    // index cannot go negative. From 0xA0 up the code page agrees with Unicode.
    const char32_t cp = c >= 0xA0 ? c : (kWindows1252High[c - 0x80] ? kWindows1252High[c - 0x80] : 0xFFFD);
    AppendUtf8(out, cp);
  }
  return out;
}

std::string ReadUtf8String(const IVqData& data, std::string_view name) {
  return DecodeUtf8OrWindows1252(data.ReadStringRaw(name));
}

// Looks at the stored type first and calls the read method of that width. A missing item or one of
// another type gives def.
int32_t ReadAnyInteger(const IVqData& data, std::string_view name, int32_t def) {
  const TVqDataValue* v = data.FindValue(name);
  if (!v) return def;
  int64_t value;
  switch (v->Type()) {
    case dtInt8: value = data.ReadInt8(name); break;
    case dtInt16: value = data.ReadInt16(name); break;
    case dtInteger: value = data.ReadInteger(name); break;
    case dtInt64: value = data.ReadInt64(name); break;
    default: return def;
  }
  // Clamps instead of wrapping: a 64-bit 3000000000 becomes 2147483647.
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

std::string ReadMMRCategory(const IVqData& data, int32_t& confidence) {
  confidence = data.ReadInteger("CategoryConfidence");
  return data.ReadStringRaw("Category");
}
// A missing colour reads as kNoVehicleColor, which FindVehicleColor matches to the UNKNOWN row.
int32_t ReadMMRColor(const IVqData& data, int32_t& confidence) {
  confidence = data.ReadInteger("ColorConfidence");
  return data.ReadInteger("Color", kNoVehicleColor);
}
std::string ReadMMRMake(const IVqData& data, int32_t& confidence) {
  confidence = data.ReadInteger("MakeConfidence");
  return ReadUtf8String(data, "Make");
}
std::string ReadMMRModel(const IVqData& data, int32_t& confidence) {
  confidence = data.ReadInteger("ModelConfidence");
  return ReadUtf8String(data, "Model");
}
TVqMMRViewType ReadMMRView(const IVqData& data, int32_t& confidence) {
  confidence = data.ReadInteger("ViewConfidence");
  return static_cast<TVqMMRViewType>(data.ReadEnumDef("View", kMMRViewTypeNames, vtNone));
}

// Packs red into the lowest byte and blue into the third: "#FF8000" gives 255 + 128 * 256 + 0 =
// 33023. The leading # is optional, and a component without both its digits stays 0.
int32_t WebColor(std::string_view web_color) {
  if (web_color.empty()) return kNoVehicleColor;
  if (web_color.front() == '#') web_color.remove_prefix(1);
  int32_t bytes[3] = {0, 0, 0};
  for (size_t i = 0; i < 3 && 2 * i + 1 < web_color.size(); ++i) {
    bytes[i] = HexDigit(web_color[2 * i]) * 16 + HexDigit(web_color[2 * i + 1]);
  }
  return bytes[0] + bytes[1] * 256 + bytes[2] * 65536;
}

// The table is never changed or freed before program exit, so callers may keep the reference.
const std::vector<TVqVehicleColorData>& VehicleColorTable() {
  static const std::vector<TVqVehicleColorData> table = MakeColorTable();
  return table;
}
const std::vector<TVqVehicleCategoryData>& VehicleCategoryTable() {
  static const std::vector<TVqVehicleCategoryData> table = MakeCategoryTable();
  return table;
}

// Copies the matching row out. When nothing matches, color_data is left as it was, so check the
// result before using it.
bool FindVehicleColor(int32_t color, TVqVehicleColorData& color_data) {
  for (const TVqVehicleColorData& row : VehicleColorTable()) {
    for (int32_t c : row.Colors) {
      if (c == color) {
        color_data = row;
        return true;
      }
    }
  }
  return false;
}

bool FindVehicleCategory(std::string_view category, TVqVehicleCategoryData& category_data) {
  for (const TVqVehicleCategoryData& row : VehicleCategoryTable()) {
    for (const std::string& name : row.Names) {
      if (SameTextAscii(name, category)) {
        category_data = row;
        return true;
      }
    }
  }
  return false;
}

std::string GetArabianStandardPlateFormatFromCustomData(const IVqDataPtr& custom_data) {
  if (!custom_data) return {};
  return ReadUtf8String(*custom_data, "StandardPlateFormat");
}

void TVqLPRGroupDatas::Clear() {
  GroupIndex = -1;
  GroupColor = -1;
  AdditionalGroups.clear();
}

// Clears first, so null data or missing items leave -1 and no additional groups instead of values
// from an earlier load.
void TVqLPRGroupDatas::LoadFromVqData(const IVqDataPtr& data) {
  Clear();
  if (!data) return;
  GroupIndex = data->ReadInteger("GroupIndex", -1);
  GroupColor = data->ReadInteger("GroupColor", -1);
  if (!data->Exists("AdditionalGroups")) return;
  for (const IVqDataPtr& item : data->ReadVqData("AdditionalGroups")->ReadVqDatas()) {
    AdditionalGroups.push_back({item->ReadInteger("GroupIndex", -1), item->ReadInteger("GroupColor", -1)});
  }
}

// Creates the document when the caller passes a null pointer, otherwise adds to the one given.
// AdditionalGroups is written even when there are none.
void TVqLPRGroupDatas::SaveToVqData(IVqDataPtr& data) const {
  if (!data) data = CreateVqData();
  data->WriteInteger("GroupIndex", GroupIndex);
  data->WriteInteger("GroupColor", GroupColor);
  IVqDataPtr groups = data->WriteVqData("AdditionalGroups");
  for (const TVqLPRAdditionalGroupData& g : AdditionalGroups) {
    IVqDataPtr item = groups->AddVqData();
    item->WriteInteger("GroupIndex", g.GroupIndex);
    item->WriteInteger("GroupColor", g.GroupColor);
  }
}

}  // namespace vq
