// Packed objects: persisted values (members) loaded, saved, compared, defaulted and tested for
// emptiness together under a lock of their own. TVqPackedCustomVqDataObject keeps its members'
// items side by side in the document it is given; TVqPackedVqDataObject keeps them in a nested
// document under its own item name, so sections nest to any depth. Loads and comparisons never
// change the document they read.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "diag/values/synchronized_object.h"

namespace vq {

using TVqSynchronizedObjArray = std::vector<IVqSynchronizedCustomVqDataObjectPtr>;

class TVqPackedCustomVqDataObject : public TVqSynchronizedCustomVqDataObject {
 public:
  explicit TVqPackedCustomVqDataObject(TVqSynchronType ASynchronType) : TVqSynchronizedCustomVqDataObject(ASynchronType) {}

  // Appends one or two members and wires an unwired member's change event to this object.
  // Building phase only (no lock). A missing first member is a programming error.
  void Add(const IVqSynchronizedCustomVqDataObjectPtr& AMember1,
           const IVqSynchronizedCustomVqDataObjectPtr& AMember2 = nullptr);
  // Into an empty object the array is adopted as it is (members stay unwired); otherwise each
  // element is added as above.
  void Add(const TVqSynchronizedObjArray& AMembers);

  void SetToDefault() override;
  bool LoadFromVqDataIfGiven(const IVqDataPtr& AData) override;
  void LoadFromVqData(const IVqDataPtr& AData) override;
  using TVqSynchronizedCustomVqDataObject::SaveToVqData;
  void SaveToVqData(const IVqDataPtr& AData) override;
  bool IsEqualWithVqData(const IVqDataPtr& AData) override;
  std::string ToString() override { return {}; }

  // Forwards a member's change as a change of this object.
  void MemberChanged(IVqSynchronizedObject& ASender);
  const TVqSynchronizedObjArray& Members() const { return FObjects; }

 protected:
  // A packed object has no single value: these raise "Forbidden".
  bool DoIsEmpty() override;
  bool DoIsEqual(const void*) override;
  void DoGetValue(void*) override;
  void DoSetValue(const void*) override;

  void AppendMember(const IVqSynchronizedCustomVqDataObjectPtr& AMember);

  TVqSynchronizedObjArray FObjects;
};

class TVqPackedVqDataObject : public TVqPackedCustomVqDataObject {
 public:
  TVqPackedVqDataObject(TVqSynchronType ASynchronType, std::string AVqDataName)
      : TVqPackedCustomVqDataObject(ASynchronType), FVqDataName(std::move(AVqDataName)) {}

  bool LoadFromVqDataIfGiven(const IVqDataPtr& AData) override;
  // A missing section loads every member's default (the document is not changed).
  void LoadFromVqData(const IVqDataPtr& AData) override;
  using TVqPackedCustomVqDataObject::SaveToVqData;
  // Replaces (or appends) the section's nested document with the members' items.
  void SaveToVqData(const IVqDataPtr& AData) override;
  bool IsEqualWithVqData(const IVqDataPtr& AData) override;

  std::string GetVqDataName() const { return FVqDataName; }
  void SetVqDataName(const std::string& AName) { FVqDataName = AName; }

 private:
  std::string FVqDataName;
};

}  // namespace vq
