// The file repository's records and local helpers on real files in a temporary folder.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/files/local_file_cache.h"
#include "client/files/remote_file.h"
#include "client/client_test_util.h"
#include "data/vq_data.h"
#include "client/files/file_test_util.h"
#include "support/expect_raise.h"
#include "support/zone_scope.h"

namespace vq::testing {
namespace {

namespace fs = std::filesystem;

// Each input is checked along three ways that must agree: zlib itself, Crc32 over memory, and
// CalcFileHash over a real file. The constants guard against a mistake in how the test calls zlib.
TEST(RemoteFileTest, Crc32IsZlibsForATableOfInputs) {
  struct Case {
    std::string input;
    uint32_t expected;
  };
  const std::vector<Case> cases = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
      {std::string(1, '\0'), 0xD202EF8Du},
      {std::string(100000, '\xFF'), 0u},  // only zlib's value
  };
  TempFolder folder;
  for (const Case& c : cases) {
    // The inner call with Z_NULL returns zlib's initial CRC value, and the outer call runs the
    // input through it.
    const uint32_t zlib = static_cast<uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(c.input.data()), static_cast<uInt>(c.input.size())));
    // Zero means that there is no constant to compare. The empty string has CRC 0 as well and
    // skips this check too, but both inputs are still compared with zlib below.
    if (c.expected) {
      EXPECT_EQ(zlib, c.expected) << c.input.substr(0, 20);
    }
    EXPECT_EQ(Crc32(c.input.data(), c.input.size()), zlib) << c.input.substr(0, 20);
    EXPECT_EQ(CalcFileHash(folder.Write("crc.bin", c.input)), zlib) << c.input.substr(0, 20);
  }
}

TEST(RemoteFileTest, TheSizeLimitHoldsOnBothSidesOfTheBoundary) {
  TempFolder folder;
  // The limit itself is allowed and the first refused size is one byte more, so the comparison in
  // the code must be "greater than".
  const std::string at_limit = folder.Write("limit.wav", std::string(kMaxRemoteFileSize, 'x'));
  const std::string over = folder.Write("over.wav", std::string(kMaxRemoteFileSize + 1, 'x'));
  const std::string expected = std::string(kMaxRemoteFileSize, 'x');
  EXPECT_EQ(CalcFileHash(at_limit), Crc32(expected.data(), expected.size()));
  TVqRemoteFileData described = TVqRemoteFileData::FromLocalFile(TVqRemoteFile("Sound", "limit.wav"), at_limit);
  EXPECT_EQ(described.FFileSize, kMaxRemoteFileSize);
  EXPECT_TRUE(described.FEnabled);
  EXPECT_TRUE(RaisesCoded<EVqRemoteFileData>([&] { CalcFileHash(over); }, 0x1C0003,
                                             "File is too large. Large files are not supported by file repository."));
  // The check turns the refusal into "not a copy".
  TVqRemoteFileData record;
  record.FRemoteFile = TVqRemoteFile("Sound", "over.wav");
  // The recorded size is the real one, so the check can't answer false merely because the sizes
  // differ; it has to get as far as the hash, which throws for this file.
  record.FFileSize = kMaxRemoteFileSize + 1;
  EXPECT_FALSE(record.CheckLocalFile(over, false));
}

TEST(RemoteFileTest, TheDocumentFormNamesTheFlagBoolean) {
  TVqRemoteFileData record;
  record.FRemoteFile = TVqRemoteFile("Sound", "door.wav");
  record.FLocalFileName = "/cache/door.wav";
  record.FFileSize = 12;
  // A quarter of a day is exact in binary, so the round trip can be compared with plain equality.
  record.FFileTime = 46000.25;
  // This value has its top bit set, so it would come back changed if the hash lost its unsigned
  // meaning on the way through the document.
  record.FHash = 0xCBF43926u;
  record.FEnabled = true;
  IVqDataPtr doc = record.SaveToVqData(false);
  EXPECT_FALSE(doc->Exists("LocalFileName"));
  // The enabled flag is stored under the key "Boolean". Writer and reader must both keep that key
  // to understand each other.
  EXPECT_TRUE(doc->ReadBoolean("Boolean"));
  TVqRemoteFileData back = TVqRemoteFileData::FromVqData(*record.SaveToVqData(true), true);
  EXPECT_EQ(back.FLocalFileName, "/cache/door.wav");
  EXPECT_EQ(back.FHash, 0xCBF43926u);
  EXPECT_EQ(back.FFileTime, 46000.25);
  EXPECT_TRUE(back.FEnabled);
  // The local path needs the flag on both sides: it was written here, but reading with false
  // ignores it.
  EXPECT_EQ(TVqRemoteFileData::FromVqData(*record.SaveToVqData(true), false).FLocalFileName, "");
  // With the key renamed the reader finds no "Boolean" and takes the file as disabled, although
  // the document still holds a true value.
  doc->Rename("Boolean", "Enabled");
  EXPECT_FALSE(TVqRemoteFileData::FromVqData(*doc, false).FEnabled);
}

TEST(RemoteFileTest, ACopyIsAcceptedBySizeAndTimeOrBySizeAndCrcInUTC) {
  // Far from UTC, with daylight saving: a time taken as local time would be off by hours.
  ZoneScope zone("America/New_York");
  TempFolder folder;
  const std::string original = folder.Write("door.wav", "ding dong");
  // The 123 milliseconds make sure that the fraction of a second survives the file system and the
  // conversion to a day count.
  SetFileUTCTime(original, UnixMsToUTCTime(1700000000123));
  TVqRemoteFileData record = TVqRemoteFileData::FromLocalFile(TVqRemoteFile("Sound", "door.wav"), original);
  EXPECT_EQ(DateTimeToUTCTime(record.FFileTime), UnixMsToUTCTime(1700000000123));

  // Equal size and time: taken without reading, even with other bytes.
  const std::string same_time = folder.Write("same_time.wav", "DING DONG");
  // The bytes differ but the length is the same 9, so a true result shows that equal size and time
  // are accepted without computing a CRC.
  SetFileUTCTime(same_time, UnixMsToUTCTime(1700000000123));
  EXPECT_TRUE(record.CheckLocalFile(same_time, false));
  // Another time: the CRC decides.
  const std::string other_time = folder.Write("other_time.wav", "ding dong");
  EXPECT_TRUE(record.CheckLocalFile(other_time, false));
  // Again 9 bytes with a different time, so neither size nor time decides and the CRC has to catch
  // the one changed letter.
  const std::string changed = folder.Write("changed.wav", "ding dung");
  EXPECT_FALSE(record.CheckLocalFile(changed, false));
  // Four bytes against 9 can't be a copy. A missing file likewise gives false and not an
  // exception, so callers can probe paths freely.
  EXPECT_FALSE(record.CheckLocalFile(folder.Write("short.wav", "ding"), false));
  EXPECT_FALSE(record.CheckLocalFile(folder.Path() + "missing.wav", false));
  // The extension must match exactly unless ignored.
  const std::string upper = folder.Write("door.WAV", "ding dong");
  EXPECT_FALSE(record.CheckLocalFile(upper, false));
  EXPECT_TRUE(record.CheckLocalFile(upper, true));

  // The record's time is the UTC moment as a day count, whatever the zone.
  EXPECT_EQ(record.FFileTime, UTCTimeToDateTime(UnixMsToUTCTime(1700000000123)));
}

TEST(RemoteFileTest, OnlyPlainFileNamesAreSafe) {
  // Backslash and colon are refused although Linux allows them in names, because they form paths
  // on Windows. The length limit lies between 255 and 256. Spaces and percent signs are harmless
  // and stay allowed.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"door.wav", true},         {"Door Bell-2.mp3", true},     {"50% off.wav", true},
      {"", false},                {".", false},                  {"..", false},
      {"../door.wav", false},     {"sub/door.wav", false},       {"/etc/passwd", false},
      {"..\\door.wav", false},    {"C:door.wav", false},         {"C:\\x.wav", false},
      {std::string("a\0b", 3), false}, {"tab\there", false},     {std::string(256, 'a'), false},
      {std::string(255, 'a'), true},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(IsSafeRemoteFileName(name), safe) << name;
}

TEST(RemoteFileTest, UniqueNamesCountUpAndTemporaryNamesAreNewHex) {
  TempFolder folder;
  EXPECT_EQ(GetUniqueTargetFileName(folder.Path() + "door.wav"), folder.Path() + "door.wav");
  for (const char* taken : {"door.wav", "door-1.wav", "door-2.wav"}) folder.Write(taken, "x");
  // The counter goes before the extension and stops at the first free number: door.wav, door-1.wav
  // and door-2.wav are taken, so door-3.wav is the result.
  EXPECT_EQ(GetUniqueTargetFileName(folder.Path() + "door.wav"), folder.Path() + "door-3.wav");

  const std::string source = folder.Write("incoming.bin", "new door");
  TempFolder cache;
  for (const char* taken : {"door.wav", "door-1.wav", "door-2.wav"}) cache.Write(taken, "old");
  // A copy into the cache picks a unique name in the same way, so an existing file that another
  // entry may use is not overwritten.
  const std::string placed = CopyLocalFileToCacheFolder(source, cache.Path(), "door.wav", false);
  EXPECT_EQ(placed, cache.Path() + "door-3.wav");
  EXPECT_EQ(ReadAll(placed), "new door");
  EXPECT_EQ(ReadAll(cache.Path() + "door.wav"), "old");
  EXPECT_TRUE(fs::exists(source));
  // A move leaves no source behind.
  EXPECT_EQ(CopyLocalFileToCacheFolder(source, cache.Path(), "bell.wav", true), cache.Path() + "bell.wav");
  EXPECT_FALSE(fs::exists(source));
  // Already in the cache with the same extension: not copied again.
  EXPECT_EQ(CopyLocalFileToCacheFolder(cache.Path() + "door-1.wav", cache.Path(), "chime.wav", false),
            cache.Path() + "door-1.wav");
  // The requested name chime.wav is not honoured for a file already in the cache, so callers must
  // go on with the returned path.
  EXPECT_FALSE(fs::exists(cache.Path() + "chime.wav"));
  // An unsafe name never becomes a path. The target is a folder inside the test's own, so
  // that a name that got through lands where the test cleans up, not in the shared /tmp.
  fs::create_directories(folder.Path() + "target/");
  EXPECT_EQ(CopyLocalFileToCacheFolder(cache.Path() + "door.wav", folder.Path() + "target/", "../escape.wav", false),
            "");
  EXPECT_FALSE(fs::exists(folder.Path() + "escape.wav"));

  const std::string temporary = TemporaryDownloadName();
  // 32 hex digits and the 9 characters of ".download" make 41.
  ASSERT_EQ(temporary.size(), 32u + 9u) << temporary;
  EXPECT_EQ(temporary.substr(32), ".download");
  // The first character outside the uppercase hex digits must be the dot at index 32, which proves
  // that the 32 before it are hex digits.
  EXPECT_EQ(temporary.find_first_not_of("0123456789ABCDEF"), 32u) << temporary;
  EXPECT_NE(TemporaryDownloadName(), temporary);
}

TEST(RemoteFileTest, AScanFindsTheNamedCopyFirstThenAnyFaithfulOne) {
  TempFolder folder;
  const std::string content = "chime";
  TVqRemoteFileData record;
  record.FRemoteFile = TVqRemoteFile("Sound", "chime.wav");
  record.FFileSize = static_cast<int32_t>(content.size());
  record.FHash = Crc32(content.data(), content.size());
  EXPECT_EQ(record.ScanLocalFolder(folder.Path()), "");
  // Two near misses: other.mp3 has the right bytes but the wrong extension, and wrong.wav has the
  // right extension and length but one other letter.
  folder.Write("other.mp3", content);
  folder.Write("wrong.wav", "chimf");
  EXPECT_EQ(record.ScanLocalFolder(folder.Path()), "");
  folder.Write("renamed.wav", content);
  EXPECT_EQ(record.ScanLocalFolder(folder.Path()), folder.Path() + "renamed.wav");
  // Now two files match, and the one with the record's own name must win whatever order the folder
  // is listed in.
  folder.Write("chime.wav", content);
  EXPECT_EQ(record.ScanLocalFolder(folder.Path()), folder.Path() + "chime.wav");
  record.FRemoteFile.FFileName = "../chime.wav";
  EXPECT_EQ(record.ScanLocalFolder(folder.Path() + "sub/"), "");
}

TEST(RemoteFileTest, CategoryFilters) {
  const TVqFileCategoryHelper::TFileFilter sound = TVqFileCategoryHelper::GetFileFilter("Sound");
  EXPECT_EQ(sound.FValue, "*.wav;*.mp3");
  EXPECT_EQ(sound.FText, "Sound Files (*.wav;*.mp3)");
  // Only the extension counts and its case is ignored. The bare "wav" below fails because without
  // a dot it has no extension.
  EXPECT_TRUE(sound.MatchFile("/x/DOOR.WAV"));
  EXPECT_TRUE(sound.MatchFile("bell.Mp3"));
  EXPECT_FALSE(sound.MatchFile("notes.txt"));
  EXPECT_FALSE(sound.MatchFile("wav"));
  // A category without a filter of its own gets one for any file, labelled with the category's
  // name.
  const TVqFileCategoryHelper::TFileFilter other = TVqFileCategoryHelper::GetFileFilter("Maps");
  EXPECT_EQ(other.FText, "Maps (*.*)");
  EXPECT_EQ(other.FExtensions, std::vector<std::string>{".*"});
  EXPECT_EQ(TVqFileCategoryHelper::FileCategories(), std::vector<std::string>{"Sound"});
}

}  // namespace
}  // namespace vq::testing
