/*
 * Tests the container that puts a 16-byte header in front of compressed video of a custom format,
 * and the format numbers it accepts. Frames are built from one or two payload pieces, then
 * recognised and unpacked into a header and a view that points into the frame's own memory. Native
 * formats are refused when a frame is built, damaged headers and missing payloads when it is read.
 */
#include "video/custom_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

namespace vq {
namespace {

TEST(VideoFormat, NamesAndCustomRange) {
  // The table probes the edges of the ranges: 7 is named and 8 is not, 0x8009 is named and 0x800A
  // is not, and -1 has a name while -2 has none.
  const std::pair<TVqVideoFormat, const char*> names[] = {
      {-1, "vfNone"},
      {0, "vfOLDMJPEG"},
      {3, "vfSTDMJPEG"},
      {7, "vfSTDMJPEGDIFF"},
      {8, "Unknown video format"},
      {0x8000, "vfBoschH263"},
      {0x8005, "vfHikvision"},
      {0x8009, "vfH265InterlacedFullFrame"},
      {0x800A, "Unknown video format"},
      {-2, "Unknown video format"},
  };
  for (auto [format, name] : names) EXPECT_EQ(GetVideoFormatName(format), name) << format;
  EXPECT_FALSE(IsCustomVideoFormat(0x7FFF));
  EXPECT_TRUE(IsCustomVideoFormat(0x8000));
  EXPECT_FALSE(IsCustomVideoFormat(-1));
}

TEST(CustomFrame, BuildsTheHeaderAndUnpacksAViewOfThePayload) {
  const char payload1[] = "abc";
  const char payload2[] = "defgh";
  IVqMemPtr frame = CreateCustomVideoFrame(GetDefaultVqMemPool(), vfCustomVideoH264, 70000, 480, payload1, 3,
                                           payload2, 5);
  ASSERT_EQ(frame->GetSize(), 24u);
  // Magic and version take four bytes, then the fields follow in little-endian order: the format
  // 0x8002 as 02 80 00 00, the width 70000 = 0x11170 cut to 0x1170, and the height 480 = 0x01E0.
  const uint8_t expected_header[16] = {'F', 'R', 'M', 1, 0x02, 0x80, 0, 0, 0x70, 0x11, 0xE0, 0x01, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(frame->GetMemory(), expected_header, 16), 0);
  EXPECT_EQ(std::memcmp(frame->GetMemory() + 16, "abcdefgh", 8), 0);
  EXPECT_TRUE(IsCustomVideoFrame(frame));

  TVqCustomFrameHeader header;
  IVqMemPtr view;
  ASSERT_TRUE(UnpackCustomFrame(frame, header, view));
  EXPECT_EQ(header.Format, vfCustomVideoH264);
  EXPECT_EQ(header.Width, 4464);  // the low 16 bits of 70000
  EXPECT_EQ(header.Height, 480);
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->IsMapped());
  EXPECT_EQ(view->GetSize(), 8u);
  EXPECT_EQ(view->GetMemory(), frame->GetMemory() + 16);
  // The view keeps the frame alive.
  frame.reset();
  EXPECT_EQ(std::memcmp(view->GetMemory(), "abcdefgh", 8), 0);
}

TEST(CustomFrame, RecognisesOnlyWholeHeadersOfCustomFormats) {
  const uint8_t data[4] = {1, 2, 3, 4};
  struct Case {
    const char* what;
    std::vector<std::pair<size_t, uint8_t>> bytes;  // offset, new value
  };
  const Case spoiled[] = {{"magic", {{0, 'X'}}},
                          {"version 2", {{3, 2}}},
                          {"format 7", {{4, 7}, {5, 0}}},
                          {"negative format", {{7, 0x80}}}};
  for (const auto& c : spoiled) {
    // Each case spoils a fresh frame that is otherwise valid, so the named field alone causes the
    // refusal.
    IVqMemPtr frame = CreateCustomVideoFrame(vfCustomVideoH265, 16, 16, data, 4);
    for (auto [offset, value] : c.bytes) frame->GetMemory()[offset] = value;
    EXPECT_FALSE(IsCustomVideoFrame(frame)) << c.what;
    TVqCustomFrameHeader header;
    // The view starts non-null so that the check below proves a refusal clears it.
    IVqMemPtr view = CreateVqMem();
    EXPECT_FALSE(UnpackCustomFrame(frame, header, view)) << c.what;
    EXPECT_EQ(view, nullptr) << c.what;
  }
  // A header without payload has its full 16 bytes and still does not count as a frame.
  IVqMemPtr empty_payload = CreateCustomVideoFrame(vfCustomVideoH264, 16, 16, nullptr, 0);
  EXPECT_EQ(empty_payload->GetSize(), 16u);
  EXPECT_FALSE(IsCustomVideoFrame(empty_payload));
  EXPECT_FALSE(IsCustomVideoFrame(nullptr));
  EXPECT_FALSE(IsCustomVideoFrame(CreateVqMemFrom("FRM", 3)));
}

TEST(CustomFrame, RefusesNativeFormats) {
  try {
    CreateCustomVideoFrame(vfH264_, 16, 16, "x", 1);
    FAIL() << "native format accepted";
  } catch (const EVqCustomVideoFrame& e) {
    EXPECT_STREQ(e.what(), "CreateCustomVideoFrame: Invalid custom video format (6)");
  }
  EXPECT_THROW(CreateCustomVideoFrame(0x7FFF, 16, 16, "x", 1), EVqCustomVideoFrame);
}

}  // namespace
}  // namespace vq
