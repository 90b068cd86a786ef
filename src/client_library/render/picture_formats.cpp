/*
 * Decodes BMP files, icons and DDS textures into 32-bit bitmaps, and resizes such bitmaps with
 * bilinear filtering. BMP and icon share one path: ReadDibHeader checks the header and fills a
 * Dib, and ReadDibPixels then reads the rows by it. An icon that holds a PNG goes to DecodePicture
 * instead. DDS has its own header reader, followed by block or plain pixel decoding. Sizes and
 * byte counts are checked before a bitmap is allocated; helpers give their reason in a string,
 * which the public functions return through Refused.
 */
#include "client_library/render/picture_formats.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

namespace vq {

namespace {

// Builds the value byte by byte, so neither the alignment of the pointer nor the byte order of the
// machine matters.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Ok stays false and Bitmap empty, so only the reason travels back.
TVqDecodedPicture Refused(std::string reason) {
  TVqDecodedPicture out;
  out.Error = std::move(reason);
  return out;
}

std::string SizeText(int64_t w, int64_t h) { return std::to_string(w) + " x " + std::to_string(h); }

// Takes 64-bit values so that any 32-bit header field, or its negation, arrives unchanged. Passing
// it also bounds later products: 8192 x 8192 pixels at 4 bytes are 268435456 bytes.
bool EdgeOk(int64_t w, int64_t h) { return w > 0 && h > 0 && w <= kMaxPictureEdge && h <= kMaxPictureEdge; }

// Does no range check; callers keep x and y inside the bitmap.
void PutPixel(TVqBitmap& b, int32_t x, int32_t y, uint32_t argb) { std::memcpy(b.Row(y) + x * 4, &argb, 4); }

// One colour channel under a mask, scaled to 8 bits.
struct Channel {
  uint32_t Mask = 0;
  int Shift = 0;
  // Largest value the field can hold. It is 64 bits wide because a full 32-bit mask needs 1 << 32
  // on the way to its maximum.
  uint64_t Max = 0;

  // Mask 0x7E0 gives Shift 5 and, with six bits set, Max 63. A zero mask leaves Max at 0, which
  // Get never divides by.
  explicit Channel(uint32_t mask = 0) : Mask(mask) {
    if (mask == 0) return;
    Shift = std::countr_zero(mask);
    Max = (uint64_t{1} << std::popcount(mask >> Shift)) - 1;
  }
  // Scales with rounding: under mask 0x7C00 a pixel of 0x4000 holds 16 of 31, giving (16 * 255 +
  // 15) / 31 = 132. A channel without a mask yields `absent`.
  uint32_t Get(uint32_t pixel, uint32_t absent) const {
    if (Mask == 0) return absent;
    // Bits of a mask that is not contiguous count as one field; the value stays within 255.
    const uint64_t v = std::min<uint64_t>((pixel & Mask) >> Shift, Max);
    return static_cast<uint32_t>((v * 255 + Max / 2) / Max);
  }
};

struct MaskedFormat {
  Channel R, G, B, A;
  // A missing alpha mask means opaque, while a missing colour mask counts as 0.
  uint32_t Argb(uint32_t pixel) const {
    return (A.Get(pixel, 255) << 24) | (R.Get(pixel, 0) << 16) | (G.Get(pixel, 0) << 8) | B.Get(pixel, 0);
  }
};

// ---- Device-independent bitmaps ----

constexpr uint32_t kBiRgb = 0, kBiBitFields = 3, kBiAlphaBitFields = 6;

struct Dib {
  int32_t Width = 0;
  int32_t Height = 0;  // rows of the picture (an icon's header counts its mask's rows too)
  bool TopDown = false;
  int Bpp = 0;
  MaskedFormat Format;
  bool HasAlphaMask = false;
  // Filled for 1, 4 and 8 bits only, and may hold fewer colours than the index can name.
  std::vector<uint32_t> Palette;
  size_t HeaderEnd = 0;  // bytes of header, masks and palette from the header's start
};

// Reads the header at `p` (`avail` bytes to the end of the picture). `icon`: the height counts
// the picture and its transparency mask.
bool ReadDibHeader(const uint8_t* p, size_t avail, bool icon, Dib& dib, std::string& error) {
  if (avail < 12) {
    error = "bitmap header truncated";
    return false;
  }
  const uint32_t header_size = Le32(p);
  // The 12-byte form has 16-bit unsigned sizes, no compression field and three-byte palette
  // entries, so it is read separately.
  const bool core = header_size == 12;
  if (!core && (header_size < 40 || header_size > 124)) {
    error = "bitmap header of " + std::to_string(header_size) + " bytes not known";
    return false;
  }
  // Once this passes, the fixed fields read below lie inside the data, since a longer form has at
  // least 40 bytes.
  if (header_size > avail) {
    error = "bitmap header truncated";
    return false;
  }
  // 64 bits, so that negating the lowest 32-bit height does not overflow.
  int64_t width, height;
  uint32_t compression = kBiRgb, colours_used = 0;
  if (core) {
    width = Le16(p + 4);
    height = Le16(p + 6);
    dib.Bpp = Le16(p + 10);
  } else {
    width = static_cast<int32_t>(Le32(p + 4));
    height = static_cast<int32_t>(Le32(p + 8));
    dib.Bpp = Le16(p + 14);
    compression = Le32(p + 16);
    colours_used = Le32(p + 32);
  }
  if (height < 0) {
    if (icon) {
      error = "icon bitmap stored top-down";
      return false;
    }
    // A negative height marks rows stored from the top; the default is from the bottom.
    dib.TopDown = true;
    height = -height;
  }
  // A 32-row icon states 64 rows, its mask included. Halving comes before the size check so that
  // the limit applies to the picture.
  if (icon) height /= 2;
  if (!EdgeOk(width, height)) {
    error = "bitmap of " + SizeText(width, height) + " pixels refused";
    return false;
  }
  dib.Width = static_cast<int32_t>(width);
  dib.Height = static_cast<int32_t>(height);
  // Runs past the header, then any masks outside it, then the palette, and ends up as HeaderEnd.
  size_t pos = header_size;
  switch (dib.Bpp) {
    case 1:
    case 4:
    case 8:
    case 24: break;
    // Layouts used when no masks are given: five bits a channel for 16 bits, and a byte a channel
    // for 32, where the empty alpha channel makes each pixel opaque.
    case 16: dib.Format = {Channel(0x7C00), Channel(0x3E0), Channel(0x1F), Channel()}; break;
    case 32: dib.Format = {Channel(0xFF0000), Channel(0xFF00), Channel(0xFF), Channel()}; break;
    default: error = "bitmap of " + std::to_string(dib.Bpp) + " bits per pixel not known"; return false;
  }
  if (compression == kBiBitFields || compression == kBiAlphaBitFields) {
    if (dib.Bpp != 16 && dib.Bpp != 32) {
      error = "colour masks on a bitmap of " + std::to_string(dib.Bpp) + " bits";
      return false;
    }
    // Masks live in a header of 52 bytes or more, else right after it.
    const size_t masks_at = header_size >= 52 ? 40 : header_size;
    // A 40-byte header with three masks has them at 40 to 52, so `pos` moves to 52. In a header of
    // 56 bytes or more all four lie inside, and `pos` stays at the header's end.
    const bool alpha = compression == kBiAlphaBitFields || header_size >= 56;
    const size_t masks_end = masks_at + (alpha ? 16 : 12);
    if (masks_end > avail) {
      error = "bitmap colour masks truncated";
      return false;
    }
    dib.Format = {Channel(Le32(p + masks_at)), Channel(Le32(p + masks_at + 4)), Channel(Le32(p + masks_at + 8)),
                  Channel(alpha ? Le32(p + masks_at + 12) : 0)};
    dib.HasAlphaMask = alpha && Le32(p + masks_at + 12) != 0;
    pos = std::max(pos, masks_end);
  } else if (compression != kBiRgb) {
    error = "compressed bitmap (method " + std::to_string(compression) + ") not read";
    return false;
  }
  if (dib.Bpp <= 8) {
    const uint32_t most = 1u << dib.Bpp;
    // A stated count of 0 means the full palette, 256 colours for 8 bits. Refusing more than that
    // also bounds the reading below.
    const uint32_t count = colours_used == 0 ? most : colours_used;
    if (count > most) {
      error = "bitmap palette of " + std::to_string(count) + " colours for " + std::to_string(dib.Bpp) + " bits";
      return false;
    }
    // Entries are blue, green, red; the fourth byte of the longer form is skipped and the colour
    // made opaque.
    const size_t entry = core ? 3 : 4;
    if (pos + size_t{count} * entry > avail) {
      error = "bitmap palette truncated";
      return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* e = p + pos + i * entry;
      dib.Palette.push_back(0xFF000000u | (uint32_t{e[2]} << 16) | (uint32_t{e[1]} << 8) | e[0]);
    }
    pos += size_t{count} * entry;
  }
  dib.HeaderEnd = pos;
  return true;
}

// Rows are padded to whole 32-bit words: 5 pixels of 24 bits are 120 bits, or 15 bytes, and take
// ((120 + 31) / 32) * 4 = 16.
size_t RowBytes(int32_t width, int bpp) { return ((static_cast<size_t>(width) * bpp + 31) / 32) * 4; }

// Reads the pixel rows at `bits` (`avail` bytes) into a new bitmap.
bool ReadDibPixels(const Dib& dib, const uint8_t* bits, size_t avail, TVqBitmap& out, std::string& error) {
  const size_t stride = RowBytes(dib.Width, dib.Bpp);
  // Tested before the bitmap is created, so a short file costs no allocation and no row below
  // reads past `avail`.
  if (stride * static_cast<size_t>(dib.Height) > avail) {
    error = "bitmap pixels truncated";
    return false;
  }
  out = TVqBitmap(dib.Width, dib.Height, 32);
  for (int32_t row = 0; row < dib.Height; ++row) {
    const uint8_t* s = bits + static_cast<size_t>(row) * stride;
    // The first stored row is the bottom one unless the header said otherwise.
    const int32_t y = dib.TopDown ? row : dib.Height - 1 - row;
    for (int32_t x = 0; x < dib.Width; ++x) {
      uint32_t argb;
      switch (dib.Bpp) {
        case 1:
        case 4:
        case 8: {
          const size_t bit = static_cast<size_t>(x) * dib.Bpp;
          // The leftmost pixel sits in the highest bits. With 4 bits, x = 0 shifts by 4 for the
          // upper half of the byte and x = 1 shifts by 0 for the lower.
          const uint32_t index = (s[bit / 8] >> (8 - dib.Bpp - bit % 8)) & ((1u << dib.Bpp) - 1);
          // An index past a short palette reads black, as the display does.
          argb = index < dib.Palette.size() ? dib.Palette[index] : 0xFF000000u;
          break;
        }
        case 16: argb = dib.Format.Argb(Le16(s + x * 2)); break;
        case 24: argb = 0xFF000000u | (uint32_t{s[x * 3 + 2]} << 16) | (uint32_t{s[x * 3 + 1]} << 8) | s[x * 3]; break;
        // Only 32 bits can reach this, as ReadDibHeader refused every other depth.
        default: argb = dib.Format.Argb(Le32(s + x * 4)); break;
      }
      PutPixel(out, x, y, argb);
    }
  }
  return true;
}

// ---- DDS ----

constexpr uint32_t kDdpfFourCC = 0x4, kDdpfRgb = 0x40, kDdpfLuminance = 0x20000;
// Four bytes of signature and the 124-byte header; the pixels start here.
constexpr size_t kDdsHeaderEnd = 128;

struct DdsHeader {
  int32_t Width = 0;
  int32_t Height = 0;
  uint32_t PixelFlags = 0;
  uint32_t FourCC = 0;
  uint32_t BitCount = 0;
  uint32_t Masks[4] = {};
};

// Puts the first letter in the lowest byte, so the result compares directly with Le32 of the
// file's four letters. The array of 5 takes a four-letter literal with its terminator.
constexpr uint32_t FourCC(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | (uint32_t(uint8_t(s[1])) << 8) | (uint32_t(uint8_t(s[2])) << 16) |
         (uint32_t(uint8_t(s[3])) << 24);
}

bool ReadDdsHeader(const uint8_t* data, size_t size, DdsHeader& h, std::string& error) {
  if (size < kDdsHeaderEnd || std::memcmp(data, "DDS ", 4) != 0) {
    error = "not a DDS texture";
    return false;
  }
  if (Le32(data + 4) != 124 || Le32(data + 76) != 32) {
    error = "DDS header of an unknown size";
    return false;
  }
  // Read as unsigned into 64 bits, so a field above the signed range stays large and is refused
  // rather than turning negative.
  const int64_t height = Le32(data + 12), width = Le32(data + 16);
  if (!EdgeOk(width, height)) {
    error = "DDS texture of " + SizeText(width, height) + " pixels refused";
    return false;
  }
  h.Width = static_cast<int32_t>(width);
  h.Height = static_cast<int32_t>(height);
  h.PixelFlags = Le32(data + 80);
  h.FourCC = Le32(data + 84);
  h.BitCount = Le32(data + 88);
  for (int i = 0; i < 4; ++i) h.Masks[i] = Le32(data + 92 + 4 * i);
  return true;
}

// Expands 5, 6 and 5 bits to 8 with rounding, so full fields reach 255 and a green of 32 becomes
// (32 * 255 + 31) / 63 = 130.
uint32_t Rgb565(uint16_t c) {
  const uint32_t r = (c >> 11) & 0x1F, g = (c >> 5) & 0x3F, b = c & 0x1F;
  return 0xFF000000u | (((r * 255 + 15) / 31) << 16) | (((g * 255 + 31) / 63) << 8) | ((b * 255 + 15) / 31);
}

// Weighted average of each colour channel, rounded down: 255 and 0 weighted 2 to 1 give 170. The
// result is always opaque.
uint32_t Mix(uint32_t a, uint32_t b, uint32_t wa, uint32_t wb) {
  uint32_t out = 0xFF000000u;
  for (int shift = 0; shift < 24; shift += 8) {
    const uint32_t c = (((a >> shift) & 0xFF) * wa + ((b >> shift) & 0xFF) * wb) / (wa + wb);
    out |= c << shift;
  }
  return out;
}

// One 4 x 4 block of colour (the DXT1 layout). A DXT1 block whose first colour is not above
// its second has three colours and black (transparent, which the opaque texture shows black).
void DecodeColourBlock(const uint8_t* block, bool dxt1, TVqBitmap& out, int32_t bx, int32_t by) {
  const uint16_t c0 = Le16(block), c1 = Le16(block + 2);
  std::array<uint32_t, 4> colours{Rgb565(c0), Rgb565(c1), 0, 0};
  // The order of the two colours selects the mode for DXT1 only; DXT3 and DXT5 use four colours
  // whatever the order.
  if (!dxt1 || c0 > c1) {
    colours[2] = Mix(colours[0], colours[1], 2, 1);
    colours[3] = Mix(colours[0], colours[1], 1, 2);
  } else {
    colours[2] = Mix(colours[0], colours[1], 1, 1);
    colours[3] = 0xFF000000u;
  }
  // Two bits a pixel from the low end, row by row: pixel 5 uses bits 10 and 11 and lies at column
  // 1, row 1 of the block.
  const uint32_t indices = Le32(block + 4);
  for (int i = 0; i < 16; ++i) {
    const int32_t x = bx * 4 + i % 4, y = by * 4 + i / 4;
    // Blocks at the right and bottom edges may reach outside the picture: at width 6 the second
    // block covers columns 4 to 7, and 6 and 7 are dropped.
    if (x < out.Width && y < out.Height) PutPixel(out, x, y, colours[(indices >> (2 * i)) & 3]);
  }
}

bool IsPowerOfTwo(int32_t v) { return v > 0 && (v & (v - 1)) == 0; }
// Rounds up, 100 to 128, and leaves a power of two as it is. Edges of at most 8192 cannot grow
// beyond 8192, itself a power of two.
int32_t NextPowerOfTwo(int32_t v) { return static_cast<int32_t>(std::bit_ceil(static_cast<uint32_t>(v))); }

}  // namespace

TVqDecodedPicture DecodeBmp(const uint8_t* data, size_t size) {
  if (size < 14 || data[0] != 'B' || data[1] != 'M') return Refused("not a bitmap");
  const uint32_t bits_at = Le32(data + 10);
  Dib dib;
  std::string error;
  // The bitmap header follows the 14-byte file header; the size test above keeps this subtraction
  // from wrapping.
  if (!ReadDibHeader(data + 14, size - 14, false, dib, error)) return Refused(error);
  // Pixels may start later than the palette's end but not inside it. An offset equal to the file
  // size passes here and is refused as truncated pixels.
  if (bits_at < 14 + dib.HeaderEnd || bits_at > size) return Refused("bitmap pixels outside the file");
  TVqDecodedPicture out;
  if (!ReadDibPixels(dib, data + bits_at, size - bits_at, out.Bitmap, error)) return Refused(error);
  out.Ok = true;
  return out;
}

// Decodes the first directory entry only. Types 1 and 2, icon and cursor, are both accepted.
TVqDecodedPicture DecodeIcon(const uint8_t* data, size_t size) {
  if (size < 6 || Le16(data) != 0 || (Le16(data + 2) != 1 && Le16(data + 2) != 2) || Le16(data + 4) == 0) {
    return Refused("not an icon");
  }
  if (size < 6 + 16) return Refused("icon directory truncated");
  const uint32_t length = Le32(data + 6 + 8), offset = Le32(data + 6 + 12);
  // The sum is made in 64 bits, so a huge offset and length cannot wrap round to a small value.
  if (uint64_t{offset} + length > size || length == 0) return Refused("icon picture outside the file");
  const uint8_t* p = data + offset;
  static constexpr uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (length >= 8 && std::memcmp(p, kPng, 8) == 0) {
    TVqDecodedPicture png = DecodePicture(p, length);
    if (!png.Ok) png.Error = "icon picture: " + png.Error;
    return png;
  }
  Dib dib;
  std::string error;
  if (!ReadDibHeader(p, length, true, dib, error)) return Refused("icon picture: " + error);
  TVqDecodedPicture out;
  // An icon has no separate pixel offset: its rows start right after the header, masks and
  // palette.
  if (!ReadDibPixels(dib, p + dib.HeaderEnd, length - dib.HeaderEnd, out.Bitmap, error)) {
    return Refused("icon picture: " + error);
  }
  // The transparency mask: one bit a pixel after the colour rows, set where the icon is clear.
  const size_t colour_bytes = RowBytes(dib.Width, dib.Bpp) * static_cast<size_t>(dib.Height);
  const size_t mask_stride = RowBytes(dib.Width, 1);
  const size_t mask_at = dib.HeaderEnd + colour_bytes;
  // The mask must be present even if the picture's own alpha is used later. A 32 x 32 icon of 32
  // bits needs 4096 colour bytes and 128 mask bytes after its header.
  if (mask_at + mask_stride * static_cast<size_t>(dib.Height) > length) return Refused("icon mask truncated");
  // 32-bit icons carry alpha in their fourth byte; one whose alpha is all zero uses the mask.
  bool own_alpha = false;
  if (dib.Bpp == 32) {
    const size_t pixels = static_cast<size_t>(dib.Width) * dib.Height;
    // One non-zero alpha is enough, so the scan stops there. Pixels can be stepped through without
    // regard to rows because 32-bit rows have no padding.
    for (size_t k = 0; k < pixels && !own_alpha; ++k) own_alpha = p[dib.HeaderEnd + k * 4 + 3] != 0;
  }
  for (int32_t row = 0; row < dib.Height; ++row) {
    const uint8_t* m = p + mask_at + static_cast<size_t>(row) * mask_stride;
    const uint8_t* c = p + dib.HeaderEnd + static_cast<size_t>(row) * RowBytes(dib.Width, dib.Bpp);
    // Colour and mask rows are both stored from the bottom; ReadDibHeader refuses icons stored the
    // other way.
    const int32_t y = dib.Height - 1 - row;
    for (int32_t x = 0; x < dib.Width; ++x) {
      uint8_t alpha = 255;
      if (own_alpha) {
        alpha = c[x * 4 + 3];
      } else if ((m[x / 8] >> (7 - x % 8)) & 1) {
        alpha = 0;
      }
      // Replaces the alpha that ReadDibPixels wrote, which was only a default.
      out.Bitmap.Row(y)[x * 4 + 3] = alpha;
    }
  }
  out.Ok = true;
  return out;
}

// Looks at the header alone, so Ok does not promise that the pixels are complete or their format
// readable. The sizes are the file's own, not the rounded ones of DecodeDds.
TVqDdsInfo ReadDdsInfo(const uint8_t* data, size_t size) {
  TVqDdsInfo info;
  DdsHeader h;
  if (!ReadDdsHeader(data, size, h, info.Error)) return info;
  info.Ok = true;
  info.Width = h.Width;
  info.Height = h.Height;
  return info;
}

TVqDecodedPicture DecodeDds(const uint8_t* data, size_t size) {
  DdsHeader h;
  std::string error;
  if (!ReadDdsHeader(data, size, h, error)) return Refused(error);
  const uint8_t* bits = data + kDdsHeaderEnd;
  const size_t avail = size - kDdsHeaderEnd;
  TVqDecodedPicture out;
  if (h.PixelFlags & kDdpfFourCC) {
    const bool dxt1 = h.FourCC == FourCC("DXT1");
    if (!dxt1 && h.FourCC != FourCC("DXT3") && h.FourCC != FourCC("DXT5")) {
      return Refused("DDS texture of an unsupported compression");
    }
    const size_t block = dxt1 ? 8 : 16;
    // Partial blocks count as whole ones: a width of 6 takes (6 + 3) / 4 = 2 blocks.
    const size_t across = (static_cast<size_t>(h.Width) + 3) / 4, down = (static_cast<size_t>(h.Height) + 3) / 4;
    if (across * down * block > avail) return Refused("DDS texture truncated");
    out.Bitmap = TVqBitmap(h.Width, h.Height, 32);
    for (size_t by = 0; by < down; ++by) {
      for (size_t bx = 0; bx < across; ++bx) {
        // DXT3 and DXT5 blocks start with their alpha, which the opaque texture does not keep.
        const uint8_t* b = bits + (by * across + bx) * block + (dxt1 ? 0 : 8);
        DecodeColourBlock(b, dxt1, out.Bitmap, static_cast<int32_t>(bx), static_cast<int32_t>(by));
      }
    }
  } else if (h.PixelFlags & (kDdpfRgb | kDdpfLuminance)) {
    if (h.BitCount != 8 && h.BitCount != 16 && h.BitCount != 24 && h.BitCount != 32) {
      return Refused("DDS texture of " + std::to_string(h.BitCount) + " bits per pixel not read");
    }
    const size_t bytes = h.BitCount / 8;
    // Rows follow each other without the padding that RowBytes adds for bitmaps.
    const size_t stride = static_cast<size_t>(h.Width) * bytes;
    if (stride * static_cast<size_t>(h.Height) > avail) return Refused("DDS texture truncated");
    const bool luminance = (h.PixelFlags & kDdpfLuminance) != 0;
    MaskedFormat format{Channel(h.Masks[0]), Channel(h.Masks[1]), Channel(h.Masks[2]), Channel()};
    // A 24-bit texture without a red mask is read with blue in its lowest byte.
    if (h.BitCount == 24 && h.Masks[0] == 0) format = {Channel(0xFF0000), Channel(0xFF00), Channel(0xFF), Channel()};
    out.Bitmap = TVqBitmap(h.Width, h.Height, 32);
    for (int32_t y = 0; y < h.Height; ++y) {
      const uint8_t* s = bits + static_cast<size_t>(y) * stride;
      for (int32_t x = 0; x < h.Width; ++x) {
        // Cleared first because only 1 to 4 bytes are copied in; the rest must not carry leftovers
        // into the masks.
        uint32_t v = 0;
        std::memcpy(&v, s + x * bytes, bytes);  // little-endian
        uint32_t argb;
        if (luminance) {
          // Grey is read through the first mask, or from the low byte when that mask is 0, and
          // repeated in all three colours.
          const uint32_t l = Channel(h.Masks[0] ? h.Masks[0] : 0xFF).Get(v, 0);
          argb = 0xFF000000u | (l << 16) | (l << 8) | l;
        } else {
          argb = format.Argb(v) | 0xFF000000u;
        }
        PutPixel(out.Bitmap, x, y, argb);
      }
    }
  } else {
    return Refused("DDS texture of an unknown pixel format");
  }
  // The client's texture of it takes the sizes rounded up to powers of two.
  if (!IsPowerOfTwo(h.Width) || !IsPowerOfTwo(h.Height)) {
    // Only an edge that is not yet a power of two changes: 100 x 64 becomes 128 x 64.
    out.Bitmap = StretchBitmap(out.Bitmap, NextPowerOfTwo(h.Width), NextPowerOfTwo(h.Height));
  }
  out.Ok = true;
  return out;
}

// Blends the four nearest source pixels for each output pixel. Empty sizes or a depth other than
// 32 bits give an empty bitmap.
TVqBitmap StretchBitmap(const TVqBitmap& source, int32_t width, int32_t height) {
  if (source.Width <= 0 || source.Height <= 0 || width <= 0 || height <= 0 || source.BitsPerPixel != 32) {
    return {};
  }
  TVqBitmap out(width, height, 32);
  const double sx = double(source.Width) / width, sy = double(source.Height) / height;
  for (int32_t y = 0; y < height; ++y) {
    // Maps pixel centres, not corners. Stretching 2 rows to 4 gives -0.25, 0.25, 0.75 and 1.25;
    // the clamp turns the outer two into 0 and 1, so edges repeat and no row outside the source is
    // read.
    const double fy = std::clamp((y + 0.5) * sy - 0.5, 0.0, double(source.Height - 1));
    // On the last row y1 falls back to y0, which blends that row with itself.
    const int32_t y0 = static_cast<int32_t>(fy), y1 = std::min(y0 + 1, source.Height - 1);
    const double ty = fy - y0;
    for (int32_t x = 0; x < width; ++x) {
      const double fx = std::clamp((x + 0.5) * sx - 0.5, 0.0, double(source.Width - 1));
      const int32_t x0 = static_cast<int32_t>(fx), x1 = std::min(x0 + 1, source.Width - 1);
      const double tx = fx - x0;
      for (int c = 0; c < 4; ++c) {
        const double top = source.Row(y0)[x0 * 4 + c] * (1 - tx) + source.Row(y0)[x1 * 4 + c] * tx;
        const double bottom = source.Row(y1)[x0 * 4 + c] * (1 - tx) + source.Row(y1)[x1 * 4 + c] * tx;
        // Adding 0.5 rounds to nearest. The weights sum to 1, so the result stays within a byte.
        out.Row(y)[x * 4 + c] = static_cast<uint8_t>(top * (1 - ty) + bottom * ty + 0.5);
      }
    }
  }
  return out;
}

}  // namespace vq
