// Bitmaps, icons and DDS textures made here byte by byte: each layout decodes to the pixels it
// holds, and damaged, oversized or unsupported ones are refused with a reason.
#include "client_library/render/picture_formats.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace vq {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes the low byte first, as all three formats store their numbers, and drops anything above 16
// bits: 0x7C00 becomes 00 7C.
void Put16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}
// Overwrites four bytes in place without growing the buffer, so all of them must already exist.
// Cases use it to fill or damage a field at a known offset.
void Set32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// An info header (40 bytes, or 108 for V4 with masks in it).
Bytes InfoHeader(int32_t w, int32_t h, int bpp, uint32_t compression, uint32_t colours, uint32_t size = 40) {
  Bytes b;
  Put32(b, size);
  // A negative height keeps its two's complement bits through the cast, which is how a top-down
  // bitmap is marked.
  Put32(b, uint32_t(w));
  Put32(b, uint32_t(h));
  Put16(b, 1);
  Put16(b, uint32_t(bpp));
  Put32(b, compression);
  Put32(b, 0);
  Put32(b, 2835);
  Put32(b, 2835);
  Put32(b, colours);
  Put32(b, 0);
  // For 108 this adds zeroed room, whose masks the caller fills in. For 20 it cuts the header
  // short, which the refusal of an unknown header size uses.
  b.resize(size, 0);
  return b;
}

// A file around a header, palette or masks, and pixel rows (each padded to 4 bytes here).
Bytes BmpFile(const Bytes& header, const Bytes& extra, const std::vector<Bytes>& rows) {
  Bytes b{'B', 'M'};
  // The file size is not known yet, so zero holds its place until the rows are in; the last step
  // writes it at offset 2.
  Put32(b, 0);
  Put32(b, 0);
  // The pixels begin after the 14-byte file header, the info header and the palette or masks. With
  // a 40-byte header and 12 bytes of masks that is 66.
  Put32(b, uint32_t(14 + header.size() + extra.size()));
  b.insert(b.end(), header.begin(), header.end());
  b.insert(b.end(), extra.begin(), extra.end());
  for (Bytes r : rows) {
    // Rounds the length up to a multiple of four: three 24-bit pixels take 9 bytes and are stored
    // as 12. The row is a copy, so the caller's data keeps its length.
    r.resize((r.size() + 3) / 4 * 4, 0);
    b.insert(b.end(), r.begin(), r.end());
  }
  Set32(b, 2, uint32_t(b.size()));
  return b;
}

Bytes Palette(const std::vector<uint32_t>& colours) {
  Bytes b;
  // Each entry is stored as blue, green, red and a zero byte. Although the alpha is dropped here,
  // the decoded colours are expected to be opaque.
  for (uint32_t c : colours) Put32(b, c & 0xFFFFFF);
  return b;
}

// Coordinates count from the top left of the decoded picture, whatever order the file stores its
// rows in.
struct PixelProbe {
  int32_t X, Y;
  uint32_t Argb;
};

// Make builds the bytes only when the case runs, so the table itself holds just small functions
// and expected values.
struct DecodeCase {
  const char* Name;
  std::function<Bytes()> Make;
  int32_t Width, Height;
  std::vector<PixelProbe> Probes;
};

// Colours are written as alpha, red, green, blue from the highest byte down, while the same pixel
// lies in a file as blue, green, red, alpha.
constexpr uint32_t kRed = 0xFFFF0000u, kGreen = 0xFF00FF00u, kBlue = 0xFF0000FFu, kWhite = 0xFFFFFFFFu,
                   kBlack = 0xFF000000u;

// Rows are listed in file order, so for a positive height the first one is the bottom of the
// picture. In the palette case, index 7 lies beyond the three colours and must give opaque black.
// In the 1-bit case the highest bit is the leftmost pixel, so the ninth pixel is the top bit of
// the second byte.
const DecodeCase kBmpCases[] = {
    {"24 bits, bottom-up rows padded to 4 bytes",
     [] {
       // Rows are stored bottom first: the second row holds the top of the picture.
       return BmpFile(InfoHeader(3, 2, 24, 0, 0), {},
                      {{0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0}, {0, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0}});
     },
     3, 2, {{0, 0, kRed}, {1, 0, kGreen}, {2, 0, kBlue}, {0, 1, kBlue}, {1, 1, kWhite}, {2, 1, kBlack}}},
    {"32 bits top-down, the fourth byte is not alpha",
     [] { return BmpFile(InfoHeader(2, -2, 32, 0, 0), {}, {{0, 0, 0xFF, 0, 0xFF, 0, 0, 0}, {0, 0xFF, 0, 0, 0, 0, 0, 0}}); },
     2, 2, {{0, 0, kRed}, {1, 0, kBlue}, {0, 1, kGreen}, {1, 1, kBlack}}},
    {"8 bits through a palette of three colours",
     [] { return BmpFile(InfoHeader(3, 1, 8, 0, 3), Palette({kRed, kGreen, kBlue}), {{2, 1, 7}}); },
     3, 1, {{0, 0, kBlue}, {1, 0, kGreen}, {2, 0, kBlack}}},
    {"1 bit, nine pixels across two bytes",
     [] { return BmpFile(InfoHeader(9, 1, 1, 0, 0), Palette({kBlack, kWhite}), {{0b10000001, 0b10000000}}); },
     9, 1, {{0, 0, kWhite}, {1, 0, kBlack}, {7, 0, kWhite}, {8, 0, kWhite}}},
    {"4 bits",
     [] { return BmpFile(InfoHeader(3, 1, 4, 0, 16), Palette({kBlack, kRed, kGreen, kBlue, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), {{0x12, 0x30}}); },
     3, 1, {{0, 0, kRed}, {1, 0, kGreen}, {2, 0, kBlue}}},
    {"16 bits in the default 5-5-5 layout",
     [] {
       Bytes row;
       // 0x7C00 sets all five red bits and 0x001F all five blue ones. A full 5-bit channel must
       // widen to 0xFF, not to 0xF8.
       Put16(row, 0x7C00);
       Put16(row, 0x001F);
       return BmpFile(InfoHeader(2, 1, 16, 0, 0), {}, {row});
     },
     2, 1, {{0, 0, kRed}, {1, 0, kBlue}}},
    {"16 bits with 5-6-5 masks after the header",
     [] {
       Bytes masks, row;
       // With compression 3 the red, green and blue masks follow the 40-byte header in that order,
       // in the place where a palette would be.
       Put32(masks, 0xF800);
       Put32(masks, 0x07E0);
       Put32(masks, 0x001F);
       Put16(row, 0x07E0);
       Put16(row, 0xF800);
       return BmpFile(InfoHeader(2, 1, 16, 3, 0), masks, {row});
     },
     2, 1, {{0, 0, kGreen}, {1, 0, kRed}}},
    {"32 bits with an alpha mask in a V4 header",
     [] {
       Bytes h = InfoHeader(1, 1, 32, 3, 0, 108);
       // In the longer header the masks lie inside it, from offset 40, so nothing is passed as
       // extra data. The bytes 00 00 FF 80 read as 0x80FF0000, and the alpha mask makes 0x80
       // count.
       Set32(h, 40, 0x00FF0000);
       Set32(h, 44, 0x0000FF00);
       Set32(h, 48, 0x000000FF);
       Set32(h, 52, 0xFF000000);
       return BmpFile(h, {}, {{0x00, 0x00, 0xFF, 0x80}});
     },
     1, 1, {{0, 0, 0x80FF0000u}}},
    {"core header with a three-byte palette",
     [] {
       Bytes h;
       // This older header is 12 bytes long with 16-bit width and height, followed by planes and
       // bits per pixel. Its palette entries have no fourth byte, so the six bytes are red and
       // then blue, and the bits 0 and 1 select them in turn.
       Put32(h, 12);
       Put16(h, 2);
       Put16(h, 1);
       Put16(h, 1);
       Put16(h, 1);
       return BmpFile(h, {0, 0, 0xFF, 0xFF, 0, 0}, {{0b01000000}});
     },
     2, 1, {{0, 0, kRed}, {1, 0, kBlue}}},
};

// Each case decodes to its size and probes; a probe of alpha 0 asks only for a clear pixel
// (its colour does not matter).
void ExpectDecodes(const DecodeCase* begin, const DecodeCase* end,
                   TVqDecodedPicture (*decode)(const uint8_t*, size_t)) {
  for (const DecodeCase* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->Name);
    const Bytes b = c->Make();
    const TVqDecodedPicture p = decode(b.data(), b.size());
    // A failed assertion leaves the whole function, so later cases do not run after one that fails
    // to decode or has the wrong size. That keeps the probes from reading outside the bitmap.
    ASSERT_TRUE(p.Ok) << p.Error;
    ASSERT_EQ(p.Bitmap.Width, c->Width);
    ASSERT_EQ(p.Bitmap.Height, c->Height);
    for (const PixelProbe& probe : c->Probes) {
      const uint32_t got = p.Bitmap.Pixel(probe.X, probe.Y);
      if ((probe.Argb >> 24) == 0) {
        EXPECT_EQ(got >> 24, 0u) << probe.X << ", " << probe.Y;
      } else {
        EXPECT_EQ(got, probe.Argb) << probe.X << ", " << probe.Y;
      }
    }
  }
}

TEST(RenderPictureFormatsBmp, DecodesEachLayout) {
  ExpectDecodes(std::begin(kBmpCases), std::end(kBmpCases), DecodeBmp);
}

struct RefusalCase {
  const char* Name;
  std::function<Bytes()> Make;
  const char* Reason;  // a part of the error text
};

// Each case aims at one check, and the rest of its data is made to fit. The oversized palette, for
// example, really supplies 300 * 4 = 1200 bytes, so only the count is wrong for 1 bit a pixel.
// INT32_MIN is included because it has no positive counterpart in 32 bits, so the sign cannot
// simply be removed.
const RefusalCase kBmpRefusals[] = {
    {"no signature", [] { return Bytes(64, 0); }, "not a bitmap"},
    {"pixels cut short",
     [] {
       // Four rows of 12 bytes are needed here, but the file holds a single row of 4.
       Bytes b = BmpFile(InfoHeader(4, 4, 24, 0, 0), {}, {{1, 2, 3}});
       return b;
     },
     "truncated"},
    {"zero width", [] { return BmpFile(InfoHeader(0, 4, 24, 0, 0), {}, {}); }, "refused"},
    {"wider than the limit", [] { return BmpFile(InfoHeader(9000, 1, 24, 0, 0), {}, {}); }, "refused"},
    {"the lowest height there is", [] { return BmpFile(InfoHeader(1, INT32_MIN, 24, 0, 0), {}, {}); }, "refused"},
    {"run-length compressed", [] { return BmpFile(InfoHeader(1, 1, 8, 1, 0), Palette({kRed}), {{0}}); }, "compressed"},
    {"unknown header size", [] { return BmpFile(InfoHeader(1, 1, 24, 0, 0, 20), {}, {{0, 0, 0}}); }, "not known"},
    {"seven bits a pixel", [] { return BmpFile(InfoHeader(1, 1, 7, 0, 0), {}, {{0}}); }, "bits per pixel"},
    {"palette larger than the depth allows",
     [] { return BmpFile(InfoHeader(1, 1, 1, 0, 300), Bytes(1200, 0), {{0}}); },
     "palette"},
    {"palette past the end", [] { return BmpFile(InfoHeader(1, 1, 8, 0, 256), {}, {}); }, "palette truncated"},
    {"pixel offset past the end",
     [] {
       Bytes b = BmpFile(InfoHeader(1, 1, 24, 0, 0), {}, {{0, 0, 0}});
       // Offset 10 in the file header says where the pixels start; this value points far beyond
       // the end.
       Set32(b, 10, 0x7FFFFFFF);
       return b;
     },
     "outside"},
    {"masks on a palette picture", [] { return BmpFile(InfoHeader(1, 1, 8, 3, 0), Bytes(12, 0), {{0}}); }, "masks"},
};

void ExpectRefusals(const RefusalCase* begin, const RefusalCase* end,
                    const std::function<TVqDecodedPicture(const Bytes&)>& decode) {
  for (const RefusalCase* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->Name);
    const TVqDecodedPicture p = decode(c->Make());
    EXPECT_FALSE(p.Ok);
    // The text is compared in part, so a picture refused for some other reason fails the case.
    // These checks do not stop the loop, and the remaining cases still run.
    EXPECT_NE(p.Error.find(c->Reason), std::string::npos) << p.Error;
  }
}

TEST(RenderPictureFormatsBmp, RefusesDamagedAndOversizedBitmaps) {
  ExpectRefusals(std::begin(kBmpRefusals), std::end(kBmpRefusals),
                 [](const Bytes& b) { return DecodeBmp(b.data(), b.size()); });
}

// ---- Icons --------------------------------------------------------------------------------------

// An icon file of one picture.
Bytes IconFile(const Bytes& picture, uint8_t w, uint8_t h) {
  Bytes b;
  Put16(b, 0);
  Put16(b, 1);
  Put16(b, 1);
  b.push_back(w);
  b.push_back(h);
  b.push_back(0);
  b.push_back(0);
  Put16(b, 1);
  Put16(b, 32);
  Put32(b, uint32_t(picture.size()));
  // The 6-byte directory head and one 16-byte entry come before the picture, so it starts at 22.
  // The size lies at offset 14 and this field at 18, where a refusal case overwrites it.
  Put32(b, 22);
  b.insert(b.end(), picture.begin(), picture.end());
  return b;
}

// An icon bitmap: header with the doubled height, colour rows, then mask rows (bottom-up).
Bytes IconPicture(int32_t w, int32_t h, int bpp, const Bytes& palette, const std::vector<Bytes>& colour_rows,
                  const std::vector<Bytes>& mask_rows) {
  // The header's height counts the colour rows and the mask rows together, so a picture 2 high is
  // stored as 4. No file header precedes it inside an icon.
  Bytes b = InfoHeader(w, h * 2, bpp, 0, 0);
  b.insert(b.end(), palette.begin(), palette.end());
  // The order matters: the mask is found directly after the colour rows, and both are padded to 4
  // bytes a row.
  for (const auto* rows : {&colour_rows, &mask_rows}) {
    for (Bytes r : *rows) {
      r.resize((r.size() + 3) / 4 * 4, 0);
      b.insert(b.end(), r.begin(), r.end());
    }
  }
  return b;
}

const DecodeCase kIconCases[] = {
    {"8 bits: the mask makes the set pixels clear",
     [] {
       Bytes palette = Palette({kRed, kGreen});
       // The header gives a colour count of 0, which at 8 bits means a full palette, so all 256
       // entries have to be present.
       palette.resize(256 * 4, 0);
       // Rows are bottom-up in both parts. The colours 0, 1 belong to y = 1, where the mask 01
       // clears x = 1; the colours 1, 0 belong to y = 0, where the mask 10 clears x = 0.
       return IconFile(IconPicture(2, 2, 8, palette, {{0, 1}, {1, 0}}, {{0b01000000}, {0b10000000}}), 2, 2);
     },
     2, 2, {{0, 1, kRed}, {1, 1, 0x0000FF00u}, {0, 0, 0x00FF0000u}, {1, 0, kRed}}},
    {"32 bits carry their own alpha",
     [] {
       // The mask bit is set, which alone would make the pixel clear. The expected alpha of 0x40
       // shows that a picture with its own alpha takes precedence.
       return IconFile(IconPicture(1, 1, 32, {}, {{0xFF, 0, 0, 0x40}}, {{0x80}}), 1, 1);
     },
     1, 1, {{0, 0, 0x400000FFu}}},
    {"32 bits of zero alpha fall back to the mask",
     [] { return IconFile(IconPicture(2, 1, 32, {}, {{0xFF, 0, 0, 0, 0, 0xFF, 0, 0}}, {{0b01000000}}), 2, 1); },
     2, 1, {{0, 0, kBlue}, {1, 0, 0x0000FF00u}}},
    {"an embedded PNG",
     [] {
       TVqBitmap b(3, 2, 32);
       for (int y = 0; y < 2; ++y) {
         // Copying the 32-bit value as it lies in memory gives blue, green, red, alpha on a
         // little-endian machine, which is the byte order of the bitmap's rows.
         for (int x = 0; x < 3; ++x) std::memcpy(b.Row(y) + x * 4, &kGreen, 4);
       }
       const std::string png = EncodePng(b);
       return IconFile(Bytes(png.begin(), png.end()), 3, 2);
     },
     3, 2, {{2, 1, kGreen}}},
};

TEST(RenderPictureFormatsIcon, DecodesTheFirstPictureWithItsTransparency) {
  ExpectDecodes(std::begin(kIconCases), std::end(kIconCases), DecodeIcon);
}

const RefusalCase kIconRefusals[] = {
    {"not an icon directory", [] { return Bytes{1, 0, 1, 0, 1, 0}; }, "not an icon"},
    {"no pictures", [] { return Bytes{0, 0, 1, 0, 0, 0}; }, "not an icon"},
    {"directory cut short", [] { return Bytes{0, 0, 1, 0, 1, 0, 16, 16}; }, "directory truncated"},
    {"picture outside the file",
     [] {
       Bytes b = IconFile(IconPicture(1, 1, 32, {}, {{0, 0, 0, 0}}, {{0}}), 1, 1);
       // The picture is 40 + 4 + 4 = 48 bytes long. Added to this offset in 32 bits, the sum would
       // wrap around to 32, which lies inside the 70-byte file, so a bounds check must not rely on
       // such a sum.
       Set32(b, 18, 0xFFFFFFF0u);
       return b;
     },
     "outside"},
    {"mask cut short",
     [] {
       // The header and the colour row are complete; only the mask row is left out.
       Bytes b = IconFile(IconPicture(1, 1, 32, {}, {{0, 0, 0, 0}}, {}), 1, 1);
       return b;
     },
     "mask truncated"},
    {"a damaged embedded PNG",
     [] { return IconFile({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0}, 1, 1); },
     "icon picture"},
};

TEST(RenderPictureFormatsIcon, RefusesDamagedIcons) {
  ExpectRefusals(std::begin(kIconRefusals), std::end(kIconRefusals),
                 [](const Bytes& b) { return DecodeIcon(b.data(), b.size()); });
}

// ---- DDS ----------------------------------------------------------------------------------------

Bytes DdsHeader(uint32_t w, uint32_t h, uint32_t pixel_flags, const char* four_cc, uint32_t bits,
                std::array<uint32_t, 4> masks = {}) {
  // The four magic bytes and the 124-byte header make 128 bytes, after which the pixel data
  // begins. Height is stored before width.
  Bytes b{'D', 'D', 'S', ' '};
  Put32(b, 124);
  Put32(b, 0x1007);
  Put32(b, h);
  Put32(b, w);
  // Zeroes the fields up to offset 76, where the 32-byte pixel format block starts with its own
  // size.
  b.resize(76, 0);
  Put32(b, 32);
  Put32(b, pixel_flags);
  // A null code writes four zero bytes, for formats described by bit count and masks. Any other
  // code must have at least four characters.
  for (int i = 0; i < 4; ++i) b.push_back(four_cc ? uint8_t(four_cc[i]) : 0);
  Put32(b, bits);
  for (uint32_t m : masks) Put32(b, m);
  b.resize(128, 0);
  return b;
}

// A DXT1 block: red and blue ends; the first four texels take the colours 0, 1, 2, 3.
Bytes Dxt1Block(uint16_t c0, uint16_t c1) {
  Bytes b;
  Put16(b, c0);
  Put16(b, c1);
  // 0xE4 is 11 10 01 00 in binary and is read from the lowest pair up, giving 0, 1, 2, 3 for the
  // first row. The other three bytes are zero, so the remaining rows take colour 0.
  Put32(b, 0xE4);
  return b;
}

Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The order of the two end colours selects the DXT1 mode. With 0xF800 first, the larger value, two
// colours are mixed by thirds: 0xAA and 0x55 for red and blue. The other way round there is one
// half-way mix, 0x7F, and the fourth entry is black. DXT5 mixes by thirds in both orders. Its
// eight leading 0xFF bytes make the alpha full.
const DecodeCase kDdsCases[] = {
    {"DXT1 of four colours",
     [] { return Join(DdsHeader(4, 4, 4, "DXT1", 0), Dxt1Block(0xF800, 0x001F)); },
     4, 4, {{0, 0, kRed}, {1, 0, kBlue}, {2, 0, 0xFFAA0055u}, {3, 0, 0xFF5500AAu}, {3, 3, kRed}}},
    {"DXT1 of three colours and black",
     [] { return Join(DdsHeader(4, 4, 4, "DXT1", 0), Dxt1Block(0x001F, 0xF800)); },
     4, 4, {{0, 0, kBlue}, {1, 0, kRed}, {2, 0, 0xFF7F007Fu}, {3, 0, kBlack}}},
    {"DXT5 keeps four colours whatever the order of its ends",
     [] { return Join(DdsHeader(4, 4, 4, "DXT5", 0), Join(Bytes(8, 0xFF), Dxt1Block(0x001F, 0xF800))); },
     4, 4, {{2, 0, 0xFF5500AAu}, {3, 0, 0xFFAA0055u}}},
    {"32-bit RGB with masks",
     [] {
       Bytes px;
       // The highest byte is zero and the alpha mask is 0, so the pixels must come out opaque
       // rather than clear.
       Put32(px, 0x00FF0000);
       Put32(px, 0x000000FF);
       return Join(DdsHeader(2, 1, 0x40, nullptr, 32, {0xFF0000, 0xFF00, 0xFF, 0}), px);
     },
     2, 1, {{0, 0, kRed}, {1, 0, kBlue}}},
    {"8-bit luminance",
     [] { return Join(DdsHeader(2, 1, 0x20000, nullptr, 8, {0xFF, 0, 0, 0}), Bytes{0x80, 0xFF}); },
     2, 1, {{0, 0, 0xFF808080u}, {1, 0, kWhite}}},
    {"a width of 6 is stretched to the texture's 8",
     [] { return Join(DdsHeader(6, 4, 4, "DXT1", 0), Join(Dxt1Block(0xF800, 0xF800), Dxt1Block(0xF800, 0xF800))); },
     8, 4, {{0, 0, kRed}, {7, 3, kRed}}},
};

TEST(RenderPictureFormatsDds, DecodesTheTopLevel) {
  ExpectDecodes(std::begin(kDdsCases), std::end(kDdsCases), DecodeDds);
  // Index 5 is the case 6 pixels wide, so adding or moving entries before it in the table would
  // change what is tested here.
  const Bytes b = kDdsCases[5].Make();
  const TVqDdsInfo info = ReadDdsInfo(b.data(), b.size());
  ASSERT_TRUE(info.Ok);
  EXPECT_EQ(info.Width, 6);  // the header's size, not the texture's
  EXPECT_EQ(info.Height, 4);
}

// The short cases hold 8 bytes of data where more is needed: an 8 by 8 DXT1 picture takes four
// blocks or 32 bytes, and 4 by 4 pixels of 32 bits take 64.
const RefusalCase kDdsRefusals[] = {
    {"no magic", [] { return Bytes(200, 0); }, "not a DDS"},
    {"header size wrong",
     [] {
       Bytes b = DdsHeader(4, 4, 4, "DXT1", 0);
       // Offset 4 holds the header's own size, which must be 124.
       Set32(b, 4, 100);
       return Join(b, Bytes(8, 0));
     },
     "unknown size"},
    {"blocks cut short", [] { return Join(DdsHeader(8, 8, 4, "DXT1", 0), Bytes(8, 0)); }, "truncated"},
    {"pixels cut short", [] { return Join(DdsHeader(4, 4, 0x40, nullptr, 32, {0xFF0000, 0xFF00, 0xFF, 0}), Bytes(8, 0)); }, "truncated"},
    {"larger than the limit", [] { return Join(DdsHeader(100000, 4, 4, "DXT1", 0), Bytes(8, 0)); }, "refused"},
    {"zero height", [] { return Join(DdsHeader(4, 0, 4, "DXT1", 0), Bytes(8, 0)); }, "refused"},
    {"DX10 header", [] { return Join(DdsHeader(4, 4, 4, "DX10", 0), Bytes(64, 0)); }, "unsupported compression"},
    {"12 bits a pixel", [] { return Join(DdsHeader(4, 4, 0x40, nullptr, 12), Bytes(64, 0)); }, "bits per pixel"},
    {"no pixel format flags", [] { return Join(DdsHeader(4, 4, 0, nullptr, 32), Bytes(64, 0)); }, "unknown pixel format"},
};

TEST(RenderPictureFormatsDds, RefusesDamagedAndUnsupportedTextures) {
  ExpectRefusals(std::begin(kDdsRefusals), std::end(kDdsRefusals),
                 [](const Bytes& b) { return DecodeDds(b.data(), b.size()); });
  // Index 4 is the case wider than the limit, so its position in the table matters. Reading only
  // the information must refuse that size too, not just full decoding.
  const Bytes huge = kDdsRefusals[4].Make();
  EXPECT_FALSE(ReadDdsInfo(huge.data(), huge.size()).Ok);
}

}  // namespace
}  // namespace vq
