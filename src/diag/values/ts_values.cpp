#include "diag/values/ts_values.h"

#include <algorithm>
#include <cassert>
#include <cstdio>

#include "core/sys_utils.h"
#include "core/text.h"
#include "data/vq_data.h"

namespace vq {

int IndexOfItem(const IVqDataPtr& AData, const std::string& AName) { return AData->IndexOf(AName); }

// ---- GUID ------------------------------------------------------------------------------------

TVqTSGUID::TVqTSGUID(const TGUID& AValue, TVqSynchronType ASynchronType, std::string AVqDataName)
    : TVqTSTypedValue(ASynchronType, std::move(AVqDataName)) {
  DoSetValue(&AValue);
}
void TVqTSGUID::CreateNewGUID() { SetValue(vq::CreateNewGUID()); }
void TVqTSGUID::LoadFromVqData(const IVqDataPtr& AData, const TGUID& ADefaultValue) {
  if (!LoadFromVqDataIfGiven(AData)) SetValue(ADefaultValue);
}
std::string TVqTSGUID::ToString() { return GUIDToString(GetValue()); }
void TVqTSGUID::LoadValueFromItem(const IVqDataPtr& AData, int AIndex) { SetValue(AData->ReadGUID(AIndex)); }
void TVqTSGUID::SaveValueToItem(const IVqDataPtr& AData, const std::string& AName) {
  AData->WriteGUID(AName, GetValue());
}
bool TVqTSGUID::IsEqualWithItem(const IVqDataPtr& AData, const std::string& AName) {
  return IsEqual(AData->ReadGUID(AName));
}

// ---- String ----------------------------------------------------------------------------------

TVqTSString::TVqTSString(const std::string& AValue, TVqSynchronType ASynchronType, std::string AVqDataName)
    : TVqTSTypedValue(ASynchronType, std::move(AVqDataName)) {
  DoSetValue(&AValue);
}
void TVqTSString::SetLength(int ANewLength) {
  SyncReadGuard guard(BeginWrite, EndWrite);
  FValueRef->resize(static_cast<size_t>(std::max(ANewLength, 0)));
}
void TVqTSString::LoadFromVqData(const IVqDataPtr& AData, const std::string& ADefaultValue) {
  if (!LoadFromVqDataIfGiven(AData)) SetValue(ADefaultValue);
}
void TVqTSString::LoadValueFromItem(const IVqDataPtr& AData, int AIndex) { SetValue(AData->ReadString(AIndex)); }
void TVqTSString::SaveValueToItem(const IVqDataPtr& AData, const std::string& AName) {
  AData->WriteString(AName, GetValue());
}
bool TVqTSString::IsEqualWithItem(const IVqDataPtr& AData, const std::string& AName) {
  return IsEqual(AData->ReadString(AName, ""));
}

// ---- Text ------------------------------------------------------------------------------------

TVqTSText::TVqTSText(const std::u16string& AValue, TVqSynchronType ASynchronType, std::string AVqDataName)
    : TVqTSTypedValue(ASynchronType, std::move(AVqDataName)) {
  DoSetValue(&AValue);
}
void TVqTSText::SetLength(int ANewLength) {
  SyncReadGuard guard(BeginWrite, EndWrite);
  FValueRef->resize(static_cast<size_t>(std::max(ANewLength, 0)));
}
void TVqTSText::LoadFromVqData(const IVqDataPtr& AData, const std::u16string& ADefaultValue) {
  if (!LoadFromVqDataIfGiven(AData)) SetValue(ADefaultValue);
}
std::string TVqTSText::ToString() { return Utf16ToUtf8(GetValue()); }
void TVqTSText::LoadValueFromItem(const IVqDataPtr& AData, int AIndex) { SetValue(AData->ReadTextW(AIndex)); }
void TVqTSText::SaveValueToItem(const IVqDataPtr& AData, const std::string& AName) {
  AData->WriteTextW(AName, GetValue());
}
bool TVqTSText::IsEqualWithItem(const IVqDataPtr& AData, const std::string& AName) {
  return IsEqual(AData->ReadTextW(AName, u""));
}

// ---- Integer ---------------------------------------------------------------------------------

TVqTSInteger::TVqTSInteger(int32_t AValue, TVqSynchronType ASynchronType, std::string AVqDataName)
    : TVqTSTypedValue(ASynchronType, std::move(AVqDataName)) {
  DoSetValue(&AValue);
}
int32_t TVqTSInteger::InterlockedExchange(int32_t AValue) { return std::atomic_ref<int32_t>(*FValueRef).exchange(AValue); }
int32_t TVqTSInteger::InterlockedIncrement() { return std::atomic_ref<int32_t>(*FValueRef).fetch_add(1) + 1; }
int32_t TVqTSInteger::InterlockedDecrement() { return std::atomic_ref<int32_t>(*FValueRef).fetch_sub(1) - 1; }
void TVqTSInteger::EnsureRange(int32_t AMinValue, int32_t AMaxValue) {
  assert(AMaxValue >= AMinValue);
  const int32_t value = GetValue();
  if (value < AMinValue) {
    SetValue(AMinValue);
  } else if (value > AMaxValue) {
    SetValue(AMaxValue);
  }
}
bool TVqTSInteger::InRange(int32_t AMinValue, int32_t AMaxValue) {
  const int32_t value = GetValue();
  return AMinValue <= value && value <= AMaxValue;
}
void TVqTSInteger::LoadFromVqData(const IVqDataPtr& AData, int32_t ADefaultValue) {
  if (!LoadFromVqDataIfGiven(AData)) SetValue(ADefaultValue);
}
void TVqTSInteger::LoadValueFromItem(const IVqDataPtr& AData, int AIndex) { SetValue(AData->ReadInteger(AIndex)); }
void TVqTSInteger::SaveValueToItem(const IVqDataPtr& AData, const std::string& AName) {
  AData->WriteInteger(AName, GetValue());
}
bool TVqTSInteger::IsEqualWithItem(const IVqDataPtr& AData, const std::string& AName) {
  return IsEqual(AData->ReadInteger(AName, 0));
}

// ---- Int64 -----------------------------------------------------------------------------------

TVqTSInt64::TVqTSInt64(int64_t AValue, TVqSynchronType ASynchronType, std::string AVqDataName)
    : TVqTSTypedValue(ASynchronType, std::move(AVqDataName)) {
  DoSetValue(&AValue);
}
void TVqTSInt64::EnsureRange(int64_t AMinValue, int64_t AMaxValue) {
  assert(AMaxValue >= AMinValue);
  const int64_t value = GetValue();
  if (value < AMinValue) {
    SetValue(AMinValue);
  } else if (value > AMaxValue) {
    SetValue(AMaxValue);
  }
}
bool TVqTSInt64::InRange(int64_t AMinValue, int64_t AMaxValue) {
  const int64_t value = GetValue();
  return AMinValue <= value && value <= AMaxValue;
}
void TVqTSInt64::LoadFromVqData(const IVqDataPtr& AData, int64_t ADefaultValue) {
  if (!LoadFromVqDataIfGiven(AData)) SetValue(ADefaultValue);
}
void TVqTSInt64::LoadValueFromItem(const IVqDataPtr& AData, int AIndex) { SetValue(AData->ReadInt64(AIndex)); }
void TVqTSInt64::SaveValueToItem(const IVqDataPtr& AData, const std::string& AName) {
  AData->WriteInt64(AName, GetValue());
}
bool TVqTSInt64::IsEqualWithItem(const IVqDataPtr& AData, const std::string& AName) {
  return IsEqual(AData->ReadInt64(AName, 0));
}

// ---- UTCTime ---------------------------------------------------------------------------------

TVqTSUTCTime::TVqTSUTCTime(TUTCTime AValue, TVqSynchronType ASynchronType, std::string AVqDataName)
    : TVqTSTypedValue(ASynchronType, std::move(AVqDataName)) {
  DoSetValue(&AValue);
}
void TVqTSUTCTime::LoadFromVqData(const IVqDataPtr& AData, TUTCTime ADefaultValue) {
  if (!LoadFromVqDataIfGiven(AData)) SetValue(ADefaultValue);
}
void TVqTSUTCTime::LoadFromVqDataOrNow(const IVqDataPtr& AData) {
  if (!LoadFromVqDataIfGiven(AData)) SetToNow();
}
void TVqTSUTCTime::LoadValueFromItem(const IVqDataPtr& AData, int AIndex) { SetValue(AData->ReadUTCTime(AIndex)); }
void TVqTSUTCTime::SaveValueToItem(const IVqDataPtr& AData, const std::string& AName) {
  AData->WriteUTCTime(AName, GetValue());
}
bool TVqTSUTCTime::IsEqualWithItem(const IVqDataPtr& AData, const std::string& AName) {
  return IsEqual(AData->ReadUTCTime(AName, 0));
}

// ---- Boolean ---------------------------------------------------------------------------------

TVqTSBoolean::TVqTSBoolean(bool AValue, TVqSynchronType ASynchronType, std::string AVqDataName)
    : TVqTSTypedValue(ASynchronType, std::move(AVqDataName)) {
  DoSetValue(&AValue);
}
void TVqTSBoolean::LoadFromVqData(const IVqDataPtr& AData, bool ADefaultValue) {
  if (!LoadFromVqDataIfGiven(AData)) SetValue(ADefaultValue);
}
void TVqTSBoolean::LoadValueFromItem(const IVqDataPtr& AData, int AIndex) { SetValue(AData->ReadBoolean(AIndex)); }
void TVqTSBoolean::SaveValueToItem(const IVqDataPtr& AData, const std::string& AName) {
  AData->WriteBoolean(AName, GetValue());
}
bool TVqTSBoolean::IsEqualWithItem(const IVqDataPtr& AData, const std::string& AName) {
  return IsEqual(AData->ReadBoolean(AName, false));
}

// ---- Version ---------------------------------------------------------------------------------

TVqTSVersion::TVqTSVersion(TVqVersion AValue, TVqSynchronType ASynchronType, std::string AVqDataName)
    : TVqTSTypedValue(ASynchronType, std::move(AVqDataName)) {
  const uint32_t raw = AValue.AsInteger();
  DoSetValue(&raw);
}
void TVqTSVersion::LoadValueFromItem(const IVqDataPtr& AData, int AIndex) {
  TVqTSTypedValue::SetValue(static_cast<uint32_t>(AData->ReadInteger(AIndex)));
}
void TVqTSVersion::SaveValueToItem(const IVqDataPtr& AData, const std::string& AName) {
  AData->WriteInteger(AName, static_cast<int32_t>(TVqTSTypedValue::GetValue()));
}
bool TVqTSVersion::IsEqualWithItem(const IVqDataPtr& AData, const std::string& AName) {
  return TVqTSTypedValue::IsEqual(static_cast<uint32_t>(AData->ReadInteger(AName, 0)));
}

// ---- Enum ------------------------------------------------------------------------------------

TVqTSEnum::TVqTSEnum(TVqEnumTypeInfo ATypeInfo, TVqSynchronType ASynchronType, std::string AVqDataName)
    : TVqTSTypedValue(ASynchronType, std::move(AVqDataName)), FTypeInfo(std::move(ATypeInfo)) {}
std::string TVqTSEnum::NameOf(int32_t ordinal) const {
  if (ordinal < 0 || ordinal >= static_cast<int32_t>(FTypeInfo.size())) return {};
  return std::string(FTypeInfo[static_cast<size_t>(ordinal)]);
}
std::string TVqTSEnum::ToString() { return NameOf(TVqTSTypedValue::GetValue()); }
void TVqTSEnum::LoadValueFromItem(const IVqDataPtr& AData, int AIndex) {
  SetValue(static_cast<int32_t>(AData->ReadEnum(AIndex, TVqEnumInfo(FTypeInfo.data(), FTypeInfo.size()))));
}
void TVqTSEnum::SaveValueToItem(const IVqDataPtr& AData, const std::string& AName) {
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
bool TVqTSVqData::DoIsEmpty() { return !FValue || FValue->GetCount() == 0; }
void TVqTSVqData::Clear() {
  if (IVqDataPtr data = GetValue()) data->Clear();
}
bool TVqTSVqData::Contains(const std::string& AName) {
  IVqDataPtr data = GetValue();
  return data && data->IndexOf(AName) >= 0;
}
int TVqTSVqData::Count() {
  IVqDataPtr data = GetValue();
  return data ? data->GetCount() : 0;
}
int64_t TVqTSVqData::Size() {
  IVqDataPtr data = GetValue();
  return data ? data->GetStreamSize() : CreateVqData()->GetStreamSize();
}
void TVqTSVqData::SetToDefault() { SetValue(CreateVqData()); }
void TVqTSVqData::LoadValueFromItem(const IVqDataPtr& AData, int AIndex) { SetValue(AData->ReadVqData(AIndex)); }
void TVqTSVqData::SaveValueToItem(const IVqDataPtr& AData, const std::string& AName) {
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
  TGUIDArray sa = a, sb = b;
  std::sort(sa.begin(), sa.end(), less);
  std::sort(sb.begin(), sb.end(), less);
  return sa == sb;
}

bool TVqTSGUIDArray::Contains(const TGUID& AValue) {
  const TGUIDArray value = GetValue();
  return std::find(value.begin(), value.end(), AValue) != value.end();
}
void TVqTSGUIDArray::Add(const TGUID& AValue) {
  SyncReadGuard guard(BeginWrite, EndWrite);
  FValue.push_back(AValue);
}
void TVqTSGUIDArray::AddDistinct(const TGUID& AValue) {
  SyncReadGuard guard(BeginWrite, EndWrite);
  if (std::find(FValue.begin(), FValue.end(), AValue) == FValue.end()) FValue.push_back(AValue);
}
void TVqTSGUIDArray::AddDistinct(const TGUIDArray& AValue) {
  SyncReadGuard guard(BeginWrite, EndWrite);
  for (const TGUID& g : AValue) {
    if (std::find(FValue.begin(), FValue.end(), g) == FValue.end()) FValue.push_back(g);
  }
}
void TVqTSGUIDArray::Remove(const TGUID& AValue) {
  SyncReadGuard guard(BeginWrite, EndWrite);
  auto it = std::find(FValue.begin(), FValue.end(), AValue);
  if (it != FValue.end()) FValue.erase(it);
}
void TVqTSGUIDArray::Remove(const TGUIDArray& AValue) {
  SyncReadGuard guard(BeginWrite, EndWrite);
  for (const TGUID& g : AValue) {
    auto it = std::find(FValue.begin(), FValue.end(), g);
    if (it != FValue.end()) FValue.erase(it);
  }
}
void TVqTSGUIDArray::LoadValueFromItem(const IVqDataPtr& AData, int AIndex) {
  SetValue(AData->ReadVqData(AIndex)->ReadGUIDs());
}
void TVqTSGUIDArray::SaveValueToItem(const IVqDataPtr& AData, const std::string& AName) {
  const TGUIDArray value = GetValue();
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
  SynchGetValue(&value);
  return value;
}
std::string TVqTSInterface::ToString() {
  char text[32];
  std::snprintf(text, sizeof text, "%08llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(GetValue().get())));
  return text;
}

}  // namespace vq
