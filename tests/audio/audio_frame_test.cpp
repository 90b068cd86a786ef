/*
 * Pins the binary form of audio frames and frame lists by comparing saved bytes with hand-written
 * ones, and checks the codec tables and the document form of an audio format. Save and Load run a
 * frame through memory streams. GoldenFrame and kV3 are the same frame as an object and as bytes,
 * and tests patch, cut or extend them to get their input. Multi-byte fields are little-endian;
 * versions 1 to 3 can be read, while saving produces version 3 with its 22-byte header.
 */
#include "audio/audio_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/mem_stream.h"

namespace vq {
namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& more) { to.insert(to.end(), more.begin(), more.end()); }

std::vector<uint8_t> Save(const IVqAudioFramePtr& frame) {
  TVqByteStream s;
  frame->SaveToStream(s);
  return s.Bytes();
}

IVqAudioFramePtr Load(const std::vector<uint8_t>& bytes) {
  TVqStaticBufferStream s(static_cast<const void*>(bytes.data()), bytes.size());
  return CreateAudioFrameFromStream(s);
}

// Time 0x0102030405060708, ID 0x1234, AAC at 16000 Hz, 32000 bit/s, extra data {0x14, 0x08},
// three data bytes.
const TUTCTime kTime = 0x0102030405060708;
// Offsets that the tests patch or read: time at 1 to 8, frame ID at 9 and 10, data size at 11 and
// 12, extra length at 20 and 21. The header ends before 22, extra data takes 22 and 23, and three
// data bytes complete the 27-byte frame.
const std::vector<uint8_t> kV3 = Bytes({3,                                                // version
                                        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // time
                                        0x34, 0x12,                                      // frame ID
                                        0x03, 0x00,                                      // data size
                                        7,                                               // codec
                                        0x80, 0x3E,                                      // 16000 Hz
                                        0x00, 0x7D, 0x00, 0x00,                          // 32000 bit/s
                                        0x02, 0x00,                                      // extra length
                                        0x14, 0x08,                                      // extra data
                                        0xA1, 0xA2, 0xA3});                              // data

IVqAudioFramePtr GoldenFrame() {
  const uint8_t data[] = {0xA1, 0xA2, 0xA3};
  return CreateAudioFrame(kTime, 0x1234, TVqAudioFormat::Create(TVqAudioCodec::acAAC, 16000, 32000, "\x14\x08"), data,
                          sizeof data);
}

TEST(AudioFrameFormat, Version3IsWrittenAndReadByteForByte) {
  EXPECT_EQ(Save(GoldenFrame()), kV3);
  EXPECT_EQ(kV3.size(), kAudioFrameV3HeaderSize + 2 + 3);  // 1 + 21 + n + data
  IVqAudioFramePtr f = Load(kV3);
  EXPECT_EQ(f->GetFrameTime(), kTime);
  EXPECT_EQ(f->GetFrameID(), 0x1234);
  EXPECT_TRUE(f->GetAudioFormat().IsEqual(GoldenFrame()->GetAudioFormat()));
  ASSERT_EQ(f->GetDataSize(), 3);
  EXPECT_EQ(f->GetData()[2], 0xA3);
  // FFmpeg's input padding: 64 zero bytes after the data, read in place by the decoder.
  for (size_t i = 0; i < TVqAVPaddedData::kPadding; ++i) ASSERT_EQ(f->GetData()[3 + i], 0) << i;
  EXPECT_EQ(Save(f), kV3);
}

TEST(AudioFrameFormat, OlderVersionsReadWithoutIDAndAreWrittenBackAsVersion3) {
  // Version 2: codec, rate, bit rate, extra length, time, data size, extra, data.
  std::vector<uint8_t> v2 = Bytes({2, 7, 0x80, 0x3E, 0x00, 0x7D, 0x00, 0x00, 0x02, 0x00});
  Append(v2, Bytes({0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x03, 0x00, 0x14, 0x08, 0xA1, 0xA2, 0xA3}));
  // Version 1: codec, rate, bit rate, time, data size, data; no extra data.
  std::vector<uint8_t> v1 = Bytes({1, 7, 0x80, 0x3E, 0x00, 0x7D, 0x00, 0x00});
  Append(v1, Bytes({0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x03, 0x00, 0xA1, 0xA2, 0xA3}));

  IVqAudioFramePtr f2 = Load(v2);
  EXPECT_EQ(f2->GetFrameID(), InvalidAudioFrameID);
  EXPECT_EQ(f2->GetFrameTime(), kTime);
  EXPECT_EQ(f2->GetAudioFormat().ExtraData, "\x14\x08");
  std::vector<uint8_t> expected = kV3;
  // A version 2 frame carries no ID, so InvalidAudioFrameID goes out as zero, and these two bytes
  // are the only difference from kV3.
  expected[9] = expected[10] = 0;  // the ID
  EXPECT_EQ(Save(f2), expected);

  IVqAudioFramePtr f1 = Load(v1);
  EXPECT_EQ(f1->GetFrameID(), InvalidAudioFrameID);
  EXPECT_TRUE(f1->GetAudioFormat().ExtraData.empty());
  EXPECT_EQ(f1->GetAudioFormat().SampleRate, 16000);
  EXPECT_EQ(f1->GetAudioFormat().BitRate, 32000);
  std::vector<uint8_t> expected1 = Bytes({3, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0, 0, 3, 0, 7, 0x80, 0x3E,
                                          0x00, 0x7D, 0x00, 0x00, 0, 0, 0xA1, 0xA2, 0xA3});
  EXPECT_EQ(Save(f1), expected1);
}

TEST(AudioFrameFormat, ReadErrorsNameWhatIsWrong) {
  for (int version : {0, 4, 255}) {
    try {
      // Three bytes after the version are far fewer than a header needs, so the version has to be
      // judged before the other fields are read.
      Load(Bytes({version, 0, 0, 0}));
      FAIL() << version;
    } catch (const EVqAudioFrameStreamError& e) {
      EXPECT_EQ(e.Message(), "Unsupported header version: " + std::to_string(version));
    }
  }
  // Every cut of a valid frame fails as a stream read error, never with a frame.
  for (size_t n = 0; n < kV3.size(); ++n) {
    // The longest cut is 26 bytes, one short of the full 27. Cuts at 24 to 26 leave the header and
    // extra data whole and lose only sound data, which must fail as well.
    EXPECT_THROW(Load(std::vector<uint8_t>(kV3.begin(), kV3.begin() + static_cast<long>(n))), EReadError) << n;
  }
  // Lengths far beyond the bytes present are refused before anything of their size exists.
  std::vector<uint8_t> huge = kV3;
  huge[11] = huge[12] = 0xFF;
  // Data size and extra length now both claim 65535 bytes, while only 27 - 22 = 5 bytes follow the
  // header.
  huge[20] = huge[21] = 0xFF;
  EXPECT_THROW(Load(huge), EReadError);
}

TEST(AudioFrameFormat, WriterRefusesWhatTheFormCannotHold) {
  const TVqAudioFormat pcm = TVqAudioFormat::Create(TVqAudioCodec::acPCM_S16, 8000, 128000);
  std::vector<uint8_t> data(65536, 0x55);
  TVqByteStream s;
  // 65535 is the largest size the two-byte field holds. This format has no extra data, so the
  // output is 22 + 65535 = 65557 bytes.
  CreateAudioFrame(1, 1, pcm, data.data(), 65535)->SaveToStream(s);
  EXPECT_EQ(s.Bytes().size(), kAudioFrameV3HeaderSize + 65535);
  TVqByteStream s2;
  try {
    CreateAudioFrame(1, 1, pcm, data.data(), 65536)->SaveToStream(s2);
    FAIL();
  } catch (const EVqAudioFrameStreamError& e) {
    EXPECT_EQ(e.Message(), "Data size is too large to save to stream: 65536");
  }
  // The size is checked before the first byte goes out, so a refused frame leaves no partial
  // header in the stream.
  EXPECT_TRUE(s2.Bytes().empty());
  TVqByteStream s3;
  // A rate of 96000 does not fit its two-byte field, and neither does the length of 65536 bytes of
  // extra data below. Both attempts share s3, so its emptiness at the end covers the two.
  EXPECT_THROW(CreateAudioFrame(1, 1, TVqAudioFormat::Create(TVqAudioCodec::acAAC, 96000, 0), data.data(), 4)
                   ->SaveToStream(s3),
               EVqAudioFrameStreamError);
  EXPECT_THROW(CreateAudioFrame(1, 1, TVqAudioFormat::Create(TVqAudioCodec::acAAC, 8000, 0, std::string(65536, 'x')),
                                data.data(), 4)
                   ->SaveToStream(s3),
               EVqAudioFrameStreamError);
  EXPECT_TRUE(s3.Bytes().empty());
}

TEST(AudioFrameFormat, SetFrameTimeChangesWhatIsWritten) {
  IVqAudioFramePtr f = GoldenFrame();
  f->SetFrameTime(0x1122334455667788);
  const std::vector<uint8_t> out = Save(f);
  EXPECT_EQ(out[1], 0x88);
  EXPECT_EQ(out[8], 0x11);
  EXPECT_EQ(Load(out)->GetFrameTime(), 0x1122334455667788);
}

TEST(AudioFrameList, ListsAreCountThenFramesBothWays) {
  IVqAudioFrameListPtr list = CreateAudioFrameList(GoldenFrame());
  const uint8_t one = 1;
  ASSERT_TRUE(list->AddFrame(CreateAudioFrame(kTime + 20, 0x1235,
                                              TVqAudioFormat::Create(TVqAudioCodec::acG711_PCMU, 8000, 64000), &one, 1)));
  EXPECT_EQ(list->GetFirstFrameTime(), kTime);
  EXPECT_EQ(list->GetLastFrameTime(), kTime + 20);
  // The first frame's format, whatever the later ones say.
  EXPECT_EQ(list->GetAudioFormat().AudioCodec, TVqAudioCodec::acAAC);
  EXPECT_THROW(list->GetFrame(2), EListError);
  EXPECT_THROW(list->GetFrame(-1), EListError);

  std::vector<uint8_t> expected = Bytes({2, 0});
  Append(expected, kV3);
  // Adding 20 to the time changes its lowest byte from 0x08 to 0x1C with no carry. This frame
  // takes 22 header bytes and 1 data byte, so the list has 2 + 27 + 23 = 52 bytes.
  Append(expected, Bytes({3, 0x1C, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x35, 0x12, 1, 0, 1, 0x40, 0x1F, 0x00,
                          0xFA, 0x00, 0x00, 0, 0, 1}));
  TVqByteStream s;
  list->SaveToStream(s);
  EXPECT_EQ(s.Bytes(), expected);
  IVqMemPtr mem = list->SaveToVqMem();
  ASSERT_EQ(mem->GetSize(), expected.size());
  EXPECT_EQ(std::vector<uint8_t>(mem->GetMemory(), mem->GetMemory() + mem->GetSize()), expected);

  TVqStaticBufferStream in(static_cast<const void*>(expected.data()), expected.size());
  IVqAudioFramesPtr back = CreateAudioFramesFromStream(in);
  ASSERT_EQ(back->GetCount(), 2);
  EXPECT_EQ(back->GetFrame(1)->GetFrameID(), 0x1235);
  EXPECT_EQ(in.GetPosition(), static_cast<int64_t>(expected.size()));

  std::vector<uint8_t> one_frame = Bytes({1, 0});
  Append(one_frame, kV3);
  TVqByteStream one_stream(one_frame);
  IVqAudioFramesPtr single = CreateAudioFramesFromStream(one_stream);
  EXPECT_EQ(single->GetFirstFrameTime(), single->GetLastFrameTime());
}

TEST(AudioFrameList, CountsOutsideOneTo32768AreRefused) {
  for (int count : {0, 32769, 65535}) {
    // The count goes low byte first: 32769 is 0x8001 and becomes 0x01, 0x80. Just one frame
    // follows, so the range check has to come before any check of the remaining length, or 32769
    // would end in EReadError.
    std::vector<uint8_t> b = Bytes({count & 0xFF, count >> 8});
    Append(b, kV3);
    TVqByteStream s(b);
    try {
      CreateAudioFramesFromStream(s);
      FAIL() << count;
    } catch (const EVqAudioFrameListStreamError& e) {
      EXPECT_EQ(e.Message(), "Invalid frame count: " + std::to_string(count));
    }
  }
  // 32768 frames of the smallest form (version 1, no data) are read; one byte short fails.
  std::vector<uint8_t> b = Bytes({0x00, 0x80});
  // 18 bytes: version, codec, 2 for the rate, 4 for the bit rate, 8 for the time and 2 for a data
  // size of 0. With the count, 32768 of them take 589826 bytes.
  const std::vector<uint8_t> tiny = Bytes({1, 1, 0x40, 0x1F, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  for (int i = 0; i < 32768; ++i) Append(b, tiny);
  TVqByteStream s(b);
  IVqAudioFramesPtr all = CreateAudioFramesFromStream(s);
  EXPECT_EQ(all->GetCount(), 32768);
  b.pop_back();
  TVqByteStream cut(b);
  EXPECT_THROW(CreateAudioFramesFromStream(cut), EReadError);
  // A count the stream cannot possibly hold fails before a frame is read.
  std::vector<uint8_t> claims = Bytes({0x00, 0x80});
  Append(claims, kV3);
  TVqByteStream short_stream(claims);
  EXPECT_THROW(CreateAudioFramesFromStream(short_stream), EReadError);
  // Only the two count bytes were consumed. At 18 bytes or more per frame, 32768 frames need at
  // least 589824 bytes, and 27 are left.
  EXPECT_EQ(short_stream.GetPosition(), 2);
}

TEST(AudioFrameList, HoldsAtMost32768FramesAndWritesOnlyValidCounts) {
  IVqAudioFrameListPtr list = CreateAudioFrameList(GoldenFrame());
  // Starts at 1 because the list already holds the frame it was created with. 32767 calls fill it,
  // and one more returns false without changing the count.
  for (int i = 1; i < 32768; ++i) ASSERT_TRUE(list->AddFrame(GoldenFrame()));
  EXPECT_FALSE(list->AddFrame(GoldenFrame()));
  EXPECT_EQ(list->GetCount(), 32768);
  TVqByteStream s;
  list->SaveToStream(s);
  EXPECT_EQ(s.Bytes()[0], 0x00);
  EXPECT_EQ(s.Bytes()[1], 0x80);
  // A list is created around its first frame, so it cannot start out with the count of 0 that the
  // reader refuses.
  EXPECT_THROW(CreateAudioFrameList(nullptr), EArgumentException);
}

TEST(AudioFormat, CodecTablesEqualityAndDocuments) {
  struct Case {
    int codec;
    int32_t ffmpeg;
    uint16_t wave;
  };
  const Case cases[] = {{0, 0, 0},       {1, 0x10006, 7},  {2, 0x10007, 6},  {3, 0x1100B, 0x45},
                        {4, 0x1100B, 69}, {5, 0x1100B, 69}, {6, 0x1100B, 69}, {7, 0x15002, 255},
                        {8, 0x10000, 1},  {9, 0, 0},        {200, 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(GetAudioCodecID(static_cast<TVqAudioCodec>(c.codec)), c.ffmpeg) << c.codec;
    EXPECT_EQ(GetAudioCodecWaveFormat(static_cast<TVqAudioCodec>(c.codec)), c.wave) << c.codec;
  }
  EXPECT_TRUE(IsWaveFormatAAC(255));
  EXPECT_FALSE(IsWaveFormatAAC(1));

  // The explicit length keeps the zero byte; from a plain literal the string would end after 0x14.
  // The same value goes through the document below, which must preserve it.
  const TVqAudioFormat a = TVqAudioFormat::Create(TVqAudioCodec::acAAC, 16000, 32000, std::string("\x14\x00", 2));
  TVqAudioFormat b = a;
  EXPECT_TRUE(a.IsEqual(b));
  b.ExtraData = std::string("\x14\x01", 2);
  EXPECT_FALSE(a.IsEqual(b));
  b = a;
  b.BitRate = 1;
  EXPECT_FALSE(a.IsEqual(b));

  IVqDataPtr d = a.SaveToVqData();
  EXPECT_EQ(d->ReadString("AudioCodec"), "acAAC");
  EXPECT_EQ(d->ReadInteger("SampleRate"), 16000);
  EXPECT_TRUE(TVqAudioFormat::CreateFromVqData(d).IsEqual(a));
  // Items absent from the document give default values instead of an exception.
  const TVqAudioFormat empty = TVqAudioFormat::CreateFromVqData(CreateVqData());
  EXPECT_EQ(empty.AudioCodec, TVqAudioCodec::acUnknown);
  EXPECT_EQ(empty.SampleRate, 0);
  EXPECT_TRUE(empty.ExtraData.empty());
}

}  // namespace
}  // namespace vq
