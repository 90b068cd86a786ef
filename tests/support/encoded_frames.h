// Video frames of the system's custom H.264 and H.265 formats made from a clip that FFmpeg
// encodes for the test or benchmark (nothing is committed): each access unit one frame, key
// frames every `gop`, every other frame referring to the one before. Header-only and without
// GoogleTest, so the benchmarks use it too.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/utc_time.h"
#include "support/ffmpeg_packets.h"
#include "video/custom_frame.h"
#include "video/frame/video_frame_filler.h"
#include "video/frame/video_frame_pool.h"

namespace vq::testing {

struct EncodedClip {
  std::string raw_path;  // the elementary stream ffmpeg wrote (the caller removes it)
  std::vector<IVqVideoFramePtr> frames;
};

// Encodes `count` frames of FFmpeg's test pattern at `fps` with libx264 (hevc false) or
// libx265, without B-frames, and wraps them as frames whose times start at `start` and step by
// 1000 / fps ms. A qp of 0 makes large lossless H.264 frames of a noisy picture (for size
// limits). Empty when ffmpeg fails.
inline EncodedClip EncodeClip(const std::string& scratch, bool hevc, int width, int height, int count, int gop,
                              TUTCTime start, int fps = 25, int qp = -1) {
  EncodedClip clip;
  clip.raw_path = scratch + (hevc ? ".hevc" : ".h264");
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const std::string codec = hevc ? "-c:v libx265 -x265-params log-level=none:bframes=0:keyint=" + std::to_string(gop) +
                                       ":min-keyint=" + std::to_string(gop) + ":scenecut=0"
                                 : "-c:v libx264 -bf 0 -g " + std::to_string(gop) + " -sc_threshold 0" +
                                       (qp >= 0 ? " -qp " + std::to_string(qp) : std::string());
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=" + size + ":rate=" + std::to_string(fps) +
                          (qp >= 0 ? " -vf noise=alls=20:allf=t" : "") + " -frames:v " + std::to_string(count) +
                          " -preset ultrafast -pix_fmt yuv420p " + codec +
                          " -f " + (hevc ? "hevc " : "h264 ") + clip.raw_path + " </dev/null";
  if (std::system(cmd.c_str()) != 0) return clip;
  const TVqVideoFormat format = hevc ? vfCustomVideoH265 : vfCustomVideoH264;
  IVqVideoFramePtr previous;
  int index = 0;
  for (const std::vector<uint8_t>& unit : ReadPackets(clip.raw_path)) {
    const TUTCTime time = start + index * 1000 / fps;
    IVqMemPtr mem = CreateCustomVideoFrame(format, width, height, unit.data(), unit.size());
    if (index % gop == 0) {
      clip.frames.push_back(CreateKeyVideoFrame(mem, time));
    } else {
      TVqVideoFramePtr f = TVqVideoFrame::From(GetDefaultVideoFramePool()->GetVideoFrame());
      TVqVideoFrameFiller(*f).SetFrame(mem);
      f->FImageTime = time;
      f->FFrameType = vftImage;
      f->FIsReferenceFrame = true;
      f->FOriginalSize = f->FCurrentSize = static_cast<int32_t>(unit.size());
      TVqVideoFrameFiller(*f).LinkReferenceFrame(previous);
      clip.frames.push_back(f);
    }
    previous = clip.frames.back();
    ++index;
  }
  return clip;
}

}  // namespace vq::testing
