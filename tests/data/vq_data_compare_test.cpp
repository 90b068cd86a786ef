// A document against a byte form: equal only when every item is stored alike, in the same order,
// at every depth, and the walk agrees with what the writer writes for every item type.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "data/vq_data.h"
#include "data/vq_data_text.h"

namespace vq {
namespace {

// One comparison, with both documents given in text form. The expected result holds in both
// directions, so a pair is listed once and the test swaps the sides itself.
struct EqualCase {
  const char* what;
  const char* a;
  const char* b;
  bool equal;
};

TEST(VqDataWritesBytes, ItemForItemAtEveryDepth) {
  const EqualCase cases[] = {
      {"both empty", "", "", true},
      {"same items", "Integer \"A\" = 1\nText \"B\" = \"x\"", "Integer \"A\" = 1\nText \"B\" = \"x\"", true},
      {"another value", "Integer \"A\" = 1", "Integer \"A\" = 2", false},
      {"same items in another order", "Integer \"A\" = 1\nInteger \"B\" = 2", "Integer \"B\" = 2\nInteger \"A\" = 1",
       false},
      {"one item more", "Integer \"A\" = 1", "Integer \"A\" = 1\nInteger \"B\" = 2", false},
      {"name in another letter case", "Integer \"A\" = 1", "Integer \"a\" = 1", false},
      {"same number, another width", "Integer \"A\" = 1", "Int64 \"A\" = 1", false},
      {"same bytes, String and Text", "String \"A\" = \"ab\"", "Text \"A\" = \"\\u6261\"", false},
      {"same bytes, Int8 and Int16 arrays", "Array \"A\" = Int8 [1, 0]", "Array \"A\" = Int16 [1]", false},
      {"Boolean stored as another true byte", "Boolean \"A\" = True", "Boolean \"A\" = 0x01", false},
      {"same unnamed list", "GUID \"\" = {00000000-0000-0000-0000-000000000001}\n"
                            "GUID \"\" = {00000000-0000-0000-0000-000000000002}",
       "GUID \"\" = {00000000-0000-0000-0000-000000000001}\nGUID \"\" = {00000000-0000-0000-0000-000000000002}",
       true},
      {"unnamed list in another order",
       "GUID \"\" = {00000000-0000-0000-0000-000000000001}\nGUID \"\" = {00000000-0000-0000-0000-000000000002}",
       "GUID \"\" = {00000000-0000-0000-0000-000000000002}\nGUID \"\" = {00000000-0000-0000-0000-000000000001}",
       false},
      {"same nested documents", "VqData \"N\" {\n  VqData \"\" {\n    Text \"T\" = \"deep\"\n  }\n}",
       "VqData \"N\" {\n  VqData \"\" {\n    Text \"T\" = \"deep\"\n  }\n}", true},
      {"a change two levels down", "VqData \"N\" {\n  VqData \"\" {\n    Text \"T\" = \"deep\"\n  }\n}",
       "VqData \"N\" {\n  VqData \"\" {\n    Text \"T\" = \"Deep\"\n  }\n}", false},
      {"a long text differing in its last byte", "String \"S\" = \"0123456789abcdefghijklmnopqrstuvwxyz-0123456789\"",
       "String \"S\" = \"0123456789abcdefghijklmnopqrstuvwxyz-012345678X\"", false},
      {"a long text differing in its middle", "String \"S\" = \"0123456789abcdefghijklmnopqrstuvwxyz\"",
       "String \"S\" = \"0123456789abcdefghijklmnoPqrstuvwxyz\"", false},
      {"raw data", "RawData \"R\" = x\"00010203\"", "RawData \"R\" = x\"00010203\"", true},
      {"raw data, one byte apart", "RawData \"R\" = x\"00010203\"", "RawData \"R\" = x\"00010204\"", false},
      {"variant arrays", "VarArray \"V\" {\n  Block x\"2a00000000000000\"\n  Element 0 0 0 42\n}",
       "VarArray \"V\" {\n  Block x\"2a00000000000000\"\n  Element 0 0 0 43\n}", false},
      {"same variant arrays", "VarArray \"V\" {\n  Block x\"2a00000000000000\"\n  String x\"6162\"\n  Element 11 0 2 0\n}",
       "VarArray \"V\" {\n  Block x\"2a00000000000000\"\n  String x\"6162\"\n  Element 11 0 2 0\n}", true},
      {"variant arrays, one string apart", "VarArray \"V\" {\n  Block x\"\"\n  String x\"6162\"\n  Element 11 0 2 0\n}",
       "VarArray \"V\" {\n  Block x\"\"\n  String x\"6163\"\n  Element 11 0 2 0\n}", false},
      {"same Int16 arrays", "Array \"A\" = Int16 [1, -2, 300]", "Array \"A\" = Int16 [1, -2, 300]", true},
      {"unknown types with the same bytes", "Unknown 0x7A \"x\" = x\"aabb\"", "Unknown 0x7B \"x\" = x\"aabb\"", false},
  };
  for (const EqualCase& c : cases) {
    SCOPED_TRACE(c.what);
    const IVqDataPtr a = VqDataFromText(c.a);
    const IVqDataPtr b = VqDataFromText(c.b);
    // Both directions are needed because the two sides end differently. With "one item more", one
    // call has bytes left when the document runs out of items, and the other has an item left when
    // the bytes reach their end.
    EXPECT_EQ(VqDataWritesBytes(*a, b->SaveToBytes()), c.equal);
    EXPECT_EQ(VqDataWritesBytes(*b, a->SaveToBytes()), c.equal) << "the other way round";
    // This runs for the unequal pairs too, so each document in the table is also checked against
    // its own written form. A walk that refused some item type outright would pass the unequal
    // pairs and fail here.
    EXPECT_TRUE(VqDataWritesBytes(*a, a->SaveToBytes())) << "the writer and the walk disagree";
    EXPECT_TRUE(VqDataWritesBytes(*b, b->SaveToBytes())) << "the writer and the walk disagree";
  }
}

TEST(VqDataWritesBytes, StoredFormsTruncatedBytesAndPackedDocuments) {
  IVqDataPtr zero = CreateVqData();
  zero->WriteDouble("D", 0.0);
  IVqDataPtr negative_zero = CreateVqData();
  negative_zero->WriteDouble("D", -0.0);
  // 0.0 == -0.0 holds for doubles, but the sign bit differs, so the last stored byte is 00 in one
  // and 80 in the other. A comparison by number would wrongly report them equal.
  EXPECT_FALSE(VqDataWritesBytes(*zero, negative_zero->SaveToBytes())) << "equal numbers, other bits";

  IVqDataPtr doc = CreateVqData();
  doc->WriteText("Name", "motion");
  // WriteVqData returns the nested document it has just stored, so the integer lands inside
  // "List". "Empty" stays without items and puts a nested document that is a lone end byte into
  // the walk.
  doc->WriteVqData("List")->AddInteger(7);
  doc->WriteVqData("Empty");
  std::vector<uint8_t> bytes = doc->SaveToBytes();
  ASSERT_TRUE(VqDataWritesBytes(*doc, bytes));
  // The cuts leave no bytes, the first type letter alone, half the stream, and the whole stream
  // without its end byte. In the last one all the items still match, so the missing end byte alone
  // must make the result false.
  for (size_t cut : {size_t{0}, size_t{1}, bytes.size() / 2, bytes.size() - 1}) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(VqDataWritesBytes(*doc, std::span<const uint8_t>(bytes.data(), cut)));
  }
  // The added byte is a zero, which looks just like an end byte. The walk must therefore check
  // that it used up the whole span, not merely that it met an end.
  std::vector<uint8_t> longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(VqDataWritesBytes(*doc, longer)) << "bytes after the document";

  // A packed document is compared by its items.
  IVqDataPtr packed = CreateVqDataFromBytes(bytes);
  // The bytes were taken before packing, and the assertion after this line makes sure that the
  // comparison really starts from the packed state.
  packed->Pack();
  ASSERT_TRUE(packed->IsPacked());
  EXPECT_TRUE(VqDataWritesBytes(*packed, bytes));
  // ReadVqData hands out the stored nested document and not a copy, so this changes doc itself.
  // The bytes still hold a list with 7 alone, and the difference sits one level down.
  doc->ReadVqData("List")->AddInteger(8);
  EXPECT_FALSE(VqDataWritesBytes(*doc, bytes));
}

}  // namespace
}  // namespace vq
