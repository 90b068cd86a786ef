// The memory-mapped block store: positions, page-aligned views, 64-bit positions past 4 GiB,
// the error report of a block that does not fit, concurrent writers, and pictures parked in
// it and rebuilt.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "support/expect_raise.h"
#include "support/log_capture.h"
#include "video/frame/mmf_container.h"
#include "video/frame/mmf_image.h"
#include "video/image.h"

namespace vq {
namespace {

using testing::LogCapture;

// Positions are byte offsets handed out in append order: the 10 bytes of the first block put the
// second at 10, and used plus free (30 + 970) make up the size of 1000. Both variables start at 99
// so that a position left unwritten cannot pass for 0.
TEST(MMFContainerTest, BlocksAppendAndReadBack) {
  IVqMMFContainerPtr container = CreateMMFContainer(1000);
  uint64_t first = 99, second = 99;
  const char ten[] = "0123456789", twenty[] = "abcdefghijklmnopqrst";
  ASSERT_TRUE(container->AddContent(ten, 10, first));
  ASSERT_TRUE(container->AddContent(twenty, 20, second));
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, 10u);
  EXPECT_EQ(container->GetUsedSize(), 30);
  EXPECT_EQ(container->GetFreeSize(), 970);
  // One byte longer than the block and zero-filled: the 20 characters are stored without their
  // terminator, and EXPECT_STREQ needs one.
  char back[21] = {};
  ASSERT_TRUE(container->GetContent(second, 20, back));
  EXPECT_STREQ(back, twenty);
  EXPECT_TRUE(container->UnMap(nullptr));
}

TEST(MMFContainerTest, ViewsStartAtPagesAndABlockThatDoesNotFitIsReported) {
  const uint64_t page = MMFAllocationGranularity();
  // Deliberately not a multiple of the granularity, so the view has to start 368 bytes before the
  // block. With pages of 4096 bytes this is 69632 + 368 = 70000.
  const uint64_t at = 17 * page + 368;
  IVqMMFContainerPtr container = CreateMMFContainer(at + 50);
  // Moves the append position without writing, which leaves exactly 50 bytes free.
  container->SetUsedSize(static_cast<int64_t>(at));
  LogCapture log;
  uint64_t position = 0;
  void* view = nullptr;
  EXPECT_FALSE(container->MapWrite(100, position, view));
  EXPECT_EQ(view, nullptr);
  EXPECT_EQ(container->GetUsedSize(), static_cast<int64_t>(at)) << "nothing reserved";
  // The report shows how the request was aligned: the file offset is rounded down to 17 pages, and
  // the 368 bytes skipped are added to the 100 wanted, giving a lock count of 468.
  EXPECT_EQ(LogCapture::Count("TVqMMFContainer.MapWrite() ERROR. Error Code = "), 1);
  EXPECT_EQ(LogCapture::Count("WriteOffset     = " + std::to_string(at)), 1);
  EXPECT_EQ(LogCapture::Count("ContentSize     = 100"), 1);
  EXPECT_EQ(LogCapture::Count("FileOffset      = " + std::to_string(17 * page)), 1);
  EXPECT_EQ(LogCapture::Count("FileLockCount   = 468"), 1);
  EXPECT_EQ(LogCapture::Count("PageOffset      = 368"), 1);
  EXPECT_EQ(LogCapture::Count("MapSize         = " + std::to_string(at + 50)), 1);

  ASSERT_TRUE(container->MapWrite(50, position, view)) << "what fits is still written";
  EXPECT_EQ(position, at);
  std::memset(view, 0x5A, 50);
  container->UnMap(view);
  // Starts 10 bytes into the block and ends on the last byte of the store, so index 39 is that
  // byte; a length of 41 reaches one byte past it.
  ASSERT_TRUE(container->MapRead(at + 10, 40, view));
  EXPECT_EQ(static_cast<uint8_t*>(view)[39], 0x5A);
  container->UnMap(view);
  EXPECT_FALSE(container->MapRead(at + 10, 41, view)) << "a read past the store";
}

TEST(MMFContainerTest, AContainerOfSizeZeroCannotBeMade) {
  LogCapture log;
  // Creation neither throws nor returns null here: it logs, and the object handed back refuses
  // each later read and write.
  IVqMMFContainerPtr container = CreateMMFContainer(0);
  EXPECT_EQ(LogCapture::Count("MMFContainer create failed with size: 0"), 1);
  uint64_t position = 0;
  EXPECT_FALSE(container->AddContent("x", 1, position));
  char byte;
  EXPECT_FALSE(container->GetContent(0, 1, &byte));
}

TEST(MMFContainerTest, PositionsBeyondFourGiB) {
  // A sparse store: only the block written takes memory.
  const uint64_t size = 5ull << 30;
  IVqMMFContainerPtr container = CreateMMFContainer(size);
  EXPECT_EQ(container->GetSize(), static_cast<int64_t>(size));
  // Puts the append position past 2^32 (4294967296 + 12345). A position cut to 32 bits anywhere on
  // the way would come back as 12345.
  container->SetUsedSize(static_cast<int64_t>((4ull << 30) + 12345));
  uint64_t position = 0;
  ASSERT_TRUE(container->AddContent("past 32 bits", 12, position));
  EXPECT_EQ(position, (4ull << 30) + 12345);
  char back[13] = {};
  ASSERT_TRUE(container->GetContent(position, 12, back));
  EXPECT_STREQ(back, "past 32 bits");
}

TEST(MMFContainerTest, ConcurrentWritersGetDistinctPositions) {
  // Room for exactly 4 writers x 200 blocks x 64 bytes, so a single wasted or doubly counted
  // reservation makes a later add fail.
  IVqMMFContainerPtr container = CreateMMFContainer(4 * 200 * 64);
  std::vector<std::vector<uint64_t>> positions(4);
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      std::vector<uint8_t> block(64, static_cast<uint8_t>(w + 1));
      for (int i = 0; i < 200; ++i) {
        uint64_t p = 0;
        // Each thread appends only to its own inner vector and the outer one is sized beforehand,
        // so no lock is needed. A failed add leaves its position out, which the count of 200 shows
        // after the join.
        if (container->AddContent(block.data(), block.size(), p)) positions[size_t(w)].push_back(p);
      }
    });
  }
  for (auto& t : writers) t.join();
  std::set<uint64_t> all;
  for (int w = 0; w < 4; ++w) {
    ASSERT_EQ(positions[size_t(w)].size(), 200u);
    for (uint64_t p : positions[size_t(w)]) {
      all.insert(p);
      uint8_t block[64];
      ASSERT_TRUE(container->GetContent(p, 64, block));
      for (uint8_t b : block) ASSERT_EQ(b, w + 1);
    }
  }
  EXPECT_EQ(all.size(), 800u);
}

TEST(MMFImageTest, ParkedPicturesAreRebuiltPixelForPixel) {
  // Odd sizes on purpose: the chroma planes round up to 17 x 9, which a plain halving to 16 x 8
  // would lose.
  IVqImagePtr picture = CreateVqImageBySizeInPixels(pfYUV420P, 33, 17);
  AVFrame* frame = picture->GetAVFrame();
  TAVPicture planes = picture->GetAVPicture();
  for (int y = 0; y < 17; ++y) {
    for (int x = 0; x < 33; ++x) planes.data[0][y * planes.linesize[0] + x] = static_cast<uint8_t>(x * 7 + y);
  }
  for (int y = 0; y < 9; ++y) {
    for (int x = 0; x < 17; ++x) {
      planes.data[1][y * planes.linesize[1] + x] = static_cast<uint8_t>(x + 3 * y);
      planes.data[2][y * planes.linesize[2] + x] = static_cast<uint8_t>(255 - x);
    }
  }
  picture->SetRotateType(rt90);
  IVqMMFContainerPtr container = CreateMMFContainer(uint64_t(picture->GetImageSize()) * 3);
  IVqImagePtr parked = CreateVqMMFImage(picture, container);
  EXPECT_EQ(parked->GetWidth(), 33);
  EXPECT_EQ(parked->GetHeight(), 17);
  EXPECT_EQ(parked->GetPixelFormat(), pfYUV420P);
  EXPECT_EQ(parked->GetRotateType(), rt90);
  EXPECT_EQ(parked->GetHWAdapter(), -1);
  // The parked picture answers size, format and rotation itself but has no pixel pointer; the
  // pixels come back only through GetVqImage.
  EXPECT_TRUE(testing::Raises<Exception>([&] { parked->GetPtr(); }, [](const Exception& e) {
    EXPECT_EQ(e.Message(), "TVqMMFImage.GetPtr(). Not implemented.");
  }));
  IVqImagePtr rebuilt = static_cast<IVqMMFImage*>(parked.get())->GetVqImage();
  const TAVPicture out = rebuilt->GetAVPicture();
  for (int y = 0; y < 17; ++y) {
    for (int x = 0; x < 33; ++x) ASSERT_EQ(out.data[0][y * out.linesize[0] + x], planes.data[0][y * planes.linesize[0] + x]);
  }
  for (int y = 0; y < 9; ++y) {
    for (int x = 0; x < 17; ++x) {
      ASSERT_EQ(out.data[1][y * out.linesize[1] + x], planes.data[1][y * planes.linesize[1] + x]);
      ASSERT_EQ(out.data[2][y * out.linesize[2] + x], planes.data[2][y * planes.linesize[2] + x]);
    }
  }
  EXPECT_EQ(rebuilt->GetRotateType(), rt90);
  (void)frame;

  // The luma plane alone takes 33 x 17 = 561 bytes, so 16 cannot hold the picture, and the factory
  // raises instead of returning null.
  IVqMMFContainerPtr tiny = CreateMMFContainer(16);
  EXPECT_TRUE(testing::Raises<Exception>([&] { CreateVqMMFImage(picture, tiny); }, [](const Exception& e) {
    EXPECT_EQ(e.Message(), "Create MFF image failed.");
  }));
}

}  // namespace
}  // namespace vq
