// An H.264 clip that FFmpeg encodes for the tests (nothing is committed; the build tree's test
// cache keeps it for the next test process), split into access units of NAL units without
// their start codes: what a camera stream hands the RTSP server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vq::testing {

struct H264AccessUnit {
  std::vector<std::vector<uint8_t>> nals;  // each without its start code
  bool key = false;
};

struct H264Clip {
  int width = 0;
  int height = 0;
  std::vector<H264AccessUnit> units;
};

// Encodes `frames` frames of FFmpeg's test pattern at 25 fps, a key frame every `gop`, with
// libx264 and no B-frames. A test failure and an empty clip when ffmpeg is missing or fails.
H264Clip MakeH264Clip(int width, int height, int frames = 50, int gop = 25);

// The NAL units of an Annex B byte stream, without start codes, in stream order.
std::vector<std::vector<uint8_t>> SplitAnnexB(const std::vector<uint8_t>& stream);

// The access units of an H.264 Annex B stream of one slice per picture (as the clips here are
// made), each ending with its slice; NAL units after the last slice are left out.
std::vector<H264AccessUnit> SplitH264Pictures(const std::vector<uint8_t>& stream);

// Whether the H.264 Annex B file holds `pictures` pictures, beginning with a key picture: the
// check of a cached clip, which a test must not take half-made or damaged.
bool IsH264Clip(const std::string& path, size_t pictures);

}  // namespace vq::testing
