/*
 * Makes a list of persisted values behave as one: each bulk operation takes the object's own lock
 * once and then calls the members one after another. Members joined singly report their changes
 * through this object's change event. The named variant only selects the nested document and
 * leaves the work to the base class.
 */
#include "diag/values/packed_object.h"

#include <cassert>

#include "data/vq_data.h"

namespace vq {
namespace {

// Holds a lock side for a loop over the members and releases it also when a member raises.
class LoopGuard {
 public:
  // Keeps a reference to the end call, which must outlive the guard. If begin() raises, the
  // destructor does not run, so a lock that was not taken is not released.
  LoopGuard(const TThreadMethod& begin, const TThreadMethod& end) : end_(end) { begin(); }
  ~LoopGuard() { end_(); }

 private:
  const TThreadMethod& end_;
};

// Being noreturn lets the bool hook below end without a return value.
[[noreturn]] void Forbidden() { throw ESynchronizedObject("Forbidden"); }

}  // namespace

void TVqPackedCustomVqDataObject::AppendMember(const IVqSynchronizedCustomVqDataObjectPtr& AMember) {
  FObjects.push_back(AMember);
  // A member that already has a handler keeps it, and its changes are not forwarded. The lambda
  // holds a bare this, so this object must outlive the wiring.
  if (!AMember->GetOnSyncObjectChange()) {
    AMember->SetOnSyncObjectChange([this](IVqSynchronizedObject& sender) { MemberChanged(sender); });
  }
}

void TVqPackedCustomVqDataObject::Add(const IVqSynchronizedCustomVqDataObjectPtr& AMember1,
                                      const IVqSynchronizedCustomVqDataObjectPtr& AMember2) {
  assert(AMember1 && "the first member must be given");
  // With asserts compiled out, a missing first member drops the whole call, the second member
  // included.
  if (!AMember1) return;
  AppendMember(AMember1);
  if (AMember2) AppendMember(AMember2);
}

void TVqPackedCustomVqDataObject::Add(const TVqSynchronizedObjArray& AMembers) {
  // Example: Add({a, b}) on an empty object followed by Add(c) forwards the changes of c only.
  if (FObjects.empty()) {
    FObjects = AMembers;
    return;
  }
  for (const auto& member : AMembers) Add(member);
}

// Fires once for each member that reports a change, so a load that changes three wired members
// gives three events.
void TVqPackedCustomVqDataObject::MemberChanged(IVqSynchronizedObject&) { FireChange(); }

bool TVqPackedCustomVqDataObject::DoIsEmpty() {
  // Takes no lock itself, since IsEmpty() already holds the read side and a non-reentrant lock
  // could not be taken twice. An object without members is empty.
  const TVqSynchronizedObjArray members = FObjects;
  for (const auto& member : members) {
    if (!member->IsEmpty()) return false;
  }
  return true;
}
bool TVqPackedCustomVqDataObject::DoIsEqual(const void*) { Forbidden(); }
void TVqPackedCustomVqDataObject::DoGetValue(void*) { Forbidden(); }
void TVqPackedCustomVqDataObject::DoSetValue(const void*) { Forbidden(); }

void TVqPackedCustomVqDataObject::SetToDefault() {
  LoopGuard guard(BeginWrite, EndWrite);
  const TVqSynchronizedObjArray members = FObjects;
  for (const auto& member : members) member->SetToDefault();
}

bool TVqPackedCustomVqDataObject::LoadFromVqDataIfGiven(const IVqDataPtr& AData) {
  LoopGuard guard(BeginWrite, EndWrite);
  const TVqSynchronizedObjArray members = FObjects;
  bool found = false;
  for (const auto& member : members) {
    // Does not stop at the first hit: every member gets its chance to load, and one success makes
    // the result true.
    if (member->LoadFromVqDataIfGiven(AData)) found = true;
  }
  return found;
}

void TVqPackedCustomVqDataObject::LoadFromVqData(const IVqDataPtr& AData) {
  LoopGuard guard(BeginWrite, EndWrite);
  const TVqSynchronizedObjArray members = FObjects;
  for (const auto& member : members) member->LoadFromVqData(AData);
}

void TVqPackedCustomVqDataObject::SaveToVqData(const IVqDataPtr& AData) {
  LoopGuard guard(BeginRead, EndRead);
  const TVqSynchronizedObjArray members = FObjects;
  for (const auto& member : members) member->SaveToVqData(AData);
}

bool TVqPackedCustomVqDataObject::IsEqualWithVqData(const IVqDataPtr& AData) {
  LoopGuard guard(BeginRead, EndRead);
  const TVqSynchronizedObjArray members = FObjects;
  for (const auto& member : members) {
    // The first difference ends the loop, and the guard releases the read side on this path too.
    // Without members the result is true.
    if (!member->IsEqualWithVqData(AData)) return false;
  }
  return true;
}

bool TVqPackedVqDataObject::LoadFromVqDataIfGiven(const IVqDataPtr& AData) {
  const int index = AData->IndexOf(FVqDataName);
  // Without the section the call ends before any lock is taken, and the members keep their values.
  if (index < 0) return false;
  return TVqPackedCustomVqDataObject::LoadFromVqDataIfGiven(AData->ReadVqData(index));
}

void TVqPackedVqDataObject::LoadFromVqData(const IVqDataPtr& AData) {
  // A missing section reads as a detached empty document: every member takes its default and
  // the caller's document stays as it was.
  TVqPackedCustomVqDataObject::LoadFromVqData(AData->ReadVqData(FVqDataName));
}

void TVqPackedVqDataObject::SaveToVqData(const IVqDataPtr& AData) {
  TVqPackedCustomVqDataObject::SaveToVqData(AData->WriteVqData(FVqDataName));
}

bool TVqPackedVqDataObject::IsEqualWithVqData(const IVqDataPtr& AData) {
  return TVqPackedCustomVqDataObject::IsEqualWithVqData(AData->ReadVqData(FVqDataName));
}

}  // namespace vq
