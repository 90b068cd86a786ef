// The byte form: the system's fixed vectors, every type written and read back equal and
// byte-exact, the file form's checksum, and the checks against malformed input.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "core/mem.h"
#include "data/vq_data.h"
#include "data/vq_data_mem.h"
#include "data/vq_data_pool.h"

namespace vq {
namespace {

// Characters that aren't hex digits are skipped, so byte strings can be spaced out by field. "42
// 00" gives two bytes. A single digit left at the end is dropped without notice, so write both
// digits of each byte.
std::vector<uint8_t> Hex(const std::string& hex) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hex) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

std::vector<uint8_t> RoundTrip(const std::vector<uint8_t>& in) {
  IVqDataPtr d = CreateVqDataFromBytes(in);
  return d->SaveToBytes();
}

// The document holds an item before the load, so the final count of 0 shows that the failed load
// cleared it and didn't just leave an empty document empty.
void ExpectLoadFails(const std::vector<uint8_t>& in, const std::string& message) {
  IVqDataPtr d = CreateVqData();
  d->WriteInteger("Before", 1);
  try {
    d->LoadFromBytes(in);
    FAIL() << "expected a format error";
  } catch (const EVqDataException& e) {
    EXPECT_EQ(e.Message(), message);
  }
  EXPECT_EQ(d->GetCount(), 0) << "a failed load leaves the document empty";
}

const std::string kLoadError = "TVqData.LoadFromStream: Invalid stream format";

TEST(VqDataFormat, FixedVectors) {
  IVqDataPtr empty = CreateVqData();
  EXPECT_EQ(empty->SaveToBytes(), Bytes({0x00}));
  EXPECT_EQ(empty->GetStreamSize(), 1);

  IVqDataPtr b = CreateVqData();
  b->AddBoolean(true);
  // Byte by byte: 42 is the letter for Boolean, 00 an empty name, 01 00 00 00 the value length, FF
  // the value true and the last 00 the end of the document. That makes the 8 bytes GetStreamSize
  // must report.
  EXPECT_EQ(b->SaveToBytes(), Hex("42 00 01 00 00 00 FF 00"));
  EXPECT_EQ(b->GetStreamSize(), 8);

  IVqDataPtr nested = CreateVqData();
  nested->AddVqData();
  // An empty nested document isn't empty on the wire. Its value is its own end byte, so the length
  // is 1, and the second zero ends the outer document.
  EXPECT_EQ(nested->SaveToBytes(), Hex("40 00 01 00 00 00 00 00"));

  IVqDataPtr raw = CreateVqData();
  // Raw data is stored after a leading document. Without any data that document's end byte is
  // still written, so the value length is 1 and not 0.
  raw->AddRawData(nullptr, 0);
  EXPECT_EQ(raw->SaveToBytes(), Hex("58 00 01 00 00 00 00 00"));

  IVqDataPtr s = CreateVqData();
  s->AddString("");
  // The empty array still stores its element letter, 32 for Int16, and so has a length of 1. The
  // empty string before it has a length of 0.
  s->AddInt16Array({});
  EXPECT_EQ(s->SaveToBytes(), Hex("53 00 00 00 00 00  2A 00 01 00 00 00 32  00"));
}

TEST(VqDataFormat, FileFormOfEmptyDocumentAndAdler) {
  // The process id in the directory name keeps test runs going on at the same time from
  // overwriting each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("vqdata_file_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "empty.vqd").string();
  CreateVqData()->SaveToFile(path);
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file is the stream, here one zero byte, followed by its Adler-32 sum. For that byte both
  // halves of the sum are 1, so it is 00010001 in hex, stored with the low byte first as 01 00 01
  // 00.
  EXPECT_EQ(bytes, Hex("00 01 00 01 00"));

  IVqDataPtr d = CreateVqData();
  d->WriteString("Name", "camera 1");
  d->WriteInteger("Port", 53540);
  d->SaveToFile(path, true);
  std::ifstream in2(path, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in2)), std::istreambuf_iterator<char>());
  std::vector<uint8_t> stream = d->SaveToBytes();
  ASSERT_EQ(file.size(), stream.size() + 4);
  // The inner call with a null buffer returns zlib's starting value for the sum. The sum covers
  // the stream alone and not the four bytes that hold it.
  uint32_t sum = static_cast<uint32_t>(adler32(adler32(0, nullptr, 0), stream.data(), static_cast<uInt>(stream.size())));
  uint32_t stored;
  std::memcpy(&stored, file.data() + stream.size(), 4);
  EXPECT_EQ(stored, sum);

  IVqDataPtr back = CreateVqDataFromFile(path);
  EXPECT_EQ(back->SaveToBytes(), stream);

  // A flipped byte is a checksum error and leaves the target unchanged.
  file[3] ^= 0x40;
  { std::ofstream out(path, std::ios::binary); out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size())); }
  IVqDataPtr target = CreateVqData();
  // Loading from a file checks the sum before touching the document, so this item must survive.
  // That differs from LoadFromBytes, which leaves the document empty after a failure.
  target->WriteInteger("Kept", 7);
  try {
    target->LoadFromFile(path);
    FAIL();
  } catch (const EVqDataException& e) {
    EXPECT_STREQ(e.what(), "TVqData.LoadFromFile: CRC error");
  }
  EXPECT_EQ(target->ReadInteger("Kept"), 7);

  { std::ofstream out(path, std::ios::binary); out.write("\0\1\0", 3); }
  // Three bytes are too few for the four-byte sum, so the file is refused as malformed before any
  // sums are compared.
  try {
    target->LoadFromFile(path);
    FAIL();
  } catch (const EVqDataException& e) {
    EXPECT_STREQ(e.what(), "TVqData.LoadFromFile: Invalid stream format");
  }
  std::filesystem::remove_all(dir);
}

TEST(VqDataFormat, EveryTypeRoundTripsEqualAndByteExact) {
  IVqDataPtr d = CreateVqData();
  d->WriteBoolean("Bool", true);
  d->WriteInt8("I8", -5);
  d->WriteInt16("I16", -300);
  d->WriteInteger("I32", -70000);
  d->WriteInt64("I64", std::numeric_limits<int64_t>::min());
  d->WriteDouble("Dbl", 3.25);
  d->WriteDateTime("Date", 45000.5);
  d->WriteUTCTime("UTC", 133000000000000LL);
  // The two UTF-8 bytes are stored as the single byte E9. Reading it back with ReadString gives
  // UTF-8 again, and ReadStringRaw shows the stored byte.
  d->WriteString("Str", "caf\xC3\xA9");  // é: one byte in Windows-1252
  d->WriteText("Txt", "\xE2\x82\xAC uro");
  TGUID g = StringToGUID("{01234567-89AB-CDEF-0123-456789ABCDEF}");
  d->WriteGUID("Guid", g);
  const int8_t a8[] = {1, -2, 3};
  const int16_t a16[] = {1000, -2000};
  d->WriteInt8Array("A8", a8);
  d->WriteInt16Array("A16", a16);
  // The elements are checked below by index, 0 to 9 in the order added, so a new one belongs at
  // the end. The empty string and the empty element test entries that carry no data of their own.
  TVqVarArray va;
  va.AddInteger(42);
  va.AddBoolean(true);
  va.AddExtended(1.5);
  va.AddShortString("short");
  va.AddAnsiString("ansi");
  va.AddWideString("wide");
  va.AddAnsiString("");
  va.AddInt64(1LL << 40);
  // Currency is an integer counted in ten-thousandths, so 12345 stands for 1.2345, which
  // AsDouble(8) returns below.
  va.AddCurrency(12345);
  va.AddEmpty(vtPointer);
  d->WriteVarArray("Var", va);
  const uint8_t raw[] = {0, 1, 2, 0xFF};
  d->WriteRawData("Raw", raw, sizeof(raw));
  // The nested documents are filled through the handles returned after they were stored, so the
  // changes must be seen in d when it is saved.
  IVqDataPtr child = d->WriteVqData("Child");
  child->AddInteger(1);
  child->WriteVqData("Grand")->WriteText("Deep", "x");
  d->AddString("unnamed");

  std::vector<uint8_t> bytes = d->SaveToBytes();
  // The size is computed without writing, so it has to agree with the writer for every type used
  // here. A new type needs both to be changed together.
  EXPECT_EQ(static_cast<int64_t>(bytes.size()), d->GetStreamSize());
  IVqDataPtr back = CreateVqDataFromBytes(bytes);
  // Writing the loaded document again catches losses the reads below can't see, such as String
  // turned into Text, which read each other without complaint.
  EXPECT_EQ(back->SaveToBytes(), bytes);
  EXPECT_EQ(back->GetNames(), d->GetNames());

  EXPECT_TRUE(back->ReadBoolean("Bool"));
  EXPECT_EQ(back->ReadInt8("I8"), -5);
  EXPECT_EQ(back->ReadInt16("I16"), -300);
  EXPECT_EQ(back->ReadInteger("I32"), -70000);
  EXPECT_EQ(back->ReadInt64("I64"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(back->ReadDouble("Dbl"), 3.25);
  EXPECT_EQ(back->ReadDateTime("Date"), 45000.5);
  EXPECT_EQ(back->ReadUTCTime("UTC"), 133000000000000LL);
  EXPECT_EQ(back->ReadString("Str"), "caf\xC3\xA9");
  EXPECT_EQ(back->ReadStringRaw("Str"), "caf\xE9");
  EXPECT_EQ(back->ReadText("Txt"), "\xE2\x82\xAC uro");
  EXPECT_EQ(back->ReadTextW("Txt"), u"\u20AC uro");
  EXPECT_EQ(back->ReadGUID("Guid"), g);
  EXPECT_EQ(back->ReadInt8Array("A8"), std::vector<int8_t>(a8, a8 + 3));
  EXPECT_EQ(back->ReadInt16Array("A16"), std::vector<int16_t>(a16, a16 + 2));
  TVqVarArray vb = back->ReadVarArray("Var");
  EXPECT_EQ(vb, va);
  ASSERT_EQ(vb.Count(), 10u);
  EXPECT_EQ(vb.AsInt64(0), 42);
  EXPECT_EQ(vb.AsInt64(1), 1);
  EXPECT_EQ(vb.AsDouble(2), 1.5);
  EXPECT_EQ(vb.AsString(3), "short");
  EXPECT_EQ(vb.AsString(4), "ansi");
  EXPECT_EQ(vb.AsString(5), "wide");
  EXPECT_EQ(vb.AsString(6), "");
  EXPECT_EQ(vb.AsInt64(7), 1LL << 40);
  EXPECT_DOUBLE_EQ(vb.AsDouble(8), 1.2345);
  EXPECT_TRUE(vb.IsEmpty(9));
  EXPECT_EQ(back->ReadRawData("Raw"), std::vector<uint8_t>(raw, raw + sizeof(raw)));
  EXPECT_EQ(back->GetRawDataSizeByName("Raw"), 4);
  IVqDataPtr c = back->ReadVqData("Child");
  EXPECT_EQ(c->ReadInteger(0), 1);
  EXPECT_EQ(c->ReadVqData("Grand")->ReadText("Deep"), "x");
  EXPECT_EQ(back->ReadString(back->GetCount() - 1), "unnamed");
}

TEST(VqDataFormat, WireFormKeptByteForByte) {
  // Boolean 0x01 stays 0x01; unknown letters and "*" with an unknown element letter, and a
  // raw item whose leading document is not empty, are all written back as received.
  std::vector<uint8_t> in = Hex(
      "42 01 62 01 00 00 00 01"              // "b": Boolean 0x01
      "7A 00 03 00 00 00 AA BB CC"           // 'z': unknown letter
      "2A 00 03 00 00 00 49 01 02"           // "*" with element letter 'I'
      "58 00 0A 00 00 00 31 00 01 00 00 00 05 00 DE AD"  // "X" with a leading Int8 document
      "00");
  IVqDataPtr d = CreateVqDataFromBytes(in);
  EXPECT_TRUE(d->ReadBoolean("b"));
  // Both the unknown letter and the array with an unknown element letter load as dtUnknown instead
  // of being refused. Their bytes are kept so that they can be written out again.
  EXPECT_EQ(d->GetDataType(1), dtUnknown);
  EXPECT_EQ(d->GetDataType(2), dtUnknown);
  // The raw item's value is 10 bytes long. The leading document takes the first 8, from 31 to its
  // end byte 00, and what remains, DE AD, is the data the caller gets.
  EXPECT_EQ(d->ReadRawData(3), Bytes({0xDE, 0xAD}));
  EXPECT_EQ(d->SaveToBytes(), in);
  EXPECT_EQ(d->GetStreamSize(), static_cast<int64_t>(in.size()));
}

TEST(VqDataFormat, LongNameIsCutTo255) {
  IVqDataPtr d = CreateVqData();
  std::string name(300, 'n');
  d->WriteInteger(name, 5);
  // The name length is stored in one byte, so 255 is the longest name that can be written. The
  // size calculation has to cut the name as well, or it would be 45 bytes too large for this one.
  IVqDataPtr back = CreateVqDataFromBytes(d->SaveToBytes());
  EXPECT_EQ(back->GetName(0), std::string(255, 'n'));
  EXPECT_EQ(d->GetStreamSize(), static_cast<int64_t>(d->SaveToBytes().size()));
}

// The reader copies names with a short inline copy up to a few dozen bytes and by library call
// beyond: every length, read into reused pooled documents, comes back exact.
TEST(VqDataFormat, NamesOfEveryLengthRoundTripThroughPooledDocuments) {
  IVqDataPoolPtr pool = CreateVqDataPool(4);
  for (size_t len = 1; len <= 300; ++len) {
    std::string name(len, 'a');
    // The letters depend on both position and length, so names of neighbouring lengths differ at
    // each position. Anything left from the previous name in a reused document would show. At
    // length 1 the name is "b", so it doesn't clash with the item "n".
    for (size_t i = 0; i < len; ++i) name[i] = static_cast<char>('a' + (i * 7 + len) % 26);
    IVqDataPtr d = CreateVqData();
    d->WriteString(name, "v");
    d->WriteInteger("n", static_cast<int32_t>(len));
    const std::vector<uint8_t> bytes = d->SaveToBytes();
    IVqDataPtr back = pool->GetVqData();
    back->LoadFromBytes(bytes);
    // Names of up to 255 bytes stay whole and longer ones are cut, so lengths 256 to 300 test the
    // cut as well.
    const std::string kept = name.substr(0, 255);
    ASSERT_EQ(back->GetCount(), 2) << len;
    EXPECT_EQ(back->GetName(0), kept) << len;
    EXPECT_EQ(back->ReadString(kept), "v") << len;
    EXPECT_EQ(back->ReadInteger("n"), static_cast<int32_t>(len));
  }
}

TEST(VqDataFormat, TrailingBytesStayUnread) {
  std::vector<uint8_t> in = Hex("42 00 01 00 00 00 FF 00  01 02 03 04");
  IVqDataPtr d = CreateVqData();
  // The return value is the number of bytes used. The document ends at the zero after FF, the
  // eighth byte, so a caller can go on reading from there.
  EXPECT_EQ(d->LoadFromBytes(in), 8u);
  EXPECT_EQ(TestLoadFromStreamAndGetSize(in.data(), in.size()), 8u);
}

TEST(VqDataFormat, MalformedInputIsRefused) {
  struct Case {
    const char* what;
    std::string hex;
    std::string message;
  };
  // Errors within a variant array carry the name of its own reader, so these cases also show that
  // the message passes through the document's load unchanged.
  const std::string va = "TVarRecDynArrayVariantType.LoadFromStream: Invalid stream format";
  // Most cases state a size that the bytes can't meet. "42 05 41" promises a five-byte name and
  // has one byte. The huge length, 2147483647, must not overflow when added to the position. A
  // variant array starts with three four-byte numbers: block size, string count and element count.
  // In the last case the length of 20 is those 12 bytes plus one 8-byte element, which refers to
  // string 0 of an empty string table.
  const Case cases[] = {
      {"no end byte", "42 00 01 00 00 00 FF", kLoadError},
      {"empty input", "", kLoadError},
      {"name past end", "42 05 41", kLoadError},
      {"negative length", "53 00 FF FF FF FF 00", kLoadError},
      {"length past end", "53 00 10 00 00 00 41 00", kLoadError},
      {"huge length", "53 00 FF FF FF 7F 00", kLoadError},
      {"Integer with L=2", "49 00 02 00 00 00 01 02 00", kLoadError},
      {"Text with odd length", "57 00 03 00 00 00 41 00 42 00", kLoadError},
      {"Int16 array odd", "2A 00 02 00 00 00 32 01 00", kLoadError},
      {"array without element letter", "2A 00 00 00 00 00 00", kLoadError},
      {"nested end byte early", "40 00 02 00 00 00 00 00 00", kLoadError},
      {"nested end byte late", "40 00 01 00 00 00 42 00 01 00 00 00 FF 00 00", kLoadError},
      {"raw leading document past item", "58 00 02 00 00 00 42 00 00", "TVqData.TestLoadFromStreamAndGetSize: Invalid stream format"},
      {"var array negative block", "41 00 0C 00 00 00 FF FF FF FF 00 00 00 00 00 00 00 00 00", va},
      {"var array string count too big", "41 00 0C 00 00 00 00 00 00 00 FF 00 00 00 00 00 00 00 00", va},
      {"var array element count too big", "41 00 0C 00 00 00 00 00 00 00 00 00 00 00 05 00 00 00 00", va},
      // Slot offset 4 in an 8-byte block: the first byte is inside, the 8-byte slot is not.
      {"var array slot past block", "41 00 1C 00 00 00 08 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 03 00 01 00 04 00 00 00 00", va},
      {"var array short string slot past block", "41 00 1C 00 00 00 08 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 04 00 01 00 00 00 00 00 00", va},
      {"var array string index out of range", "41 00 14 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 0B 00 02 00 00 00 00 00 00", va},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectLoadFails(Hex(c.hex), c.message);
  }
}

TEST(VqDataFormat, NestingDepthIsLimited) {
  // 64 levels load; 65 are refused.
  // A document nested `levels` deep: each level is 40 00 <len>, the innermost document is
  // one end byte, and every level closes with its own end byte.
  auto nest = [](int levels) {
    std::vector<uint8_t> doc;
    for (int i = 0; i < levels; ++i) {
      // The innermost value is one end byte, and each level around it adds a 6-byte header and its
      // own end byte. For two levels the lengths are 8 and then 1.
      uint32_t len = 1 + 7u * static_cast<uint32_t>(levels - 1 - i);
      doc.push_back(0x40);
      doc.push_back(0x00);
      for (int k = 0; k < 4; ++k) doc.push_back(static_cast<uint8_t>(len >> (8 * k)));
    }
    // One zero ends the innermost document and one more ends each of the documents around it,
    // which makes levels + 1.
    doc.insert(doc.end(), static_cast<size_t>(levels) + 1, 0x00);
    return doc;
  };
  std::vector<uint8_t> ok = nest(kVqDataMaxDepth);
  EXPECT_EQ(RoundTrip(ok), ok);
  ExpectLoadFails(nest(kVqDataMaxDepth + 1), kLoadError);
  // This makes 12500 levels with lengths that are all correct, so nothing but the depth is wrong.
  // The limit must stop the reader before the recursion can use up the stack.
  std::vector<uint8_t> deep = nest(100000 / 8);
  ExpectLoadFails(deep, kLoadError);
  // The function that only measures a stream walks the nesting as well and needs the same limit.
  EXPECT_THROW(TestLoadFromStreamAndGetSize(deep.data(), deep.size()), EVqDataException);
}

TEST(VqDataFormat, PointerElementsReadAsEmpty) {
  // A pointer, an object and a class reference carrying "addresses", and an unknown kind.
  std::vector<uint8_t> in = Hex(
      "41 00 2C 00 00 00  00 00 00 00  00 00 00 00  04 00 00 00"
      "05 00 00 00 78 56 34 12"
      "07 00 00 00 EF BE AD DE"
      "08 00 00 00 01 00 00 00"
      "00 00 07 00 05 00 00 00"
      "00");
  // The 44 bytes are the three header numbers followed by four 8-byte elements. The last four
  // bytes of an element are plain data from the wire, and for these kinds they must never be used
  // as an address.
  IVqDataPtr d = CreateVqDataFromBytes(in);
  TVqVarArray va = d->ReadVarArray(0);
  ASSERT_EQ(va.Count(), 4u);
  for (size_t i = 0; i < va.Count(); ++i) {
    EXPECT_TRUE(va.IsEmpty(i));
    EXPECT_EQ(va.AsInt64(i), 0);
    EXPECT_EQ(va.AsString(i), "");
  }
  // The elements read as empty, but the bytes they came with are still written back unchanged.
  EXPECT_EQ(d->SaveToBytes(), in);
}

TEST(VqDataFormat, ItemCountLimitWhileLoading) {
  std::vector<uint8_t> in;
  for (int i = 0; i < kVqDataMaxCount + 1; ++i) {
    // Each item is an unnamed Int8 with the value 7, and there is one more of them than the limit
    // allows. The input is otherwise well formed, so the count message is expected and not the
    // format error.
    const uint8_t item[] = {'1', 0, 1, 0, 0, 0, 7};
    in.insert(in.end(), item, item + sizeof(item));
  }
  in.push_back(0);
  IVqDataPtr d = CreateVqData();
  try {
    d->LoadFromBytes(in);
    FAIL();
  } catch (const EVqDataException& e) {
    EXPECT_STREQ(e.what(), "TVqData.SetCount: List count out of bounds (131073)");
  }
  EXPECT_EQ(d->GetCount(), 0);
}

TEST(VqDataFormat, LeavePackedFilter) {
  IVqDataPtr d = CreateVqData();
  IVqDataPtr data = d->WriteVqData("Data");
  IVqDataPtr items = data->WriteVqData("Items");
  items->WriteVqData("A")->WriteInteger("X", 1);
  items->WriteVqData("B")->WriteInteger("X", 2);
  data->WriteVqData("Other")->WriteInteger("Y", 3);
  std::vector<uint8_t> bytes = d->SaveToBytes();

  IVqDataPtr whole = CreateVqDataFromBuffer(bytes.data(), bytes.size(), nullptr, true);
  EXPECT_TRUE(whole->IsPacked());
  EXPECT_EQ(whole->GetStreamSize(), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(whole->SaveToBytes(), bytes);
  EXPECT_TRUE(whole->IsPacked()) << "measuring and writing keep the packed form";
  // GetCount needs the items, so it unpacks the document. Check IsPacked before such a call,
  // because the answer changes after it.
  EXPECT_EQ(whole->GetCount(), 1);
  EXPECT_FALSE(whole->IsPacked());

  // The path names the documents to leave packed, one name per level, and "?" matches any name.
  // "Data" and "Items" are parsed on the way, "A" and "B" stay packed, and "Other", which isn't on
  // the path, is parsed in full.
  IVqDataPtr path = CreateVqDataFromBuffer(bytes.data(), bytes.size(), nullptr, true, {"Data", "Items", "?"});
  EXPECT_FALSE(path->IsPacked());
  IVqDataPtr pd = path->ReadVqData("Data");
  EXPECT_FALSE(pd->IsPacked());
  EXPECT_FALSE(pd->ReadVqData("Other")->IsPacked());
  IVqDataPtr pi = pd->ReadVqData("Items");
  EXPECT_FALSE(pi->IsPacked());
  // Fetching a nested document doesn't unpack it. Reading "X" from "B" below does, so the last
  // save writes one packed and one unpacked document side by side.
  EXPECT_TRUE(pi->ReadVqData(0)->IsPacked());
  EXPECT_TRUE(pi->ReadVqData(1)->IsPacked());
  EXPECT_EQ(pi->ReadVqData("B")->ReadInteger("X"), 2);
  EXPECT_EQ(path->SaveToBytes(), bytes);
}

// A received frame's bytes are parsed in place: a large raw value of a packed document is a
// view of the packed bytes, outlives the document, and a small one is a copy of its own.
TEST(VqDataFormat, PackedLargeRawValuesAreViewsThatOutliveTheDocument) {
  IVqDataPtr d = CreateVqData();
  IVqDataPtr data = d->WriteVqData("Data");
  std::vector<uint8_t> frame(64 * 1024), small(16);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7);
  data->WriteRawData("Frame", frame);
  data->WriteRawData("Small", small);
  const std::vector<uint8_t> bytes = d->SaveToBytes();

  IVqDataPtr loaded = CreateVqDataFromBuffer(bytes.data(), bytes.size(), nullptr, true, {"Data"});
  IVqDataPtr nested = loaded->ReadVqData("Data");
  ASSERT_TRUE(nested->IsPacked());
  EXPECT_EQ(nested->GetStreamSize(), data->GetStreamSize());
  // This read unpacks the nested document. The 64 KB value then points into the packed bytes,
  // while the 16-byte one gets memory of its own.
  IVqMemPtr mem = nested->ReadVqMem("Frame");
  EXPECT_TRUE(mem->IsMapped());
  EXPECT_FALSE(nested->ReadVqMem("Small")->IsMapped());
  loaded.reset();
  // Clearing and dropping the documents removes all other users of the packed bytes. The view has
  // to keep those bytes alive itself, or the comparison below would read freed memory.
  nested->Clear();
  nested.reset();
  ASSERT_EQ(mem->GetSize(), frame.size());
  EXPECT_EQ(std::memcmp(mem->GetMemory(), frame.data(), frame.size()), 0);

  // Packed again and written: the same bytes.
  IVqDataPtr again = CreateVqDataFromBuffer(bytes.data(), bytes.size(), nullptr, true, {"Data"});
  // The read unpacks "Data" and turns the frame into a view. Pack then has to build the block
  // again from items that point into the old one.
  again->ReadVqData("Data")->ReadVqMem("Frame");
  again->ReadVqData("Data")->Pack();
  EXPECT_EQ(again->SaveToBytes(), bytes);
}

// A sender gathers the bytes written with the large raw values left out and the values
// themselves: whatever the document's shape, that is its stream form byte for byte, and the
// values left out are the document's own memory, not copies.
TEST(VqDataFormat, LargeRawValuesLeftOutGatherToTheSameBytes) {
  constexpr size_t kMin = 16 * 1024;
  // The seed makes the buffers differ, so two values put back in the wrong order would change the
  // gathered bytes.
  const auto raw = [](size_t size, int seed) {
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(i * 31 + seed);
    return v;
  };
  IVqDataPtr plain = CreateVqData();
  plain->WriteString("Command", "Video");
  // One byte below the minimum, so the value stays in the written bytes. The frame below has
  // exactly the minimum size and is left out, which fixes the limit as inclusive.
  plain->WriteRawData("Small", raw(kMin - 1, 1));

  IVqDataPtr frame = CreateVqData();
  frame->WriteInteger("Seq", 7);
  frame->WriteRawData("Frame", raw(kMin, 2));

  // Two levels deep, two large values with items between and after them, an empty one.
  IVqDataPtr nested = CreateVqData();
  nested->WriteString("Command", "Video");
  IVqDataPtr inner = nested->WriteVqData("Data")->WriteVqData("Inner");
  inner->WriteRawData("A", raw(1 << 20, 3));
  inner->WriteString("Between", "x");
  inner->WriteRawData("B", raw(40000, 4));
  inner->WriteRawData("Empty", nullptr, 0);
  nested->WriteInteger("After", 1);

  // Read from a buffer of its own: the large values are views of it.
  const std::vector<uint8_t> nested_bytes = nested->SaveToBytes();
  IVqDataPtr loaded = CreateVqDataFromVqMem(NewVqMem(nested_bytes.data(), nested_bytes.size()), 0);

  // A packed nested document is its block, copied whole.
  IVqDataPtr packed_outer = CreateVqData();
  // The writer copies a packed document as one block without looking inside. The two large values
  // in it are therefore not left out, and the expected count is 0.
  packed_outer->WriteVqData("Data", CreateVqDataFromBuffer(nested_bytes.data(), nested_bytes.size(), nullptr, true));

  const struct {
    const char* what;
    IVqDataPtr doc;
    size_t left_out;
  } cases[] = {
      {"nothing large", plain, 0},
      {"one value of the least size", frame, 1},
      {"two levels deep", nested, 2},
      {"read from a buffer", loaded, 2},
      {"a packed nested document", packed_outer, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TBytes out = {0xA5};  // appended after what the buffer held
    std::vector<TVqDataLeftOut> left_out;
    SaveToBytesLeavingOut(*c.doc, kMin, out, left_out);
    ASSERT_EQ(left_out.size(), c.left_out);
    std::vector<uint8_t> gathered;
    // Gathering starts at 1 to skip the A5 byte that was in the buffer before. The positions in
    // left_out count from the start of the buffer and so include that byte.
    size_t from = 1;
    for (const TVqDataLeftOut& v : left_out) {
      // The positions must not go backwards and must lie within the written bytes, or the ranges
      // copied below would be invalid.
      ASSERT_GE(v.at, from);
      ASSERT_LE(v.at, out.size());
      gathered.insert(gathered.end(), out.begin() + static_cast<ptrdiff_t>(from), out.begin() + static_cast<ptrdiff_t>(v.at));
      gathered.insert(gathered.end(), v.data, v.data + v.size);
      // A value left out takes no room in the buffer, so copying goes on from the same position
      // and not from one moved on by the value's size.
      from = v.at;
    }
    gathered.insert(gathered.end(), out.begin() + static_cast<ptrdiff_t>(from), out.end());
    EXPECT_EQ(out[0], 0xA5);
    EXPECT_EQ(gathered, c.doc->SaveToBytes());
  }

  // The values are where the document holds them.
  TBytes out;
  std::vector<TVqDataLeftOut> left_out;
  SaveToBytesLeavingOut(*nested, kMin, out, left_out);
  ASSERT_EQ(left_out.size(), 2u);
  // Comparing addresses and not contents proves that no copy was made. It also means that the
  // document has to stay alive and unchanged while the left-out values are in use.
  EXPECT_EQ(left_out[0].data, inner->ReadVqMem("A")->GetMemory());
  EXPECT_EQ(left_out[1].data, inner->ReadVqMem("B")->GetMemory());
  // More than a megabyte of values was left out, so what remains is names, lengths and small
  // items. A large value that was written anyway would break this limit.
  EXPECT_LT(out.size(), size_t{1024});
}

TEST(VqDataFormat, PackAndUnpack) {
  IVqDataPtr d = CreateVqData();
  d->WriteString("A", "1");
  d->WriteVqData("N")->WriteInteger("I", 2);
  std::vector<uint8_t> bytes = d->SaveToBytes();
  d->Pack();
  EXPECT_TRUE(d->IsPacked());
  EXPECT_EQ(d->SaveToBytes(), bytes);
  // Reading from a packed document needs no explicit unpacking: the first access to its items does
  // it, and IsPacked is false from then on.
  EXPECT_EQ(d->ReadVqData("N")->ReadInteger("I"), 2);
  EXPECT_FALSE(d->IsPacked());
}

TEST(VqDataFormat, VqMemAndStringForms) {
  IVqDataPtr d = CreateVqData();
  d->WriteInteger("A", 1);
  IVqMemPtr mem = d->SaveToVqMem();
  // The buffer must be exactly as large as the stream, with no spare bytes at the end, since its
  // size is all that a receiver has to go by.
  ASSERT_EQ(static_cast<int64_t>(mem->GetSize()), d->GetStreamSize());
  IVqDataPtr back = CreateVqData();
  back->LoadFromVqMem(mem);
  EXPECT_EQ(back->ReadInteger("A"), 1);
  std::string s = d->SaveToString();
  IVqDataPtr back2 = CreateVqData();
  back2->LoadFromString(s);
  EXPECT_EQ(back2->SaveToString(), s);
}

}  // namespace
}  // namespace vq
