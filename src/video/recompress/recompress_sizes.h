// The size rules of the per-client transcoder, as pure functions so each can be checked on its
// own: what a phone may ask for, the output size it gets, the size a picture is encoded at and
// where a portrait picture sits inside its landscape frame, and the default bit rate.
//
// Sizes handed to an encoder are always even and at least kMinRecompressDimension: the packed
// 4:2:2 output picture holds pixel pairs, and the encoder refuses empty or odd pictures on
// every frame, which would silence the stream for good.
#pragma once

#include <cstdint>

#include "video/geometry/geometry_types.h"
#include "video/pixel_format.h"
#include "video/video_codec.h"

namespace vq {

// The largest display a phone may name; larger, zero or negative values are held to it.
inline constexpr int32_t kMaxDisplayWidth = 3840;
inline constexpr int32_t kMaxDisplayHeight = 2160;
// The largest output the transcoder produces for a display (multiples of 16).
inline constexpr int32_t kMaxRecompressWidth = 1600;
inline constexpr int32_t kMaxRecompressHeight = 1200;
inline constexpr int32_t kMinRecompressDimension = 16;
// Quality is the bit rate in units of 1024 bit/s; above this the encoder's own cap applies.
inline constexpr int32_t kMaxRecompressQuality = 100 * 1024;

// A phone's display dimension: at least 2, at most limit, even.
int32_t ClampDisplayDimension(int32_t value, int32_t limit);
// A phone's quality: 0 .. kMaxRecompressQuality.
int32_t ClampRecompressQuality(int32_t quality);

// The output size for a display of width x height: the phone's values clamped, cut to the
// client's maximum resolution where it names one (0 = no limit), capped to 1600 x 1200 and
// rounded down to multiples of 16 (never below 16).
TVqSize RecompressOutputSize(int32_t width, int32_t height, TPoint max_resolution);

// The encoded size of a picture for a client that cannot turn pictures: the width is the
// smaller of picture and target (a picture smaller than the target in either direction is not
// enlarged), the height follows the picture's landscape aspect (a portrait picture gets a
// landscape frame in which it is shown pillarboxed), rounded down to a multiple of 16.
TVqSize CalcEncodeSize(TVqSize picture, TVqSize target);
// The encoded size for a client that turns pictures itself: the picture as it will be shown
// (exchanged for a quarter turn) fitted into the target without enlarging, each side rounded
// down to a multiple of 16, exchanged back.
TVqSize CalcEncodeSizeWithRotationSupport(TVqSize picture, TVqSize target, TVqRotationType rotation);

// Where a picture lands inside the encoded picture: all of it for a landscape picture, the
// centred column of the picture's aspect for a portrait one. Left and width are even so the
// column starts and ends on whole pixel pairs.
TRect RecompressImageRect(TVqSize picture, TVqSize encode_size);

// The H.26x bit rate (bit/s) when the client names no quality: 1048576 up to 640 x 480 pixels,
// 6291456 from 3840 x 2160 up, linear in the pixel count in between.
int32_t GetDefaultTranscodeKbps(int32_t width, int32_t height);

// The H.26x encoder's bit rate: quality x 1024 bit/s, the default for the picture size at 0.
int32_t RecompressBitRate(int32_t quality, TVqSize encode_size);

// The scale-down at which a picture of `picture` size is decoded for `target`.
int32_t RecompressScaleDown(TVqSize picture, TVqSize target);

}  // namespace vq
