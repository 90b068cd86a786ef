#include "support/h264_clip.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/child_process.h"
#include "support/tool_process.h"

namespace vq::testing {

std::vector<std::vector<uint8_t>> SplitAnnexB(const std::vector<uint8_t>& s) {
  std::vector<std::vector<uint8_t>> nals;
  size_t begin = std::string::npos;
  size_t i = 0;
  while (i + 3 <= s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (begin != std::string::npos) {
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

H264Clip MakeH264Clip(int width, int height, int frames, int gop) {
  H264Clip clip;
  const std::string path = ScratchPath("clip") + ".h264";
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const ProcessResult r = RunProcess(
      FindOnPath("ffmpeg").value_or("ffmpeg"),
      {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=25", "-frames:v",
       std::to_string(frames), "-c:v", "libx264", "-preset", "ultrafast", "-g", std::to_string(gop), "-bf", "0",
       "-pix_fmt", "yuv420p", "-f", "h264", path});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  H264AccessUnit unit;
  for (auto& nal : SplitAnnexB(bytes)) {
    if (nal.empty()) continue;
    const int type = nal[0] & 0x1F;
    unit.key = unit.key || type == 5;
    unit.nals.push_back(std::move(nal));
    if (type == 1 || type == 5) {  // one slice per picture: the unit ends with it
      clip.units.push_back(std::move(unit));
      unit = {};
    }
  }
  EXPECT_FALSE(clip.units.empty());
  clip.width = width;
  clip.height = height;
  return clip;
}

}  // namespace vq::testing
