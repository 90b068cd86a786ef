/*
 * Covers a set of free helper functions: checksums, random bytes, GUIDs and lists of them, text
 * splitting, number parsing and small file operations. Checksums are compared with zlib's as an
 * independent reference, while the other helpers are mostly held against literal results. The GUID
 * list and the path text are changed in place by the calls, so those checks build on one another
 * and their order matters. Files are written to a temporary folder named after the process id,
 * which keeps parallel runs apart.
 */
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

namespace vq {
namespace {

TEST(SysUtilsTest, CheckSumEqualsZlibAdler32) {
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 gen(7);
  // 5552 is the most bytes Adler-32 can add up in 32 bits before it must reduce its sums, so the
  // sizes around it test the block edge.
  for (size_t size : {size_t{0}, size_t{1}, size_t{5551}, size_t{5552}, size_t{5553}, size_t{100000}}) {
    std::vector<uint8_t> data(size);
    for (auto& b : data) b = static_cast<uint8_t>(gen());
    EXPECT_EQ(CalculateCheckSum(data.data(), data.size()),
              adler32(1, data.data(), static_cast<uInt>(data.size())))
        << size;
  }
  EXPECT_EQ(CalculateCheckSum("Wikipedia", 9), 0x11E60398u);  // the classic example
  // The plain byte sum is 17,850,000, which passes the modulus 65521 272 times.
  const std::vector<uint8_t> ff(70000, 0xFF);  // sums wrap the modulus many times
  EXPECT_EQ(CalculateCheckSum(ff.data(), ff.size()), adler32(1, ff.data(), 70000));
}

TEST(SysUtilsTest, RandomBytesAreFreshEachCall) {
  EXPECT_TRUE(GenerateRandomBytes(0).empty());
  // Compared as text: GCC 12 warns falsely on a set of byte vectors.
  std::set<std::string> seen;
  // With 16 random bytes a chance repeat is practically impossible, so fewer than 20 distinct
  // values means output was reused.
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
  // The braces are part of the accepted form, and the next check shows that a leading space is not
  // trimmed.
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
  // The list holds x: y is appended, the second y and x are skipped as present, and z is appended,
  // giving x, y, z.
  AddGUIDArrayToGUIDArrayDistinct(a, {y, y, x, z});
  EXPECT_EQ(a, (TGUIDArray{x, y, z}));
  EXPECT_EQ(GetGUIDIndexInGUIDArray(a, z), 2);
  // Removing by value returns the index the entry had, or -1 when it is not in the list. An
  // integer argument, as below, is taken as the index itself.
  EXPECT_EQ(RemoveGUIDFromGUIDArray(a, y), 1);
  EXPECT_EQ(RemoveGUIDFromGUIDArray(a, y), -1);
  RemoveGUIDFromGUIDArray(a, 0);
  EXPECT_EQ(a, (TGUIDArray{z}));
  try {
    // One entry is left, so 0 is the only valid index and 1 is already out of range.
    RemoveGUIDFromGUIDArray(a, 1);
    FAIL();
  } catch (const EVqSysUtils& e) {
    EXPECT_STREQ(e.what(), "RemoveGUIDFromGUIDArray: Index out of bound (1)");
  }
}

TEST(SysUtilsTest, TextHelpers) {
  EXPECT_EQ(SplitString("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(SplitString("a,", ','), (std::vector<std::string>{"a", ""}));
  // Text with n separators gives n + 1 parts, empty ones included, but empty text gives no part at
  // all.
  EXPECT_TRUE(SplitString("", ',').empty());
  std::string path = "one/two/three";
  // Returns the part before the first slash and cuts it, slash included, from the variable passed
  // in. Repeated calls walk the path until it is empty.
  EXPECT_EQ(GetFirstPartOfID(path), "one");
  EXPECT_EQ(path, "two/three");
  path = "single";
  EXPECT_EQ(GetFirstPartOfID(path), "single");
  EXPECT_EQ(path, "");
  EXPECT_EQ(GetTextLineCount(""), 1);
  // A closing CR LF does not open another line, and a lone LF, as in the last case, is no line
  // break.
  EXPECT_EQ(GetTextLineCount("a\r\n"), 1);
  EXPECT_EQ(GetTextLineCount("a\r\nb"), 2);
  EXPECT_EQ(GetTextLineCount("a\nb"), 1);
  // The address is expected in network byte order, hence htonl: 0A is 10 and 07 is 7.
  EXPECT_EQ(IPToString(htonl(0x0A000007)), "10.0.0.7");
  EXPECT_TRUE(InRange(5, 1, 5));
  EXPECT_FALSE(InRange(6, 1, 5));

  struct IntCase {
    const char* text;
    bool ok;
    int32_t value;
  };
  // Hex after $ or 0x may fill all 32 bits, so $FFFFFFFF becomes -1. Decimal 2147483648 is one
  // above the largest value and is refused.
  const IntCase ints[] = {{"42", true, 42},         {"-2147483648", true, INT32_MIN},
                          {"2147483647", true, INT32_MAX}, {"2147483648", false, 0},
                          {"$FF", true, 255},       {"0x10", true, 16},
                          {"$FFFFFFFF", true, -1},  {"", false, 0},
                          {"12a", false, 0},        {"-", false, 0},
                          {"99999999999999999999999", false, 0}};
  for (const IntCase& c : ints) {
    // No row has the value -77, so the fallback cannot be mistaken for a parsed number.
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
  // A folder gives -1, the same as a missing file, so 0 remains free for a file that is empty.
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

}  // namespace
}  // namespace vq
