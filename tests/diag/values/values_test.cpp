// Thread-safe values: change events, persistence, the GUID-array equality, documents left
// untouched by reads, and packed sections.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "data/vq_data.h"
#include "diag/values/packed_object.h"
#include "diag/values/ts_values.h"

namespace vq {
namespace {

const TGUID kA = StringToGUID("{00000000-0000-0000-0000-00000000000A}");
const TGUID kB = StringToGUID("{00000000-0000-0000-0000-00000000000B}");

// Runs the same sequence for five lock kinds: setting 5 over 5 is silent, 7 fires once, and 7
// again is silent. The handler reads the value itself, which works only if the event is raised
// after the lock has been released.
TEST(TSValues, EventFiresOnceAfterUnlockOnlyOnRealChange) {
  for (TVqSynchronType kind : {stNoSynch, stNRCS, stUREW, stCS, stMREW}) {
    auto value = std::make_shared<TVqTSInteger>(5, kind, "N");
    int events = 0;
    IVqSynchronizedObject* sender = nullptr;
    value->SetOnSyncObjectChange([&](IVqSynchronizedObject& s) {
      ++events;
      sender = &s;
      // The lock is free here: a locked read on the same thread (stNRCS is not reentrant)
      // returns instead of spinning forever.
      EXPECT_EQ(value->GetValue(), 7);
    });
    value->SetValue(5);
    EXPECT_EQ(events, 0) << kind;
    value->SetValue(7);
    EXPECT_EQ(events, 1) << kind;
    // The cast matters: a base subobject can lie at another address than the object, so both
    // pointers are compared as the interface type.
    EXPECT_EQ(sender, static_cast<IVqSynchronizedObject*>(value.get()));
    value->SetValue(7);
    EXPECT_EQ(events, 1) << kind;
  }
}

// Unlike the other values, a document value does not compare contents. Setting the same pointer
// twice raises two events, and even the document it has just been saved to counts as different.
TEST(TSValues, DocumentValueFiresOnEverySetAndNeverComparesEqual) {
  TVqTSVqData value(stNRCS, "Doc");
  int events = 0;
  value.SetOnSyncObjectChange([&](IVqSynchronizedObject&) { ++events; });
  IVqDataPtr doc = CreateVqData();
  value.SetValue(doc);
  value.SetValue(doc);
  EXPECT_EQ(events, 2);
  IVqDataPtr saved = CreateVqData();
  value.SaveToVqData(saved);
  EXPECT_FALSE(value.IsEqualWithVqData(saved));
  IVqDataPtr other = CreateVqData();
  EXPECT_FALSE(value.IsEqualWithVqData(other));
  EXPECT_EQ(other->GetCount(), 0);  // comparing never adds an item
  // A value that was never given a document answers queries as empty instead of failing on a null
  // pointer.
  TVqTSVqData unloaded(stNRCS, "Doc");
  EXPECT_TRUE(unloaded.IsEmpty());
  EXPECT_EQ(unloaded.Count(), 0);
  EXPECT_FALSE(unloaded.Contains("x"));
}

// An enumeration constructed without a value starts at index 0, but its default is -1, which means
// no value, prints as an empty string and is saved as one.
TEST(TSValues, EnumStartsAtFirstNameAndDefaultsToMinusOne) {
  TVqTSEnum value({"etRed", "etGreen"}, stNRCS, "Color");
  EXPECT_EQ(value.GetValue(), 0);
  EXPECT_FALSE(value.IsEmpty());
  EXPECT_EQ(value.ToString(), "etRed");
  value.SetToDefault();
  EXPECT_EQ(value.GetValue(), -1);
  EXPECT_TRUE(value.IsEmpty());
  EXPECT_EQ(value.ToString(), "");
  IVqDataPtr doc = value.SaveToVqData();
  EXPECT_EQ(doc->ReadString("Color"), "");
  // Set to 1 first, so that the -1 afterwards can only come from loading the empty text.
  value.SetValue(1);
  value.LoadFromVqData(doc);
  EXPECT_EQ(value.GetValue(), -1);
  doc->WriteString("Color", "etGreen");
  value.LoadFromVqData(doc);
  EXPECT_EQ(value.GetValue(), 1);
}

// The loading variants differ when the item is missing: IfGiven returns false and keeps 9, the
// plain load falls back to 0 and not to the constructor's 9, a second argument replaces that
// fallback, and OrNow takes the current time. None of them adds the item to the document.
TEST(TSValues, LoadingWithoutTheItem) {
  IVqDataPtr empty = CreateVqData();
  TVqTSInteger n(9, stNRCS, "N");
  int events = 0;
  n.SetOnSyncObjectChange([&](IVqSynchronizedObject&) { ++events; });
  EXPECT_FALSE(n.LoadFromVqDataIfGiven(empty));
  EXPECT_EQ(n.GetValue(), 9);
  n.LoadFromVqData(empty);
  EXPECT_EQ(n.GetValue(), 0);
  EXPECT_EQ(events, 1);
  n.LoadFromVqData(empty, 42);
  EXPECT_EQ(n.GetValue(), 42);
  TVqTSUTCTime t(stNRCS, "T");
  t.LoadFromVqDataOrNow(empty);
  EXPECT_GT(t.GetValue(), 0);
  EXPECT_EQ(empty->GetCount(), 0);
}

TEST(TSValues, RoundTripOfEveryPersistedType) {
  IVqDataPtr doc = CreateVqData();
  // The saved objects use different lock kinds while the loaded ones all use stNRCS, so the stored
  // form must not depend on the kind.
  TVqTSGUID g(kA, stNRCS, "G");
  TVqTSString s(std::string("caf\xC3\xA9"), stNRCS, "S");
  TVqTSText x(u"Text\u20AC", stNRCS, "X");
  // Outside the 32-bit range, so any narrowing on the way to the document or back would change it.
  TVqTSInt64 i(-5'000'000'000LL, stMREW, "I");
  TVqTSBoolean b(true, stCS, "B");
  TVqTSVersion v(TVqVersion(2, 5000), stUREW, "V");
  TVqTSGUIDArray a(TGUIDArray{kA, kB}, stUREW, "A");
  // The list type is spelled out because the addresses have different types, and auto could not
  // deduce a common one. Saving in this order also fixes the order of names checked below.
  for (IVqSynchronizedCustomVqDataObject* o : std::initializer_list<IVqSynchronizedCustomVqDataObject*>{&g, &s, &x, &i, &b, &v, &a}) {
    o->SaveToVqData(doc);
  }
  EXPECT_EQ(doc->GetNames(), (std::vector<std::string>{"G", "S", "X", "I", "B", "V", "A"}));
  TVqTSGUID g2(stNRCS, "G");
  TVqTSString s2(stNRCS, "S");
  TVqTSText x2(stNRCS, "X");
  TVqTSInt64 i2(stNRCS, "I");
  TVqTSBoolean b2(stNRCS, "B");
  TVqTSVersion v2(stNRCS, "V");
  TVqTSGUIDArray a2(stNRCS, "A");
  for (IVqSynchronizedCustomVqDataObject* o : std::initializer_list<IVqSynchronizedCustomVqDataObject*>{&g2, &s2, &x2, &i2, &b2, &v2, &a2}) {
    o->LoadFromVqData(doc);
    EXPECT_TRUE(o->IsEqualWithVqData(doc));
  }
  EXPECT_EQ(g2.ToString(), "{00000000-0000-0000-0000-00000000000A}");
  EXPECT_EQ(s2.GetValue(), "caf\xC3\xA9");
  EXPECT_EQ(x2.GetValue(), u"Text\u20AC");
  EXPECT_EQ(i2.GetValue(), -5'000'000'000LL);
  EXPECT_EQ(b2.ToString(), "True");
  EXPECT_EQ(v2.GetValue(), TVqVersion(2, 5000));
  EXPECT_EQ(a2.GetValue(), (TGUIDArray{kA, kB}));
}

// Equality decides whether SetValue stores anything, so a wrong "equal" would lose a change
// without raising an event.
TEST(TSValues, GUIDArrayEqualityIsOrderBlindAndCountsRepetitions) {
  struct Case {
    TGUIDArray stored, given;
    bool equal;
  };
  const Case cases[] = {
      {{kA, kB}, {kB, kA}, true},
      {{kA, kB}, {kA, kB, kB}, false},
      {{kA, kB}, {kA, kA}, false},  // a one-sided test would call these equal and drop the change
      {{kA, kA}, {kA, kB}, false},
      {{}, {}, true},
  };
  for (const auto& c : cases) {
    TVqTSGUIDArray value(c.stored, stNRCS, "A");
    EXPECT_EQ(value.IsEqual(c.given), c.equal);
    int events = 0;
    value.SetOnSyncObjectChange([&](IVqSynchronizedObject&) { ++events; });
    value.SetValue(c.given);
    EXPECT_EQ(events, c.equal ? 0 : 1);
    // When the arrays count as equal, the stored order survives: setting {B, A} over {A, B} leaves
    // {A, B}.
    EXPECT_EQ(value.GetValue(), c.equal ? c.stored : c.given);
  }
  TVqTSGUIDArray value(stNRCS, "A");
  // AddDistinct also drops repetitions within its own argument, so {A, A, B} gives {A, B}.
  value.AddDistinct(TGUIDArray{kA, kA, kB});
  EXPECT_EQ(value.GetValue(), (TGUIDArray{kA, kB}));
  // Add does not look for duplicates, which gives {A, B, A}. Remove then takes out the first match
  // only and leaves {B, A}.
  value.Add(kA);
  value.Remove(kA);
  EXPECT_EQ(value.GetValue(), (TGUIDArray{kB, kA}));
  IVqDataPtr doc = CreateVqData();
  EXPECT_FALSE(value.IsEqualWithVqData(doc));
  EXPECT_EQ(doc->GetCount(), 0);  // comparing never adds the missing item
}

// Both bounds are inclusive: 3 is raised to 5, 12 is lowered to 10, 7 stays, and 5 itself is in
// range.
TEST(TSValues, RangesBoundIntegersAndInvalidKind) {
  TVqTSInteger n(3, stNRCS, "N");
  n.EnsureRange(5, 10);
  EXPECT_EQ(n.GetValue(), 5);
  n.SetValue(12);
  n.EnsureRange(5, 10);
  EXPECT_EQ(n.GetValue(), 10);
  n.SetValue(7);
  n.EnsureRange(5, 10);
  EXPECT_EQ(n.GetValue(), 7);
  EXPECT_TRUE(n.InRange(5, 10));
  n.SetValue(5);
  EXPECT_TRUE(n.InRange(5, 10));

  int32_t bound = 41;
  // The value works directly on the caller's variable, which must therefore outlive it.
  // InterlockedIncrement returns the new number, while InterlockedExchange returns the one it
  // replaced.
  TVqTSIntegerRef ref(&bound, stNRCS, "R");
  EXPECT_EQ(ref.InterlockedIncrement(), 42);
  EXPECT_EQ(bound, 42);
  ref.SetValue(1);
  EXPECT_EQ(bound, 1);
  EXPECT_EQ(ref.InterlockedExchange(9), 1);

  try {
    // A kind outside the enumeration is refused in the constructor, so no object with an unknown
    // lock kind comes into being. FAIL catches the case where nothing is thrown.
    TVqTSInteger bad(0, static_cast<TVqSynchronType>(5), "N");
    FAIL();
  } catch (const ESynchronizedObject& e) {
    EXPECT_STREQ(e.what(), "Invalid SynchronType");
  }
  TVqTSInteger renamed(1, stNRCS, "Old");
  IVqDataPtr doc = renamed.SaveToVqData();
  // The name is the key in the document. After renaming, the item saved as "Old" is no longer
  // found.
  renamed.SetVqDataName("New");
  EXPECT_FALSE(renamed.LoadFromVqDataIfGiven(doc));
}

// stUREW readers take no lock: a text must still never be read half-replaced (TSan run).
TEST(TSValues, UnlimitedReadTextIsNeverTorn) {
  // At 64 characters the text is too long for the inline buffer of the common std::string
  // implementations, so replacing it involves heap memory, where a reader without protection could
  // see freed or mixed content.
  TVqTSString text(std::string(64, 'a'), stUREW, "S");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 5000; ++i) text.SetValue(std::string(64, i % 2 ? 'b' : 'a'));
    stop = true;
  });
  int bad = 0;
  while (!stop) {
    const std::string v = text.GetValue();
    if (v != std::string(64, 'a') && v != std::string(64, 'b')) ++bad;
  }
  writer.join();
  EXPECT_EQ(bad, 0);
}

// Hands the members back through the reference parameters, so a test can change and read them
// directly while the section shares ownership. Their order in Add is their order in the saved
// document.
std::shared_ptr<TVqPackedVqDataObject> MakeSection(std::shared_ptr<TVqTSInteger>& width,
                                                   std::shared_ptr<TVqTSString>& name) {
  auto section = std::make_shared<TVqPackedVqDataObject>(stNRCS, "Resolution");
  width = std::make_shared<TVqTSInteger>(640, stNoSynch, "Width");
  name = std::make_shared<TVqTSString>(std::string("cam"), stNoSynch, "Name");
  section->Add(width, name);
  return section;
}

TEST(PackedValues, SectionSavesAndLoadsAsNestedDocument) {
  std::shared_ptr<TVqTSInteger> width;
  std::shared_ptr<TVqTSString> name;
  auto section = MakeSection(width, name);
  IVqDataPtr doc = CreateVqData();
  section->SaveToVqData(doc);
  ASSERT_EQ(doc->GetNames(), std::vector<std::string>{"Resolution"});
  IVqDataPtr nested = doc->ReadVqData("Resolution");
  EXPECT_EQ(nested->GetNames(), (std::vector<std::string>{"Width", "Name"}));
  EXPECT_EQ(nested->ReadInteger("Width"), 640);

  std::shared_ptr<TVqTSInteger> width2;
  std::shared_ptr<TVqTSString> name2;
  auto copy = MakeSection(width2, name2);
  // Set away from 640 first, so the value checked next must come from the document.
  width2->SetValue(1);
  copy->LoadFromVqData(doc);
  EXPECT_EQ(width2->GetValue(), 640);
  EXPECT_TRUE(copy->IsEqualWithVqData(doc));

  // Only some items: the others take their defaults (LoadFromVqData) or stay (IfGiven).
  IVqDataPtr partial = CreateVqData();
  partial->WriteVqData("Resolution")->WriteInteger("Width", 800);
  // One item is enough for the section to count as given. The missing name keeps "cam" here, while
  // the plain load below resets it to an empty string.
  EXPECT_TRUE(copy->LoadFromVqDataIfGiven(partial));
  EXPECT_EQ(width2->GetValue(), 800);
  EXPECT_EQ(name2->GetValue(), "cam");
  copy->LoadFromVqData(partial);
  EXPECT_EQ(name2->GetValue(), "");

  // A document without the section: defaults, and the document is left as it was.
  IVqDataPtr none = CreateVqData();
  copy->LoadFromVqData(none);
  EXPECT_EQ(width2->GetValue(), 0);
  EXPECT_FALSE(copy->IsEqualWithVqData(doc));
  // Width is 0 and the name is empty by now, and missing items compare as defaults, so a document
  // without the section counts as equal.
  EXPECT_TRUE(copy->IsEqualWithVqData(none));
  EXPECT_EQ(none->GetCount(), 0);
  EXPECT_FALSE(copy->LoadFromVqDataIfGiven(none));
}

// Members passed to Add one by one are wired: their change is reported by the section, with the
// section as sender. Members handed over as an array are adopted without this link, so code that
// needs the event has to choose the first form.
TEST(PackedValues, WiredMembersReportChangesAdoptedOnesDoNot) {
  std::shared_ptr<TVqTSInteger> width;
  std::shared_ptr<TVqTSString> name;
  auto section = MakeSection(width, name);
  int section_events = 0;
  IVqSynchronizedObject* sender = nullptr;
  section->SetOnSyncObjectChange([&](IVqSynchronizedObject& s) {
    ++section_events;
    sender = &s;
  });
  width->SetValue(1024);
  EXPECT_EQ(section_events, 1);
  EXPECT_EQ(sender, static_cast<IVqSynchronizedObject*>(section.get()));

  auto adopted = std::make_shared<TVqPackedCustomVqDataObject>(stNRCS);
  auto member = std::make_shared<TVqTSInteger>(1, stNoSynch, "M");
  adopted->Add(TVqSynchronizedObjArray{member});
  int adopted_events = 0;
  adopted->SetOnSyncObjectChange([&](IVqSynchronizedObject&) { ++adopted_events; });
  member->SetValue(2);
  EXPECT_EQ(adopted_events, 0);

  // A packed object without members or a name has nothing to save, equals an empty document and
  // never counts as given. With a name, the section still reads back as a nested document, only
  // without items.
  auto empty = std::make_shared<TVqPackedCustomVqDataObject>(stNRCS);
  EXPECT_TRUE(empty->IsEmpty());
  IVqDataPtr doc = CreateVqData();
  EXPECT_TRUE(empty->IsEqualWithVqData(doc));
  empty->SaveToVqData(doc);
  EXPECT_EQ(doc->GetCount(), 0);
  EXPECT_FALSE(empty->LoadFromVqDataIfGiven(doc));
  TVqPackedVqDataObject named(stNRCS, "Sec");
  named.SaveToVqData(doc);
  EXPECT_EQ(doc->ReadVqData("Sec")->GetCount(), 0);
}

// Derives from the packed object only to reach SynchSetValue from a test.
class Forbidden : public TVqPackedCustomVqDataObject {
 public:
  Forbidden() : TVqPackedCustomVqDataObject(stNRCS) {}
  void TrySet() {
    int v = 0;
    SynchSetValue(&v);
  }
};

// A packed object stands for several members, so access to it as one single value must throw and
// not write through the pointer.
TEST(PackedValues, SingleValueAccessIsForbidden) {
  Forbidden packed;
  try {
    packed.TrySet();
    FAIL();
  } catch (const ESynchronizedObject& e) {
    EXPECT_STREQ(e.what(), "Forbidden");
  }
}

}  // namespace
}  // namespace vq
