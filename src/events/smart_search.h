// The smart-search vocabulary: object, vehicle, animal, accessory, age, colour, gender and
// length values with their display texts, the option classes that name them in a descriptor
// tree, the one-line text of a smart-search event's descriptors, and the points and polygons
// of smart-search figures in their own 0..16380 scale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "data/vq_data.h"

namespace vq {

// Only the low 8 bits of a value count; every text function gives "Unknown" for 0 and for
// values its list does not hold.
std::string GetSmartObjectTypeStr(int32_t value);
std::string GetSmartVehicleTypeStr(int32_t value);
std::string GetSmartAnimalTypeStr(int32_t value);
std::string GetSmartAccessoryTypeStr(int32_t value);
std::string GetSmartAgeTypeStr(int32_t value);
std::string GetSmartObjectColorTypeStr(int32_t value);
std::string GetSmartGenderTypeStr(int32_t value);
std::string GetSmartLengthTypeStr(int32_t value);
std::string GetSmartPropertyNameTypeStr(int32_t value);

using TSmartOptionToStrFunc = std::string (*)(int32_t value);
// The text of a value of an option class ("GenderProperty", ...); empty for an unknown class.
std::string GetSmartOptionStr(std::string_view option_class, int32_t value);

// Deepest property tree read; deeper site data is refused (EVqDataException), so a hostile
// document cannot exhaust the stack.
inline constexpr int kSmartPropertyMaxDepth = 32;

std::string ParseProperty(const IVqData& property);
std::string ParseDescriptor(const IVqData& descriptor);
// The descriptors' text, " | " between descriptors; with `show_debug_info` the target ID's
// last 8 digits in parentheses.
std::string ConvertSmartEventInfoToStr(const IVqData& event_info, bool show_debug_info);

inline constexpr int32_t kSmartCoordinateScale = 16380;

struct TVqPoint {
  int32_t X = 0, Y = 0;
  friend bool operator==(const TVqPoint&, const TVqPoint&) = default;
};
struct TVqImageSize {
  int32_t Width = 0, Height = 0;
};

// Image conversions refuse an image without area (EArgumentException): there is no point of
// an empty picture. Virtual coordinates are the system's one scale (video/geometry): both axes
// are measured in the picture's width.
struct TVqSmartPoint {
  int32_t X = 0, Y = 0;

  static TVqSmartPoint Create(int32_t x, int32_t y) { return {x, y}; }
  IVqDataPtr SaveToVqData() const;
  void LoadFromVqData(const IVqData& data);
  TVqPoint ToPoint() const { return {X, Y}; }
  void FromPoint(TVqPoint p) { X = p.X, Y = p.Y; }
  TVqPoint ToImage(TVqImageSize size) const;
  void FromImage(TVqImageSize size, TVqPoint pixel);
  TVqPoint ToVirtual(TVqImageSize size) const;
  void FromVirtual(TVqImageSize size, TVqPoint virtual_point);
  friend bool operator==(const TVqSmartPoint&, const TVqSmartPoint&) = default;
};

struct TVqSmartPolygon {
  std::vector<TVqSmartPoint> Points;

  IVqDataPtr SaveToVqData() const;
  void LoadFromVqData(const IVqData& data);
  size_t GetLength() const { return Points.size(); }
  std::vector<TVqPoint> ToPoints() const;
  std::vector<TVqPoint> ToImage(TVqImageSize size) const;
  std::vector<TVqPoint> ToVirtual(TVqImageSize size) const;
  void FromImage(TVqImageSize size, const std::vector<TVqPoint>& points);
  void FromVirtual(TVqImageSize size, const std::vector<TVqPoint>& points);
};

}  // namespace vq
