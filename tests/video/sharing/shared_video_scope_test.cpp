// The shared video a scope makes: the process's own while the scope lives (cameras and runs
// found there, not in the one made before it), and its encode pool's workers, started by its
// first camera, joined when it ends, also while a stream still holds its camera.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/guid.h"
#include "support/eventually.h"
#include "video/sharing/shared_video.h"

namespace vq {
namespace {

// Threads of this process named as the encode pool names its workers.
size_t EncodePoolThreads() {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    n += name == "encode pool" ? 1 : 0;
  }
  return n;
}

bool Lists(const TGUID& camera) {
  for (const TVqSharedCameraStats& s : GetSharedCameraVideoStats()) {
    if (s.CameraID == camera) return true;
  }
  return false;
}

TEST(SharedVideoScope, OwnsTheProcesssCamerasAndJoinsItsPoolAtItsEnd) {
  const TGUID site = CreateGUID(), camera = CreateGUID();
  const size_t before = EncodePoolThreads();
  TVqEncodeGroupTablePtr held;
  {
    TVqSharedVideoScope scope;
    EXPECT_EQ(&SharedVideo(), &scope.Get());
    EXPECT_EQ(EncodePoolThreads(), before) << "the pool starts with the first camera";
    held = UseSharedCameraVideo(site, camera, 0);
    EXPECT_EQ(UseSharedCameraVideo(site, camera, 0), held);
    EXPECT_TRUE(Lists(camera));
    const TVqRecordedRunPtr run = UseRecordedRun(site, camera, 1000, false);
    EXPECT_EQ(scope.Get().GetRecordedRunStats().size(), 1u);
    // A worker names itself once it runs: the pool's threads are counted by their name.
    EXPECT_TRUE(testing::Eventually([&] { return EncodePoolThreads() > before; }));
  }
  // The stream still holds its camera; the pool's workers are gone all the same.
  EXPECT_EQ(EncodePoolThreads(), before);
  EXPECT_FALSE(Lists(camera)) << "the camera outlived its scope's directory";
  EXPECT_EQ(held->GetGroupCount(), 0u);
  EXPECT_NE(UseSharedCameraVideo(site, camera, 0), held);
}

}  // namespace
}  // namespace vq
