/*
 * Turns the numeric values of a smart-search event into one line of display text, and converts
 * figure points between their own scale, picture pixels and virtual coordinates. An event's
 * descriptors go one by one through ParseDescriptor, which hands the property tree to the
 * recursive ParsePropertyAt; at a leaf the option class picks a list and FromList picks the word.
 * Polygons leave the arithmetic to their points, and virtual coordinates are reached by way of
 * whole pixels, so both conversions share the rounding in Scale. No state is kept between calls.
 */
#include "events/smart_search.h"

#include <cmath>
#include <cstdio>

#include "core/exception.h"
#include "video/geometry/virtual_coords.h"

namespace vq {
namespace {

// Values count from 1. The higher bits are dropped before the range check, so 257 becomes 1 and
// gives the first text, while -1 becomes 255, past the end of these lists, and gives "Unknown".
std::string FromList(std::initializer_list<std::string_view> texts, int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value) & 0xFF;
  if (v == 0 || v > texts.size()) return "Unknown";
  return std::string(texts.begin()[v - 1]);
}

struct TOptionEntry {
  std::string_view option_class;
  TSmartOptionToStrFunc func;
};
// A class without a row here gives an empty text, not "Unknown".
constexpr TOptionEntry kOptionRegistry[] = {
    {"VehicleCategoryProperty", GetSmartVehicleTypeStr}, {"AnimalCategoryProperty", GetSmartAnimalTypeStr},
    {"GenderProperty", GetSmartGenderTypeStr},           {"AccessoryPropertyList", GetSmartAccessoryTypeStr},
    {"AgeProperty", GetSmartAgeTypeStr},                 {"LengthProperty", GetSmartLengthTypeStr},
    {"ColorPropertyList", GetSmartObjectColorTypeStr},
};

// A node with child properties is a group: its text is built from the children alone and its own
// "Class" and "Values" are not read. A node without children is a leaf and lists its values. The
// root has depth 0, so depth 32 is still read and 33 throws.
std::string ParsePropertyAt(const IVqData& property, int depth) {
  if (depth > kSmartPropertyMaxDepth) throw EVqDataException("Smart-search properties nested too deeply");
  std::string text;
  const IVqDataPtr children = property.ReadVqData("Properties");
  if (children->GetCount() == 0) {
    const std::string option_class = property.ReadStringRaw("Class");
    for (int32_t value : property.ReadVqData("Values")->ReadIntegers()) {
      if (value <= 0) continue;
      if (!text.empty()) text += ", ";
      text += GetSmartOptionStr(option_class, value);
    }
    return text;
  }
  for (const IVqDataPtr& child : children->ReadVqDatas()) {
    const std::string name = GetSmartPropertyNameTypeStr(child->ReadInteger("Name"));
    const std::string child_text = ParsePropertyAt(*child, depth + 1);
    // Dropping a child without text before the separator is added avoids stray commas and empty
    // "Name: ()" groups.
    if (child_text.empty()) continue;
    if (!text.empty()) text += ", ";
    // Only groups show their name; a leaf's words stand alone. A child named 8 whose one leaf
    // holds the colours 1 and 4 gives "Upper Clothing: (Black, Red)", without the word "Colors".
    if (child->ReadVqData("Properties")->GetCount() == 0) {
      text += child_text;
    } else {
      text += name + ": (" + child_text + ")";
    }
  }
  return text;
}

// value / from * to, rounded half to even, clamped to 32 bits (site data may hold anything).
int32_t Scale(int32_t value, int32_t from, int32_t to) {
  // The division is done in double, so neither an integer quotient nor an overflow can spoil the
  // result: 8190 of 16380 on a width of 1920 gives 960. Callers make sure that from is not zero.
  const double scaled = std::nearbyint(static_cast<double>(value) / from * to);
  // The limits are tested before the cast, because casting a double outside the int32_t range is
  // undefined.
  if (scaled >= 2147483647.0) return 2147483647;
  if (scaled <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int32_t>(scaled);
}

// Must run before a picture side is used as a divisor in FromImage; in ToImage a side of 0 would
// silently move all points to 0.
void CheckImageSize(TVqImageSize size) {
  if (size.Width <= 0 || size.Height <= 0) {
    throw EArgumentException("Smart-search point of an image without area (" + std::to_string(size.Width) + "x" +
                             std::to_string(size.Height) + ")");
  }
}

}  // namespace

std::string GetSmartObjectTypeStr(int32_t v) { return FromList({"Human", "Vehicle", "Animal"}, v); }
std::string GetSmartVehicleTypeStr(int32_t v) {
  return FromList({"Bicycle", "Motorcycle", "Bus", "Truck", "Car", "Train", "Boat", "Airplane", "Twowheeled"}, v);
}
std::string GetSmartAnimalTypeStr(int32_t v) {
  return FromList({"Bird", "Cat", "Dog", "Horse", "Sheep", "Cow", "Mammal"}, v);
}
std::string GetSmartAccessoryTypeStr(int32_t v) {
  return FromList({"Hat", "Bag", "Umbrella", "Eyeglasses", "Tie", "Baseball bat", "Skateboard", "Bottle", "Knife",
                   "Cellphone", "Book", "Mask"},
                  v);
}
std::string GetSmartAgeTypeStr(int32_t v) { return FromList({"Young", "Adult", "Middle", "Senior"}, v); }
std::string GetSmartObjectColorTypeStr(int32_t v) {
  return FromList({"Black", "Gray", "White", "Red", "Orange", "Yellow", "Green", "Blue", "Purple"}, v);
}
std::string GetSmartGenderTypeStr(int32_t v) { return FromList({"Male", "Female"}, v); }
std::string GetSmartLengthTypeStr(int32_t v) { return FromList({"Short", "Middle", "Long"}, v); }
std::string GetSmartPropertyNameTypeStr(int32_t v) {
  return FromList({"Animal", "Accessories", "Vehicle Category", "Gender", "Age", "Length", "Colors", "Upper Clothing",
                   "Lower Clothing"},
                  v);
}

std::string GetSmartOptionStr(std::string_view option_class, int32_t value) {
  for (const TOptionEntry& e : kOptionRegistry) {
    if (e.option_class == option_class) return e.func(value);
  }
  return {};
}

std::string ParseProperty(const IVqData& property) { return ParsePropertyAt(property, 0); }

std::string ParseDescriptor(const IVqData& descriptor) {
  std::string text = GetSmartObjectTypeStr(descriptor.ReadInteger("ObjectType"));
  if (const int32_t likelihood = descriptor.ReadInteger("Likehood"); likelihood > 0) {
    text.append("(").append(std::to_string(likelihood)).append("%)");
  }
  // The descriptor itself serves as the root property, since its children also lie under
  // "Properties". Without this check a descriptor with none would be read as a leaf. Object type 2
  // with likelihood 87 and the vehicle category 5 gives "Vehicle(87%), (Car)".
  if (descriptor.ReadVqData("Properties")->GetCount() > 0) {
    const std::string properties = ParseProperty(descriptor);
    if (!properties.empty()) text += ", (" + properties + ")";
  }
  return text;
}

std::string ConvertSmartEventInfoToStr(const IVqData& event_info, bool show_debug_info) {
  std::string text;
  for (const IVqDataPtr& descriptor : event_info.ReadVqData("Descriptors")->ReadVqDatas()) {
    if (!text.empty()) text += " | ";
    text += ParseDescriptor(*descriptor);
  }
  if (show_debug_info) {
    if (const int64_t target = event_info.ReadInt64("TargetID"); target > 0) {
      std::string digits = std::to_string(target);
      // Cuts from the front, so 1234567890123 is shown as 67890123; shorter IDs stay whole.
      if (digits.size() > 8) digits.erase(0, digits.size() - 8);
      text += " (" + digits + ")";
    }
  }
  return text;
}

IVqDataPtr TVqSmartPoint::SaveToVqData() const {
  IVqDataPtr data = CreateVqData();
  data->WriteInteger("X", X);
  data->WriteInteger("Y", Y);
  return data;
}

void TVqSmartPoint::LoadFromVqData(const IVqData& data) {
  X = data.ReadInteger("X");
  Y = data.ReadInteger("Y");
}

// The far edge 16380 maps to the full width or height, and coordinates outside the scale give
// points outside the picture.
TVqPoint TVqSmartPoint::ToImage(TVqImageSize size) const {
  CheckImageSize(size);
  return {Scale(X, kSmartCoordinateScale, size.Width), Scale(Y, kSmartCoordinateScale, size.Height)};
}

void TVqSmartPoint::FromImage(TVqImageSize size, TVqPoint pixel) {
  CheckImageSize(size);
  X = Scale(pixel.X, size.Width, kSmartCoordinateScale);
  Y = Scale(pixel.Y, size.Height, kSmartCoordinateScale);
}

TVqPoint TVqSmartPoint::ToVirtual(TVqImageSize size) const {
  const TVqPoint pixel = ToImage(size);
  // The width is passed for Y as well, because both virtual axes are measured in it; passing the
  // height would distort the figure.
  return {vqlib_getVirtualXByPixelX(pixel.X, size.Width), vqlib_getVirtualYByPixelY(pixel.Y, size.Width)};
}

void TVqSmartPoint::FromVirtual(TVqImageSize size, TVqPoint virtual_point) {
  // Checked here too, since the width goes to the pixel conversions before FromImage makes its own
  // check.
  CheckImageSize(size);
  FromImage(size, {vqlib_getPixelXByVirtualX(virtual_point.X, size.Width),
                   vqlib_getPixelYByVirtualY(virtual_point.Y, size.Width)});
}

IVqDataPtr TVqSmartPolygon::SaveToVqData() const {
  IVqDataPtr data = CreateVqData();
  for (const TVqSmartPoint& p : Points) data->AddVqData(p.SaveToVqData());
  return data;
}

// Replaces the points held before; their order is that of the items, as SaveToVqData wrote them.
void TVqSmartPolygon::LoadFromVqData(const IVqData& data) {
  const std::vector<IVqDataPtr> items = data.ReadVqDatas();
  Points.assign(items.size(), {});
  for (size_t i = 0; i < items.size(); ++i) Points[i].LoadFromVqData(*items[i]);
}

std::vector<TVqPoint> TVqSmartPolygon::ToPoints() const {
  std::vector<TVqPoint> out;
  for (const TVqSmartPoint& p : Points) out.push_back(p.ToPoint());
  return out;
}
std::vector<TVqPoint> TVqSmartPolygon::ToImage(TVqImageSize size) const {
  std::vector<TVqPoint> out;
  for (const TVqSmartPoint& p : Points) out.push_back(p.ToImage(size));
  return out;
}
std::vector<TVqPoint> TVqSmartPolygon::ToVirtual(TVqImageSize size) const {
  std::vector<TVqPoint> out;
  for (const TVqSmartPoint& p : Points) out.push_back(p.ToVirtual(size));
  return out;
}
void TVqSmartPolygon::FromImage(TVqImageSize size, const std::vector<TVqPoint>& points) {
  // Converted aside first, so an exception for an image without area leaves Points as they were.
  // An empty list clears the polygon whatever the size, because the check is made per point.
  std::vector<TVqSmartPoint> converted(points.size());
  for (size_t i = 0; i < points.size(); ++i) converted[i].FromImage(size, points[i]);
  Points = std::move(converted);
}
void TVqSmartPolygon::FromVirtual(TVqImageSize size, const std::vector<TVqPoint>& points) {
  std::vector<TVqSmartPoint> converted(points.size());
  for (size_t i = 0; i < points.size(); ++i) converted[i].FromVirtual(size, points[i]);
  Points = std::move(converted);
}

}  // namespace vq
