// What a parked link's wake costs the link poller: 256 links on local stream sockets, each
// given one byte in turn as a camera's frame reaches its streams; each link's stint reads it
// and parks again, as a video link's reader does after every frame. A park whose receive
// emptied the socket and whose descriptor the poller registered under the socket's key
// ("registered") against one that asks the kernel to arm it again at each park ("re-armed",
// as every park did before). The process's CPU a wake (the sends to the links included, the
// same for both) and the kernel calls a park makes to arm its watch.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "comm/tasks/link_poller.h"
#include "support/cpu_time.h"

namespace {

using namespace vq;

constexpr int kLinks = 256;

struct Link {
  int watched = -1;
  int peer = -1;
  uint64_t key = 0;
  std::function<void()> stint;
};

void Parks(benchmark::State& state) {
  const bool registered = state.range(0) != 0;
  std::vector<Link> links(kLinks);
  for (int i = 0; i < kLinks; ++i) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
      state.SkipWithError("socketpair failed");
      return;
    }
    links[i].watched = fds[0];
    links[i].peer = fds[1];
    links[i].key = registered ? static_cast<uint64_t>(i + 1) : 0;
  }
  std::atomic<int64_t> served{0};
  std::atomic<int64_t> target{0};
  {
    // After the links: it goes first, and waits for the stints that reach into them.
    TVqLinkPoller poller(1);
    for (Link& link : links) {
      link.stint = [&poller, &link, &served, &target, registered] {
        char byte[64];
        // One byte came: the receive takes less than it offers, so it emptied the socket.
        if (recv(link.watched, byte, sizeof byte, 0) <= 0) return;
        poller.Watch(link.watched, link.stint, link.key, registered);
        if (served.fetch_add(1) + 1 == target.load()) served.notify_one();
      };
      poller.Watch(link.watched, link.stint, link.key, registered);
    }
    const uint64_t arms_before = poller.GetArmCallCount();
    const double cpu_before = bench::ProcessCpuSeconds();
    int64_t wakes = 0;
    for (auto _ : state) {
      const int64_t goal = served.load() + kLinks;
      target.store(goal);
      for (const Link& link : links) {
        if (write(link.peer, "x", 1) != 1) state.SkipWithError("write failed");
      }
      for (int64_t now = served.load(); now < goal; now = served.load()) served.wait(now);
      wakes += kLinks;
    }
    const double cpu = bench::ProcessCpuSeconds() - cpu_before;
    state.counters["us_a_wake"] = wakes > 0 ? cpu * 1e6 / static_cast<double>(wakes) : 0;
    state.counters["arms_a_park"] =
        wakes > 0 ? static_cast<double>(poller.GetArmCallCount() - arms_before) / static_cast<double>(wakes) : 0;
    state.SetItemsProcessed(wakes);
  }
  for (Link& link : links) {
    close(link.watched);
    close(link.peer);
  }
}
BENCHMARK(Parks)->ArgName("registered")->Arg(1)->Arg(0)->UseRealTime()->MinTime(1.0)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
