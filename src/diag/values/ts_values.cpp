/*
 * Ties the concrete value classes to document items and adds the operations special to each type.
 * For the simple kinds one template does the loading, saving and comparing, choosing the document
 * call at compile time; the version, enum, document and GUID array classes bring their own hooks.
 * Loads end in SetValue and saves start from GetValue, while length changes and array edits work
 * in place under the write lock. The integer's interlocked operations work directly on the stored
 * word.
 */
#include "diag/values/ts_values.h"

#include <algorithm>
#include <cstdio>

#include "core/sys_utils.h"
#include "core/text.h"
#include "data/vq_data.h"

namespace vq {

int IndexOfItem(const IVqDataPtr& AData, const std::string& AName) { return AData->IndexOf(AName); }

// ---- The plain value classes ----------------------------------------------------------------

namespace {

template <TVqTSItemKind K>
auto ReadItem(const IVqDataPtr& AData, int AIndex) {
  // Only the branch that matches K is compiled, so the return type can differ from kind to kind;
  // with a plain if the branches would disagree on it. A new kind needs a line in each of the
  // three helpers and an instantiation below.
  if constexpr (K == TVqTSItemKind::kGUID) return AData->ReadGUID(AIndex);
  if constexpr (K == TVqTSItemKind::kString) return AData->ReadString(AIndex);
  if constexpr (K == TVqTSItemKind::kText) return AData->ReadTextW(AIndex);
  if constexpr (K == TVqTSItemKind::kInteger) return AData->ReadInteger(AIndex);
  if constexpr (K == TVqTSItemKind::kInt64) return AData->ReadInt64(AIndex);
  if constexpr (K == TVqTSItemKind::kUTCTime) return AData->ReadUTCTime(AIndex);
  if constexpr (K == TVqTSItemKind::kBoolean) return AData->ReadBoolean(AIndex);
}

// A missing item reads as the kind's empty value.
template <TVqTSItemKind K>
auto ReadNamedItem(const IVqDataPtr& AData, const std::string& AName) {
  if constexpr (K == TVqTSItemKind::kGUID) return AData->ReadGUID(AName);
  if constexpr (K == TVqTSItemKind::kString) return AData->ReadString(AName, "");
  if constexpr (K == TVqTSItemKind::kText) return AData->ReadTextW(AName, u"");
  if constexpr (K == TVqTSItemKind::kInteger) return AData->ReadInteger(AName, 0);
  if constexpr (K == TVqTSItemKind::kInt64) return AData->ReadInt64(AName, 0);
  if constexpr (K == TVqTSItemKind::kUTCTime) return AData->ReadUTCTime(AName, 0);
  if constexpr (K == TVqTSItemKind::kBoolean) return AData->ReadBoolean(AName, false);
}

template <TVqTSItemKind K, class T>
void WriteItem(const IVqDataPtr& AData, const std::string& AName, const T& AValue) {
  if constexpr (K == TVqTSItemKind::kGUID) AData->WriteGUID(AName, AValue);
  if constexpr (K == TVqTSItemKind::kString) AData->WriteString(AName, AValue);
  if constexpr (K == TVqTSItemKind::kText) AData->WriteTextW(AName, AValue);
  if constexpr (K == TVqTSItemKind::kInteger) AData->WriteInteger(AName, AValue);
  if constexpr (K == TVqTSItemKind::kInt64) AData->WriteInt64(AName, AValue);
  if constexpr (K == TVqTSItemKind::kUTCTime) AData->WriteUTCTime(AName, AValue);
  if constexpr (K == TVqTSItemKind::kBoolean) AData->WriteBoolean(AName, AValue);
}

}  // namespace

template <class T, TVqTSItemKind K>
void TVqTSItemValue<T, K>::LoadValueFromItem(const IVqDataPtr& AData, int AIndex) {
  // The index comes from LoadFromVqDataIfGiven, which has already ruled out a missing item. The
  // this-> is needed because the base class depends on template parameters, and a bare name would
  // not be looked up there.
  this->SetValue(ReadItem<K>(AData, AIndex));
}
template <class T, TVqTSItemKind K>
void TVqTSItemValue<T, K>::SaveValueToItem(const IVqDataPtr& AData, const std::string& AName) {
  WriteItem<K>(AData, AName, this->GetValue());
}
template <class T, TVqTSItemKind K>
bool TVqTSItemValue<T, K>::IsEqualWithItem(const IVqDataPtr& AData, const std::string& AName) {
  // The fallback of ReadNamedItem decides the result for a missing item: a held integer 0 counts
  // as equal to a document without the item, a held 5 does not.
  return this->IsEqual(ReadNamedItem<K>(AData, AName));
}

// The template bodies live in this file, so other source files link against these instantiations;
// a combination not listed here would fail to link.
template class TVqTSItemValue<TGUID, TVqTSItemKind::kGUID>;
template class TVqTSItemValue<std::string, TVqTSItemKind::kString>;
template class TVqTSItemValue<std::u16string, TVqTSItemKind::kText>;
template class TVqTSItemValue<int32_t, TVqTSItemKind::kInteger>;
template class TVqTSItemValue<int64_t, TVqTSItemKind::kInt64>;
template class TVqTSItemValue<TUTCTime, TVqTSItemKind::kUTCTime>;
template class TVqTSItemValue<bool, TVqTSItemKind::kBoolean>;

// The vq:: is needed, because the bare name would find this method itself.
void TVqTSGUID::CreateNewGUID() { SetValue(vq::CreateNewGUID()); }
std::string TVqTSGUID::ToString() { return GUIDToString(GetValue()); }

void TVqTSString::SetLength(int ANewLength) {
  SyncReadGuard guard(BeginWrite, EndWrite);
  // Negative lengths become 0, so SetLength(-5) empties the text. Growing pads with zero
  // characters: "abc" set to 5 keeps its three letters and gains two zeros. The resize may move
  // the buffer, hence the write lock.
  FValueRef->resize(static_cast<size_t>(std::max(ANewLength, 0)));
}

void TVqTSText::SetLength(int ANewLength) {
  SyncReadGuard guard(BeginWrite, EndWrite);
  // Counts UTF-16 code units, not characters: a character outside the basic plane takes two, and a
  // cut can fall between them.
  FValueRef->resize(static_cast<size_t>(std::max(ANewLength, 0)));
}
std::string TVqTSText::ToString() { return Utf16ToUtf8(GetValue()); }

// Returns the previous value, unlike the two methods below. The exchange is atomic on the word
// itself and does not take the object's lock.
int32_t TVqTSInteger::InterlockedExchange(int32_t AValue) { return std::atomic_ref<int32_t>(*FValueRef).exchange(AValue); }
// fetch_add yields the old value, so one is added to return the new one: from 4 the word becomes 5
// and 5 is returned.
int32_t TVqTSInteger::InterlockedIncrement() { return std::atomic_ref<int32_t>(*FValueRef).fetch_add(1) + 1; }
int32_t TVqTSInteger::InterlockedDecrement() { return std::atomic_ref<int32_t>(*FValueRef).fetch_sub(1) - 1; }

void TVqTSUTCTime::LoadFromVqDataOrNow(const IVqDataPtr& AData) {
  // Differs from LoadFromVqData only for a missing item, which gives the current time here instead
  // of the default.
  if (!LoadFromVqDataIfGiven(AData)) SetToNow();
}

// ---- Version ---------------------------------------------------------------------------------

TVqTSVersion::TVqTSVersion(TVqVersion AValue, TVqSynchronType ASynchronType, std::string AVqDataName)
    : TVqTSTypedValue(ASynchronType, std::move(AVqDataName)) {
  const uint32_t raw = AValue.AsInteger();
  // The raw hook is enough during construction: no other thread can see the object yet and no
  // handler is set. It takes a pointer to the stored type, hence the local copy.
  DoSetValue(&raw);
}
void TVqTSVersion::LoadValueFromItem(const IVqDataPtr& AData, int AIndex) {
  // The qualified name selects the base version, which works on the raw 32-bit number and not on
  // TVqVersion.
  TVqTSTypedValue::SetValue(static_cast<uint32_t>(AData->ReadInteger(AIndex)));
}
void TVqTSVersion::SaveValueToItem(const IVqDataPtr& AData, const std::string& AName) {
  // The cast keeps all 32 bits: 0x80000001 is written as -2147483647, and the cast in
  // LoadValueFromItem turns it back into 0x80000001.
  AData->WriteInteger(AName, static_cast<int32_t>(TVqTSTypedValue::GetValue()));
}
bool TVqTSVersion::IsEqualWithItem(const IVqDataPtr& AData, const std::string& AName) {
  return TVqTSTypedValue::IsEqual(static_cast<uint32_t>(AData->ReadInteger(AName, 0)));
}

// ---- Enum ------------------------------------------------------------------------------------

TVqTSEnum::TVqTSEnum(TVqEnumTypeInfo ATypeInfo, TVqSynchronType ASynchronType, std::string AVqDataName)
    : TVqTSTypedValue(ASynchronType, std::move(AVqDataName)), FTypeInfo(std::move(ATypeInfo)) {}
std::string TVqTSEnum::NameOf(int32_t ordinal) const {
  // With three names the ordinals 0 to 2 are valid, while -1 and 3 give an empty text. Negative
  // values are ruled out before the cast to size_t would make them huge.
  if (ordinal < 0 || ordinal >= static_cast<int32_t>(FTypeInfo.size())) return {};
  return std::string(FTypeInfo[static_cast<size_t>(ordinal)]);
}
std::string TVqTSEnum::ToString() { return NameOf(TVqTSTypedValue::GetValue()); }
void TVqTSEnum::LoadValueFromItem(const IVqDataPtr& AData, int AIndex) {
  SetValue(static_cast<int32_t>(AData->ReadEnum(AIndex, TVqEnumInfo(FTypeInfo.data(), FTypeInfo.size()))));
}
void TVqTSEnum::SaveValueToItem(const IVqDataPtr& AData, const std::string& AName) {
  // Stores the name, not the number, so renaming an enum value affects documents already saved. An
  // ordinal out of range is written as an empty text.
  AData->WriteString(AName, NameOf(TVqTSTypedValue::GetValue()));
}
bool TVqTSEnum::IsEqualWithItem(const IVqDataPtr& AData, const std::string& AName) {
  return IsEqual(static_cast<int32_t>(AData->ReadEnum(AName, TVqEnumInfo(FTypeInfo.data(), FTypeInfo.size()))));
}

// ---- VqData ----------------------------------------------------------------------------------

TVqTSVqData::TVqTSVqData(const IVqDataPtr& AValue, TVqSynchronType ASynchronType, std::string AVqDataName)
    : TVqTSTypedValue(ASynchronType, std::move(AVqDataName)) {
  DoSetValue(&AValue);
}
// No document and a document without items both count as empty. The field is read directly because
// IsEmpty() already holds the read lock.
bool TVqTSVqData::DoIsEmpty() { return !FValue || FValue->GetCount() == 0; }
void TVqTSVqData::Clear() {
  if (IVqDataPtr data = GetValue()) data->Clear();
}
bool TVqTSVqData::Contains(const std::string& AName) {
  // The local pointer keeps the document alive for the lookup, even if another thread sets a new
  // value meanwhile.
  IVqDataPtr data = GetValue();
  return data && data->IndexOf(AName) >= 0;
}
int TVqTSVqData::Count() {
  IVqDataPtr data = GetValue();
  return data ? data->GetCount() : 0;
}
int64_t TVqTSVqData::Size() {
  IVqDataPtr data = GetValue();
  // With nothing held this gives the size of a new empty document and not 0, in line with what
  // SetToDefault would store.
  return data ? data->GetStreamSize() : CreateVqData()->GetStreamSize();
}
// The default is a new empty document, not a null pointer.
void TVqTSVqData::SetToDefault() { SetValue(CreateVqData()); }
void TVqTSVqData::LoadValueFromItem(const IVqDataPtr& AData, int AIndex) { SetValue(AData->ReadVqData(AIndex)); }
void TVqTSVqData::SaveValueToItem(const IVqDataPtr& AData, const std::string& AName) {
  // Fetched once, so the null test and the write below concern the same document.
  IVqDataPtr value = GetValue();
  if (value) {
    AData->WriteVqData(AName, value);
  } else {
    AData->WriteVqData(AName, IVqDataPtr());  // nothing held: the item goes
  }
}

// ---- GUID array ------------------------------------------------------------------------------

TVqTSGUIDArray::TVqTSGUIDArray(const TGUIDArray& AValue, TVqSynchronType ASynchronType, std::string AVqDataName)
    : TVqTSTypedValue(ASynchronType, std::move(AVqDataName)) {
  DoSetValue(&AValue);
}

bool TVqTSGUIDArray::SameGUIDs(const TGUIDArray& a, const TGUIDArray& b) {
  if (a.size() != b.size()) return false;
  // Both sides as sorted multisets: a one-sided containment test would call [A,B] equal to
  // [A,A] and drop a real change.
  auto less = [](const TGUID& x, const TGUID& y) { return std::memcmp(&x, &y, sizeof(TGUID)) < 0; };
  // Sorted copies leave the callers' arrays in their own order. Any consistent byte order will do,
  // as it only has to line up equal elements: [A,B] equals [B,A], while [A,A,B] and [A,B,B] differ
  // although their sizes match.
  TGUIDArray sa = a, sb = b;
  std::sort(sa.begin(), sa.end(), less);
  std::sort(sb.begin(), sb.end(), less);
  return sa == sb;
}

bool TVqTSGUIDArray::Contains(const TGUID& AValue) {
  // Searches a local copy, so the answer describes the array at the moment of the read.
  const TGUIDArray value = GetValue();
  return std::find(value.begin(), value.end(), AValue) != value.end();
}
void TVqTSGUIDArray::Add(const TGUID& AValue) {
  SyncReadGuard guard(BeginWrite, EndWrite);
  // Duplicates are accepted here; AddDistinct is the variant that skips them.
  FValue.push_back(AValue);
}
void TVqTSGUIDArray::AddDistinct(const TGUID& AValue) {
  SyncReadGuard guard(BeginWrite, EndWrite);
  // Search and append share one write lock, so two threads adding the same GUID cannot both find
  // it missing.
  if (std::find(FValue.begin(), FValue.end(), AValue) == FValue.end()) FValue.push_back(AValue);
}
void TVqTSGUIDArray::AddDistinct(const TGUIDArray& AValue) {
  SyncReadGuard guard(BeginWrite, EndWrite);
  for (const TGUID& g : AValue) {
    // Searches the array as it grows, so repeats within AValue are added once too: [A] with [B,B]
    // gives [A,B].
    if (std::find(FValue.begin(), FValue.end(), g) == FValue.end()) FValue.push_back(g);
  }
}
void TVqTSGUIDArray::Remove(const TGUID& AValue) {
  SyncReadGuard guard(BeginWrite, EndWrite);
  auto it = std::find(FValue.begin(), FValue.end(), AValue);
  // Removes the first match only: taking A from [A,B,A] leaves [B,A]. An unknown GUID changes
  // nothing.
  if (it != FValue.end()) FValue.erase(it);
}
void TVqTSGUIDArray::Remove(const TGUIDArray& AValue) {
  SyncReadGuard guard(BeginWrite, EndWrite);
  for (const TGUID& g : AValue) {
    auto it = std::find(FValue.begin(), FValue.end(), g);
    // Each listed GUID removes at most one element: [A,A,B] without [A] is [A,B], and without
    // [A,A] is [B].
    if (it != FValue.end()) FValue.erase(it);
  }
}
void TVqTSGUIDArray::LoadValueFromItem(const IVqDataPtr& AData, int AIndex) {
  SetValue(AData->ReadVqData(AIndex)->ReadGUIDs());
}
void TVqTSGUIDArray::SaveValueToItem(const IVqDataPtr& AData, const std::string& AName) {
  const TGUIDArray value = GetValue();
  // The array is kept as a nested document under AName, the form that LoadValueFromItem reads
  // back.
  AData->WriteVqData(AName)->AddGUIDs(value);
}
bool TVqTSGUIDArray::IsEqualWithItem(const IVqDataPtr& AData, const std::string& AName) {
  // A missing item reads as an empty array; the document is left as it is.
  return IsEqual(AData->ReadVqData(AName)->ReadGUIDs());
}

// ---- Interface -------------------------------------------------------------------------------

TVqTSInterface::TVqTSInterface(std::shared_ptr<void> AValue, TVqSynchronType ASynchronType)
    : TVqSynchronizedObject(ASynchronType, false), FValue(std::move(AValue)) {}
std::shared_ptr<void> TVqTSInterface::GetValue() {
  std::shared_ptr<void> value;
  // The pointer passes untyped, so the local must have exactly the type the value hook writes. The
  // shared pointer returned keeps the object alive after the lock is released.
  SynchGetValue(&value);
  return value;
}
std::string TVqTSInterface::ToString() {
  char text[32];
  // Pads to at least eight hex digits: address 0x1A2B gives 00001A2B. A 64-bit address needs at
  // most 16 digits, which fits the buffer.
  std::snprintf(text, sizeof text, "%08llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(GetValue().get())));
  return text;
}

}  // namespace vq
