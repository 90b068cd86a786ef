/*
 * Exercises pictures from the format tables up to image files. Most tests build a picture of known
 * size, write a pattern through its AVFrame or pixel pointers, pass it through one operation and
 * compare the bytes. Rows are stepped by line size, because a row may be longer than its visible
 * pixels. The pool tests follow who still holds a block, and the scaler tests compare reused
 * scalers with one made for a single picture. The imaging calls are registered for the whole
 * process, so the test that empties them puts them back.
 */
#include "video/image.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "video/av_codec.h"
#include "video/image_planes.h"
#include "video/imaging/imaging_library.h"

namespace vq {
namespace {

TEST(PixelFormat, TableBothWaysWithSampleGroups) {
  struct Row {
    TVqPixelFormat code;
    AVPixelFormat to_av;
    int size, width;
  };
  // Size and width describe the smallest group of samples: packed 4:2:2 stores two pixels in four
  // bytes, hence 4 and 2. The planar formats list 1 and 1, the figures of their luma plane.
  const Row rows[] = {{pf8Bit, AV_PIX_FMT_GRAY8, 1, 1},        {pfGray8, AV_PIX_FMT_GRAY8, 1, 1},
                      {pfRGB32, AV_PIX_FMT_BGRA, 4, 1},        {pfRGB24, AV_PIX_FMT_RGB24, 3, 1},
                      {pfYUYV422, AV_PIX_FMT_YUYV422, 4, 2},   {pfUYVY422, AV_PIX_FMT_UYVY422, 4, 2},
                      {pfYUV420P, AV_PIX_FMT_YUV420P, 1, 1},   {pfNV12, AV_PIX_FMT_NV12, 1, 1},
                      {pfRGB565, AV_PIX_FMT_RGB565LE, 2, 1}};
  for (const auto& r : rows) {
    EXPECT_EQ(VqPixelFormatToAVPixelFormat(r.code, true), r.to_av) << r.code;
    EXPECT_EQ(GetPixelFormatData(r.code).SampleSize, r.size) << r.code;
    EXPECT_EQ(GetPixelFormatData(r.code).SampleWidth, r.width) << r.code;
    // Two codes share AV_PIX_FMT_GRAY8, and the way back can give only one of them, pf8Bit, so
    // pfGray8 is left out here.
    if (r.code != pfGray8) {
      EXPECT_EQ(AVPixelFormatToVqPixelFormat(r.to_av, true), r.code) << r.code;
    }
  }
  // Some mappings lose detail: the full-range variant becomes plain pfYUV420P, and a DXVA2 surface
  // is reported as pfNV12.
  EXPECT_EQ(AVPixelFormatToVqPixelFormat(AV_PIX_FMT_YUVJ420P, true), pfYUV420P);
  EXPECT_EQ(AVPixelFormatToVqPixelFormat(AV_PIX_FMT_DXVA2_VLD, true), pfNV12);
  EXPECT_EQ(VqPixelFormatToAVPixelFormat(-1, true), AV_PIX_FMT_NONE);
  EXPECT_EQ(AVPixelFormatToVqPixelFormat(AV_PIX_FMT_NONE, true), -1);
  // The second argument chooses what an unmapped code does: false returns AV_PIX_FMT_NONE, true
  // raises. The "no format" values checked above pass without raising even with true.
  for (TVqPixelFormat unmapped : {6, 7, 11}) {
    EXPECT_EQ(VqPixelFormatToAVPixelFormat(unmapped, false), AV_PIX_FMT_NONE);
    try {
      VqPixelFormatToAVPixelFormat(unmapped, true);
      FAIL() << unmapped;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "AVPixelFormatToVqPixelFormat: Unsupported pixel format.");
    }
    try {
      GetPixelFormatData(unmapped);
      FAIL() << unmapped;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "GetPixelFormatData: Unsupported pixel format.");
    }
  }
  EXPECT_EQ(AVPixelFormatToVqPixelFormat(AV_PIX_FMT_YUV444P, false), pfNone);
  EXPECT_THROW(AVPixelFormatToVqPixelFormat(AV_PIX_FMT_YUV444P, true), Exception);
  EXPECT_TRUE(IsHWPixelFormat(pfNV12));
  EXPECT_TRUE(IsHWAVPixelFormat(AV_PIX_FMT_DXVA2_VLD));
  // YV12 stores the V plane before the U plane, so copying to such a surface has to swap the
  // chroma planes of YUV420P.
  EXPECT_EQ(VqPixelFormatToSurfaceFormat(pfYUV420P), D3DFMT_YV12);
  EXPECT_EQ(SurfaceFormatToAVFormat(D3DFMT_YUY2), AV_PIX_FMT_YUYV422);
  EXPECT_THROW(VqPixelFormatToSurfaceFormat(pfUYVY422), Exception);
  EXPECT_THROW(SurfaceFormatToAVFormat(12345), Exception);
}

TEST(Image, EmptyPictureAnswersZeroAndNull) {
  IVqImagePtr image = CreateVqImage();
  EXPECT_EQ(image->GetWidth(), 0);
  EXPECT_EQ(image->GetHeight(), 0);
  EXPECT_EQ(image->GetStride(), 0);
  EXPECT_EQ(image->GetImageSize(), 0);
  EXPECT_EQ(image->GetPtr(), nullptr);
  EXPECT_EQ(image->GetPixelPtr(1, 1), nullptr);
  EXPECT_EQ(image->GetPixelFormat(), pfNone);
  EXPECT_EQ(image->GetHWAdapter(), -1);
  EXPECT_EQ(image->GetRotateType(), rt0);
  EXPECT_EQ(image->GetHWSurface(), nullptr);
  TVqImageRequest request;
  SwsContext* scaler = nullptr;
  EXPECT_EQ(image->GetSWImage(request, scaler), nullptr);
  // An empty picture saves as nothing.
  EXPECT_EQ(image->SaveToVqMem()->GetSize(), 0u);
  EXPECT_NE(image->GetCVqImage(), nullptr);
  // Without an imaging layer the picture operations give empty answers.
  RegisterImagingCalls(TVqImagingCalls{});
  IVqImagePtr bare = CreateVqImage();
  EXPECT_EQ(bare->SaveToVqMem()->GetSize(), 0u);
  EXPECT_THROW(bare->GetCVqImage(), Exception);
  // Restores the process-wide registration, without which GetCVqImage would raise in later tests.
  RegisterImagingCalls(ImagingLibraryCalls());
}

TEST(Image, SizesPointersAndAllocation) {
  IVqImagePtr yuv = CreateVqImageBySizeInPixels(pfYUV420P, 640, 480);
  EXPECT_EQ(yuv->GetStride(), 640);
  // All three planes count: 640 x 480 x 3 / 2 = 460800. For NV12 below, the answer is the luma
  // plane alone, 307200, so it must not be used to size a buffer for a whole NV12 picture.
  EXPECT_EQ(yuv->GetImageSize(), 460800);
  IVqImagePtr nv12 = CreateVqImageBySizeInPixels(pfNV12, 640, 480);
  EXPECT_EQ(nv12->GetImageSize(), 640 * 480);
  EXPECT_TRUE(nv12->IsHWPixelFormat());
  IVqImagePtr yuyv = CreateVqImageBySizeInPixels(pfYUYV422, 64, 8);
  // Pixel 3 lies in the second group of two, and the pointer goes to the start of that group: 3 /
  // 2 = 1, times 4 bytes.
  EXPECT_EQ(yuyv->GetPixelPtr(3, 0), yuyv->GetPtr() + 4);
  EXPECT_EQ(yuyv->GetPixelPtr(0, 2), yuyv->GetPtr() + 2 * yuyv->GetStride());
  EXPECT_EQ(yuyv->GetStride(), 128);
  IVqImagePtr rgb24 = CreateVqImageBySizeInPixels(pfRGB24, 10, 4);
  EXPECT_EQ(rgb24->GetStride(), 30);
  IVqImagePtr gray = CreateVqImageBySizeInPixels(pfGray8, 10, 4);
  // Gray rows are padded to a multiple of 4, so 10 pixels take at least 12 bytes, while the RGB24
  // row above stays at 30.
  EXPECT_EQ(gray->GetStride() % 4, 0);
  // A zero width still gives a picture with a frame, only without planes, so callers must check
  // data[0] and not just the frame.
  IVqImagePtr no_buffers = CreateVqImageBySizeInPixels(pfYUV420P, 0, 480);
  ASSERT_NE(no_buffers->GetAVFrame(), nullptr);
  EXPECT_EQ(no_buffers->GetAVFrame()->data[0], nullptr);
  EXPECT_EQ(AVFrameAllocator(nullptr, 10, 10, pfNone), nullptr);
  EXPECT_THROW(AVFrameAllocator(nullptr, 10, 10, 6), Exception);
}

// The bytes of each plane of a frame (0 past the last plane).
std::array<size_t, 4> PlaneSizes(const AVFrame* f) {
  ptrdiff_t linesizes[4];
  // The FFmpeg function wants ptrdiff_t line sizes while the frame holds int, hence the copy. Its
  // sizes cover whole rows with their padding.
  for (int i = 0; i < 4; ++i) linesizes[i] = f->linesize[i];
  size_t sizes[4] = {};
  // On failure all sizes are 0, which FillPlanes and PlanesHold both treat as a failed check.
  if (av_image_fill_plane_sizes(sizes, static_cast<AVPixelFormat>(f->format), f->height, linesizes) < 0) return {};
  return {sizes[0], sizes[1], sizes[2], sizes[3]};
}

// Fills each plane of the picture (its whole line size, every row) with its own byte.
void FillPlanes(const IVqImagePtr& image, uint8_t first) {
  const AVFrame* f = image->GetAVFrame();
  const auto sizes = PlaneSizes(f);
  // A failed ASSERT in a helper only leaves the helper; the calling test goes on.
  ASSERT_GT(sizes[0], 0u);
  // Neighbouring planes get different bytes (0x40, 0x41, 0x42), so if two of them overlapped, the
  // later fill would spoil the earlier one and PlanesHold would see it.
  for (int i = 0; i < 4 && sizes[i] > 0; ++i) std::memset(f->data[i], first + i, sizes[i]);
}

// True when every plane still holds the bytes FillPlanes wrote.
bool PlanesHold(const AVFrame* f, uint8_t first) {
  const auto sizes = PlaneSizes(f);
  if (sizes[0] == 0) return false;
  for (int i = 0; i < 4 && sizes[i] > 0; ++i) {
    for (size_t k = 0; k < sizes[i]; ++k) {
      if (f->data[i][k] != static_cast<uint8_t>(first + i)) return false;
    }
  }
  return true;
}

TEST(PicturePool, PicturesHaveTheUnpooledLayoutWithWholeAlignedPlanes) {
  struct Case {
    TVqPixelFormat format;
    int w, h;
  };
  const Case cases[] = {{pfYUV420P, 642, 362}, {pfUYVY422, 800, 480}, {pfYUYV422, 34, 6}, {pfGray8, 10, 4},
                        {pfRGB32, 33, 7},     {pfRGB24, 10, 3},      {pfNV12, 66, 48},   {pfRGB565, 9, 5}};
  TVqPicturePool pool;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    IVqImagePtr pooled = pool.Get(c.format, c.w, c.h);
    // The unpooled picture is the reference: code that reads line sizes and plane pointers must
    // not notice where a picture came from.
    IVqImagePtr plain = CreateVqImageBySizeInPixels(c.format, c.w, c.h);
    ASSERT_NE(pooled, nullptr);
    EXPECT_EQ(pooled->GetWidth(), c.w);
    EXPECT_EQ(pooled->GetHeight(), c.h);
    EXPECT_EQ(pooled->GetPixelFormat(), c.format);
    EXPECT_EQ(pooled->GetAVPixelFormat(), plain->GetAVPixelFormat());
    EXPECT_EQ(pooled->GetImageSize(), plain->GetImageSize());
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(pooled->GetAVFrame()->linesize[i], plain->GetAVFrame()->linesize[i]) << "plane " << i;
      EXPECT_EQ(pooled->GetAVFrame()->data[i] == nullptr, plain->GetAVFrame()->data[i] == nullptr) << "plane " << i;
      // A missing plane has a null pointer, which also passes this check; the line before makes
      // sure that planes are missing only where the reference lacks them.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(pooled->GetAVFrame()->data[i]) % 64, 0u) << "plane " << i;
    }
    // Planes do not overlap and lie inside the block (the sanitizer sees any write past it).
    FillPlanes(pooled, 0x40);
    EXPECT_TRUE(PlanesHold(pooled->GetAVFrame(), 0x40));
  }
  IVqImagePtr empty = pool.Get(pfYUV420P, 0, 480);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->GetPtr(), nullptr);
  EXPECT_THROW(pool.Get(6, 10, 10), Exception);
}

TEST(PicturePool, AHeldPictureIsNeverHandedOutAgainAndALetGoBlockIsReused) {
  TVqPicturePool pool;
  IVqImagePtr a = pool.Get(pfUYVY422, 64, 16);
  FillPlanes(a, 0x11);
  // Kept only to compare addresses later; it is not read through after the picture is gone.
  uint8_t* const a_block = a->GetPtr();
  IVqImagePtr b = pool.Get(pfUYVY422, 64, 16);
  EXPECT_NE(b->GetPtr(), a_block);
  FillPlanes(b, 0x22);
  EXPECT_TRUE(PlanesHold(a->GetAVFrame(), 0x11));

  // A reference to the planes alone (an encoder keeping the frame) holds the block as well.
  AVFrame* planes = av_frame_clone(a->GetAVFrame());
  ASSERT_NE(planes, nullptr);
  a.reset();
  EXPECT_EQ(pool.IdleCount(), 0u);
  IVqImagePtr c = pool.Get(pfUYVY422, 64, 16);
  EXPECT_NE(c->GetPtr(), a_block);
  FillPlanes(c, 0x33);
  EXPECT_TRUE(PlanesHold(planes, 0x11));
  av_frame_free(&planes);
  EXPECT_EQ(pool.IdleCount(), 1u);
  IVqImagePtr d = pool.Get(pfUYVY422, 64, 16);
  // The block idle since the clone was freed is handed out before a new one is allocated, which
  // brings the idle count back to 0.
  EXPECT_EQ(d->GetPtr(), a_block);
  EXPECT_EQ(pool.IdleCount(), 0u);

  // Idle blocks are bounded, whatever was live at once.
  std::vector<IVqImagePtr> many;
  for (int i = 0; i < 6; ++i) many.push_back(pool.Get(pfUYVY422, 64, 16));
  many.clear();
  // Six blocks come back at once, but no more than kIdlePictures stay; the rest are not kept.
  EXPECT_EQ(pool.IdleCount(), TVqPicturePool::kIdlePictures);

  // A new size starts afresh: blocks of the old size never come back to be handed out.
  IVqImagePtr larger = pool.Get(pfUYVY422, 128, 16);
  b.reset();
  c.reset();
  d.reset();
  EXPECT_EQ(pool.IdleCount(), 0u);
  larger.reset();
  EXPECT_EQ(pool.IdleCount(), 1u);
}

TEST(PicturePool, APictureOutlivesItsPool) {
  auto pool = std::make_unique<TVqPicturePool>();
  IVqImagePtr image = pool->Get(pfYUV420P, 32, 16);
  // The pool goes first while the picture is still held. The picture's own reference has to keep
  // the block valid, and its later release must not reach into the destroyed pool.
  pool.reset();
  FillPlanes(image, 0x55);
  EXPECT_TRUE(PlanesHold(image->GetAVFrame(), 0x55));
}

TEST(Image, SetPixelFormatConvertsInPlace) {
  IVqImagePtr image = CreateVqImageBySizeInPixels(pfRGB32, 64, 48);
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) {
      uint8_t* p = image->GetPixelPtr(x, y);
      p[0] = p[1] = p[2] = 200;
      p[3] = 255;
    }
  }
  image->SetRotateType(rt90);
  AVFrame* before = image->GetAVFrame();
  image->SetPixelFormat(pfRGB32);
  // Asking for the format the picture already has keeps the same frame, so pointers into it stay
  // good; a real conversion keeps the size and the rotation.
  EXPECT_EQ(image->GetAVFrame(), before);
  image->SetPixelFormat(pfYUV420P);
  EXPECT_EQ(image->GetPixelFormat(), pfYUV420P);
  EXPECT_EQ(image->GetWidth(), 64);
  EXPECT_EQ(image->GetRotateType(), rt90);
  // 16 + 200 x 219 / 255 is about 188. The whole picture has one colour, so it does not matter
  // which luma byte is read.
  EXPECT_NEAR(image->GetPtr()[100], 188, 6);  // grey 200 in limited-range luma
  EXPECT_THROW(image->SetPixelFormat(6), Exception);

  IVqImagePtr scaled = CreateScaledVqImage(image, 32, 24);
  EXPECT_EQ(scaled->GetWidth(), 32);
  EXPECT_EQ(scaled->GetPixelFormat(), pfYUV420P);
  IVqImagePtr converted = CreateConvertedVqImage(image, pfRGB565);
  EXPECT_EQ(converted->GetPixelFormat(), pfRGB565);
  EXPECT_EQ(converted->GetHeight(), 48);
}

// A picture's visible bytes, plane by plane.
std::vector<uint8_t> VisibleBytes(const AVFrame& f) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f.format));
  std::vector<uint8_t> bytes;
  for (int p = 0; p < 4 && f.data[p] != nullptr; ++p) {
    // Takes the visible row length, not the line size, so frames with different padding can be
    // compared byte for byte.
    const int row_bytes = av_image_get_linesize(static_cast<AVPixelFormat>(f.format), f.width, p);
    // Only planes 1 and 2 are subsampled, and their row count rounds up for odd heights.
    const int rows = p == 1 || p == 2 ? AV_CEIL_RSHIFT(f.height, desc->log2_chroma_h) : f.height;
    for (int y = 0; y < rows; ++y) {
      const uint8_t* row = f.data[p] + y * f.linesize[p];
      bytes.insert(bytes.end(), row, row + row_bytes);
    }
  }
  return bytes;
}

// Scalers are kept for reuse: whatever was scaled before and on whichever threads, a picture
// comes out as a scaler made for it alone makes it. The full-range source has the sizes of a
// limited-range one before it (its scaler also converts the range).
TEST(Image, ScaledPicturesComeOutAsFromAScalerOfTheirOwn) {
  struct Case {
    AVPixelFormat src;
    int src_width, src_height;
    TVqPixelFormat dst;
    int dst_width, dst_height;
  };
  const std::vector<Case> cases = {{AV_PIX_FMT_YUV420P, 64, 48, pfYUV420P, 32, 24},
                                   {AV_PIX_FMT_YUVJ420P, 64, 48, pfYUV420P, 32, 24},
                                   {AV_PIX_FMT_YUV420P, 64, 48, pfYUV420P, 96, 72},
                                   {AV_PIX_FMT_YUV420P, 64, 48, pfRGB32, 64, 48},
                                   {AV_PIX_FMT_YUV420P, 40, 30, pfYUV420P, 32, 24}};
  struct Prepared {
    IVqImagePtr source;
    std::vector<uint8_t> expected;
  };
  std::vector<Prepared> prepared;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    AVFrame* f = av_frame_alloc();
    f->format = c.src;
    f->width = c.src_width;
    f->height = c.src_height;
    ASSERT_EQ(av_frame_get_buffer(f, 0), 0);
    for (int p = 0; p < 3; ++p) {
      const int rows = p == 0 ? c.src_height : c.src_height / 2, cols = p == 0 ? c.src_width : c.src_width / 2;
      for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
          // The case number goes into the pattern, so sources of equal size still differ and a
          // result mixed up between cases is noticed.
          f->data[p][y * f->linesize[p] + x] = static_cast<uint8_t>(16 + x * 3 + y * 5 + p * 40 + i * 7);
        }
      }
    }
    Prepared item{CreateVqImageFromAVFrame(f, -1), {}};
    AVFrame* own = av_frame_alloc();
    own->format = VqPixelFormatToAVPixelFormat(c.dst, true);
    own->width = c.dst_width;
    own->height = c.dst_height;
    ASSERT_EQ(av_frame_get_buffer(own, 1), 0);
    // The comparison is byte for byte, so the reference has to use the same scaling method as
    // CreateConvertedVqImage.
    SwsContext* sws = CreateScaler(c.src_width, c.src_height, c.src, c.dst_width, c.dst_height, own->format, SWS_POINT);
    ASSERT_NE(sws, nullptr);
    ASSERT_GT(sws_scale(sws, f->data, f->linesize, 0, c.src_height, own->data, own->linesize), 0);
    sws_freeContext(sws);
    item.expected = VisibleBytes(*own);
    av_frame_free(&own);
    prepared.push_back(std::move(item));
  }
  auto scale = [&](size_t i) {
    const Case& c = cases[i];
    return CreateConvertedVqImage(prepared[i].source, c.dst, c.dst_width, c.dst_height);
  };
  // In order, then backwards, so every case meets scalers kept from others.
  for (size_t round = 0; round < 2; ++round) {
    for (size_t n = 0; n < cases.size(); ++n) {
      const size_t i = round == 0 ? n : cases.size() - 1 - n;
      const IVqImagePtr out = scale(i);
      ASSERT_NE(out->GetAVFrame(), nullptr) << i;
      EXPECT_EQ(VisibleBytes(*out->GetAVFrame()), prepared[i].expected) << "case " << i << ", round " << round;
    }
  }
  // The threads only count mismatches; the check itself runs on the main thread after the joins.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 100; ++k) {
        // Each thread starts at another case: in step 0 they take cases 0 to 3, so scalers for
        // different sizes and formats are wanted at the same time.
        const size_t i = static_cast<size_t>(t + k) % cases.size();
        if (VisibleBytes(*scale(i)->GetAVFrame()) != prepared[i].expected) wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Image, PlaneCopiesRoundTripWithPaddedLinesInYV12Order) {
  IVqImagePtr image = CreateVqImageBySizeInPixels(pfYUV420P, 8, 4);
  AVFrame* f = image->GetAVFrame();
  for (int p = 0; p < 3; ++p) {
    const int rows = p == 0 ? 4 : 2, cols = p == 0 ? 8 : 4;
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < cols; ++x) f->data[p][y * f->linesize[p] + x] = static_cast<uint8_t>(p * 100 + y * 10 + x);
    }
  }
  const int line = 12;  // padded: 12 luma bytes a row, 6 chroma bytes
  // The packed layout is 4 luma rows of 12 bytes, then two chroma blocks of 2 rows of 6, 72 bytes
  // in all. The 0xEE fill shows which bytes the copy did not touch.
  std::vector<uint8_t> packed(static_cast<size_t>(line * 4 + 6 * 2 * 2), 0xEE);
  MoveVqImage(image, packed.data(), line);
  EXPECT_EQ(packed[line * 1 + 3], 13);           // Y row 1, x 3
  // Each source byte is plane x 100 + row x 10 + x, so 212 names plane 2, row 1, x 2. It sits
  // right after the 48 luma bytes plus one chroma row.
  EXPECT_EQ(packed[line * 4 + 6 * 1 + 2], 212);  // first chroma block is V (plane 2), row 1
  EXPECT_EQ(packed[line * 4 + 12 + 1], 101);     // then U (plane 1), row 0
  EXPECT_EQ(packed[8], 0xEE);                    // the padding is left alone

  IVqImagePtr back = CreateVqImageBySizeInPixels(pfYUV420P, 8, 4);
  MoveToVqImage(back, packed.data(), line);
  for (int p = 0; p < 3; ++p) {
    const int rows = p == 0 ? 4 : 2, cols = p == 0 ? 8 : 4;
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < cols; ++x) {
        EXPECT_EQ(back->GetAVFrame()->data[p][y * back->GetAVFrame()->linesize[p] + x], f->data[p][y * f->linesize[p] + x]);
      }
    }
  }

  IVqImagePtr nv12 = CreateVqImageBySizeInPixels(pfNV12, 8, 4);
  // NV12 at 8 x 4 takes 4 luma rows and 2 interleaved chroma rows of 8 bytes, 48 in all. The
  // second chroma row is row 5 of the buffer, so its byte 5 holds 8 x 5 + 5 = 45.
  std::vector<uint8_t> nv(static_cast<size_t>(8 * 6));
  for (size_t i = 0; i < nv.size(); ++i) nv[i] = static_cast<uint8_t>(i);
  MoveToVqImage(nv12, nv.data(), 8);
  EXPECT_EQ(nv12->GetAVFrame()->data[1][nv12->GetAVFrame()->linesize[1] + 5], 8 * 5 + 5);
}

// ---- Picture files ----

std::string Probe(const std::string& file) {
  // Runs ffprobe through the shell, so it must be on the path, and the file name may not contain a
  // single quote. Its error output joins the result, so a failed comparison shows the reason.
  std::string command = "ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height,pix_fmt "
                        "-of csv=p=0 '" + file + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  std::array<char, 256> buf{};
  while (fgets(buf.data(), buf.size(), pipe) != nullptr) out += buf.data();
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(ImageFile, WritesJPEGAndPNGThatFFprobeReadsAndReadsThemBack) {
  // The process id keeps parallel runs apart. The directory is not created here: SaveToBitmap has
  // to make the missing folders, also the nested ones of a/b/pic.png.
  const auto dir = std::filesystem::temp_directory_path() / ("vq_image_test_" + std::to_string(getpid()));
  IVqImagePtr image = CreateVqImageBySizeInPixels(pfRGB32, 96, 64);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 96; ++x) {
      uint8_t* p = image->GetPixelPtr(x, y);
      p[0] = static_cast<uint8_t>(x * 2);
      p[1] = static_cast<uint8_t>(y * 3);
      p[2] = 100;
      p[3] = 255;
    }
  }
  struct Case {
    std::string name;
    const char* probed;
  };
  // The extension chooses the encoder: .png in either case gives PNG, while .jpg, .bmp and a name
  // without extension all give JPEG.
  const Case cases[] = {{"a/b/pic.png", "png,96,64,rgb24"},
                        {"pic.PNG", "png,96,64,rgb24"},
                        {"pic.jpg", "mjpeg,96,64,yuvj420p"},
                        {"pic.bmp", "mjpeg,96,64,yuvj420p"},
                        {"noext", "mjpeg,96,64,yuvj420p"}};
  for (const auto& c : cases) {
    const std::string file = (dir / c.name).string();
    image->SaveToBitmap(file);
    EXPECT_EQ(Probe(file), c.probed) << c.name;
  }
  IVqImagePtr loaded = CreateVqImage();
  // The last argument divides the size: 96 x 64 at 2 becomes 48 x 32.
  loaded->LoadFromBitmap((dir / "pic.PNG").string(), pfYUV420P, 2);
  EXPECT_EQ(loaded->GetWidth(), 48);
  EXPECT_EQ(loaded->GetHeight(), 32);
  EXPECT_EQ(loaded->GetPixelFormat(), pfYUV420P);
  IVqImagePtr jpeg = CreateVqImage();
  jpeg->LoadFromBitmap((dir / "pic.jpg").string(), pfRGB32, 1);
  EXPECT_EQ(jpeg->GetWidth(), 96);
  // Red is 100 in every source pixel, so JPEG loss is the only difference to allow for, whichever
  // pixel is read.
  EXPECT_NEAR(jpeg->GetPixelPtr(40, 20)[2], 100, 12);  // red channel survives the round trip

  // A missing file leaves the picture as it was; an unmapped format raises.
  jpeg->LoadFromBitmap((dir / "missing.png").string(), pfRGB32, 1);
  EXPECT_EQ(jpeg->GetWidth(), 96);
  EXPECT_THROW(jpeg->LoadFromBitmap((dir / "pic.jpg").string(), 7, 1), Exception);
  // An empty picture writes nothing.
  CreateVqImage()->SaveToBitmap((dir / "empty.png").string());
  EXPECT_FALSE(std::filesystem::exists(dir / "empty.png"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vq
