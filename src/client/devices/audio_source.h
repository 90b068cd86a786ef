// Audio sources: the audio inputs of the site's devices, one record per source, loaded from
// the "AudioSourceManager" documents and reloaded in place. The base record holds what every
// source has; one variant per device class adds its configuration (RTSP address, ONVIF
// profile and source tokens, Samsung channel and profile, Axis VAPIX 3 profile, Hikvision
// channel) and its audio alarm detection mode.
//
// Each member is a thread-safe value with its own lock; the record's lock is held for writing
// while it loads or resets and for reading while it saves or compares. A getter takes only its
// member's lock, so during a reload it may see some members new and others old, each single
// value always whole.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/guid.h"
#include "core/guid_array.h"
#include "data/vq_data_fwd.h"
#include "diag/values/packed_object.h"
#include "diag/values/ts_values.h"

namespace vq {

enum TRtspAudioAlarmDetectionType : int32_t { aadtDisabled, aadtContinuous, aadtServerBased };
enum TOnvifAudioAlarmDetectionType : int32_t { oadDisabled, oadContinuous, oadServerBased, oadDeviceBased };
enum TSamsungAudioAlarmDetectionType : int32_t { sadDisabled, sadContinuous, sadServerBased, sadDeviceBased };
enum TVqAxisVapix3AudioAlarmDetectionType : int32_t { aadDisabled, aadContinuous, aadServerBased, aadDeviceBased };

// An ONVIF media profile: which media service (0 = media 1, 2 = media 2) and its token.
struct TVqOnvifMediaProfileToken {
  uint8_t MediaVersion = 0;
  std::u16string ProfileToken;

  static TVqOnvifMediaProfileToken Create(uint8_t media_version, std::u16string profile_token) {
    return {media_version, std::move(profile_token)};
  }
  static TVqOnvifMediaProfileToken Empty() { return {}; }
  TVqOnvifMediaProfileToken AsMedia1Profile() const { return {0, ProfileToken}; }
  TVqOnvifMediaProfileToken AsMedia2Profile() const { return {2, ProfileToken}; }
  // Nothing when the document is null or has no item `name`; otherwise the token from the Text
  // item `name` and the version from the low 8 bits of the Integer item `name` + "Version".
  void LoadFromVqData(const IVqDataPtr& data, const std::string& name);
  void SaveToVqData(const IVqDataPtr& data, const std::string& name) const;
  static TVqOnvifMediaProfileToken CreateFromVqData(const IVqDataPtr& data, const std::string& name,
                                                    const TVqOnvifMediaProfileToken& def);
  // Exact: letter case of the token counts.
  bool operator==(const TVqOnvifMediaProfileToken&) const = default;
};

struct TVqAudioDetectorConfig {
  int32_t ThresholdPercent = 0;
};
struct TVqRtspStreamDeviceAudioClientSourceConfig {
  std::string AudioURL;
};
struct TVqOnvifAudioDetectorConfig {
  int32_t AudioAlarmDetectionType = -1;  // a TOnvifAudioAlarmDetectionType, -1 when unset
};
struct TVqOnvifAudioClientSourceConfig {
  TVqOnvifMediaProfileToken MediaProfileToken;
  std::string AudioSourceToken;
};
struct TVqSamsungAudioDetectorConfig {
  int32_t AudioAlarmDetectionType = -1;  // a TSamsungAudioAlarmDetectionType, -1 when unset
};
struct TVqSamsungAudioClientSourceConfig {
  int32_t ChannelID = 0;
  int32_t ProfileIndex = 0;
};
struct TVqAxisVapix3AudioDetectorConfig {
  int32_t AudioAlarmDetectionType = -1;  // a TVqAxisVapix3AudioAlarmDetectionType, -1 when unset
};
struct TVqAxisVapix3AudioClientSourceConfig {
  int32_t ProfileIndex = 0;
};

// The base record; every device class without a variant of its own gets this one.
class TVqAudioSource : public TVqPackedCustomVqDataObject {
 public:
  TVqAudioSource();

  TGUID GetAudioSourceID();  // "SubDeviceID"
  TGUID GetDeviceID();
  // "Enabled" and not "ExplicitDisabled".
  bool GetEnabled();
  bool GetExplicitDisabled();
  std::string GetDeviceClass();
  std::string GetDisplayName();  // "Name"
  std::string GetDescription();
  TGUID GetCurrentServerID();  // "ServerID"
  TGUID GetRegisteredServerID();
  TGUIDArray GetAssignedCameraIDList();
  TVqAudioDetectorConfig GetAudioDetectorConfig();
  // ASCII letters compared without case against the "SubFeatures" texts.
  bool IsFeatureSupported(std::string_view feature);

 protected:
  // The "AudioDetector" section, where the variants add their detection mode.
  const std::shared_ptr<TVqPackedVqDataObject>& AudioDetectorSection() const { return FAudioDetector; }
  // A nested section of the record, registered as its next member.
  std::shared_ptr<TVqPackedVqDataObject> AddSection(const std::string& name);

 private:
  std::shared_ptr<TVqTSBoolean> FEnabled;
  std::shared_ptr<TVqTSBoolean> FExplicitDisabled;
  std::shared_ptr<TVqTSGUID> FDeviceID;
  std::shared_ptr<TVqTSString> FDeviceClass;
  std::shared_ptr<TVqTSText> FDisplayName;
  std::shared_ptr<TVqTSText> FDescription;
  std::shared_ptr<TVqTSGUID> FAudioSourceID;
  std::shared_ptr<TVqTSGUID> FCurrentServerID;
  std::shared_ptr<TVqTSGUID> FRegisteredServerID;
  std::shared_ptr<TVqTSGUIDArray> FAssignedCameraIDList;
  std::shared_ptr<TVqTSVqData> FSubFeaturesSynchronizer;
  std::shared_ptr<TVqTSInteger> FThresholdPercent;
  std::shared_ptr<TVqPackedVqDataObject> FAudioDetector;
};
using IVqAudioSourcePtr = std::shared_ptr<TVqAudioSource>;

// The base of the RTSP-fed variants.
class TVqRtspBaseAudioClientSource : public TVqAudioSource {
 public:
  TVqRtspBaseAudioClientSource();
  // A TRtspAudioAlarmDetectionType, -1 when unset.
  int32_t GetAudioDetectorType() { return FAudioAlarmDetectionType->GetValue(); }

 private:
  std::shared_ptr<TVqTSEnum> FAudioAlarmDetectionType;
};

class TVqRtspStreamDeviceAudioClientSource final : public TVqRtspBaseAudioClientSource {
 public:
  TVqRtspStreamDeviceAudioClientSource();
  TVqRtspStreamDeviceAudioClientSourceConfig GetRtspStreamDeviceAudioClientSourceConfig();

 private:
  std::shared_ptr<TVqTSText> FAudioURL;
};

class TVqRtspAudioStreamDeviceAudioClientSource final : public TVqRtspBaseAudioClientSource {};
class TVqAxisC8033WaveRecorderDeviceAudioClientSource final : public TVqRtspBaseAudioClientSource {};

class TVqHikvisionAudioClientSource final : public TVqRtspBaseAudioClientSource {
 public:
  TVqHikvisionAudioClientSource();
  int32_t GetHikvisionChannelIndex() { return FHikvisionChannelIndex->GetValue(); }

 private:
  std::shared_ptr<TVqTSInteger> FHikvisionChannelIndex;
};

class TVqOnvifAudioClientSource final : public TVqAudioSource {
 public:
  TVqOnvifAudioClientSource();
  TVqOnvifAudioDetectorConfig GetOnvifAudioDetectorConfig() { return {FAudioAlarmDetectionType->GetValue()}; }
  TVqOnvifAudioClientSourceConfig GetOnvifAudioClientSourceConfig();

 private:
  std::shared_ptr<TVqTSEnum> FAudioAlarmDetectionType;
  std::shared_ptr<TVqTSValue<TVqOnvifMediaProfileToken>> FMediaProfileToken;
  std::shared_ptr<TVqTSText> FAudioSourceToken;
};

class TVqSamsungAudioClientSource final : public TVqAudioSource {
 public:
  TVqSamsungAudioClientSource();
  TVqSamsungAudioDetectorConfig GetSamsungAudioDetectorConfig() { return {FAudioAlarmDetectionType->GetValue()}; }
  TVqSamsungAudioClientSourceConfig GetSamsungAudioClientSourceConfig() {
    return {FChannelID->GetValue(), FProfileIndex->GetValue()};
  }

 private:
  std::shared_ptr<TVqTSEnum> FAudioAlarmDetectionType;
  std::shared_ptr<TVqTSInteger> FChannelID;
  std::shared_ptr<TVqTSInteger> FProfileIndex;
};

class TVqAxisVapix3AudioClientSource final : public TVqAudioSource {
 public:
  TVqAxisVapix3AudioClientSource();
  TVqAxisVapix3AudioDetectorConfig GetAxisAudioDetectorConfig() { return {FAudioAlarmDetectionType->GetValue()}; }
  TVqAxisVapix3AudioClientSourceConfig GetAxisAudioClientSourceConfig() { return {FProfileIndex->GetValue()}; }

 private:
  std::shared_ptr<TVqTSEnum> FAudioAlarmDetectionType;
  std::shared_ptr<TVqTSInteger> FProfileIndex;
};

// The record for a source document: the variant chosen by its exact, case-sensitive
// "DeviceClass", loaded from the document.
IVqAudioSourcePtr CreateAudioSourceFromVqData(const IVqDataPtr& document);

}  // namespace vq
