// The document model: lookup rules, the type rule, the count limit, structure operations,
// reads that never change a document, and the pools.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/mem.h"
#include "data/vq_data.h"
#include "data/vq_data_pool.h"
#include "support/expect_raise.h"

namespace vq {
namespace {

// Turns the type-difference option on for one scope.
class StrictTypes {
 public:
  // The option is one global switch and not a property of a document, so it covers all documents
  // used while the object lives. Don't nest two of these: the destructor sets the option to off
  // instead of restoring the earlier state, so the inner one would end strict mode for the outer
  // one.
  StrictTypes() { SetVqDataExceptOnTypeDifference(true); }
  ~StrictTypes() { SetVqDataExceptOnTypeDifference(false); }
};

TEST(VqDataDocument, NameLookupRules) {
  IVqDataPtr one = CreateVqData();
  one->WriteInteger("Port", 1);
  EXPECT_EQ(one->IndexOf("PORT"), 0) << "one item: letter case ignored";
  EXPECT_EQ(one->IndexOf("Por"), -1);

  // Writing "NAME" would find "name"; two such items come from the wire.
  const uint8_t wire[] = {'I', 4, 'n', 'a', 'm', 'e', 4, 0, 0, 0, 1, 0, 0, 0,
                          'I', 4, 'N', 'A', 'M', 'E', 4, 0, 0, 0, 2, 0, 0, 0, 0};
  // Each item is a type letter, a name length, the name, a four-byte little-endian value length
  // and the value. A single zero ends the document. Loading takes the items as they come, with no
  // lookup by name, so both spellings survive.
  IVqDataPtr two = CreateVqDataFromBytes(wire);
  EXPECT_EQ(two->ReadInteger("NAME"), 2) << "exact spelling first";
  EXPECT_EQ(two->ReadInteger("name"), 1);
  EXPECT_EQ(two->ReadInteger("Name"), 1) << "no exact match: the first case-insensitive one";
  EXPECT_EQ(two->IndexOf("none"), -1);
  EXPECT_EQ(CreateVqData()->IndexOf("x"), -1);

  IVqDataPtr g = CreateVqData();
  TGUID id = StringToGUID("{00112233-4455-6677-8899-AABBCCDDEEFF}");
  // The GUID overloads use the GUID's text as an ordinary item name, in braces and upper case, as
  // GetName shows below. An item written by GUID can therefore also be found by that string.
  g->WriteVqData(id)->WriteInteger("v", 3);
  EXPECT_EQ(g->GetName(0), "{00112233-4455-6677-8899-AABBCCDDEEFF}");
  EXPECT_EQ(g->ReadVqData(id)->ReadInteger("v"), 3);
  EXPECT_TRUE(g->Exists(id));
}

// Many names looked up in one pass give what a lookup of each gives.
TEST(VqDataDocument, IndexOfEachFollowsTheLookupRule) {
  // "name" then "NAME" (from the wire: writing one would find the other), "Port", and a name
  // longer than any that is matched with case ignored.
  const std::string long_name(300, 'L');
  IVqDataPtr doc = CreateVqData();
  // AddSlot appends without looking the name up, so "NAME" becomes a second item instead of
  // replacing "name". The items get the indexes 0 to 4 in this order, and the expected values
  // below depend on it.
  doc->AddSlot("name").SetInteger(1);
  doc->AddSlot("NAME").SetInteger(2);
  doc->AddSlot("Port").SetInteger(3);
  doc->AddSlot(long_name).SetInteger(4);
  const std::string mid_name(100, 'm');
  doc->AddSlot(mid_name).SetInteger(5);
  IVqDataPtr one = CreateVqData();
  one->WriteInteger("Port", 1);

  struct Case {
    const char* what;
    IVqDataPtr doc;
    std::vector<std::string> names;
    std::vector<int> expected;
  };
  // The copy differs from the stored name in the case of one letter. At 300 bytes that is enough
  // to miss, giving -1, while the 100-byte name below is still found in the other case.
  std::string long_lower = long_name;
  long_lower[0] = 'l';
  const Case cases[] = {
      {"exact spelling first, then the first with case ignored", doc, {"NAME", "name", "Name", "port", "none"},
       {1, 0, 0, 2, -1}},
      {"a name asked twice", doc, {"Port", "Port", "PORT"}, {2, 2, 2}},
      {"a long name matches only exactly", doc, {long_name, long_lower}, {3, -1}},
      {"a name of 100 bytes, case ignored", doc, {std::string(100, 'M'), mid_name, "Port"}, {4, 4, 2}},
      {"one item: case ignored", one, {"PORT", "Por", "port"}, {0, -1, 0}},
      {"an empty document", CreateVqData(), {"Port"}, {-1}},
      {"no names", doc, {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> names(c.names.begin(), c.names.end());
    // 99 is neither a valid index in these small documents nor the -1 for a missing name, so an
    // entry that IndexOfEach fails to write stands out.
    std::vector<int> out(names.size(), 99);
    c.doc->IndexOfEach(names, out);
    EXPECT_EQ(out, c.expected) << c.what;
    // IndexOf serves as the reference: whatever short cuts the single pass takes, its answers must
    // equal those of separate lookups.
    for (size_t k = 0; k < names.size(); ++k) EXPECT_EQ(out[k], c.doc->IndexOf(names[k])) << c.what << ": " << names[k];
  }

  // More names than the pass tracks with case ignored: the rest are looked up one by one.
  std::vector<std::string> many;
  // "n0" to "n69" match nothing in the document and push "Name" and "NAME" to positions 70 and 71.
  // There, "Name" has no exact match and gets index 0, the first one with case ignored, and "NAME"
  // gets its exact match at 1.
  for (int i = 0; i < 70; ++i) many.push_back(std::string("n").append(std::to_string(i)));
  many.push_back("Name");
  many.push_back("NAME");
  std::vector<std::string_view> views(many.begin(), many.end());
  std::vector<int> out(views.size(), 99);
  doc->IndexOfEach(views, out);
  EXPECT_EQ(out[0], -1);
  EXPECT_EQ(out[70], 0) << "beyond the tracked names, case still ignored";
  EXPECT_EQ(out[71], 1);

  // A shorter output takes as many as it holds.
  std::vector<int> two(2, 99);
  const std::string_view three[] = {"name", "NAME", "Port"};
  // Three names are asked but there is room for two results, so the third name is dropped and
  // nothing is written past the end of the output.
  doc->IndexOfEach(three, two);
  EXPECT_EQ(two, (std::vector<int>{0, 1}));
}

TEST(VqDataDocument, WrongTypeGivesEmptyValueNotDefault) {
  IVqDataPtr d = CreateVqData();
  d->WriteString("Port", "53540");
  // The default stands in for a missing item only. "Port" exists but is a String, so the result is
  // the type's empty value 0, although its text would convert to 53540. Callers can't use the
  // default to cover a wrong type.
  EXPECT_EQ(d->ReadInteger("Port", 53540), 0);
  EXPECT_EQ(d->ReadInteger("Missing", 53540), 53540);
  EXPECT_EQ(d->ReadGUID("Port"), TGUID{});
  EXPECT_FALSE(d->ReadBoolean("Port", true));
  EXPECT_TRUE(d->ReadInt8Array("Port").empty());
  {
    // With the option on, the same read throws instead of giving 0. The block ends before the
    // second StrictTypes is created, which matters because the destructor of the first turns the
    // option off.
    StrictTypes strict;
    try {
      d->ReadInteger("Port", 53540);
      FAIL();
    } catch (const EVqDataException& e) {
      std::string m = e.Message();
      EXPECT_NE(m.find(": Invalid data type (String, the expected type is Integer)"), std::string::npos) << m;
      // The message starts with the function that made the read, so the name of this test must
      // appear in it. Renaming the test means changing this string too.
      EXPECT_NE(m.find("WrongTypeGivesEmptyValueNotDefault"), std::string::npos) << "names the caller: " << m;
    }
  }
  // String and Text read each other without a type report.
  StrictTypes strict;
  // C3 A4 is U+00E4 in UTF-8. ReadString gives it back as UTF-8, while ReadStringRaw gives the
  // single Windows-1252 byte E4. The conversion works although the item is stored as Text.
  d->WriteText("T", "\xC3\xA4");
  EXPECT_EQ(d->ReadString("T"), "\xC3\xA4");
  EXPECT_EQ(d->ReadText("Port"), "53540");
  EXPECT_EQ(d->ReadStringRaw("T"), "\xE4");
}

TEST(VqDataDocument, IndexErrorsNameTheCaller) {
  IVqDataPtr d = CreateVqData();
  d->AddInteger(1);
  // With one item in the list, -1 and 1 are the nearest invalid indexes on either side, which
  // catches a bounds check that is off by one.
  for (int bad : {-1, 1}) {
    try {
      d->Delete(bad);
      FAIL();
    } catch (const EVqDataException& e) {
      std::string m = e.Message();
      EXPECT_NE(m.find(": List index out of bounds (" + std::to_string(bad) + ")"), std::string::npos) << m;
    }
  }
  EXPECT_THROW(d->ReadInteger(5), EVqDataException);
  EXPECT_THROW(d->SetInteger(5, 1), EVqDataException);
  // Asking for the type of a missing name throws, unlike the value reads by name, which fall back
  // to a default. Check that the item exists before asking.
  EXPECT_THROW(d->GetDataTypeByName("x"), EVqDataException);
  EXPECT_EQ(d->GetCount(), 1);
}

TEST(VqDataDocument, ReadsNeverChangeTheDocument) {
  IVqDataPtr d = CreateVqData();
  d->WriteInteger("A", 1);
  std::vector<uint8_t> before = d->SaveToBytes();
  IVqDataPtr missing = d->ReadVqData("Missing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->GetCount(), 0);
  // The document returned for a missing name is a fresh one that belongs to nobody. Writing to it
  // works but never reaches d, which the byte comparison below confirms. An item of another type
  // gives an empty document in the same way.
  missing->WriteInteger("Filled", 2);
  IVqMemPtr mem = d->ReadVqMem("Missing");
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->GetSize(), 0u);
  IVqDataPtr wrong = d->ReadVqData("A");
  EXPECT_EQ(wrong->GetCount(), 0);
  EXPECT_EQ(d->SaveToBytes(), before);
  EXPECT_EQ(d->GetCount(), 1);

  // Filling in place is explicit.
  d->ReadOrAddVqData("Sub")->WriteInteger("X", 5);
  d->ReadOrAddVqData("Sub")->WriteInteger("Y", 6);
  EXPECT_EQ(d->ReadVqData("Sub")->GetCount(), 2);
}

TEST(VqDataDocument, CountLimit) {
  IVqDataPtr d = CreateVqData();
  std::vector<int32_t> values(kVqDataMaxCount, 7);
  // This fills the document exactly to the limit of 131072, which must still succeed. One more
  // item would make 131073, the number in the expected message.
  d->AddIntegers(values);
  EXPECT_EQ(d->GetCount(), kVqDataMaxCount);
  try {
    d->AddInteger(1);
    FAIL();
  } catch (const EVqDataException& e) {
    EXPECT_STREQ(e.what(), "TVqData.SetCount: List count out of bounds (131073)");
  }
  // Writing under a new name adds an item, so it meets the same limit as AddInteger.
  EXPECT_THROW(d->WriteInteger("new", 1), EVqDataException);
  EXPECT_EQ(d->GetCount(), kVqDataMaxCount);
  IVqDataPtr e = CreateVqData();
  e->AddInteger(1);
  // One item plus 131072 more goes over the limit, and the whole batch is refused. The count stays
  // at 1, so a caller never finds part of a batch added.
  EXPECT_THROW(e->AddIntegers(values), EVqDataException);
  EXPECT_EQ(e->GetCount(), 1);
}

TEST(VqDataDocument, WriteReplacesInPlaceAndNullRemoves) {
  IVqDataPtr d = CreateVqData();
  d->WriteString("first", "x");
  d->WriteVqData("Nested")->AddInteger(1);
  // The write finds "first" and replaces its value and its type, from String to Integer. The item
  // keeps its position and its original spelling, so GetName(0) is still "first".
  d->WriteInteger("FIRST", 5);  // one-name lookups ignore case for a single match only
  EXPECT_EQ(d->GetCount(), 2);
  EXPECT_EQ(d->GetName(0), "first");
  EXPECT_EQ(d->GetDataType(0), dtInteger);
  EXPECT_EQ(d->ReadInteger("first"), 5);
  // A null nested document removes the item instead of storing an empty one. WriteVqMem below
  // treats null the same way.
  d->WriteVqData("Nested", nullptr);
  EXPECT_EQ(d->GetCount(), 1);
  d->WriteVqMem("first", nullptr);
  EXPECT_EQ(d->GetCount(), 0);
}

TEST(VqDataDocument, Enumerations) {
  static constexpr std::string_view kColours[] = {"clRed", "clGreen", "clBlue"};
  IVqDataPtr d = CreateVqData();
  d->WriteEnum("C", kColours, 1);
  // An enumeration value is stored as its name, so index 1 becomes "clGreen". Index 9 lies outside
  // the three names and is stored as an empty string, which leaves an item that exists but matches
  // no name.
  d->WriteEnum("Bad", kColours, 9);
  EXPECT_EQ(d->ReadString("C"), "clGreen");
  EXPECT_EQ(d->ReadEnum("C", kColours), 1);
  d->WriteString("Lower", "CLBLUE");
  EXPECT_EQ(d->ReadEnum("Lower", kColours), 2);
  EXPECT_EQ(d->ReadString("Bad"), "");
  EXPECT_EQ(d->ReadEnum("Bad", kColours), -1);
  // ReadEnum uses its default only when the item is missing, so the unmatched text gives -1 even
  // with a default of 0. ReadEnumDef uses the default for unmatched text as well.
  EXPECT_EQ(d->ReadEnum("Bad", kColours, 0), -1);
  EXPECT_EQ(d->ReadEnumDef("Bad", kColours, 0), 0);
  EXPECT_EQ(d->ReadEnum("Missing", kColours), -1);
  EXPECT_EQ(d->ReadEnum("Missing", kColours, 2), 2);
}

TEST(VqDataDocument, Rename) {
  IVqDataPtr d = CreateVqData();
  d->WriteInteger("a", 1);
  d->WriteInteger("b", 2);
  // Renaming by index refuses a name that is already taken and leaves both items as they were.
  // Renaming by name, further down, removes the other item instead, so the two forms aren't
  // interchangeable.
  EXPECT_TRUE(testing::Raises<EVqDataException>([&] { d->Rename(1, "a"); }, [](const EVqDataException& e) {
    EXPECT_STREQ(e.what(), "TVqData.Rename: An entry named a already exists");
  }));
  // The result is false when the new name equals the old one, as well as when the old name is
  // missing. False therefore doesn't prove that the item is absent.
  EXPECT_FALSE(d->Rename("a", "a"));
  EXPECT_FALSE(d->Rename("zz", "q"));
  EXPECT_TRUE(d->Rename("b", "a"));  // by name: the other "a" goes
  EXPECT_EQ(d->GetCount(), 1);
  EXPECT_EQ(d->ReadInteger("a"), 2);
  d->Rename(0, "");
  EXPECT_EQ(d->GetName(0), "");
}

TEST(VqDataDocument, AppendAssignCloneExtract) {
  IVqDataPtr src = CreateVqData();
  src->AddInteger(1);
  src->AddInteger(2);
  src->WriteString("Name", "new");
  src->WriteVqData("Sub")->WriteInteger("X", 1);
  IVqDataPtr dst = CreateVqData();
  dst->WriteString("Name", "old");
  // Unnamed items are appended and named ones replace their match. "Name" is already there, so 1
  // item plus the 2 integers plus "Sub" makes 4, and "Name" now reads "new".
  dst->AppendDataFrom(src);
  EXPECT_EQ(dst->GetCount(), 4);
  EXPECT_EQ(dst->ReadString("Name"), "new");
  IVqDataPtr sub = dst->ReadVqData("Sub");
  EXPECT_NE(sub.get(), src->ReadVqData("Sub").get()) << "nested documents are copied";

  IVqDataPtr clone = src->Clone();
  EXPECT_EQ(clone->SaveToBytes(), src->SaveToBytes());
  clone->ReadVqData("Sub")->WriteInteger("X", 99);
  EXPECT_EQ(src->ReadVqData("Sub")->ReadInteger("X"), 1);

  // The result follows the request and not the source: names keep the spelling asked for, a
  // missing name is skipped and a repeated one comes twice. Nested documents are shared with the
  // source, so a change made through the extract shows in both.
  IVqDataPtr ex = src->ExtractData(std::vector<std::string>{"sub", "none", "Name", "Name"});
  EXPECT_EQ(ex->GetNames(), (std::vector<std::string>{"sub", "Name", "Name"}));
  EXPECT_EQ(ex->ReadVqData(0).get(), src->ReadVqData("Sub").get()) << "extract shares nested documents";
  EXPECT_EQ(src->GetCount(), 4);

  IVqDataPtr self = CreateVqData();
  self->AddInteger(1);
  // Here source and target are the same list, which grows while it is being read. The number of
  // items to copy has to be fixed at the start, so that one item becomes two and the loop ends.
  self->AppendDataFrom(self);
  EXPECT_EQ(self->GetCount(), 2);
}

TEST(VqDataDocument, SortIsOrdinal) {
  IVqDataPtr d = CreateVqData();
  d->WriteInteger("a", 1);
  d->WriteInteger("B", 2);
  d->AddInteger(3);
  d->WriteInteger("Ab", 4);
  d->Sort();
  // The order goes by character code: the unnamed item first, then "Ab" and "B" (41 and 42 in
  // hex), then "a" (61). A sort that ignored case would put "a" before "Ab".
  EXPECT_EQ(d->GetNames(), (std::vector<std::string>{"", "Ab", "B", "a"}));
}

TEST(VqDataDocument, SearchAndGUIDLists) {
  IVqDataPtr d = CreateVqData();
  TGUID x = CreateGUID(), y = CreateGUID();
  d->AddGUID(x);
  d->AddGUID(y);
  d->AddText("hello");
  d->AddString("world");
  d->AddInt64(5);
  EXPECT_TRUE(d->CompareGUIDList(std::vector<TGUID>{x, x}) == false);  // count differs from 5
  IVqDataPtr g = CreateVqData();
  g->AddGUID(x);
  g->AddGUID(y);
  // The comparison needs equal counts and each listed GUID to be present in the document. {x, x}
  // passes against x and y, because nothing checks that y was listed, so true doesn't mean the two
  // sets are equal.
  EXPECT_TRUE(g->CompareGUIDList(std::vector<TGUID>{x, x}));
  EXPECT_FALSE(g->CompareGUIDList(std::vector<TGUID>{x}));
  EXPECT_EQ(d->IndexOfGUID(y), 1);
  // Searches treat String and Text as one kind, but integer widths stay apart: the 5 stored as
  // Int64 isn't found by IndexOfInteger.
  EXPECT_EQ(d->IndexOfString("hello"), 2);
  EXPECT_EQ(d->IndexOfText("world"), 3);
  EXPECT_EQ(d->IndexOfInt64(5), 4);
  EXPECT_EQ(d->IndexOfInteger(5), -1);
  EXPECT_TRUE(d->ContainsTextItems());
  // The result has one entry per item, including the three that hold no GUID, so positions in the
  // vector match item indexes.
  EXPECT_EQ(d->ReadGUIDs().size(), 5u);
}

TEST(VqDataDocument, PluralAddsAndReads) {
  IVqDataPtr d = CreateVqData();
  d->AddStrings(std::vector<std::string>{"a", "b"});
  d->AddTexts(std::vector<std::string>{"c"});
  EXPECT_EQ(d->ReadStrings(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(d->ReadTexts(), (std::vector<std::string>{"a", "b", "c"}));
  d->AddIntegers(std::vector<int32_t>{});
  EXPECT_EQ(d->GetCount(), 3);
  // A null entry still takes up an item, so the count goes from 3 to 5. ReadVqDatas then returns
  // an entry for each item, the three strings included.
  std::vector<IVqDataPtr> docs = {nullptr, CreateVqData()};
  d->AddVqDatas(docs);
  EXPECT_EQ(d->ReadVqDatas().size(), 5u);
}

TEST(VqDataPool, CapacityAndReuse) {
  IVqDataPoolPtr pool = CreateVqDataPool(2);
  IVqData* first;
  {
    std::vector<IVqDataPtr> docs;
    for (int i = 0; i < 3; ++i) docs.push_back(pool->GetVqData());
    docs[0]->WriteInteger("x", 1);
    // This raw pointer is kept just to compare addresses and must not be dereferenced. With room
    // for two, the pool keeps docs[0] and docs[1] and destroys docs[2], so docs[1] is the last one
    // kept and the first handed out again.
    first = docs[1].get();  // docs go back in order; the third finds the pool full
    EXPECT_EQ(docs[0]->GetPool(), pool);
  }
  EXPECT_EQ(pool->IdleCount(), 2u);
  IVqDataPtr again = pool->GetVqData();
  EXPECT_EQ(again->GetCount(), 0) << "a reused document comes back empty";
  EXPECT_EQ(again.get(), first) << "last returned, first reused";
  pool->Shutdown();
  EXPECT_EQ(pool->IdleCount(), 0u);
  again.reset();
  EXPECT_EQ(pool->IdleCount(), 0u) << "a shut-down pool destroys returned documents";
}

// A large pool keeps its idle documents per CPU; what one thread lets go another still
// finds, and the capacity holds for the pool as a whole.
TEST(VqDataPool, ThreadsShareTheIdleDocumentsUpToTheCapacity) {
  IVqDataPoolPtr pool = CreateVqDataPool(64);
  IVqData* returned = nullptr;
  std::thread([&] {
    IVqDataPtr doc = pool->GetVqData();
    returned = doc.get();
  }).join();
  ASSERT_EQ(pool->IdleCount(), 1u);
  IVqData* taken = nullptr;
  // The temporary handle goes away at the end of this statement, so the document is back in the
  // pool before the thread ends. The pointer that remains serves for the comparison alone.
  std::thread([&] { taken = pool->GetVqData().get(); }).join();
  EXPECT_EQ(taken, returned) << "a document let go on one thread is reused on another";

  std::thread([&] {
    std::vector<IVqDataPtr> docs;
    // All 100 documents are held at once, so the pool has to create new ones. When the vector
    // goes, 64 are kept and the other 36 are destroyed.
    for (int i = 0; i < 100; ++i) docs.push_back(pool->GetVqData());
  }).join();
  EXPECT_EQ(pool->IdleCount(), 64u) << "one thread's returns fill every part of the pool, and no more";
  std::vector<IVqDataPtr> again;
  // Taking exactly as many as are idle must leave none behind. A thread that looked only in its
  // own part of the pool would create new documents while others stayed idle.
  for (int i = 0; i < 64; ++i) again.push_back(pool->GetVqData());
  EXPECT_EQ(pool->IdleCount(), 0u) << "a thread takes from every part of the pool";
}

// Many threads taking and letting go while the pool shuts down: no document is lost or kept
// twice (the sanitizers see both), and a shut-down pool keeps none.
TEST(VqDataPool, ConcurrentTakesAndReturnsAcrossShutdown) {
  IVqDataPoolPtr pool = CreateVqDataPool(256);
  std::atomic<bool> go{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::vector<IVqDataPtr> held;
      for (int i = 0; i < 20000 && go.load(std::memory_order_relaxed); ++i) {
        // Two steps out of three take a document and the third lets the oldest go. At 16 held, a
        // step lets one go whatever its number. Adding t shifts the pattern between threads, so
        // takes and returns overlap.
        if (held.size() < 16 && (i + t) % 3 != 0) {
          held.push_back(pool->GetVqData());
          held.back()->WriteInteger("i", i);
        } else if (!held.empty()) {
          // The document must still hold the one item this thread wrote. If the pool had also
          // handed it to another thread, a clear there could show up here as a count of 0.
          EXPECT_EQ(held.front()->GetCount(), 1);
          held.erase(held.begin());
        }
      }
    });
  }
  for (int i = 0; i < 1000; ++i) EXPECT_LE(pool->IdleCount(), 256u);
  // The pool is shut down while the threads may still be working, so takes and returns also run
  // against a pool that is closing or closed.
  pool->Shutdown();
  go = false;
  // The threads return what they still hold when they finish, so the count can be checked only
  // after all of them are joined.
  for (auto& t : threads) t.join();
  EXPECT_EQ(pool->IdleCount(), 0u);
}

TEST(VqDataPool, DocumentKeepsItsPoolAlive) {
  IVqDataPtr doc;
  {
    IVqDataPoolPtr pool = CreateVqDataPool(4);
    doc = pool->GetVqData();
  }
  // The test's own reference to the pool is gone by now, and the document's reference alone keeps
  // the pool usable for creating the nested document.
  doc->WriteVqData("n")->WriteInteger("a", 1);  // nested documents come from the same pool
  EXPECT_EQ(doc->ReadVqData("n")->GetPool(), doc->GetPool());
  doc.reset();
}

TEST(VqDataPool, HandlesComeBackWithTheirPool) {
  IVqDataPoolPtr inner;
  {
    IVqDataPoolFromPoolPtr handle = CreateVqDataPoolFromPool();
    inner = handle->GetPool();
    EXPECT_EQ(inner->MaxCapacity(), kSessionVqDataPoolCapacity);
    // The document is dropped at once and becomes idle in the inner pool. Finding it again at the
    // end shows that the pool came back with its contents, not as a new one at the same address.
    inner->GetVqData();
  }
  IVqDataPoolFromPoolPtr again = CreateVqDataPoolFromPool();
  EXPECT_EQ(again->GetPool(), inner);
  EXPECT_EQ(inner->IdleCount(), 1u);
  EXPECT_EQ(GetDefaultVqDataPool()->MaxCapacity(), kDefaultVqDataPoolCapacity);
}

// Once a load has gone, the idle documents and handles are let go; the pools go on keeping
// what comes back afterwards, and documents still out are untouched.
TEST(VqDataPool, ReleaseIdleLetsGoOfWhatIsKeptOnly) {
  IVqDataPoolPtr pool = CreateVqDataPool(64);
  IVqDataPtr out = pool->GetVqData();
  out->WriteInteger("kept", 7);
  {
    std::vector<IVqDataPtr> docs;
    for (int i = 0; i < 10; ++i) docs.push_back(pool->GetVqData());
  }
  ASSERT_EQ(pool->IdleCount(), 10u);
  EXPECT_EQ(pool->ReleaseIdle(), 10u);
  EXPECT_EQ(pool->IdleCount(), 0u);
  EXPECT_EQ(out->ReadInteger("kept"), 7);
  // This document was out during the release, so it kept its value. Returning it now gives an idle
  // count of 1, which shows that ReleaseIdle doesn't shut the pool down.
  out.reset();
  EXPECT_EQ(pool->IdleCount(), 1u) << "the pool keeps documents returned after a release";

  IVqDataPoolPtr inner;
  {
    IVqDataPoolFromPoolPtr handle = CreateVqDataPoolFromPool();
    inner = handle->GetPool();
    inner->GetVqData();
  }
  ASSERT_EQ(inner->IdleCount(), 1u);
  // This covers the shared pools too, which may hold documents from elsewhere in the process, so
  // the check is for at least the one idle document made here.
  EXPECT_GE(ReleaseIdleVqDataPools(), 1u);
  EXPECT_TRUE(inner->IsShutdown()) << "an idle handle's pool goes with it";
  EXPECT_EQ(inner->IdleCount(), 0u);
  EXPECT_EQ(GetDefaultVqDataPoolPool()->IdleCount(), 0u);
  EXPECT_EQ(GetDefaultVqDataPool()->IdleCount(), 0u);
  // The test still holds inner, so its address can't be reused, and a different pointer really
  // means a new pool.
  EXPECT_NE(CreateVqDataPoolFromPool()->GetPool(), inner);
}

TEST(VqDataPool, FirstUseFromManyThreadsMakesOnePool) {
  std::vector<std::thread> threads;
  // The vector gets its full size before the threads start, and each thread writes its own
  // element, so no lock is needed.
  std::vector<IVqDataPoolPtr> pools(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { pools[static_cast<size_t>(i)] = CreateVqData()->GetPool(); });
  }
  for (auto& t : threads) t.join();
  for (auto& p : pools) EXPECT_EQ(p, pools[0]);
}

TEST(VqDataPool, ConcurrentReadersOfPackedDocument) {
  IVqDataPtr src = CreateVqData();
  for (int i = 0; i < 200; ++i) src->WriteInteger(std::string(1, 'k') += std::to_string(i), i);
  std::vector<uint8_t> bytes = src->SaveToBytes();
  for (int round = 0; round < 20; ++round) {
    // A new packed document is made for each round because unpacking happens once, on the first
    // access. The four threads then compete for that first read, and all must see the finished
    // items.
    IVqDataPtr d = CreateVqDataFromBuffer(bytes.data(), bytes.size(), nullptr, true);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        if (d->ReadInteger("k150") != 150 || d->GetCount() != 200) ++bad;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
  }
}

}  // namespace
}  // namespace vq
