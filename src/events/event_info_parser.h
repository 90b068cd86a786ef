// The event-info readers: each turns the event information of one detector kind into the one
// readable line that event texts and push notification bodies show (a plate and its vehicle,
// an I/O port, a speed or count, a face's gender and age, a tracker's confidence, smart-search
// descriptors, an external alarm's error and details). A process-wide registry maps detector
// class names (exact, case-sensitive) to readers; a kind without a reader gives no text.
//
// Readers keep no state and never change the document they read, so several threads may read
// one event's shared document at once. Missing or mistyped items read as their defaults.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "data/vq_data.h"
#include "events/mmr_common.h"

namespace vq {

class TVqBaseEventInfoParser {
 public:
  virtual ~TVqBaseEventInfoParser() = default;
  // The readable line; the base gives the empty text.
  virtual std::string ReadText(int32_t event_code, const IVqData& event_info) const;
};

// Appends a reader for a class name; the first registration of a name is the one found.
void RegisterEventInfoParserClass(std::string_view detector_class_name, const TVqBaseEventInfoParser* parser);
const TVqBaseEventInfoParser* GetEventInfoParserClass(std::string_view detector_class_name);

// The readable line of an event's information; empty without information, without a reader
// for the class, and when the reader fails (the failure is logged; no half-built text leaves).
std::string ReadEventInfoText(std::string_view detector_class_name, int32_t event_code,
                              const IVqDataPtr& event_info);

// One number-plate reading.
struct TVqLPREventInfoData {
  struct TMMRInfoData {
    bool Valid = false;
    std::string Category, Color, Make, Model;
    TVqMMRViewType View = vtNone;

    void Clear() { *this = TMMRInfoData{}; }
    // Not valid without a document or with an empty one.
    static TMMRInfoData Parse(const IVqDataPtr& mmr_data);
  };

  std::string Plate, BackColor, FontColor, CountryCode, CountrySubCode;
  int32_t Confidence = 0;
  uint8_t Direction = lmdUndefined;
  int32_t GroupIndex = -1;
  TMMRInfoData MMRInfo;

  void Clear() { *this = TVqLPREventInfoData{}; }
  // "Approaching", "Moving away", else empty.
  std::string GetDirectionText() const;
  void ParseMMRData(const IVqDataPtr& mmr_data) { MMRInfo = TMMRInfoData::Parse(mmr_data); }
};

class TVqLPREventInfoParser : public TVqBaseEventInfoParser {
 public:
  std::string ReadText(int32_t event_code, const IVqData& event_info) const override;
  // False when there is no plate.
  virtual bool Parse(const IVqData& event_info, TVqLPREventInfoData& data) const = 0;
  // The fields joined by ";".
  std::string ParseToCSV(int32_t event_code, const IVqData& event_info) const;
};

// "Plate" with colours, country, direction, confidence and make/model.
class TVqLicensePlateRecognitionEventInfoParser : public TVqLPREventInfoParser {
 public:
  bool Parse(const IVqData& event_info, TVqLPREventInfoData& data) const override;
};
// "Text" with colours, country and direction; no confidence, no make/model.
class TVqLPReaderEventInfoParser : public TVqLPREventInfoParser {
 public:
  bool Parse(const IVqData& event_info, TVqLPREventInfoData& data) const override;
};

// The error and details of an external alarm system's event.
struct TVqExternalAlarmEventInfo {
  int32_t FErrorCode = 0;
  std::string FErrorMessage;
  std::string FDetailsJson;  // UTF-8 JSON
  IVqDataPtr FDetailsData;

  static TVqExternalAlarmEventInfo Create(int32_t error_code, std::string error_message);
  static TVqExternalAlarmEventInfo Create(std::string details_json, IVqDataPtr details_data);
  // A missing "DetailsData" reads as an empty document (the source is left as it is).
  static TVqExternalAlarmEventInfo Create(const IVqData& data);
  IVqDataPtr SaveToVqData() const;
  static IVqDataPtr CreateData(int32_t error_code, std::string error_message);
  static IVqDataPtr CreateData(std::string details_json, IVqDataPtr details_data);
};

}  // namespace vq
