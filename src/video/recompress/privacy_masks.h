// Privacy zones burnt into a packed 4:2:2 (UYVY) picture before it is re-encoded for a client.
// Each polygon of a zone blacks its whole bounding rectangle, widened to whole pixel pairs,
// edges included: a zone is hidden by a box, never by its exact outline.
//
// A zone whose mask covers nothing (no polygon of three points) cannot say what it hides, so
// the whole picture is blacked; so is a picture too small to place a box in. Masking is never
// left to the client: the zones handed in are the ones the user may not see.
//
// No lock: the caller owns the picture while it is drawn into.
#pragma once

#include <cstdint>
#include <vector>

#include "video/areas/areas.h"
#include "video/image.h"

namespace vq {

// One UYVY pixel pair of picture black (U 128, Y 0, V 128, Y 0) as a little-endian word.
inline constexpr uint32_t kUYVYBlack = 0x00800080;

// Pictures narrower or lower than this get no boxes: they are blacked whole.
inline constexpr int32_t kMinMaskedPictureSide = 4;

// A private UYVY copy to draw into: the decoded picture is the frame's cached one, shared with
// every other client of the frame, which must neither receive this client's masks nor read a
// picture while it is drawn into. The copy goes into target, which is kept from frame to frame
// and made anew only when the size changes or someone else still holds it (a fresh picture per
// frame costs more in page faults than the copy itself).
void CopyUYVYPicture(const IVqImagePtr& picture, IVqImagePtr& target);

// Fills every pixel pair of the picture black.
void FillUYVYBlack(const IVqImagePtr& picture);

// Draws the zones (virtual coordinates of this picture's width). Raises EVqVideoEncoder for a
// picture that is not UYVY, so an unmasked picture is never encoded.
void DrawPrivacyZones(const IVqImagePtr& picture, const TVqMaskArray& zones);

// A band of picture rows as the scaler reads it: rows Top .. Top + Height - 1, the first at
// Data, Stride bytes from one row to the next.
struct TVqPictureSlice {
  int32_t Top = 0;
  int32_t Height = 0;
  const uint8_t* Data = nullptr;
  int32_t Stride = 0;
};

// The zones burnt into copies of only the rows they touch, for a picture that is scaled next:
// the scaler reads it as slices, untouched rows straight from the shared picture and touched
// ones from the copies. The pixels are those of a whole private copy drawn into, at the cost
// of the boxes' rows instead of the whole picture (per frame, and kept per client). The copies
// live in this object, kept from frame to frame.
class TVqMaskedRows {
 public:
  // Copies the rows the zones touch out of the picture (only read) and draws the zones into
  // the copies. Raises as DrawPrivacyZones does.
  void Draw(const IVqImagePtr& picture, const TVqMaskArray& zones);
  // After Draw: slices covering the picture from top to bottom, in order; valid while the
  // picture and this object are.
  const std::vector<TVqPictureSlice>& Slices() const { return FSlices; }

 private:
  IVqImagePtr FRows;                     // the copied rows, one under another
  std::vector<int32_t> FRowOf;           // per picture row: its row in FRows, -1 when not copied
  std::vector<TVqPictureSlice> FSlices;
};

}  // namespace vq
