// The typed accessors of IVqData. Every type goes through the same few templates (read by
// index with the type check, read by name with a default, set by index, write by name,
// append), instantiated per type through a small traits record.
#include <bit>
#include <cstring>

#include "core/utc_time.h"
#include "core/debug_log.h"
#include "core/text.h"
#include "data/vq_data_impl.h"
#include "data/vq_data_mem.h"

namespace vq {

// TextOf, TextBytes, ArrayOf and ArrayBytes copy 16-bit units between memory and the stored bytes
// without swapping. U+0041 must be stored as the bytes 41 00; a big-endian build would write 00 41
// and misread existing documents, so it is refused here.
static_assert(std::endian::native == std::endian::little,
              "documents keep multi-byte values in little-endian wire form");

namespace {

// Binds one type tag to the getter and setter of TVqDataValue that handle it. The member pointers
// are declared noexcept, which is part of their type, so an accessor that loses its noexcept no
// longer fits here. Two tags may share a getter: DateTimeT reads through AsDouble and UTCTimeT
// through AsInt64, and only kType keeps such items apart.
template <typename T, TVqDataType kT, T (TVqDataValue::*Getter)() const noexcept,
          void (TVqDataValue::*Setter)(T) noexcept>
struct ScalarTraits {
  using Out = T;
  static constexpr TVqDataType kType = kT;
  static T Get(const TVqDataValue& v) { return (v.*Getter)(); }
  static void Set(TVqDataValue& v, T x) { (v.*Setter)(x); }
  // The result for an item of another type: false, 0 or 0.0. It is not the caller's default, which
  // is used only for an absent name.
  static T Empty() { return T{}; }
};

using BooleanT = ScalarTraits<bool, dtBoolean, &TVqDataValue::AsBoolean, &TVqDataValue::SetBoolean>;
using Int8T = ScalarTraits<int8_t, dtInt8, &TVqDataValue::AsInt8, &TVqDataValue::SetInt8>;
using Int16T = ScalarTraits<int16_t, dtInt16, &TVqDataValue::AsInt16, &TVqDataValue::SetInt16>;
using IntegerT = ScalarTraits<int32_t, dtInteger, &TVqDataValue::AsInteger, &TVqDataValue::SetInteger>;
using Int64T = ScalarTraits<int64_t, dtInt64, &TVqDataValue::AsInt64, &TVqDataValue::SetInt64>;
using DoubleT = ScalarTraits<double, dtDouble, &TVqDataValue::AsDouble, &TVqDataValue::SetDouble>;
using DateTimeT = ScalarTraits<double, dtDateTime, &TVqDataValue::AsDouble, &TVqDataValue::SetDateTime>;
using UTCTimeT = ScalarTraits<int64_t, dtUTCTime, &TVqDataValue::AsInt64, &TVqDataValue::SetUTCTime>;

// The same members as ScalarTraits, written out because a GUID is set through a const reference,
// which does not fit that template's by-value setter.
struct GUIDT {
  using Out = TGUID;
  static constexpr TVqDataType kType = dtGUID;
  static TGUID Get(const TVqDataValue& v) { return v.AsGUID(); }
  static void Set(TVqDataValue& v, const TGUID& x) { v.SetGUID(x); }
  static TGUID Empty() { return TGUID{}; }
};

// Reads item `index` as Tr's type: the value, or the empty value after the type report.
template <class Tr>
typename Tr::Out ReadAt(const IVqData& d, int index, const VqCaller& caller) {
  // GetValue checks the index and raises in the caller's name, so the type test below runs only on
  // an existing item.
  const TVqDataValue& v = d.GetValue(index, caller);
  // Types must match exactly; no number is widened or narrowed. An item stored as dtInteger 7 and
  // read through Int64T is reported and gives 0, not 7.
  if (v.Type() != Tr::kType) {
    ReportTypeMismatch(caller, v.Type(), Tr::kType);
    return Tr::Empty();
  }
  return Tr::Get(v);
}

// Searches for the name once and then reads by index. The default covers absence only: with a
// default of 5, an absent name gives 5, while a present item of another type gives the empty value
// 0 from ReadAt.
template <class Tr>
typename Tr::Out ReadByName(const IVqData& d, std::string_view name, const typename Tr::Out& def,
                            const VqCaller& caller) {
  int index = d.IndexOf(name);
  if (index < 0) return def;
  return ReadAt<Tr>(d, index, caller);
}

// Gives the index of the item just appended. It is meaningful only directly after AddSlot, while
// the new item is still the last one; another append in between would shift the answer to a later
// item.
int LastIndex(const IVqData& d) { return static_cast<int>(Impl(d).Items().size()) - 1; }

template <class Tr>
int AddValue(IVqData& d, const typename Tr::Out& v) {
  // AddSlot raises at the item limit before anything is set. The returned reference is used at
  // once and not kept, since a later change to the document may invalidate it.
  Tr::Set(d.AddSlot({}), v);
  return LastIndex(d);
}

// ---- Strings -------------------------------------------------------------------------------

std::u16string TextOf(const TVqDataValue& v) {
  // Counts whole UTF-16 units, so an odd last byte is dropped: 7 stored bytes give 3 units, and 6
  // bytes are copied.
  std::u16string w(v.Bytes().size() / 2, u'\0');
  // The bytes are copied rather than viewed through a cast pointer, because a byte string gives no
  // promise of char16_t alignment.
  if (!w.empty()) std::memcpy(w.data(), v.Bytes().data(), w.size() * 2);
  return w;
}

// The inverse of TextOf: two bytes per unit, low byte first and without a terminator. "Hi" becomes
// the four bytes 48 00 69 00.
std::string TextBytes(std::u16string_view w) {
  return std::string(reinterpret_cast<const char*>(w.data()), w.size() * 2);
}

// Selects what StringAt returns: UTF-8 for ReadString, or code-page bytes for ReadStringRaw.
enum class StringForm { kUtf8, kRaw };

// ReadString: String items as they are, Text items converted.
std::string StringAt(const IVqData& d, int index, const VqCaller& caller, StringForm form) {
  const TVqDataValue& v = d.GetValue(index, caller);
  // The stored bytes are already in the code page, so the raw form returns them unconverted and
  // only the UTF-8 form needs a conversion.
  if (v.Type() == dtString) return form == StringForm::kRaw ? v.Bytes() : AnsiToUtf8(v.Bytes());
  if (v.Type() == dtText) {
    std::u16string w = TextOf(v);
    // A Text item has no code-page bytes of its own, so even the raw form converts here.
    // ReadStringRaw therefore gives code-page bytes whichever of the two types was stored.
    return form == StringForm::kRaw ? Utf16ToAnsi(w) : Utf16ToUtf8(w);
  }
  ReportTypeMismatch(caller, v.Type(), dtString);
  return {};
}

// The type check shared by the two Text readers. String items pass too, so the caller must look at
// Type() again to choose the conversion. The pointer refers into the document and is valid only
// until the document changes; nullptr means the mismatch has been reported.
const TVqDataValue* TextValueAt(const IVqData& d, int index, const VqCaller& caller) {
  const TVqDataValue& v = d.GetValue(index, caller);
  if (v.Type() == dtText || v.Type() == dtString) return &v;
  ReportTypeMismatch(caller, v.Type(), dtText);
  return nullptr;
}

std::string TextUtf8At(const IVqData& d, int index, const VqCaller& caller) {
  const TVqDataValue* v = TextValueAt(d, index, caller);
  if (!v) return {};
  return v->Type() == dtText ? Utf16ToUtf8(TextOf(*v)) : AnsiToUtf8(v->Bytes());
}

std::u16string TextWAt(const IVqData& d, int index, const VqCaller& caller) {
  const TVqDataValue* v = TextValueAt(d, index, caller);
  if (!v) return {};
  return v->Type() == dtText ? TextOf(*v) : AnsiToUtf16(v->Bytes());
}

// ---- Arrays --------------------------------------------------------------------------------

const TVqDataValue* ArrayAt(const IVqData& d, int index, TVqDataType element, const VqCaller& caller) {
  // Two checks in this order: the item must be an array before its element type can be compared.
  // The second report names the element types, so an int16 array read as int8 is logged as that
  // and not as a non-array.
  const TVqDataValue& v = d.GetValue(index, caller);
  if (v.Type() != dtArray) {
    ReportTypeMismatch(caller, v.Type(), dtArray);
    return nullptr;
  }
  if (v.ArrayType() != element) {
    ReportTypeMismatch(caller, v.ArrayType(), element);
    return nullptr;
  }
  return &v;
}

// Turns the result of ArrayAt into a vector; nullptr, meaning a reported mismatch, gives an empty
// one. Only whole elements count: 5 bytes read as int16_t give 2 elements, and the last byte is
// ignored.
template <typename T>
std::vector<T> ArrayOf(const TVqDataValue* v) {
  if (!v) return {};
  std::vector<T> out(v->Bytes().size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), v->Bytes().data(), out.size() * sizeof(T));
  return out;
}

template <typename T>
std::string ArrayBytes(std::span<const T> v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

// ---- Enumerations -------------------------------------------------------------------------

int EnumOrdinal(TVqEnumInfo info, std::string_view name) {
  // The first matching enumerator wins, so its position in the list is the ordinal. Reordering an
  // enumeration's names does not change stored documents, because they hold the name and not the
  // number.
  for (size_t i = 0; i < info.size(); ++i) {
    if (SameTextAscii(info[i], name)) return static_cast<int>(i);
  }
  return -1;
}

std::string_view EnumName(TVqEnumInfo info, int v) {
  // An ordinal outside the list gives an empty name. With three enumerators, writing 5 stores "",
  // which reads back as -1 as long as no enumerator is itself empty.
  if (v < 0 || static_cast<size_t>(v) >= info.size()) return {};
  return info[static_cast<size_t>(v)];
}

}  // namespace

// ---- Type queries -------------------------------------------------------------------------

TVqDataType IVqData::GetDataType(int index, VqCaller caller) const { return GetValue(index, caller).Type(); }

// Absence raises here instead of giving a type. Callers that expect a missing item should test
// Exists or use FindValue first.
TVqDataType IVqData::GetDataTypeByName(std::string_view name) const {
  const TVqDataValue* v = FindValue(name);
  if (!v) throw EVqDataException("TVqData.GetDataTypeByName: No value (" + std::string(name) + ")");
  return v->Type();
}

int64_t IVqData::GetRawDataSize(int index, VqCaller caller) const {
  const TVqDataValue& v = GetValue(index, caller);
  if (v.Type() != dtRawData) {
    ReportTypeMismatch(caller, v.Type(), dtRawData);
    return 0;
  }
  return static_cast<int64_t>(VqMemSize(v.RawData()));
}

// Gives 0 for an absent name, an item of another type and an empty buffer alike, so 0 alone does
// not prove that the item exists. The method takes no caller, so a mismatch is reported under this
// routine.
int64_t IVqData::GetRawDataSizeByName(std::string_view name) const {
  int index = IndexOf(name);
  return index < 0 ? 0 : GetRawDataSize(index, VqCaller::current());
}

TVqDataType IVqData::GetArrayDataType(int index, VqCaller caller) const {
  const TVqDataValue& v = GetValue(index, caller);
  if (v.Type() != dtArray) {
    ReportTypeMismatch(caller, v.Type(), dtArray);
    // dtUnknown marks a present item that is not an array. An absent name is handled differently:
    // GetArrayDataTypeByName raises.
    return dtUnknown;
  }
  return v.ArrayType();
}

TVqDataType IVqData::GetArrayDataTypeByName(std::string_view name) const {
  int index = IndexOf(name);
  if (index < 0) throw EVqDataException("TVqData.GetArrayDataTypeByName: No value (" + std::string(name) + ")");
  return GetArrayDataType(index, VqCaller::current());
}

// The GUID overloads search for the text form from GUIDToName, braces included. An item named with
// the same GUID without braces is not found.
int IVqData::IndexOf(const TGUID& name) const { return IndexOf(GUIDToName(name)); }

// ---- Scalars ------------------------------------------------------------------------------

#define VQ_DATA_SCALAR_ACCESSORS(X, Tr, T)                                                    \
  T IVqData::Read##X(int index, VqCaller caller) const { return ReadAt<Tr>(*this, index, caller); } \
  T IVqData::Read##X(std::string_view name, T def, VqCaller caller) const {                   \
    return ReadByName<Tr>(*this, name, def, caller);                                         \
  }                                                                                           \
  void IVqData::Set##X(int index, T v, VqCaller caller) { Tr::Set(SetSlot(index, caller), v); } \
  void IVqData::Write##X(std::string_view name, T v) { Tr::Set(WriteSlot(name), v); }         \
  int IVqData::Add##X(T v) { return AddValue<Tr>(*this, v); }

// Each line defines five members for one type: read by index, read by name, set, write and add.
// The traits argument decides the stored type, not the C++ type: Double and DateTime both take a
// double but store different tags, so ReadDouble on a DateTime item reports a mismatch and gives
// 0.
VQ_DATA_SCALAR_ACCESSORS(Boolean, BooleanT, bool)
VQ_DATA_SCALAR_ACCESSORS(Int8, Int8T, int8_t)
VQ_DATA_SCALAR_ACCESSORS(Int16, Int16T, int16_t)
VQ_DATA_SCALAR_ACCESSORS(Integer, IntegerT, int32_t)
VQ_DATA_SCALAR_ACCESSORS(Int64, Int64T, int64_t)
VQ_DATA_SCALAR_ACCESSORS(Double, DoubleT, double)
VQ_DATA_SCALAR_ACCESSORS(DateTime, DateTimeT, TDateTime)
VQ_DATA_SCALAR_ACCESSORS(UTCTime, UTCTimeT, TUTCTime)
#undef VQ_DATA_SCALAR_ACCESSORS

TUTCTime IVqData::ReadUTCTimeOrNow(std::string_view name, VqCaller caller) const {
  int index = IndexOf(name);
  // Only absence gives the current time. A present item of another type goes through ReadAt and
  // gives 0, which is the start of 1601.
  if (index < 0) return GetUTCTime();
  return ReadAt<UTCTimeT>(*this, index, caller);
}

TGUID IVqData::ReadGUID(int index, VqCaller caller) const { return ReadAt<GUIDT>(*this, index, caller); }
TGUID IVqData::ReadGUID(std::string_view name, const TGUID& def, VqCaller caller) const {
  return ReadByName<GUIDT>(*this, name, def, caller);
}
void IVqData::SetGUID(int index, const TGUID& v, VqCaller caller) { SetSlot(index, caller).SetGUID(v); }
void IVqData::WriteGUID(std::string_view name, const TGUID& v) { WriteSlot(name).SetGUID(v); }
// Appends through the same template as the scalars, so the returned index has the same meaning.
int IVqData::AddGUID(const TGUID& v) { return AddValue<GUIDT>(*this, v); }

// ---- Arrays -------------------------------------------------------------------------------

std::vector<int8_t> IVqData::ReadInt8Array(int index, VqCaller caller) const {
  return ArrayOf<int8_t>(ArrayAt(*this, index, dtInt8, caller));
}
std::vector<int16_t> IVqData::ReadInt16Array(int index, VqCaller caller) const {
  return ArrayOf<int16_t>(ArrayAt(*this, index, dtInt16, caller));
}
std::vector<int8_t> IVqData::ReadInt8Array(std::string_view name, VqCaller caller) const {
  int index = IndexOf(name);
  // An absent name, an item of another type and a stored empty array all give an empty vector;
  // only a type mismatch is reported.
  return index < 0 ? std::vector<int8_t>{} : ReadInt8Array(index, caller);
}
std::vector<int16_t> IVqData::ReadInt16Array(std::string_view name, VqCaller caller) const {
  int index = IndexOf(name);
  return index < 0 ? std::vector<int16_t>{} : ReadInt16Array(index, caller);
}
void IVqData::SetInt8Array(int index, std::span<const int8_t> v, VqCaller caller) {
  SetSlot(index, caller).SetArrayBytes(dtInt8, ArrayBytes(v));
}
void IVqData::SetInt16Array(int index, std::span<const int16_t> v, VqCaller caller) {
  SetSlot(index, caller).SetArrayBytes(dtInt16, ArrayBytes(v));
}
void IVqData::WriteInt8Array(std::string_view name, std::span<const int8_t> v) {
  WriteSlot(name).SetArrayBytes(dtInt8, ArrayBytes(v));
}
void IVqData::WriteInt16Array(std::string_view name, std::span<const int16_t> v) {
  WriteSlot(name).SetArrayBytes(dtInt16, ArrayBytes(v));
}
int IVqData::AddInt8Array(std::span<const int8_t> v) {
  AddSlot({}).SetArrayBytes(dtInt8, ArrayBytes(v));
  return LastIndex(*this);
}
int IVqData::AddInt16Array(std::span<const int16_t> v) {
  AddSlot({}).SetArrayBytes(dtInt16, ArrayBytes(v));
  return LastIndex(*this);
}

// ---- Strings ------------------------------------------------------------------------------

std::string IVqData::ReadString(int index, VqCaller caller) const {
  return StringAt(*this, index, caller, StringForm::kUtf8);
}
std::string IVqData::ReadStringRaw(int index, VqCaller caller) const {
  return StringAt(*this, index, caller, StringForm::kRaw);
}
std::string IVqData::ReadText(int index, VqCaller caller) const { return TextUtf8At(*this, index, caller); }
std::u16string IVqData::ReadTextW(int index, VqCaller caller) const { return TextWAt(*this, index, caller); }

std::string IVqData::ReadString(std::string_view name, std::string_view def, VqCaller caller) const {
  int index = IndexOf(name);
  // The default is returned exactly as given, without conversion, so it must already be UTF-8. It
  // is used only when the name is absent; a stored empty string is returned as empty.
  return index < 0 ? std::string(def) : ReadString(index, caller);
}
std::string IVqData::ReadStringRaw(std::string_view name, std::string_view def, VqCaller caller) const {
  int index = IndexOf(name);
  // Here the default must already be in the code page, because it takes the place of raw stored
  // bytes.
  return index < 0 ? std::string(def) : ReadStringRaw(index, caller);
}
std::string IVqData::ReadText(std::string_view name, std::string_view def, VqCaller caller) const {
  int index = IndexOf(name);
  return index < 0 ? std::string(def) : ReadText(index, caller);
}
std::u16string IVqData::ReadTextW(std::string_view name, std::u16string_view def, VqCaller caller) const {
  int index = IndexOf(name);
  return index < 0 ? std::u16string(def) : ReadTextW(index, caller);
}

void IVqData::SetString(int index, std::string_view utf8, VqCaller caller) {
  SetSlot(index, caller).SetStringBytes(Utf8ToAnsi(utf8));
}
void IVqData::SetText(int index, std::string_view utf8, VqCaller caller) {
  SetSlot(index, caller).SetTextBytes(TextBytes(Utf8ToUtf16(utf8)));
}
void IVqData::WriteString(std::string_view name, std::string_view utf8) {
  // Converted before WriteSlot clears the old value. The argument may therefore view text held by
  // that item, and an exception during conversion leaves the item as it was.
  std::string ansi = Utf8ToAnsi(utf8);
  WriteSlot(name).SetStringBytes(std::move(ansi));
}
void IVqData::WriteText(std::string_view name, std::string_view utf8) {
  std::string bytes = TextBytes(Utf8ToUtf16(utf8));
  WriteSlot(name).SetTextBytes(std::move(bytes));
}
void IVqData::WriteStringRaw(std::string_view name, std::string_view bytes) {
  WriteSlot(name).SetStringBytes(std::string(bytes));
}
void IVqData::WriteTextW(std::string_view name, std::u16string_view v) {
  WriteSlot(name).SetTextBytes(TextBytes(v));
}
int IVqData::AddString(std::string_view utf8) {
  // Converted before the item is added, so an exception during conversion leaves no empty item at
  // the end.
  std::string ansi = Utf8ToAnsi(utf8);
  AddSlot({}).SetStringBytes(std::move(ansi));
  return LastIndex(*this);
}
int IVqData::AddText(std::string_view utf8) {
  std::string bytes = TextBytes(Utf8ToUtf16(utf8));
  AddSlot({}).SetTextBytes(std::move(bytes));
  return LastIndex(*this);
}
int IVqData::AddStringRaw(std::string_view bytes) {
  AddSlot({}).SetStringBytes(std::string(bytes));
  return LastIndex(*this);
}
int IVqData::AddTextW(std::u16string_view v) {
  AddSlot({}).SetTextBytes(TextBytes(v));
  return LastIndex(*this);
}

// ---- Enumerations -------------------------------------------------------------------------

int IVqData::ReadEnum(int index, TVqEnumInfo info, VqCaller caller) const {
  // Reads the raw form, so the stored name is compared without a conversion to UTF-8. An item that
  // is neither String nor Text is reported, reads as empty and normally ends as -1.
  return EnumOrdinal(info, ReadStringRaw(index, caller));
}
int IVqData::ReadEnumDef(int index, TVqEnumInfo info, int def, VqCaller caller) const {
  int v = ReadEnum(index, info, caller);
  // Turns the -1 of an unknown name into def. A mismatched item also ends here, after its report.
  return v < 0 ? def : v;
}
int IVqData::ReadEnum(std::string_view name, TVqEnumInfo info, VqCaller caller) const {
  int index = IndexOf(name);
  return index < 0 ? -1 : ReadEnum(index, info, caller);
}
// def covers absence only. With def 2, an absent item gives 2 but an item holding an unknown name
// gives -1; ReadEnumDef gives 2 in both cases.
int IVqData::ReadEnum(std::string_view name, TVqEnumInfo info, int def, VqCaller caller) const {
  int index = IndexOf(name);
  return index < 0 ? def : ReadEnum(index, info, caller);
}
int IVqData::ReadEnumDef(std::string_view name, TVqEnumInfo info, int def, VqCaller caller) const {
  int index = IndexOf(name);
  return index < 0 ? def : ReadEnumDef(index, info, def, caller);
}
void IVqData::SetEnum(int index, TVqEnumInfo info, int v, VqCaller caller) {
  SetSlot(index, caller).SetStringBytes(std::string(EnumName(info, v)));
}
void IVqData::WriteEnum(std::string_view name, TVqEnumInfo info, int v) {
  WriteSlot(name).SetStringBytes(std::string(EnumName(info, v)));
}
int IVqData::AddEnum(TVqEnumInfo info, int v) {
  AddSlot({}).SetStringBytes(std::string(EnumName(info, v)));
  return LastIndex(*this);
}

// ---- Variant arrays -----------------------------------------------------------------------

TVqVarArray IVqData::ReadVarArray(int index, VqCaller caller) const {
  const TVqDataValue& v = GetValue(index, caller);
  if (v.Type() != dtVarArray) {
    ReportTypeMismatch(caller, v.Type(), dtVarArray);
    return {};
  }
  // The array is returned as a copy, so changing the result does not change the item. An item
  // without an array behind it gives an empty one.
  return v.VarArray() ? *v.VarArray() : TVqVarArray{};
}
TVqVarArray IVqData::ReadVarArray(std::string_view name, VqCaller caller) const {
  int index = IndexOf(name);
  return index < 0 ? TVqVarArray{} : ReadVarArray(index, caller);
}
void IVqData::SetVarArray(int index, const TVqVarArray& v, VqCaller caller) {
  TVqVarArray copy = v;  // v may live in this very item
  SetSlot(index, caller).SetVarArray(copy);
}
void IVqData::WriteVarArray(std::string_view name, const TVqVarArray& v) {
  // WriteSlot clears the old value, so an array that refers to that value must be copied first.
  TVqVarArray copy = v;
  WriteSlot(name).SetVarArray(copy);
}
int IVqData::AddVarArray(const TVqVarArray& v) {
  TVqVarArray copy = v;
  AddSlot({}).SetVarArray(copy);
  return LastIndex(*this);
}

// ---- Nested documents ---------------------------------------------------------------------

IVqDataPtr IVqData::ReadVqData(int index, VqCaller caller) const {
  const TVqDataValue& v = GetValue(index, caller);
  if (v.Type() != dtVqData) {
    ReportTypeMismatch(caller, v.Type(), dtVqData);
    return Impl(*this).NewDocument();
  }
  IVqDataPtr doc = v.VqData();
  return doc ? doc : Impl(*this).NewDocument();
}
IVqDataPtr IVqData::ReadVqData(std::string_view name, VqCaller caller) const {
  int index = IndexOf(name);
  // A read never changes the document: an absent item gives a detached empty document.
  return index < 0 ? Impl(*this).NewDocument() : ReadVqData(index, caller);
}
IVqDataPtr IVqData::ReadVqData(const TGUID& name, VqCaller caller) const {
  return ReadVqData(GUIDToName(name), caller);
}
// Only an absent name adds a document. A present item of another type stays as it is, and the
// document returned is then a detached one.
IVqDataPtr IVqData::ReadOrAddVqData(std::string_view name) {
  int index = IndexOf(name);
  if (index < 0) return WriteVqData(name);
  return ReadVqData(index, VqCaller::current());
}
void IVqData::SetVqData(int index, IVqDataPtr v, VqCaller caller) {
  // The parameter holds its own reference, so storing the document that the slot already holds is
  // fine: clearing the slot does not release it.
  if (!v) v = Impl(*this).NewDocument();
  SetSlot(index, caller).SetVqData(std::move(v));
}
void IVqData::WriteVqData(std::string_view name, IVqDataPtr v) {
  // Null removes the item here, while SetVqData and AddVqData put a new empty document in its
  // place. The overload without a document argument also stores a new one.
  if (!v) {
    Remove(name);
    return;
  }
  WriteSlot(name).SetVqData(std::move(v));
}
void IVqData::WriteVqData(const TGUID& name, IVqDataPtr v) { WriteVqData(GUIDToName(name), std::move(v)); }
IVqDataPtr IVqData::WriteVqData(std::string_view name) {
  IVqDataPtr doc = Impl(*this).NewDocument();
  // The slot and the caller share one document, so the caller can fill it after this call and the
  // content appears here.
  WriteSlot(name).SetVqData(doc);
  return doc;
}
IVqDataPtr IVqData::WriteVqData(const TGUID& name) { return WriteVqData(GUIDToName(name)); }
IVqDataPtr IVqData::AddVqData(IVqDataPtr v) {
  if (!v) v = Impl(*this).NewDocument();
  // v is copied into the slot and not moved, because the same reference is returned to the caller.
  AddSlot({}).SetVqData(v);
  return v;
}
IVqDataPtr IVqData::AddVqData() { return AddVqData(nullptr); }

// ---- Buffers ------------------------------------------------------------------------------

IVqMemPtr IVqData::ReadVqMem(int index, VqCaller caller) const {
  const TVqDataValue& v = GetValue(index, caller);
  if (v.Type() != dtRawData) {
    ReportTypeMismatch(caller, v.Type(), dtRawData);
    return NewVqMem(nullptr, 0);
  }
  IVqMemPtr mem = v.RawData();
  // The caller gets a buffer object even when the item holds none, so the result needs no null
  // test.
  return mem ? mem : NewVqMem(nullptr, 0);
}
IVqMemPtr IVqData::ReadVqMem(std::string_view name, VqCaller caller) const {
  int index = IndexOf(name);
  return index < 0 ? NewVqMem(nullptr, 0) : ReadVqMem(index, caller);
}
std::vector<uint8_t> IVqData::ReadRawData(int index, VqCaller caller) const {
  const TVqDataValue& v = GetValue(index, caller);
  if (v.Type() != dtRawData) {
    ReportTypeMismatch(caller, v.Type(), dtRawData);
    return {};
  }
  IVqMemPtr mem = v.RawData();
  const uint8_t* p = VqMemData(mem);
  // A null data pointer gives an empty vector, which avoids building a range from it. The bytes
  // are copied and stay usable after the document changes.
  return p ? std::vector<uint8_t>(p, p + VqMemSize(mem)) : std::vector<uint8_t>{};
}
size_t IVqData::ReadRawData(int index, void* buffer, size_t count, VqCaller caller) const {
  const TVqDataValue& v = GetValue(index, caller);
  if (v.Type() != dtRawData) {
    ReportTypeMismatch(caller, v.Type(), dtRawData);
    return 0;
  }
  IVqMemPtr mem = v.RawData();
  // The smaller size wins: a 40-byte item read with count 100 copies 40 bytes and returns 40, and
  // with count 16 it copies the first 16. To learn the full size, call GetRawDataSize.
  size_t n = std::min(count, VqMemSize(mem));
  // Nothing is copied for n = 0, so a null buffer is allowed together with a count of 0.
  if (n) std::memcpy(buffer, VqMemData(mem), n);
  return n;
}
std::vector<uint8_t> IVqData::ReadRawData(std::string_view name, VqCaller caller) const {
  int index = IndexOf(name);
  return index < 0 ? std::vector<uint8_t>{} : ReadRawData(index, caller);
}
size_t IVqData::ReadRawData(std::string_view name, void* buffer, size_t count, VqCaller caller) const {
  int index = IndexOf(name);
  return index < 0 ? 0 : ReadRawData(index, buffer, count, caller);
}
void IVqData::SetVqMem(int index, IVqMemPtr v, VqCaller caller) {
  if (!v) v = NewVqMem(nullptr, 0);
  SetSlot(index, caller).SetRawData(std::move(v));
}
void IVqData::WriteVqMem(std::string_view name, IVqMemPtr v) {
  // As with WriteVqData, null removes the named item, and an absent name is then left absent
  // without an error.
  if (!v) {
    Remove(name);
    return;
  }
  WriteSlot(name).SetRawData(std::move(v));
}
IVqMemPtr IVqData::WriteVqMem(std::string_view name) {
  IVqMemPtr mem = NewVqMem(nullptr, 0);
  WriteSlot(name).SetRawData(mem);
  return mem;
}
void IVqData::WriteRawData(std::string_view name, const void* buffer, size_t count) {
  // The new buffer is filled before WriteSlot clears the item, so the source may be the very bytes
  // being replaced.
  IVqMemPtr mem = NewVqMem(buffer, count);
  WriteSlot(name).SetRawData(std::move(mem));
}
int IVqData::AddRawData(const void* buffer, size_t count) {
  IVqMemPtr mem = NewVqMem(buffer, count);
  AddSlot({}).SetRawData(std::move(mem));
  return LastIndex(*this);
}
int IVqData::AddVqMem(IVqMemPtr v) {
  if (!v) v = NewVqMem(nullptr, 0);
  AddSlot({}).SetRawData(std::move(v));
  return LastIndex(*this);
}

// ---- Value lists --------------------------------------------------------------------------

namespace {

// Keeps one result per item, so result positions equal item indexes. A list holding integer 1, a
// string and integer 3 reads as 1, 0, 3, with a report for the string.
template <class Tr, typename Out = typename Tr::Out>
std::vector<Out> ReadAll(const IVqData& d, const VqCaller& caller) {
  int n = d.GetCount();
  std::vector<Out> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(ReadAt<Tr>(d, i, caller));
  return out;
}

template <class Tr, typename List>
void AddAll(IVqData& d, const List& list) {
  // An empty list has no first item whose index AddSlots could return, so it stops here.
  if (list.empty()) return;
  // Makes room for the whole list in one step. With 3 items present and a list of 2, first is 3
  // and the loop fills slots 3 and 4.
  int first = d.AddSlots(static_cast<int>(list.size()));
  int i = first;
  // SlotAt does not check its index; the loop stays in range because AddSlots has just added
  // exactly one slot per value. For std::vector<bool> the const reference binds to a temporary
  // bool.
  for (const auto& v : list) Tr::Set(d.SlotAt(i++), v);
}

}  // namespace

std::vector<bool> IVqData::ReadBooleans() const { return ReadAll<BooleanT>(*this, VqCaller::current()); }
std::vector<int32_t> IVqData::ReadIntegers() const { return ReadAll<IntegerT>(*this, VqCaller::current()); }
std::vector<int64_t> IVqData::ReadInt64s() const { return ReadAll<Int64T>(*this, VqCaller::current()); }
std::vector<double> IVqData::ReadDoubles() const { return ReadAll<DoubleT>(*this, VqCaller::current()); }
std::vector<TGUID> IVqData::ReadGUIDs() const { return ReadAll<GUIDT>(*this, VqCaller::current()); }
// Has its own loop because ReadString accepts two stored types, which the single kType of a traits
// record cannot express.
std::vector<std::string> IVqData::ReadStrings() const {
  int n = GetCount();
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(ReadString(i));
  return out;
}
std::vector<std::string> IVqData::ReadTexts() const {
  int n = GetCount();
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(ReadText(i));
  return out;
}
// The held documents are shared, not cloned. An item of another type gets a detached empty
// document of its own, so positions still match the items.
std::vector<IVqDataPtr> IVqData::ReadVqDatas() const {
  int n = GetCount();
  std::vector<IVqDataPtr> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(ReadVqData(i));
  return out;
}

void IVqData::AddBooleans(const std::vector<bool>& v) { AddAll<BooleanT>(*this, v); }
void IVqData::AddIntegers(std::span<const int32_t> v) { AddAll<IntegerT>(*this, v); }
void IVqData::AddInt64s(std::span<const int64_t> v) { AddAll<Int64T>(*this, v); }
void IVqData::AddDoubles(std::span<const double> v) { AddAll<DoubleT>(*this, v); }
// TUTCTime is int64_t, so AddInt64s would accept the same list, but it would store dtInt64 items
// that ReadUTCTime reports and reads as 0.
void IVqData::AddUTCTimes(std::span<const TUTCTime> v) { AddAll<UTCTimeT>(*this, v); }
void IVqData::AddGUIDs(std::span<const TGUID> v) { AddAll<GUIDT>(*this, v); }
void IVqData::AddStrings(std::span<const std::string> utf8) {
  if (utf8.empty()) return;
  int i = AddSlots(static_cast<int>(utf8.size()));
  for (const auto& s : utf8) SlotAt(i++).SetStringBytes(Utf8ToAnsi(s));
}
void IVqData::AddTexts(std::span<const std::string> utf8) {
  if (utf8.empty()) return;
  int i = AddSlots(static_cast<int>(utf8.size()));
  for (const auto& s : utf8) SlotAt(i++).SetTextBytes(TextBytes(Utf8ToUtf16(s)));
}
void IVqData::AddVqDatas(std::span<const IVqDataPtr> v) {
  if (v.empty()) return;
  int i = AddSlots(static_cast<int>(v.size()));
  // Documents are stored by reference, so one that appears twice in the list is shared by both
  // items. Each null entry gets its own new document.
  for (const auto& doc : v) SlotAt(i++).SetVqData(doc ? doc : Impl(*this).NewDocument());
}

// ---- Search -------------------------------------------------------------------------------

namespace {

// Returns the index of the first item whose value satisfies pred, or -1. It walks the stored items
// directly, so items of other types are passed over without a mismatch report.
template <typename Pred>
int FindFirst(const IVqData& d, Pred pred) {
  const TVqData& impl = Impl(d);
  // A packed document must be parsed before Items() is walked, because this path does not go
  // through GetCount or GetValue.
  impl.EnsureUnpacked();
  const auto& items = impl.Items();
  for (size_t i = 0; i < items.size(); ++i) {
    if (pred(items[i].value)) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

int IVqData::IndexOfGUID(const TGUID& v) const {
  // The type is tested before the value is fetched. The numeric searches do the same, so a stored
  // dtInteger 5 is not found by IndexOfInt64(5).
  return FindFirst(*this, [&](const TVqDataValue& x) { return x.Type() == dtGUID && x.AsGUID() == v; });
}
int IVqData::IndexOfInt8(int8_t v) const {
  return FindFirst(*this, [&](const TVqDataValue& x) { return x.Type() == dtInt8 && x.AsInt8() == v; });
}
int IVqData::IndexOfInt16(int16_t v) const {
  return FindFirst(*this, [&](const TVqDataValue& x) { return x.Type() == dtInt16 && x.AsInt16() == v; });
}
int IVqData::IndexOfInteger(int32_t v) const {
  return FindFirst(*this, [&](const TVqDataValue& x) { return x.Type() == dtInteger && x.AsInteger() == v; });
}
int IVqData::IndexOfInt64(int64_t v) const {
  return FindFirst(*this, [&](const TVqDataValue& x) { return x.Type() == dtInt64 && x.AsInt64() == v; });
}
int IVqData::IndexOfString(std::string_view utf8) const {
  // Both stored forms are prepared once, so the scan compares bytes and converts nothing per item.
  // The comparison is case-sensitive, unlike the name lookup.
  std::string ansi = Utf8ToAnsi(utf8);
  std::string wide = TextBytes(Utf8ToUtf16(utf8));
  return FindFirst(*this, [&](const TVqDataValue& x) {
    return (x.Type() == dtString && x.Bytes() == ansi) || (x.Type() == dtText && x.Bytes() == wide);
  });
}
// Accepts the same items as IndexOfString, so both return the same index for the same text.
int IVqData::IndexOfText(std::string_view utf8) const {
  std::string ansi = Utf8ToAnsi(utf8);
  std::string wide = TextBytes(Utf8ToUtf16(utf8));
  return FindFirst(*this, [&](const TVqDataValue& x) {
    return (x.Type() == dtText && x.Bytes() == wide) || (x.Type() == dtString && x.Bytes() == ansi);
  });
}

bool IVqData::ContainsTextItems() const {
  const TVqData& impl = Impl(*this);
  impl.EnsureUnpacked();
  // The walk does not stop at the first hit, because each Text item has to be logged.
  bool found = false;
  for (const auto& item : impl.Items()) {
    if (item.value.Type() == dtText) {
      DebugPrint("VqData contains text item (" + std::string(item.name.View()) + ")");
      found = true;
    } else if (item.value.Type() == dtVqData) {
      IVqDataPtr nested = item.value.VqData();
      // The nested call is made whatever found already holds. Testing found first would skip later
      // nested documents and lose their log lines.
      if (nested && nested->ContainsTextItems()) found = true;
    }
  }
  return found;
}

bool IVqData::CompareGUIDList(std::span<const TGUID> guids) const {
  if (static_cast<size_t>(GetCount()) != guids.size()) return false;
  // The order of the items does not matter. Each GUID is searched from the first item, so the work
  // grows with the product of both lengths.
  for (const auto& g : guids) {
    if (IndexOfGUID(g) < 0) return false;
  }
  return true;
}

// ---- Extract and remove -------------------------------------------------------------------

IVqDataPtr IVqData::ExtractData(std::string_view name) const {
  IVqDataPtr out = Impl(*this).NewDocument();
  // The new item takes the name as the caller spelled it, which may differ in case from the stored
  // one. An absent name gives an empty document.
  if (const TVqDataValue* v = FindValue(name)) out->AddSlot(name).Copy(*v);
  return out;
}

IVqDataPtr IVqData::ExtractData(std::span<const std::string> names) const {
  IVqDataPtr out = Impl(*this).NewDocument();
  // Items follow the order of names, not their order in this document. Absent names are skipped,
  // and a name listed twice is added twice, because AddSlot appends without a lookup.
  for (const auto& name : names) {
    if (const TVqDataValue* v = FindValue(name)) out->AddSlot(name).Copy(*v);
  }
  return out;
}

int IVqData::Remove(std::string_view name) {
  int index = IndexOf(name);
  // Only a found item is deleted, so removing an absent name changes nothing and returns -1.
  // Otherwise the result is the index the item had before the deletion.
  if (index >= 0) Delete(index);
  return index;
}

int IVqData::Remove(const TGUID& name) { return Remove(GUIDToName(name)); }

}  // namespace vq
