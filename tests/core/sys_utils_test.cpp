#include "core/sys_utils.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

#include "core/exception.h"
#include "core/sys_utils_compression.h"
#include "data/vq_data.h"

namespace vq {
namespace {

TEST(SysUtilsTest, CheckSumEqualsZlibAdler32) {
  std::mt19937 gen(7);
  for (size_t size : {size_t{0}, size_t{1}, size_t{5551}, size_t{5552}, size_t{5553}, size_t{100000}}) {
    std::vector<uint8_t> data(size);
    for (auto& b : data) b = static_cast<uint8_t>(gen());
    EXPECT_EQ(CalculateCheckSum(data.data(), data.size()),
              adler32(1, data.data(), static_cast<uInt>(data.size())))
        << size;
  }
  EXPECT_EQ(CalculateCheckSum("Wikipedia", 9), 0x11E60398u);  // the classic example
  const std::vector<uint8_t> ff(70000, 0xFF);  // sums wrap the modulus many times
  EXPECT_EQ(CalculateCheckSum(ff.data(), ff.size()), adler32(1, ff.data(), 70000));
}

TEST(SysUtilsTest, RandomBytesAreFreshEachCall) {
  EXPECT_TRUE(GenerateRandomBytes(0).empty());
  // Compared as text: GCC 12 warns falsely on a set of byte vectors.
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    TBytes b = GenerateRandomBytes(16);
    ASSERT_EQ(b.size(), 16u);
    seen.emplace(b.begin(), b.end());
  }
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_EQ(GenerateRandomBytes(100000).size(), 100000u);
}

TEST(SysUtilsTest, GuidHelpers) {
  const TGUID x = CreateNewGUID(), y = CreateNewGUID(), z = CreateNewGUID();
  TGUID parsed;
  EXPECT_TRUE(TryStrToGUID(GUIDToAnsiString(x), parsed));
  EXPECT_EQ(parsed, x);
  EXPECT_TRUE(TryStrToGUID(u"{BDDF578F-A3CF-49F9-BCF3-02E59480382F}", parsed));
  EXPECT_FALSE(TryStrToGUID("BDDF578F-A3CF-49F9-BCF3-02E59480382F", parsed));  // 36 characters
  EXPECT_FALSE(TryStrToGUID(" {BDDF578F-A3CF-49F9-BCF3-02E59480382F}", parsed));
  EXPECT_TRUE(IsNullGUID(TGUID{}));
  EXPECT_FALSE(IsGUIDEmpty(x));

  EXPECT_TRUE(IsEqualGUIDArrays({x, x}, {x, y}));
  EXPECT_FALSE(IsEqualGUIDArrays({x}, {x, y}));
  EXPECT_TRUE(IsGUIDArrayInGUIDArray({}, {x}));
  EXPECT_FALSE(IsGUIDArrayInGUIDArray({z}, {x, y}));

  TGUIDArray a;
  EXPECT_EQ(AddGUIDToGUIDArray(a, x), 0);
  AddGUIDToGUIDArrayDistinct(a, x);
  AddGUIDArrayToGUIDArrayDistinct(a, {y, y, x, z});
  EXPECT_EQ(a, (TGUIDArray{x, y, z}));
  EXPECT_EQ(GetGUIDIndexInGUIDArray(a, z), 2);
  EXPECT_EQ(RemoveGUIDFromGUIDArray(a, y), 1);
  EXPECT_EQ(RemoveGUIDFromGUIDArray(a, y), -1);
  RemoveGUIDFromGUIDArray(a, 0);
  EXPECT_EQ(a, (TGUIDArray{z}));
  try {
    RemoveGUIDFromGUIDArray(a, 1);
    FAIL();
  } catch (const EVqSysUtils& e) {
    EXPECT_STREQ(e.what(), "RemoveGUIDFromGUIDArray: Index out of bound (1)");
  }
}

TEST(SysUtilsTest, TextHelpers) {
  EXPECT_EQ(SplitString("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(SplitString("a,", ','), (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(SplitString("", ',').empty());
  std::string path = "one/two/three";
  EXPECT_EQ(GetFirstPartOfID(path), "one");
  EXPECT_EQ(path, "two/three");
  path = "single";
  EXPECT_EQ(GetFirstPartOfID(path), "single");
  EXPECT_EQ(path, "");
  EXPECT_EQ(GetTextLineCount(""), 1);
  EXPECT_EQ(GetTextLineCount("a\r\n"), 1);
  EXPECT_EQ(GetTextLineCount("a\r\nb"), 2);
  EXPECT_EQ(GetTextLineCount("a\nb"), 1);
  EXPECT_EQ(IPToString(htonl(0x0A000007)), "10.0.0.7");
  EXPECT_TRUE(InRange(5, 1, 5));
  EXPECT_FALSE(InRange(6, 1, 5));

  struct IntCase {
    const char* text;
    bool ok;
    int32_t value;
  };
  const IntCase ints[] = {{"42", true, 42},         {"-2147483648", true, INT32_MIN},
                          {"2147483647", true, INT32_MAX}, {"2147483648", false, 0},
                          {"$FF", true, 255},       {"0x10", true, 16},
                          {"$FFFFFFFF", true, -1},  {"", false, 0},
                          {"12a", false, 0},        {"-", false, 0},
                          {"99999999999999999999999", false, 0}};
  for (const IntCase& c : ints) {
    EXPECT_EQ(StrToIntDef(c.text, -77), c.ok ? c.value : -77) << c.text;
  }
  EXPECT_THROW(StrToInt("x"), EConvertError);
  EXPECT_EQ(IntToAnsiStr(-12), "-12");
}

TEST(SysUtilsTest, FileHelpers) {
  const auto dir = std::filesystem::temp_directory_path() / ("vq_sys_utils_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "f.bin").string();
  SaveToFileWriteThrough(file, "hello", 5);
  EXPECT_EQ(GetFileSize(file), 5);
  EXPECT_EQ(GetFileSize(dir.string()), -1);
  EXPECT_EQ(GetFileSize((dir / "missing").string()), -1);
  try {
    SaveToFileWriteThrough((dir / "no" / "f").string(), "x", 1);
    FAIL();
  } catch (const EFCreateError& e) {
    EXPECT_NE(std::string(e.what()).find("failed. Error code: "), std::string::npos);
  }
  std::filesystem::remove_all(dir);
  EXPECT_FALSE(GetLocalHostName().empty());
  EXPECT_GT(GetPerformanceCounter(), 0);
}

// A reply as a server sends it compressed: the real document deflated into "Data".
IVqDataPtr CompressedReply(const std::vector<uint8_t>& inner) {
  uLongf size = compressBound(inner.size());
  std::vector<uint8_t> packed(size);
  EXPECT_EQ(compress(packed.data(), &size, inner.data(), inner.size()), Z_OK);
  packed.resize(size);
  IVqDataPtr reply = CreateVqData();
  reply->WriteString("__Compression", "ZLib");
  reply->WriteRawData("Data", packed.data(), packed.size());
  return reply;
}

TEST(CompressedCallTest, RequestMarkingAndSuppression) {
  IVqDataPtr request;
  ClientSetCompressionForRequest(request);
  ASSERT_TRUE(request);
  IVqDataPtr list = request->ReadVqData("__Compressions");
  ASSERT_EQ(list->GetCount(), 1);
  EXPECT_EQ(list->ReadString(0), "ZLib");

  SetClientCompressionSuppressed(true);
  IVqDataPtr other;
  ClientSetCompressionForRequest(other);
  EXPECT_FALSE(other);
  SetClientCompressionSuppressed(false);
}

TEST(CompressedCallTest, ReplyIsInflatedWithinTheCap) {
  IVqDataPtr inner = CreateVqData();
  inner->WriteString("Camera", std::string(100000, 'c'));
  inner->WriteInteger("Count", 3);
  IVqDataPtr reply = CompressedReply(inner->SaveToBytes());
  IVqDataPtr plain = reply;
  ClientDecompressResponse(reply);
  EXPECT_EQ(reply->ReadInteger("Count", 0), 3);
  EXPECT_EQ(reply->ReadString("Camera").size(), 100000u);

  IVqDataPtr untouched = CreateVqData();
  untouched->WriteInteger("X", 1);
  IVqDataPtr before = untouched;
  ClientDecompressResponse(untouched);
  EXPECT_EQ(untouched, before);

  // A small reply that would inflate past the cap is refused and left as it was.
  IVqDataPtr bomb = CompressedReply(std::vector<uint8_t>(2u << 20, 0));
  IVqDataPtr bomb_before = bomb;
  EXPECT_THROW(ClientDecompressResponse(bomb, 1u << 20), EVqSysUtils);
  EXPECT_EQ(bomb, bomb_before);

  IVqDataPtr damaged = CompressedReply(inner->SaveToBytes());
  damaged->WriteRawData("Data", "\x78\x9c\xff\xff\xff", 5);
  EXPECT_THROW(ClientDecompressResponse(damaged), EVqSysUtils);
  IVqDataPtr cut = CompressedReply(inner->SaveToBytes());
  std::vector<uint8_t> head(20);
  {
    uLongf size = compressBound(100);
    std::vector<uint8_t> packed(size);
    std::vector<uint8_t> src(100, 'a');
    compress(packed.data(), &size, src.data(), src.size());
    head.assign(packed.begin(), packed.begin() + static_cast<long>(size / 2));
  }
  cut->WriteRawData("Data", head.data(), head.size());
  EXPECT_THROW(ClientDecompressResponse(cut), EVqSysUtils);
}

}  // namespace
}  // namespace vq
