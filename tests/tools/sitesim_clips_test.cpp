// The simulated site's made clips: a clip of the clip folder is read back whole before a camera
// plays it; a file there that is cut short, holds something else or nothing is made again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sitesim/camera_site.h"

namespace vq::tools {
namespace {

namespace fs = std::filesystem;

TEST(SiteSimClipsTest, ADamagedClipInTheFolderIsMadeAgain) {
  const fs::path folder = fs::temp_directory_path() / ("vq_sitesim_clips_" + std::to_string(::getpid()));
  fs::remove_all(folder);
  // One second at 10 frames a second, a key frame every 5.
  const std::shared_ptr<const CameraClip> made = LoadMadeClip(folder.string(), "h264", 160, 120, 10, 5, 1);
  ASSERT_EQ(made->packets.size(), 10u);
  EXPECT_EQ(made->width, 160);
  EXPECT_EQ(made->height, 120);
  const std::string path = MakeClip(folder.string(), "h264", 160, 120, 10, 5, 1);  // there: not made again
  const auto size = fs::file_size(path);

  const struct {
    const char* what;
    size_t keep;  // bytes of the clip kept; the rest of the file is `tail`
    std::string tail;
  } cases[] = {
      {"cut short", size_t(size) * 2 / 3, ""},
      {"another file", 0, "not a clip\n"},
      {"empty", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = [&] {
      std::ifstream in(path, std::ios::binary);
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return all.substr(0, c.keep) + c.tail;
    }();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ASSERT_NE(fs::file_size(path), size);
    const std::shared_ptr<const CameraClip> clip = LoadMadeClip(folder.string(), "h264", 160, 120, 10, 5, 1);
    EXPECT_EQ(clip->packets.size(), 10u);
    EXPECT_TRUE(clip->packets.front().key);
    EXPECT_EQ(ReadClip(path, "h264")->packets.size(), 10u) << "the file was not made again";
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace vq::tools
