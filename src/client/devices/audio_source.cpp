/*
 * Builds audio source records whose members are named values grouped in sections, and picks the
 * record variant for a device class. The base constructor registers the common members and creates
 * the "AudioDetector" section; each variant's constructor then adds its own values to that section
 * or to new ones. Loading goes through the registered members, so a value has to be added to the
 * record or to one of its sections to take part. CreateAudioSourceFromVqData ties this together:
 * it reads the class, constructs the variant and loads the same document into it.
 */
#include "client/devices/audio_source.h"

#include "core/text.h"
#include "data/vq_data.h"

namespace vq {

namespace {

// In these four tables the position of a name equals the value of the matching enumerator in the
// header, for example "aadtServerBased" at 2. Reordering one side without the other would break
// that match.
const TVqEnumTypeInfo kRtspDetectionNames{"aadtDisabled", "aadtContinuous", "aadtServerBased"};
const TVqEnumTypeInfo kOnvifDetectionNames{"oadDisabled", "oadContinuous", "oadServerBased", "oadDeviceBased"};
const TVqEnumTypeInfo kSamsungDetectionNames{"sadDisabled", "sadContinuous", "sadServerBased", "sadDeviceBased"};
const TVqEnumTypeInfo kAxisDetectionNames{"aadDisabled", "aadContinuous", "aadServerBased", "aadDeviceBased"};

template <class T>
std::shared_ptr<T> Named(const std::string& name) {
  return std::make_shared<T>(stNRCS, name);
}

// The variants share this item name but not the list of names, so the table passed in decides
// which modes a record knows.
std::shared_ptr<TVqTSEnum> DetectionType(const TVqEnumTypeInfo& names) {
  return std::make_shared<TVqTSEnum>(names, stNRCS, "AudioAlarmDetectionType");
}

// Works on plain byte ranges, independent of the locale; the bytes of non-ASCII UTF-8 characters
// lie outside 'A' to 'Z' and pass through unchanged.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerAscii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = LowerAscii(c);
  return lowered;
}

}  // namespace

// ---- ONVIF profile token ----------------------------------------------------------------------

void TVqOnvifMediaProfileToken::LoadFromVqData(const IVqDataPtr& data, const std::string& name) {
  // Leaving early keeps both fields as they were, which is what lets CreateFromVqData fall back to
  // its default.
  if (!data || !data->Exists(name)) return;
  // Only the low byte survives, so 258 is stored as 2. A token that comes without a version item
  // gets 0, not the previous version.
  MediaVersion = static_cast<uint8_t>(data->ReadInteger(name + "Version", 0) & 0xFF);
  ProfileToken = data->ReadTextW(name);
}

// Writes the same pair of items that LoadFromVqData reads; for the name "MediaProfileToken" these
// are "MediaProfileToken" and "MediaProfileTokenVersion". The document must not be null.
void TVqOnvifMediaProfileToken::SaveToVqData(const IVqDataPtr& data, const std::string& name) const {
  data->WriteInteger(name + "Version", MediaVersion);
  data->WriteTextW(name, ProfileToken);
}

// Starts from a copy of def, so a null document or a missing item returns def unchanged, version
// included.
TVqOnvifMediaProfileToken TVqOnvifMediaProfileToken::CreateFromVqData(const IVqDataPtr& data, const std::string& name,
                                                                      const TVqOnvifMediaProfileToken& def) {
  TVqOnvifMediaProfileToken token = def;
  token.LoadFromVqData(data, name);
  return token;
}

// ---- The base record ---------------------------------------------------------------------------

TVqAudioSource::TVqAudioSource()
    : TVqPackedCustomVqDataObject(stCS),
      FEnabled(Named<TVqTSBoolean>("Enabled")),
      FExplicitDisabled(Named<TVqTSBoolean>("ExplicitDisabled")),
      FDeviceID(Named<TVqTSGUID>("DeviceID")),
      FDeviceClass(Named<TVqTSString>("DeviceClass")),
      FDisplayName(Named<TVqTSText>("Name")),
      FDescription(Named<TVqTSText>("Description")),
      FAudioSourceID(Named<TVqTSGUID>("SubDeviceID")),
      FCurrentServerID(Named<TVqTSGUID>("ServerID")),
      FRegisteredServerID(Named<TVqTSGUID>("RegisteredServerID")),
      FAssignedCameraIDList(Named<TVqTSGUIDArray>("AssignedCameraIDs")),
      FSubFeaturesSynchronizer(Named<TVqTSVqData>("SubFeatures")),
      FThresholdPercent(Named<TVqTSInteger>("ThresholdPercent")) {
  Add(FAudioSourceID, FDeviceID);
  Add(FEnabled, FExplicitDisabled);
  Add(FDeviceClass, FDisplayName);
  Add(FDescription, FRegisteredServerID);
  Add(FCurrentServerID, FAssignedCameraIDList);
  // The sub-features and the threshold are nested one level down, in "Config" and "AudioDetector",
  // unlike the members added directly above.
  AddSection("Config")->Add(FSubFeaturesSynchronizer);
  // Kept in a field because the variants add their detection mode to this same section; another
  // AddSection call would register a second one under the same name.
  FAudioDetector = AddSection("AudioDetector");
  FAudioDetector->Add(FThresholdPercent);
}

// Registers the section before returning it, so callers can chain an Add and let the returned
// pointer go.
std::shared_ptr<TVqPackedVqDataObject> TVqAudioSource::AddSection(const std::string& name) {
  auto section = std::make_shared<TVqPackedVqDataObject>(stNRCS, name);
  Add(section);
  return section;
}

TGUID TVqAudioSource::GetAudioSourceID() { return FAudioSourceID->GetValue(); }
TGUID TVqAudioSource::GetDeviceID() { return FDeviceID->GetValue(); }
// An explicit disable wins: with both flags true the result is false. The flags are read one after
// the other, each under its own lock.
bool TVqAudioSource::GetEnabled() { return FEnabled->GetValue() && !FExplicitDisabled->GetValue(); }
bool TVqAudioSource::GetExplicitDisabled() { return FExplicitDisabled->GetValue(); }
std::string TVqAudioSource::GetDeviceClass() { return FDeviceClass->GetValue(); }
// Text members hold UTF-16 and are converted to UTF-8 on each call, whereas the device class is
// returned without conversion.
std::string TVqAudioSource::GetDisplayName() { return Utf16ToUtf8(FDisplayName->GetValue()); }
std::string TVqAudioSource::GetDescription() { return Utf16ToUtf8(FDescription->GetValue()); }
TGUID TVqAudioSource::GetCurrentServerID() { return FCurrentServerID->GetValue(); }
TGUID TVqAudioSource::GetRegisteredServerID() { return FRegisteredServerID->GetValue(); }
TGUIDArray TVqAudioSource::GetAssignedCameraIDList() { return FAssignedCameraIDList->GetValue(); }
TVqAudioDetectorConfig TVqAudioSource::GetAudioDetectorConfig() { return {FThresholdPercent->GetValue()}; }

// Scans the list once per call and compares whole texts: "AUDIO" matches "audio" but not "audio2".
// A null list gives false.
bool TVqAudioSource::IsFeatureSupported(std::string_view feature) {
  const std::string wanted = LowerAscii(feature);
  IVqDataPtr features = FSubFeaturesSynchronizer->GetValue();
  for (int i = 0; features && i < features->GetCount(); ++i) {
    // Items of other types are skipped, so a number or a nested document in the list can't match.
    if (features->GetDataType(i) != dtText && features->GetDataType(i) != dtString) continue;
    if (LowerAscii(features->ReadText(i)) == wanted) return true;
  }
  return false;
}

// ---- The variants ------------------------------------------------------------------------------

TVqRtspBaseAudioClientSource::TVqRtspBaseAudioClientSource()
    : FAudioAlarmDetectionType(DetectionType(kRtspDetectionNames)) {
  // The base constructor has already run here, so the detector section exists. The other variants
  // with a detection mode rely on the same order.
  AudioDetectorSection()->Add(FAudioAlarmDetectionType);
}

TVqRtspStreamDeviceAudioClientSource::TVqRtspStreamDeviceAudioClientSource()
    : FAudioURL(Named<TVqTSText>("AudioURL")) {
  AddSection("Audio")->Add(FAudioURL);
}

TVqRtspStreamDeviceAudioClientSourceConfig TVqRtspStreamDeviceAudioClientSource::GetRtspStreamDeviceAudioClientSourceConfig() {
  return {Utf16ToUtf8(FAudioURL->GetValue())};
}

// Derives from the RTSP base, so its detection mode uses the three RTSP names, and only the
// channel index is added here.
TVqHikvisionAudioClientSource::TVqHikvisionAudioClientSource()
    : FHikvisionChannelIndex(Named<TVqTSInteger>("HikvisionChannelIndex")) {
  AddSection("HikvisionDeviceConfig")->Add(FHikvisionChannelIndex);
}

TVqOnvifAudioClientSource::TVqOnvifAudioClientSource()
    : FAudioAlarmDetectionType(DetectionType(kOnvifDetectionNames)),
      FMediaProfileToken(std::make_shared<TVqTSValue<TVqOnvifMediaProfileToken>>(
          TVqOnvifMediaProfileToken::Empty(),
          [](const IVqDataPtr& data, const std::string& name, int, const TVqOnvifMediaProfileToken& current) {
            // The value held so far serves as the default, so reloading from a document without
            // the token keeps the old token and version.
            return TVqOnvifMediaProfileToken::CreateFromVqData(data, name, current);
          },
          [](const IVqDataPtr& data, const std::string& name, const TVqOnvifMediaProfileToken& value) {
            value.SaveToVqData(data, name);
          },
          stNRCS, "MediaProfileToken")),
      FAudioSourceToken(Named<TVqTSText>("AudioSourceToken")) {
  AudioDetectorSection()->Add(FAudioAlarmDetectionType);
  // The profile token and the source token share one section; the detection mode stays in the
  // common detector section.
  AddSection("OnvifDeviceConfig")->Add(FMediaProfileToken, FAudioSourceToken);
}

TVqOnvifAudioClientSourceConfig TVqOnvifAudioClientSource::GetOnvifAudioClientSourceConfig() {
  return {FMediaProfileToken->GetValue(), Utf16ToUtf8(FAudioSourceToken->GetValue())};
}

// Channel and profile are separate integers in "SamsungDeviceConfig"; the Axis variant below has
// only a profile index.
TVqSamsungAudioClientSource::TVqSamsungAudioClientSource()
    : FAudioAlarmDetectionType(DetectionType(kSamsungDetectionNames)),
      FChannelID(Named<TVqTSInteger>("ChannelID")),
      FProfileIndex(Named<TVqTSInteger>("ProfileIndex")) {
  AudioDetectorSection()->Add(FAudioAlarmDetectionType);
  AddSection("SamsungDeviceConfig")->Add(FChannelID, FProfileIndex);
}

TVqAxisVapix3AudioClientSource::TVqAxisVapix3AudioClientSource()
    : FAudioAlarmDetectionType(DetectionType(kAxisDetectionNames)), FProfileIndex(Named<TVqTSInteger>("ProfileIndex")) {
  AudioDetectorSection()->Add(FAudioAlarmDetectionType);
  AddSection("AxisDeviceConfig")->Add(FProfileIndex);
}

// ---- Creation ----------------------------------------------------------------------------------

namespace {

// Returns a record that is not loaded yet. The comparison is exact, so "onvif" falls through to
// the base record, which has no detection mode. Both Hikvision spellings lead to the same variant.
IVqAudioSourcePtr MakeForDeviceClass(const std::string& device_class) {
  if (device_class == "Onvif") return std::make_shared<TVqOnvifAudioClientSource>();
  if (device_class == "RTSP") return std::make_shared<TVqRtspStreamDeviceAudioClientSource>();
  if (device_class == "RTSPAudio") return std::make_shared<TVqRtspAudioStreamDeviceAudioClientSource>();
  if (device_class == "Samsung") return std::make_shared<TVqSamsungAudioClientSource>();
  if (device_class == "HikvisionOEM" || device_class == "Hikvision") {
    return std::make_shared<TVqHikvisionAudioClientSource>();
  }
  if (device_class == "AxisC8033WaveRecorder") return std::make_shared<TVqAxisC8033WaveRecorderDeviceAudioClientSource>();
  if (device_class == "AxisVapix3") return std::make_shared<TVqAxisVapix3AudioClientSource>();
  return std::make_shared<TVqAudioSource>();
}

}  // namespace

// The document must not be null. The variant is fixed here for the object's lifetime: loading a
// document with another "DeviceClass" later changes the stored text but not the C++ type.
IVqAudioSourcePtr CreateAudioSourceFromVqData(const IVqDataPtr& document) {
  IVqAudioSourcePtr source = MakeForDeviceClass(document->ReadText("DeviceClass"));
  source->LoadFromVqData(document);
  return source;
}

}  // namespace vq
