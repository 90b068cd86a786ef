// The differential MJPEG of the native formats 2, 4 and 7, over packed 4:2:2 (YUYV) pictures.
// A key frame is a JPEG of the picture. A predicted frame is a JPEG of the halved difference
// to the reference picture, 128 + (picture - reference) / 2 per sample, so differences of
// the full range fit; the decoder adds twice the decoded difference back. Predicted frames all
// refer to the last reference picture (a key frame or a predicted frame marked as reference),
// never to each other, so a dropped predicted frame costs nothing later. The encoder keeps the
// reference as the decoder will see it (it decodes its own output), so errors do not pile up.
#pragma once

#include <cstdint>

struct AVFrame;

namespace vq {

// residual := 128 + (picture - reference) / 2, sample by sample (same size, YUYV).
void MakeDiffResidual(const AVFrame* picture, const AVFrame* reference, AVFrame* residual);
// picture := reference + 2 * (residual - 128), clamped, sample by sample.
void ApplyDiffResidual(const AVFrame* reference, const AVFrame* residual, AVFrame* picture);

}  // namespace vq
