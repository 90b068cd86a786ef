/*
 * Has FFmpeg encode a test pattern into a cached file, then cuts its bytes into NAL units and
 * groups those into pictures. The same splitting both checks the file and loads the clip. A failed
 * encode fails a gtest expectation and leaves the clip without units.
 */
#include "support/h264_clip.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/test_cache.h"

namespace vq::testing {

std::vector<std::vector<uint8_t>> SplitAnnexB(const std::vector<uint8_t>& s) {
  std::vector<std::vector<uint8_t>> nals;
  size_t begin = std::string::npos;
  size_t i = 0;
  // For 00 00 00 01 65 88 00 00 01 41, codes match at 1 and 6, giving {65 88} and {41}.
  while (i + 3 <= s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (begin != std::string::npos) {
        // Back-to-back start codes leave an empty unit here, which SplitH264Pictures skips.
        size_t end = i;
        while (end > begin && s[end - 1] == 0) --end;  // the leading zero of a four-byte code
        nals.emplace_back(s.begin() + begin, s.begin() + end);
      }
      i += 3;
      begin = i;
      continue;
    }
    ++i;
  }
  if (begin != std::string::npos && begin < s.size()) nals.emplace_back(s.begin() + begin, s.end());
  return nals;
}

std::vector<H264AccessUnit> SplitH264Pictures(const std::vector<uint8_t>& stream) {
  std::vector<H264AccessUnit> units;
  H264AccessUnit unit;
  for (auto& nal : SplitAnnexB(stream)) {
    if (nal.empty()) continue;
    // The low five bits are the NAL type: 0x65 gives 5, an IDR slice, and 0x41 gives 1, a non-IDR
    // slice.
    const int type = nal[0] & 0x1F;
    unit.key = unit.key || type == 5;
    unit.nals.push_back(std::move(nal));
    if (type == 1 || type == 5) {  // one slice per picture: the unit ends with it
      units.push_back(std::move(unit));
      // Clears the key flag too, which the move leaves set.
      unit = {};
    }
  }
  return units;
}

namespace {

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

bool IsH264Clip(const std::string& path, size_t pictures) {
  // An unreadable file reads as no bytes, so it fails the check.
  const std::vector<H264AccessUnit> units = SplitH264Pictures(ReadBytes(path));
  return !units.empty() && units.size() == pictures && units.front().key;
}

H264Clip MakeH264Clip(int width, int height, int frames, int gop) {
  H264Clip clip;
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const std::string path = CachedFFmpegOutput(
      {"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=25", "-frames:v", std::to_string(frames), "-c:v", "libx264",
       "-preset", "ultrafast", "-g", std::to_string(gop), "-bf", "0", "-pix_fmt", "yuv420p", "-f", "h264"},
      ".h264", [&](const std::string& file) { return IsH264Clip(file, size_t(frames)); });
  if (!path.empty()) clip.units = SplitH264Pictures(ReadBytes(path));
  EXPECT_FALSE(clip.units.empty());
  clip.width = width;
  clip.height = height;
  return clip;
}

}  // namespace vq::testing
