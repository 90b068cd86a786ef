/*
 * Exercises the stream classes over fixed buffers, strings, byte vectors, growable memory and
 * files through the calls they share. One template holds the common seek rules and is run on four
 * memory streams, each holding ten bytes at that moment. Most tests are a chain: a write, seek or
 * resize leaves a position that the next expectation depends on, so steps cannot be reordered
 * freely. Failing calls are checked for the exception and often for what they left unchanged.
 */
#include "core/stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "core/file_stream.h"
#include "core/mem_stream.h"

namespace vq {
namespace {

// The seek rules every memory stream shares, on a 10-byte stream.
template <class Stream>
void ExpectSeekRules(Stream& s) {
  // The numbers below hold for ten bytes only, so any other size stops the checks here.
  ASSERT_EQ(s.GetSize(), 10);
  EXPECT_EQ(s.Seek(-5, soBeginning), 0);
  EXPECT_EQ(s.Seek(5, soEnd), 10);
  EXPECT_EQ(s.Seek(-3, soEnd), 7);
  EXPECT_EQ(s.Seek(0, soEnd), 10);
  // Relative to the 10 left by the seek before it, hence 8.
  EXPECT_EQ(s.Seek(-2, soCurrent), 8);
  EXPECT_EQ(s.Seek(INT64_MAX, soCurrent), 10);  // saturates, never wraps
  EXPECT_EQ(s.Seek(INT64_MIN, soCurrent), 0);
  EXPECT_EQ(s.Seek(INT64_MAX, soEnd), 10);
  EXPECT_EQ(s.Seek(3, static_cast<TSeekOrigin>(7)), 10);  // unknown origin leaves the position
}

TEST(StreamTest, StaticBufferStreamNeverGrows) {
  uint8_t buf[10] = {};
  TVqStaticBufferStream s(buf, sizeof buf);
  s.WriteBuffer("0123456789", 10);
  try {
    s.Write("x", 1);
    FAIL() << "no exception";
  } catch (const TVqStaticBufferStream::EVqStaticBufferStream& e) {
    EXPECT_STREQ(e.what(), "Static buffer overwrite");
    EXPECT_STREQ(e.ClassName(), "EVqStaticBufferStream");
  }
  EXPECT_EQ(s.GetPosition(), 10);
  uint8_t out[4];
  EXPECT_EQ(s.Read(out, sizeof out), 0u);
  s.Seek(8, soBeginning);
  // Two bytes are free at position 8 and three are asked for. The write is refused as a whole
  // instead of storing the two that fit, so the old '8' survives.
  EXPECT_THROW(s.Write("abc", 3), TVqStaticBufferStream::EVqStaticBufferStream);
  EXPECT_EQ(s.GetPosition(), 8);  // nothing written
  EXPECT_EQ(buf[8], '8');
  try {
    s.SetSize(4);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid operation: SetSize");
  }
  ExpectSeekRules(s);
  const char* text = "read only!";
  // The const pointer selects a read-only stream: the write below fails although the position is 0
  // and ten bytes lie ahead.
  TVqStaticBufferStream ro(static_cast<const void*>(text), 10);
  EXPECT_THROW(ro.Write("x", 1), TVqStaticBufferStream::EVqStaticBufferStream);
  // One byte more than is read, so the zero at the end closes the text for the comparison.
  char back[11] = {};
  ro.ReadBuffer(back, 10);
  EXPECT_STREQ(back, "read only!");
}

TEST(StreamTest, StringStreamCopiesItsTextBeforeChangingIt) {
  std::string original = "abc";
  TVqStringStream s(original);
  s.Seek(1, soBeginning);
  // Overwrites "bc" and ends at position 3, the end of the text, so the next write of "z" has to
  // grow it.
  s.WriteBuffer("xy", 2);
  EXPECT_EQ(s.DataString(), "axy");
  EXPECT_EQ(original, "abc");
  s.WriteBuffer("z", 1);
  EXPECT_EQ(s.DataString(), "axyz");

  TVqStringStream five("01234");
  five.Seek(4, soBeginning);
  // The position was 4, beyond the new end, and is pulled back to 2.
  five.SetSize(2);
  EXPECT_EQ(five.GetPosition(), 2);
  EXPECT_EQ(five.DataString(), "01");
  EXPECT_THROW(five.SetSize(-1), EStreamError);

  TVqStringStream ten("0123456789");
  ExpectSeekRules(ten);
}

TEST(StreamTest, ByteStreamGrowsFromItsClampedPosition) {
  TVqByteStream s;
  // Because the position stays 0, the write that follows starts at the first byte and leaves no
  // gap of eight bytes before it.
  EXPECT_EQ(s.Seek(8, soBeginning), 0);  // clamped: nothing to seek into
  s.WriteBuffer("abcd", 4);
  EXPECT_EQ(s.Bytes(), (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));
  s.SetBytes(std::vector<uint8_t>(10, 7));
  EXPECT_EQ(s.GetPosition(), 0);
  ExpectSeekRules(s);
}

TEST(StreamTest, SaveToStreamWritesTheWholeContentWhateverThePosition) {
  TVqByteStream empty, target;
  empty.SaveToStream(target);
  EXPECT_EQ(target.GetSize(), 0);
  TVqStringStream s("hello");
  // From here a copy that began at the current position would move nothing.
  s.Seek(0, soEnd);
  s.SaveToStream(target);
  EXPECT_EQ(target.GetSize(), 5);
}

TEST(StreamTest, ReadBufferAndCopyFrom) {
  TVqStringStream s("abcdef");
  char out[8] = {};
  s.ReadBuffer(out, 4);
  EXPECT_STREQ(out, "abcd");
  // Reading is all or nothing for the caller: four of six bytes are gone, and a request for three
  // throws instead of returning two.
  EXPECT_THROW(s.ReadBuffer(out, 3), EReadError);  // only 2 left
  TVqByteStream copy;
  EXPECT_EQ(copy.CopyFrom(s, 0), 6);  // 0: the whole source from its start
  EXPECT_EQ(copy.GetSize(), 6);
  s.Seek(2, soBeginning);
  TVqByteStream part;
  EXPECT_EQ(part.CopyFrom(s, 3), 3);
  EXPECT_EQ(part.Bytes(), (std::vector<uint8_t>{'c', 'd', 'e'}));
  // The copy of three moved the source from 2 to 5. One byte remains, so a request for five fails.
  EXPECT_THROW(part.CopyFrom(s, 5), EReadError);
}

TEST(StreamTest, MemStreamSeeksFromTheEndLikeTheOtherStreams) {
  TVqMemStream s;
  s.WriteBuffer("0123456789", 10);
  // From the end the offset is added: +4 lies past the end (clamped), -4 is inside.
  EXPECT_EQ(s.Seek(4, soEnd), 10);
  EXPECT_EQ(s.Seek(-4, soEnd), 6);
  ExpectSeekRules(s);
  s.Seek(5, soBeginning);
  // Cuts the content to "01234" with the position at its new end, so the ten letters are appended
  // and give 15 bytes.
  s.SetSize(5);
  s.WriteBuffer("abcdefghij", 10);
  EXPECT_EQ(s.GetSize(), 15);
  s.Seek(0, soBeginning);
  // Writing inside the content replaces bytes without cutting off what follows.
  s.WriteBuffer("xy", 2);
  EXPECT_EQ(s.GetSize(), 15);
  EXPECT_EQ(std::memcmp(s.Mem()->GetMemory(), "xy234abcdefghij", 15), 0);
  // Position 2 still lies inside three bytes, so shrinking does not move it.
  s.SetSize(3);
  EXPECT_EQ(s.GetPosition(), 2);
  s.Seek(0, soEnd);
  EXPECT_EQ(s.GetPosition(), 3);
  EXPECT_THROW(s.SetSize(-1), EStreamError);

  // Over a caller's buffer, which outlives the stream.
  IVqMemPtr mem = CreateVqMem();
  {
    // The stream writes straight into the shared buffer, so the 1000 integers of four bytes remain
    // there after it is gone. The last one starts at byte 3996.
    TVqMemStream w(mem);
    for (int i = 0; i < 1000; ++i) w.WriteBuffer(&i, sizeof i);
  }
  ASSERT_EQ(mem->GetSize(), 4000u);
  int last;
  std::memcpy(&last, mem->GetMemory() + 3996, 4);
  EXPECT_EQ(last, 999);
}

TEST(StreamTest, MemStreamRefusesSizesBeyondTheBufferLimit) {
  TVqMemStream s;
  s.WriteBuffer("abc", 3);
  // Position 3 plus this count would wrap around to 2 in 64 bits. The size must be refused before
  // copying, as the source holds just a tiny literal.
  EXPECT_THROW(s.Write("x", SIZE_MAX), EVqMemOutOfMemory);
  EXPECT_THROW(s.SetSize(static_cast<int64_t>(kMaxVqMemSize) + 1), EVqMemOutOfMemory);
  EXPECT_EQ(s.GetSize(), 3);
}

TEST(StreamTest, FileStreamCreatesReadsAndReportsMissingFiles) {
  const auto dir = std::filesystem::temp_directory_path() / ("vq_stream_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string name = (dir / "a.bin").string();
  TVqStringStream("file body").SaveToFile(name);
  {
    TFileStream f(name, fmOpenRead);
    EXPECT_EQ(f.GetSize(), 9);
    char out[10] = {};
    f.ReadBuffer(out, 9);
    EXPECT_STREQ(out, "file body");
    EXPECT_THROW(f.ReadBuffer(out, 1), EReadError);
  }
  try {
    TFileStream f((dir / "missing").string(), fmOpenRead);
    FAIL() << "no exception";
  } catch (const EFOpenError& e) {
    // Finding the prefix at position 0 is a "starts with" test. The system's own reason follows it
    // and is left unchecked.
    EXPECT_EQ(std::string(e.what()).rfind("Cannot open file \"" + (dir / "missing").string() + "\". ", 0), 0u);
  }
  // The folder "x" does not exist, and saving does not create it.
  EXPECT_THROW(TVqByteStream().SaveToFile((dir / "x" / "y").string()), EFCreateError);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vq
