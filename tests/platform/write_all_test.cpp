#include "platform/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

namespace vq::platform {
namespace {

void IgnoreSignal(int) {}

// A pipe takes at most its capacity per write, and a signal without SA_RESTART interrupts a
// blocked write: the bytes must still arrive whole, in order, exactly once.
TEST(WriteAllTest, ShortAndInterruptedWritesDeliverEverything) {
  struct sigaction action {};
  action.sa_handler = IgnoreSignal;  // no SA_RESTART: a blocked write returns EINTR or short
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::vector<uint8_t> sent(4 << 20);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 131 + (i >> 12));

  const pthread_t writer = ::pthread_self();
  std::atomic<bool> done{false};
  std::vector<uint8_t> received;
  std::thread reader([&] {
    uint8_t buf[3000];  // smaller than the pipe, so the writer keeps blocking
    for (;;) {
      if (!done.load()) ::pthread_kill(writer, SIGUSR1);
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      received.insert(received.end(), buf, buf + n);
    }
  });
  const int result = WriteAll(fds[1], sent.data(), sent.size());
  done = true;
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  ::sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_EQ(result, 0);
  EXPECT_TRUE(received == sent);
}

TEST(WriteAllTest, FailureReturnsTheSystemError) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  EXPECT_EQ(WriteAll(fds[0], "x", 1), EBADF);  // the read end takes no writes
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(WriteAll(fds[1], "x", 1), EBADF);
  EXPECT_EQ(WriteAll(fds[1], "", 0), 0);  // nothing to write is never an error
}

}  // namespace
}  // namespace vq::platform
