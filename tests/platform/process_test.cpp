// What the platform says of the running process's descriptors.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include "platform/process.h"

namespace vq::platform {
namespace {

TEST(ProcessDescriptors, TheCountFollowsDescriptorsOpenedAndClosedAndTheLimitIsTheSoftOne) {
  const uint64_t before = OpenDescriptorCount();
  ASSERT_GT(before, 2u);  // at least the standard three, less any the runner closed
  std::vector<int> opened;
  for (int i = 0; i < 100; ++i) opened.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(OpenDescriptorCount(), before + 100);
  for (int fd : opened) ASSERT_GE(close(fd), 0);
  EXPECT_EQ(OpenDescriptorCount(), before);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(OpenFileLimit(), limit.rlim_cur);
}

}  // namespace
}  // namespace vq::platform
