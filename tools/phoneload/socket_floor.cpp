// What the sockets alone cost a watching phone's frame on this machine: the floor under the
// gateway's CPU a phone frame that phoneload measures. N phones, each with a link from the
// site and a link to the phone, all TCP on loopback; a site thread writes a frame of 3,000
// bytes (the size gateway_phone_frame_path_bench takes) to every site link 25 times a second,
// one relay thread moves each link's bytes to its phone's link with one receive and one send
// (a level-triggered epoll over the site links, nothing else), and a phone thread reads and
// drops them. Loopback bills the relay's send with the phone side's receive path and its
// wake-up, as it bills the gateway's. Prints the relay thread's CPU a phone frame:
//   "phone_socket_floor: <N> phones, relay <x> us a phone frame (<f> phone frames/s, <d> bytes dropped)"
//
// Usage: phone_socket_floor [phones, default 1000] [seconds, default 8] (--help says so)
// scripts/bench runs it beside phoneload, on the same CPUs.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"

namespace {

constexpr size_t kFrameBytes = 3000;
constexpr int kFps = 25;
constexpr int kWarmUpSeconds = 2;

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

void NoDelay(int fd) {
  const int one = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) Fail("TCP_NODELAY");
}

void NonBlocking(int fd) {
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) Fail("O_NONBLOCK");
}

// One connected loopback TCP pair: [0] the connecting end, [1] the accepted end.
struct Pair {
  int ends[2] = {-1, -1};
};

Pair Connect(int listener, const sockaddr_in& at) {
  Pair p;
  p.ends[0] = socket(AF_INET, SOCK_STREAM, 0);
  if (p.ends[0] < 0) Fail("socket");
  if (connect(p.ends[0], reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) Fail("connect");
  p.ends[1] = accept(listener, nullptr, nullptr);
  if (p.ends[1] < 0) Fail("accept");
  for (int fd : p.ends) NoDelay(fd);
  return p;
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Window {
  std::atomic<bool> measuring{false};
  std::atomic<bool> stop{false};
};

}  // namespace

static int Usage(bool asked) {
  std::fprintf(asked ? stdout : stderr,
               "usage: phone_socket_floor [PHONES] [SECONDS]\n"
               "What the sockets alone cost a watching phone's frame: PHONES (default 1000) site\n"
               "and phone links on loopback, 3,000-byte frames at 25 a second, one relay thread\n"
               "doing one receive and one send a frame, measured for SECONDS (default 8). Prints\n"
               "the relay thread's CPU a phone frame.\n"
               "  -h, --help  this text\n");
  return asked ? 0 : 2;
}

int main(int argc, char** argv) {
  std::vector<long> numbers;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") return Usage(true);
    char* end = nullptr;
    const long n = std::strtol(argv[i], &end, 10);
    // A word that is no count is a mistake, not a count of 0 that starts the default run.
    if (arg.empty() || *end != '\0' || n <= 0 || numbers.size() == 2) return Usage(false);
    numbers.push_back(n);
  }
  const int phones = numbers.size() > 0 && numbers[0] > 0 ? static_cast<int>(numbers[0]) : 1000;
  const int seconds = numbers.size() > 1 && numbers[1] > 0 ? static_cast<int>(numbers[1]) : 8;
  try {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < static_cast<rlim_t>(4 * phones + 64)) {
      std::fprintf(stderr, "phone_socket_floor: %d phones need %d descriptors, the limit is %llu\n", phones,
                   4 * phones + 64, static_cast<unsigned long long>(files.rlim_cur));
      return 1;
    }
    sockaddr_in at{};
    const int listener = vq::bench::ListenOnLoopback(at, 128);
    if (listener < 0 || at.sin_port == 0) Fail("listen on loopback");
    // site[i]: [0] the site's end, [1] the relay's; phone[i]: [0] the relay's end, [1] the phone's.
    std::vector<Pair> site, phone;
    for (int i = 0; i < phones; ++i) {
      site.push_back(Connect(listener, at));
      phone.push_back(Connect(listener, at));
      NonBlocking(phone.back().ends[0]);
    }
    close(listener);

    Window window;
    std::atomic<unsigned long long> forwarded{0}, dropped{0};
    double relay_cpu = 0;

    std::thread relay([&] {
      const int poller = epoll_create1(0);
      for (int i = 0; i < phones; ++i) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u32 = static_cast<uint32_t>(i);
        if (epoll_ctl(poller, EPOLL_CTL_ADD, site[static_cast<size_t>(i)].ends[1], &e) != 0) Fail("epoll_ctl");
      }
      std::vector<char> buffer(64 * 1024);
      epoll_event ready[256];
      bool counting = false;
      double started = 0;
      unsigned long long moved = 0;
      while (!window.stop.load(std::memory_order_relaxed)) {
        const int n = epoll_wait(poller, ready, 256, 100);
        if (!counting && window.measuring.load(std::memory_order_relaxed)) {
          counting = true;
          started = ThreadCpuSeconds();
        }
        for (int k = 0; k < n; ++k) {
          const size_t i = ready[k].data.u32;
          const ssize_t got = recv(site[i].ends[1], buffer.data(), buffer.size(), MSG_DONTWAIT);
          if (got <= 0) continue;
          const ssize_t sent = send(phone[i].ends[0], buffer.data(), static_cast<size_t>(got), MSG_DONTWAIT | MSG_NOSIGNAL);
          if (sent < got) dropped += static_cast<unsigned long long>(got - std::max<ssize_t>(sent, 0));
          if (counting) moved += static_cast<unsigned long long>(got);
        }
      }
      relay_cpu = ThreadCpuSeconds() - started;
      forwarded = moved;
      close(poller);
    });

    std::thread readers([&] {
      const int poller = epoll_create1(0);
      for (int i = 0; i < phones; ++i) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = phone[static_cast<size_t>(i)].ends[1];
        if (epoll_ctl(poller, EPOLL_CTL_ADD, e.data.fd, &e) != 0) Fail("epoll_ctl");
      }
      std::vector<char> buffer(64 * 1024);
      epoll_event ready[256];
      while (!window.stop.load(std::memory_order_relaxed)) {
        const int n = epoll_wait(poller, ready, 256, 100);
        for (int k = 0; k < n; ++k) (void)recv(ready[k].data.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      }
      close(poller);
    });

    // The site: every link a frame each 40 ms, all at once, as a camera's frame goes to every
    // subscription.
    const std::vector<char> frame(kFrameBytes, 0x5a);
    const auto start = std::chrono::steady_clock::now();
    const auto period = std::chrono::microseconds(1000000 / kFps);
    const int ticks = (kWarmUpSeconds + seconds) * kFps;
    for (int tick = 0; tick < ticks; ++tick) {
      if (tick == kWarmUpSeconds * kFps) window.measuring = true;
      for (const Pair& p : site) {
        if (!vq::bench::WriteAll(p.ends[0], frame.data(), frame.size())) Fail("site send");
      }
      std::this_thread::sleep_until(start + period * (tick + 1));
    }
    window.stop = true;
    relay.join();
    readers.join();
    for (const Pair& p : site) close(p.ends[0]), close(p.ends[1]);
    for (const Pair& p : phone) close(p.ends[0]), close(p.ends[1]);

    const double frames = static_cast<double>(forwarded.load()) / kFrameBytes;
    if (frames <= 0) {
      std::fprintf(stderr, "phone_socket_floor: no frame moved\n");
      return 1;
    }
    std::printf("phone_socket_floor: %d phones, relay %.2f us a phone frame (%.0f phone frames/s, %llu bytes dropped)\n",
                phones, relay_cpu / frames * 1e6, frames / seconds, dropped.load());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "phone_socket_floor: %s\n", e.what());
    return 1;
  }
  return 0;
}
