/*
 * Exercises the link between named picture collections and the textures made from them, and the
 * decoding of the pictures themselves. Collections are registered with AddLink, which returns the
 * ID that later image and texture requests use; texture requests without an ID go to the basic
 * collection. Pictures come from solid bitmaps, from raw bytes or from a small JPEG encoder here,
 * and results are read back pixel by pixel. Refusals are checked by their exact texts, and a
 * forced device failure shows the second way of loading a texture.
 */
#include "client_library/render/image_link.h"

#include <gtest/gtest.h>

#include <cstdio>

extern "C" {
#include <jpeglib.h>
}

#include "support/render_host.h"

namespace vq {
namespace {

using testing::PictureCollection;
using testing::RenderHost;
using testing::SolidBitmap;

// Encodes a picture of a single colour in memory with libjpeg and returns a copy of the bytes.
std::vector<uint8_t> Jpeg(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  jpeg_compress_struct info;
  jpeg_error_mgr err;
  // The error manager must be attached before the compressor is created, because creation can
  // already report errors. The standard one ends the process on a fatal error, so no error return
  // is handled here.
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  // A null pointer and zero size make libjpeg allocate the output buffer itself and enlarge it as
  // needed.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = static_cast<JDIMENSION>(w);
  info.image_height = static_cast<JDIMENSION>(h);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 100, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(w) * 3);
  // All scanlines are alike, so this one row is filled once and handed over for each line.
  for (int x = 0; x < w; ++x) row[x * 3] = r, row[x * 3 + 1] = g, row[x * 3 + 2] = b;
  while (info.next_scanline < info.image_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  // The pointer and size are final only after jpeg_finish_compress. Destroying the compressor does
  // not release this buffer, so it is copied first and then freed separately.
  std::vector<uint8_t> bytes(out, out + size);
  jpeg_destroy_compress(&info);
  free(out);
  return bytes;
}

TEST(RenderImageLinkTest, BasicCollectionKeepsOneIDAndCustomOnesGetNewIDs) {
  IVqVCLImageLinkPtr link = CreateVCLImageLink();
  EXPECT_EQ(link->BuiltInCollectionID(TVqVCLImageCollectionType::iltBasic), GUID_NULL);
  auto first = std::make_shared<PictureCollection>();
  auto second = std::make_shared<PictureCollection>();
  // Only the second collection holds "x", so finding it later under the shared ID proves which
  // collection that ID leads to.
  second->Add("x", SolidBitmap(1, 1, 0xFF000000u));
  const TGUID a = link->AddLink(first, TVqVCLImageCollectionType::iltBasic);
  const TGUID b = link->AddLink(second, TVqVCLImageCollectionType::iltBasic);
  EXPECT_EQ(a, b);
  EXPECT_NE(link->RequestImage(a, "x"), nullptr);  // the second request replaced the first
  // Linking the same collection twice as custom still gives two IDs: a custom ID stands for the
  // link, not for the collection.
  const TGUID c1 = link->AddLink(first, TVqVCLImageCollectionType::iltCustom);
  const TGUID c2 = link->AddLink(first, TVqVCLImageCollectionType::iltCustom);
  EXPECT_NE(c1, c2);
  EXPECT_EQ(link->BuiltInCollectionID(TVqVCLImageCollectionType::iltCustom), GUID_NULL);
  // Removing an ID that was never linked must pass without an exception.
  link->RemoveLink(CreateGUID());
  EXPECT_THROW(link->RequestImage(c1, "missing"), EVqVCLImageLinkException);
  second->Add("y", SolidBitmap(1, 1, 0xFF000000u));
  link->RemoveLink(a);
  EXPECT_THROW(link->RequestImage(a, "x"), EVqVCLImageLinkException);
  EXPECT_EQ(link->AddLink(second, TVqVCLImageCollectionType::iltBasic), a);  // the basic ID outlives its entry
  EXPECT_NE(link->RequestImage(a, "y"), nullptr);
}

TEST(RenderImageLinkTest, RefusalsRaiseWithTheirTexts) {
  RenderHost host;
  IVqVCLImageLinkPtr link = CreateVCLImageLink();
  struct Case {
    std::function<void()> Call;
    const char* Text;
  };
  auto pictures = std::make_shared<PictureCollection>();
  pictures->Add("logo", SolidBitmap(2, 2, 0xFFFFFFFFu));
  pictures->AddBytes("junk", {1, 2, 3, 4});
  // The cases share one link and must run in this order. The first two need it empty, the third
  // registers the pictures, and the later ones depend on that registration.
  const Case cases[] = {
      {[&] { link->RequestTexture("logo", *host.DirectX, D3DPOOL_MANAGED, D3DFMT_A8R8G8B8); },
       "TVqVCLImageLink.RequestTexture(). Collection not found."},
      {[&] { link->RequestImage(CreateGUID(), "logo"); }, "TVqVCLImageLink.RequestImage(). Collection not found."},
      {[&] {
         link->AddLink(pictures, TVqVCLImageCollectionType::iltBasic);
         link->RequestTexture("nothing", *host.DirectX, D3DPOOL_MANAGED, D3DFMT_A8R8G8B8);
       },
       "TVqVCLImageLink.RequestTexture(). Image nothing not found."},
      {[&] { link->RequestTexture("logo", *host.DirectX, D3DPOOL_MANAGED, D3DFMT_X8R8G8B8); },
       "TVqVCLImageLink.RequestTexture(). Unsupported input format."},
      {[&] { link->RequestTexture("junk", *host.DirectX, D3DPOOL_MANAGED, D3DFMT_A8R8G8B8); },
       "TVqVCLImageLink.RequestTexture(). Failed to create texture. Image: junk"},
      {[&] {
         // The ID is looked up when the case runs. While the table is being built nothing is
         // linked yet, so it would still be GUID_NULL.
         link->RequestImage(link->BuiltInCollectionID(TVqVCLImageCollectionType::iltBasic), "nothing");
       },
       "TVqVCLImageLink.RequestImage(). Image nothing not found."},
  };
  for (const Case& c : cases) {
    try {
      c.Call();
      // A call that returns normally would otherwise slip through, since the text comparison
      // happens only in the handler.
      ADD_FAILURE() << "no error for: " << c.Text;
    } catch (const EVqVCLImageLinkException& e) {
      EXPECT_STREQ(e.what(), c.Text);
    }
  }
}

TEST(RenderImageLinkTest, PngAndJpegPicturesBecomeTextures) {
  RenderHost host;
  auto pictures = std::make_shared<PictureCollection>();
  pictures->Add("png", SolidBitmap(6, 4, 0x80FF0000u));
  pictures->AddBytes("jpeg", Jpeg(16, 8, 0, 0, 255));
  const TGUID id = host.Link->AddLink(pictures, TVqVCLImageCollectionType::iltCustom);
  const int32_t png = host.Link->RequestTexture(id, "png", *host.DirectX, D3DPOOL_MANAGED, D3DFMT_A8R8G8B8);
  const int32_t jpeg = host.Link->RequestTexture(id, "jpeg", *host.DirectX, D3DPOOL_MANAGED, D3DFMT_A8R8G8B8);
  const auto png_level = host.Resources.GetTexture(png)->Texture->GetSurfaceLevel(0);
  EXPECT_EQ(png_level->GetDesc().Width, 6);
  // This is the last pixel of a 6 by 4 picture, so a wrong size or row stride would show here; the
  // alpha of 0x80 must survive as well.
  EXPECT_EQ(png_level->ReadPixel(5, 3), 0x80FF0000u);
  const auto jpeg_level = host.Resources.GetTexture(jpeg)->Texture->GetSurfaceLevel(0);
  EXPECT_EQ(jpeg_level->GetDesc().Width, 16);
  const uint32_t blue = jpeg_level->ReadPixel(8, 4);
  // JPEG is lossy even at quality 100, so the channels are held to narrow ranges instead of exact
  // values.
  EXPECT_LT((blue >> 16) & 0xFF, 8u);
  EXPECT_GT(blue & 0xFF, 247u);
  // The renderer's own markers came through the link as well.
  EXPECT_GE(host.DirectX->GlobalTexture(TVqGlobalTextures::gtStop), 0);
}

TEST(RenderImageLinkTest, StreamLoaderStandsInWhenTheDirectPathFails) {
  RenderHost host;
  // The failure is armed only after the host is built, so textures made during its construction do
  // not meet it. The request must still succeed, with the texture recorded as loaded from memory.
  host.Recorder->FailCall("CreateTexture", E_FAIL, 1);
  const int32_t id = host.Link->RequestTexture("Stop", *host.DirectX, D3DPOOL_MANAGED, D3DFMT_A8R8G8B8);
  ASSERT_GE(id, 0);
  EXPECT_EQ(host.Resources.GetTexture(id)->Location, TVqDirectXResourceLocation::LOCATION_MEMORY);
  EXPECT_EQ(host.Resources.GetTexture(id)->Texture->GetSurfaceLevel(0)->ReadPixel(1, 1), 0xFF0000FFu);
}

TEST(RenderImageDecodeTest, DamagedAndOversizedPicturesAreRefused) {
  const std::string png = EncodePng(SolidBitmap(3, 3, 0xFF112233u));
  std::vector<uint8_t> bytes(png.begin(), png.end());
  EXPECT_TRUE(DecodePicture(bytes.data(), bytes.size()).Ok);
  EXPECT_FALSE(DecodePicture(bytes.data(), bytes.size() / 2).Ok);
  std::vector<uint8_t> huge = bytes;
  // The width follows the 8-byte signature, the chunk length and the chunk type, so byte 16 is its
  // highest byte and the value becomes 0x7F000003. The chunk's checksum no longer matches either,
  // so the error text is checked to show that the size was the reason.
  huge[16] = 0x7F;  // width in the header: about two billion
  const TVqDecodedPicture refused = DecodePicture(huge.data(), huge.size());
  EXPECT_FALSE(refused.Ok);
  EXPECT_NE(refused.Error.find("refused"), std::string::npos);
  std::vector<uint8_t> jpeg = Jpeg(8, 8, 1, 2, 3);
  EXPECT_TRUE(DecodePicture(jpeg.data(), jpeg.size()).Ok);
  // Forty bytes end inside the JPEG headers, before any picture data.
  EXPECT_FALSE(DecodePicture(jpeg.data(), 40).Ok);
  EXPECT_FALSE(DecodePicture(nullptr, 0).Ok);
}

}  // namespace
}  // namespace vq
