// Thread-safe values: each holds one value of one type behind its object's lock and persists
// it as one named VqData item. The ...Ref variants keep the value in a variable owned by
// someone else (settings bind their record's fields this way); the variable must outlive the
// object. Values that fit one machine word are loaded and stored atomically, so stUREW readers
// (which take no lock) never see a torn value.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/guid.h"
#include "core/guid_array.h"
#include "core/utc_time.h"
#include "core/version.h"
#include "diag/values/synchronized_object.h"

namespace vq {

// The typed half every value class shares: IsEqual / GetValue / SetValue over the raw hooks,
// with the value held in FValue or in a bound outside variable.
template <class T>
class TVqTSTypedValue : public TVqSynchronizedVqDataObject {
 public:
  static constexpr bool kWordSized =
      std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(void*) && (sizeof(T) & (sizeof(T) - 1)) == 0;

  bool IsEqual(const T& AValue) { return SynchIsEqual(&AValue); }
  T GetValue() {
    T value{};
    SynchGetValue(&value);
    return value;
  }
  void SetValue(const T& AValue) { SynchSetValue(&AValue); }

 protected:
  TVqTSTypedValue(TVqSynchronType ASynchronType, std::string AVqDataName, T* AValueRef = nullptr)
      : TVqSynchronizedVqDataObject(ASynchronType, std::move(AVqDataName), kWordSized),
        FValueRef(AValueRef ? AValueRef : &FValue) {}

  T Load() const {
    if constexpr (kWordSized) {
      return std::atomic_ref<T>(*FValueRef).load(std::memory_order_acquire);
    } else {
      return *FValueRef;
    }
  }
  void Store(const T& value) {
    if constexpr (kWordSized) {
      std::atomic_ref<T>(*FValueRef).store(value, std::memory_order_release);
    } else {
      *FValueRef = value;
    }
  }

  bool DoIsEmpty() override { return Load() == T{}; }
  bool DoIsEqual(const void* AValue) override { return Load() == *static_cast<const T*>(AValue); }
  void DoGetValue(void* AValue) override { *static_cast<T*>(AValue) = Load(); }
  void DoSetValue(const void* AValue) override { Store(*static_cast<const T*>(AValue)); }

  alignas(kWordSized ? sizeof(T) : alignof(T)) T FValue{};
  T* const FValueRef;
};

// Clamps a value object's value into [AMin, AMax] (read and write are two lock sections), and
// tells whether it lies within.
template <class V, class T>
void EnsureValueRange(V& AValue, T AMin, T AMax) {
  assert(AMax >= AMin);
  const T value = AValue.GetValue();
  if (value < AMin) {
    AValue.SetValue(AMin);
  } else if (value > AMax) {
    AValue.SetValue(AMax);
  }
}
template <class V, class T>
bool ValueInRange(V& AValue, T AMin, T AMax) {
  const T value = AValue.GetValue();
  return AMin <= value && value <= AMax;
}

// The item kinds the plain value classes persist as; one kind per class (Int64 and UTCTime
// share their C++ type but not their item type).
enum class TVqTSItemKind { kGUID, kString, kText, kInteger, kInt64, kUTCTime, kBoolean };

// A value persisted as one item of its kind: the value constructor, the load with a default and
// the three item hooks, written once for every plain value class (instantiated in the .cpp).
template <class T, TVqTSItemKind K>
class TVqTSItemValue : public TVqTSTypedValue<T> {
 public:
  void LoadFromVqData(const IVqDataPtr& AData, const T& ADefaultValue) {
    if (!this->LoadFromVqDataIfGiven(AData)) this->SetValue(ADefaultValue);
  }
  using TVqSynchronizedVqDataObject::LoadFromVqData;
  void SetToDefault() override { this->SetValue(T{}); }

 protected:
  TVqTSItemValue(TVqSynchronType ASynchronType, std::string AVqDataName, T* AValueRef = nullptr)
      : TVqTSTypedValue<T>(ASynchronType, std::move(AVqDataName), AValueRef) {}
  TVqTSItemValue(const T& AValue, TVqSynchronType ASynchronType, std::string AVqDataName)
      : TVqTSTypedValue<T>(ASynchronType, std::move(AVqDataName)) {
    this->DoSetValue(&AValue);
  }
  void LoadValueFromItem(const IVqDataPtr& AData, int AIndex) override;
  void SaveValueToItem(const IVqDataPtr& AData, const std::string& AName) override;
  bool IsEqualWithItem(const IVqDataPtr& AData, const std::string& AName) override;
};

extern template class TVqTSItemValue<TGUID, TVqTSItemKind::kGUID>;
extern template class TVqTSItemValue<std::string, TVqTSItemKind::kString>;
extern template class TVqTSItemValue<std::u16string, TVqTSItemKind::kText>;
extern template class TVqTSItemValue<int32_t, TVqTSItemKind::kInteger>;
extern template class TVqTSItemValue<int64_t, TVqTSItemKind::kInt64>;
extern template class TVqTSItemValue<TUTCTime, TVqTSItemKind::kUTCTime>;
extern template class TVqTSItemValue<bool, TVqTSItemKind::kBoolean>;

// ---- The value classes -----------------------------------------------------------------------

class TVqTSGUID : public TVqTSItemValue<TGUID, TVqTSItemKind::kGUID> {
 public:
  TVqTSGUID(TVqSynchronType ASynchronType, std::string AVqDataName)
      : TVqTSItemValue(ASynchronType, std::move(AVqDataName)) {}
  TVqTSGUID(const TGUID& AValue, TVqSynchronType ASynchronType, std::string AVqDataName)
      : TVqTSItemValue(AValue, ASynchronType, std::move(AVqDataName)) {}
  void CreateNewGUID();
  // Braced upper-case form, 38 characters.
  std::string ToString() override;

 protected:
  TVqTSGUID(TGUID* ARef, TVqSynchronType ASynchronType, std::string AVqDataName)
      : TVqTSItemValue(ASynchronType, std::move(AVqDataName), ARef) {}
};

// 8-bit text (held as UTF-8 program text; the document keeps it in the system code page).
class TVqTSString : public TVqTSItemValue<std::string, TVqTSItemKind::kString> {
 public:
  TVqTSString(TVqSynchronType ASynchronType, std::string AVqDataName)
      : TVqTSItemValue(ASynchronType, std::move(AVqDataName)) {}
  TVqTSString(const std::string& AValue, TVqSynchronType ASynchronType, std::string AVqDataName)
      : TVqTSItemValue(AValue, ASynchronType, std::move(AVqDataName)) {}
  int Length() { return static_cast<int>(GetValue().size()); }
  // Cuts or extends the stored text under the write lock; no comparison, no event.
  void SetLength(int ANewLength);
  std::string ToString() override { return GetValue(); }

 protected:
  TVqTSString(std::string* ARef, TVqSynchronType ASynchronType, std::string AVqDataName)
      : TVqTSItemValue(ASynchronType, std::move(AVqDataName), ARef) {}
};

// UTF-16 text.
class TVqTSText : public TVqTSItemValue<std::u16string, TVqTSItemKind::kText> {
 public:
  TVqTSText(TVqSynchronType ASynchronType, std::string AVqDataName)
      : TVqTSItemValue(ASynchronType, std::move(AVqDataName)) {}
  TVqTSText(const std::u16string& AValue, TVqSynchronType ASynchronType, std::string AVqDataName)
      : TVqTSItemValue(AValue, ASynchronType, std::move(AVqDataName)) {}
  int Length() { return static_cast<int>(GetValue().size()); }
  void SetLength(int ANewLength);
  std::string ToString() override;

 protected:
  TVqTSText(std::u16string* ARef, TVqSynchronType ASynchronType, std::string AVqDataName)
      : TVqTSItemValue(ASynchronType, std::move(AVqDataName), ARef) {}
};

class TVqTSInteger : public TVqTSItemValue<int32_t, TVqTSItemKind::kInteger> {
 public:
  TVqTSInteger(TVqSynchronType ASynchronType, std::string AVqDataName)
      : TVqTSItemValue(ASynchronType, std::move(AVqDataName)) {}
  TVqTSInteger(int32_t AValue, TVqSynchronType ASynchronType, std::string AVqDataName)
      : TVqTSItemValue(AValue, ASynchronType, std::move(AVqDataName)) {}
  // Single atomic operations on the stored (or bound) integer: no lock, no event.
  int32_t InterlockedExchange(int32_t AValue);
  int32_t InterlockedIncrement();
  int32_t InterlockedDecrement();
  // Clamps into [AMinValue, AMaxValue] (read and write are two lock sections).
  void EnsureRange(int32_t AMinValue, int32_t AMaxValue) { EnsureValueRange(*this, AMinValue, AMaxValue); }
  bool InRange(int32_t AMinValue, int32_t AMaxValue) { return ValueInRange(*this, AMinValue, AMaxValue); }
  std::string ToString() override { return std::to_string(GetValue()); }

 protected:
  TVqTSInteger(int32_t* ARef, TVqSynchronType ASynchronType, std::string AVqDataName)
      : TVqTSItemValue(ASynchronType, std::move(AVqDataName), ARef) {}
};

class TVqTSInt64 : public TVqTSItemValue<int64_t, TVqTSItemKind::kInt64> {
 public:
  TVqTSInt64(TVqSynchronType ASynchronType, std::string AVqDataName)
      : TVqTSItemValue(ASynchronType, std::move(AVqDataName)) {}
  TVqTSInt64(int64_t AValue, TVqSynchronType ASynchronType, std::string AVqDataName)
      : TVqTSItemValue(AValue, ASynchronType, std::move(AVqDataName)) {}
  void EnsureRange(int64_t AMinValue, int64_t AMaxValue) { EnsureValueRange(*this, AMinValue, AMaxValue); }
  bool InRange(int64_t AMinValue, int64_t AMaxValue) { return ValueInRange(*this, AMinValue, AMaxValue); }
  std::string ToString() override { return std::to_string(GetValue()); }
};

class TVqTSUTCTime : public TVqTSItemValue<TUTCTime, TVqTSItemKind::kUTCTime> {
 public:
  TVqTSUTCTime(TVqSynchronType ASynchronType, std::string AVqDataName)
      : TVqTSItemValue(ASynchronType, std::move(AVqDataName)) {}
  TVqTSUTCTime(TUTCTime AValue, TVqSynchronType ASynchronType, std::string AVqDataName)
      : TVqTSItemValue(AValue, ASynchronType, std::move(AVqDataName)) {}
  void SetToNow() { SetValue(GetUTCTime()); }
  void LoadFromVqDataOrNow(const IVqDataPtr& AData);
  TDateTime GetAsDateTime() { return UTCTimeToLocalTime(GetValue()); }
  void SetAsDateTime(TDateTime AValue) { SetValue(LocalTimeToUTCTime(AValue)); }
  std::string ToString() override { return UTCTimeToStr(GetValue()); }
};

class TVqTSBoolean : public TVqTSItemValue<bool, TVqTSItemKind::kBoolean> {
 public:
  TVqTSBoolean(TVqSynchronType ASynchronType, std::string AVqDataName)
      : TVqTSItemValue(ASynchronType, std::move(AVqDataName)) {}
  TVqTSBoolean(bool AValue, TVqSynchronType ASynchronType, std::string AVqDataName)
      : TVqTSItemValue(AValue, ASynchronType, std::move(AVqDataName)) {}
  std::string ToString() override { return GetValue() ? "True" : "False"; }

 protected:
  TVqTSBoolean(bool* ARef, TVqSynchronType ASynchronType, std::string AVqDataName)
      : TVqTSItemValue(ASynchronType, std::move(AVqDataName), ARef) {}
};

// A version kept as its 32 bits, persisted as an Integer item.
class TVqTSVersion : public TVqTSTypedValue<uint32_t> {
 public:
  TVqTSVersion(TVqSynchronType ASynchronType, std::string AVqDataName)
      : TVqTSTypedValue(ASynchronType, std::move(AVqDataName)) {}
  TVqTSVersion(TVqVersion AValue, TVqSynchronType ASynchronType, std::string AVqDataName);
  bool IsEqual(TVqVersion AValue) { return TVqTSTypedValue::IsEqual(AValue.AsInteger()); }
  TVqVersion GetValue() { return TVqVersion::FromInteger(TVqTSTypedValue::GetValue()); }
  void SetValue(TVqVersion AValue) { TVqTSTypedValue::SetValue(AValue.AsInteger()); }
  void SetToDefault() override { SetValue(TVqVersion()); }
  std::string ToString() override { return GetValue().ToString(); }

 protected:
  void LoadValueFromItem(const IVqDataPtr& AData, int AIndex) override;
  void SaveValueToItem(const IVqDataPtr& AData, const std::string& AName) override;
  bool IsEqualWithItem(const IVqDataPtr& AData, const std::string& AName) override;
};

// An enumeration's ordinal, persisted as the value's name. The type information is the list
// of value names in ordinal order.
using TVqEnumTypeInfo = std::vector<std::string_view>;

class TVqTSEnum : public TVqTSTypedValue<int32_t> {
 public:
  // Starts at ordinal 0 (the first name), not at the default -1.
  TVqTSEnum(TVqEnumTypeInfo ATypeInfo, TVqSynchronType ASynchronType, std::string AVqDataName);
  const TVqEnumTypeInfo& GetTypeInfo() const { return FTypeInfo; }
  void SetTypeInfo(TVqEnumTypeInfo ATypeInfo) { FTypeInfo = std::move(ATypeInfo); }
  template <class E>
    requires std::is_enum_v<E>
  void SetValue(E AValue) {
    TVqTSTypedValue::SetValue(static_cast<int32_t>(AValue));
  }
  template <class E>
    requires std::is_enum_v<E>
  bool IsEqual(E AValue) {
    return TVqTSTypedValue::IsEqual(static_cast<int32_t>(AValue));
  }
  using TVqTSTypedValue::IsEqual;
  using TVqTSTypedValue::SetValue;
  void SetToDefault() override { SetValue(-1); }
  // The value's name; empty outside the type's range.
  std::string ToString() override;

 protected:
  bool DoIsEmpty() override { return Load() < 0; }
  void LoadValueFromItem(const IVqDataPtr& AData, int AIndex) override;
  void SaveValueToItem(const IVqDataPtr& AData, const std::string& AName) override;
  bool IsEqualWithItem(const IVqDataPtr& AData, const std::string& AName) override;

 private:
  std::string NameOf(int32_t ordinal) const;
  TVqEnumTypeInfo FTypeInfo;
};

// A shared document (not copied). Every comparison is false, so every SetValue stores and
// fires. An object that holds no document yet behaves as if it held an empty one.
class TVqTSVqData : public TVqTSTypedValue<IVqDataPtr> {
 public:
  TVqTSVqData(TVqSynchronType ASynchronType, std::string AVqDataName)
      : TVqTSTypedValue(ASynchronType, std::move(AVqDataName)) {}
  TVqTSVqData(const IVqDataPtr& AValue, TVqSynchronType ASynchronType, std::string AVqDataName);
  // On the held document, outside this object's lock, without event.
  void Clear();
  bool Contains(const std::string& AName);
  int Count();
  int64_t Size();
  void SetToDefault() override;
  std::string ToString() override { return {}; }

 protected:
  bool DoIsEmpty() override;
  bool DoIsEqual(const void*) override { return false; }
  void LoadValueFromItem(const IVqDataPtr& AData, int AIndex) override;
  void SaveValueToItem(const IVqDataPtr& AData, const std::string& AName) override;
  bool IsEqualWithItem(const IVqDataPtr&, const std::string&) override { return false; }
};

// A GUID array (copied on every get and set). Equal when both hold the same GUIDs the same
// number of times, in any order.
class TVqTSGUIDArray : public TVqTSTypedValue<TGUIDArray> {
 public:
  TVqTSGUIDArray(TVqSynchronType ASynchronType, std::string AVqDataName)
      : TVqTSTypedValue(ASynchronType, std::move(AVqDataName)) {}
  TVqTSGUIDArray(const TGUIDArray& AValue, TVqSynchronType ASynchronType, std::string AVqDataName);
  void Clear() { SetValue({}); }
  int Count() { return static_cast<int>(GetValue().size()); }
  bool Contains(const TGUID& AValue);
  // These change the stored array under the write lock and fire no event.
  void Add(const TGUID& AValue);
  void AddDistinct(const TGUID& AValue);
  void AddDistinct(const TGUIDArray& AValue);
  void Remove(const TGUID& AValue);
  void Remove(const TGUIDArray& AValue);
  void SetToDefault() override { SetValue({}); }
  std::string ToString() override { return {}; }

  // The order-blind, count-aware equality the class uses.
  static bool SameGUIDs(const TGUIDArray& a, const TGUIDArray& b);

 protected:
  bool DoIsEmpty() override { return FValue.empty(); }
  bool DoIsEqual(const void* AValue) override { return SameGUIDs(FValue, *static_cast<const TGUIDArray*>(AValue)); }
  void LoadValueFromItem(const IVqDataPtr& AData, int AIndex) override;
  void SaveValueToItem(const IVqDataPtr& AData, const std::string& AName) override;
  bool IsEqualWithItem(const IVqDataPtr& AData, const std::string& AName) override;
};

// A held object reference (identity equality); not persisted.
class TVqTSInterface : public TVqSynchronizedObject {
 public:
  TVqTSInterface(std::shared_ptr<void> AValue, TVqSynchronType ASynchronType);
  bool IsEqual(const std::shared_ptr<void>& AValue) { return SynchIsEqual(&AValue); }
  std::shared_ptr<void> GetValue();
  void SetValue(const std::shared_ptr<void>& AValue) { SynchSetValue(&AValue); }
  void SetToDefault() override { SetValue(nullptr); }
  // The address as upper-case hexadecimal, at least 8 digits.
  std::string ToString() override;

 protected:
  bool DoIsEmpty() override { return FValue == nullptr; }
  bool DoIsEqual(const void* AValue) override { return FValue == *static_cast<const std::shared_ptr<void>*>(AValue); }
  void DoGetValue(void* AValue) override { *static_cast<std::shared_ptr<void>*>(AValue) = FValue; }
  void DoSetValue(const void* AValue) override { FValue = *static_cast<const std::shared_ptr<void>*>(AValue); }

 private:
  std::shared_ptr<void> FValue;
};

// ---- Bound variants: the value lives in an outside variable -----------------------------------

class TVqTSGUIDRef final : public TVqTSGUID {
 public:
  TVqTSGUIDRef(TGUID* AValueRef, TVqSynchronType ASynchronType, std::string AVqDataName)
      : TVqTSGUID(AValueRef, ASynchronType, std::move(AVqDataName)) {}
};
class TVqTSStringRef final : public TVqTSString {
 public:
  TVqTSStringRef(std::string* AValueRef, TVqSynchronType ASynchronType, std::string AVqDataName)
      : TVqTSString(AValueRef, ASynchronType, std::move(AVqDataName)) {}
};
class TVqTSTextRef final : public TVqTSText {
 public:
  TVqTSTextRef(std::u16string* AValueRef, TVqSynchronType ASynchronType, std::string AVqDataName)
      : TVqTSText(AValueRef, ASynchronType, std::move(AVqDataName)) {}
};
class TVqTSIntegerRef final : public TVqTSInteger {
 public:
  TVqTSIntegerRef(int32_t* AValueRef, TVqSynchronType ASynchronType, std::string AVqDataName)
      : TVqTSInteger(AValueRef, ASynchronType, std::move(AVqDataName)) {}
};
class TVqTSBooleanRef final : public TVqTSBoolean {
 public:
  TVqTSBooleanRef(bool* AValueRef, TVqSynchronType ASynchronType, std::string AVqDataName)
      : TVqTSBoolean(AValueRef, ASynchronType, std::move(AVqDataName)) {}
};

// ---- A record type with its own load and save procedures --------------------------------------

template <class T>
class TVqTSCustomValue : public TVqTSTypedValue<T> {
 public:
  // Given the document, the item name, the item's index (-1 when missing) and the current
  // value; returns the value to store.
  using TLoader = std::function<T(const IVqDataPtr&, const std::string&, int, const T&)>;
  using TSaver = std::function<void(const IVqDataPtr&, const std::string&, const T&)>;

  TVqTSCustomValue(const T& AValue, TLoader ALoader, TSaver ASaver, TVqSynchronType ASynchronType,
                   std::string AVqDataName)
      : TVqTSTypedValue<T>(ASynchronType, std::move(AVqDataName)),
        FLoaderProc(std::move(ALoader)),
        FSaverProc(std::move(ASaver)) {
    this->DoSetValue(&AValue);
  }
  void LoadFromVqData(const IVqDataPtr& AData, const T& ADefaultValue) {
    if (!this->LoadFromVqDataIfGiven(AData)) this->SetValue(ADefaultValue);
  }
  using TVqSynchronizedVqDataObject::LoadFromVqData;
  void SetToDefault() override { this->SetValue(T{}); }
  std::string ToString() override { return this->GetClassName(); }

 protected:
  void LoadValueFromItem(const IVqDataPtr& AData, int AIndex) override {
    this->SetValue(FLoaderProc(AData, this->FVqDataName, AIndex, this->GetValue()));
  }
  void SaveValueToItem(const IVqDataPtr& AData, const std::string& AName) override {
    FSaverProc(AData, AName, this->GetValue());
  }
  bool IsEqualWithItem(const IVqDataPtr& AData, const std::string& AName) override;

 private:
  TLoader FLoaderProc;
  TSaver FSaverProc;
};

int IndexOfItem(const IVqDataPtr& AData, const std::string& AName);

template <class T>
bool TVqTSCustomValue<T>::IsEqualWithItem(const IVqDataPtr& AData, const std::string& AName) {
  return this->IsEqual(FLoaderProc(AData, AName, IndexOfItem(AData, AName), T{}));
}

template <class T>
using TVqTSValue = TVqTSCustomValue<T>;

}  // namespace vq
