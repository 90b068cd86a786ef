// A burst of silent connections against a gateway on loopback (gateway and a one-server site
// in this process): 10,000 TCP connects in about a second, from one loopback address other
// than the phone's (or from several), that never send a byte, while a normal phone logs in
// (connect, login, "SiteManager" session, join) from 127.0.0.1 every 250 ms. Reports how long the silent links lived (each should end within its 5 s
// handshake bound, or at once when over the cap of waiting links), the process's peak thread
// count against its resting count and the cap, and the phone's login times during the burst
// against those at rest. The comparison line: the phone's slowest login during the burst
// against its slowest at rest.
//
// Usage: prelogin_burst_bench [connects] [seconds to spread them over] [source addresses]
// From 100 addresses the burst fills the cap of all waiting links, and the phone is refused
// while it lasts: the cap bounds the threads strangers cost, the per-address cap keeps one
// address from filling it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "comm/manager/communication.h"
#include "comm/manager/prelogin_watch.h"
#include "comm/session/session_intf.h"
#include "data/messages/messages_handler.h"
#include "data/vq_data.h"
#include "gateway/service/gateway_service.h"
#include "platform/process.h"
#include "support/one_server_site.h"
#include "support/percentile.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

double MsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

int ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

// One phone logging in as the app does; returns the time it took in ms, or -1 on failure.
double PhoneLogin(int32_t port) {
  const auto start = SteadyClock::now();
  try {
    vq::IVqClientConnectionPtr connection = vq::CommunicationManager()->CreateConnection();
    connection->Connect(vq::TVqNetworkAddress("127.0.0.1", port));
    vq::IVqClientLoginPtr login = connection->CreateLogin("bench", vq::TPasswordWithText::Create("", "bench", ""));
    vq::IVqDataPtr response;
    vq::IVqClientSessionPtr session = login->CreateSession("SiteManager", nullptr, response, "bench");
    session->Start(std::make_shared<vq::TVqSessionEventsWrapper>(nullptr, nullptr, nullptr));
    session->SendRequest("ClientJoinRequest", vq::CreateVqData(), 30);
    const double ms = MsSince(start);
    session->Disconnect();
    login->Logout();
    connection->Disconnect();
    return ms;
  } catch (const std::exception& e) {
    std::printf("phone login failed: %s\n", e.what());
    return -1;
  }
}

// Phones logging in one after another every period until stopped.
class PhoneLoop {
 public:
  PhoneLoop(int32_t port, std::chrono::milliseconds period)
      : thread_([this, port, period] {
          while (!stop_.load()) {
            const auto next = SteadyClock::now() + period;
            times_.push_back(PhoneLogin(port));
            std::this_thread::sleep_until(next);
          }
        }) {}
  std::vector<double> Stop() {
    stop_.store(true);
    thread_.join();
    return times_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<double> times_;
  std::thread thread_;
};

struct SilentLink {
  SteadyClock::time_point connected;
  bool ended = false;
};

}  // namespace

int main(int argc, char** argv) {
  // scripts/bench passes Google Benchmark's flags to every bench: only the other words count.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--", 2) != 0) args.emplace_back(argv[i]);
  }
  const int connects = args.size() > 0 ? std::atoi(args[0].c_str()) : 10000;
  const double spread_s = args.size() > 1 ? std::atof(args[1].c_str()) : 1.0;
  const uint32_t sources = args.size() > 2 ? static_cast<uint32_t>(std::max(1, std::atoi(args[2].c_str()))) : 1;
  if (connects <= 0 || !(spread_s > 0)) {
    std::fprintf(stderr, "usage: prelogin_burst_bench [connects > 0] [seconds to spread them over > 0] [source addresses]\n");
    return 2;
  }
  vq::platform::RaiseOpenFileLimit();
  vq::InitMessages();
  auto site = std::make_shared<vq::bench::OneServerSite>();
  vq::IVqCommunicationPtr site_server = site->Serve();
  vq::TVqGatewayServerOptions options;
  options.Config.Port = 0;
  options.Config.TlsLevel = vq::csDisabled;
  options.Config.Servers = {vq::TVqNetworkAddress("127.0.0.1", site->port)};
  vq::CreateCommunicationManager(nullptr, nullptr, false);  // the phones dial out with it
  vq::TVqGatewayService gateway(std::move(options));
  gateway.Start();
  const int32_t port = gateway.GetPort();
  const vq::TVqPreLoginLimits limits = gateway.GetCommunication()->GetPreLoginLimits();

  // At rest: the phone's logins and the thread count they leave behind.
  PhoneLoop rest_loop(port, std::chrono::milliseconds(250));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::vector<double> at_rest = rest_loop.Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int resting_threads = ThreadCount();

  std::atomic<bool> sampling{true};
  std::atomic<int> peak_threads{0};
  std::thread sampler([&] {
    while (sampling.load()) {
      const int n = ThreadCount();
      if (n > peak_threads.load()) peak_threads.store(n);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  PhoneLoop burst_loop(port, std::chrono::milliseconds(250));

  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  std::unordered_map<int, SilentLink> links;
  std::vector<double> lifetimes;
  int failed_connects = 0;
  const auto drain = [&](int timeout_ms) {
    epoll_event events[256];
    const int n = epoll_wait(epoll, events, 256, timeout_ms);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      char byte;
      if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        if (recv(fd, &byte, 1, MSG_DONTWAIT) > 0) continue;  // a silent link is sent nothing
        auto it = links.find(fd);
        lifetimes.push_back(MsSince(it->second.connected));
        links.erase(it);
        epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
      }
    }
  };

  const auto burst_start = SteadyClock::now();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  for (int i = 0; i < connects; ++i) {
    // Paced to spread the burst over the time asked for.
    const auto due = burst_start + std::chrono::duration<double>(spread_s * i / connects);
    while (SteadyClock::now() < due) drain(0);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ++failed_connects;
      continue;
    }
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl((127u << 24) | (2u << 16) | (1 + static_cast<uint32_t>(i) % sources));
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ++failed_connects;
      close(fd);
      continue;
    }
    links[fd] = SilentLink{SteadyClock::now()};
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
  }
  const double burst_ms = MsSince(burst_start);
  // Every link should be gone 5 s after the last accept; wait up to 15 s for stragglers.
  while (!links.empty() && MsSince(burst_start) < burst_ms + 15000) drain(100);
  const size_t outlived = links.size();
  for (auto& [fd, link] : links) close(fd);
  close(epoll);

  const std::vector<double> during = burst_loop.Stop();
  sampling.store(false);
  sampler.join();

  std::sort(lifetimes.begin(), lifetimes.end());
  const auto at_least = [&](double ms) {
    return static_cast<size_t>(lifetimes.end() - std::lower_bound(lifetimes.begin(), lifetimes.end(), ms));
  };
  const auto worst = [](const std::vector<double>& v) {
    double w = 0;
    for (double x : v) w = std::max(w, x);
    return w;
  };
  const auto failed = [](const std::vector<double>& v) { return std::count(v.begin(), v.end(), -1.0); };
  std::printf("%d silent connects in %.0f ms (%d failed to connect); cap %u waiting, %u per address\n", connects,
              burst_ms, failed_connects, limits.MaxWaiting, limits.MaxWaitingPerAddress);
  std::printf("silent links: %zu ended, %zu still open 15 s after the burst; lifetime p50 %.0f ms, max %.0f ms; "
              "%zu lived 4.5 s or more, %zu over 6 s\n",
              lifetimes.size(), outlived, vq::bench::Percentile(lifetimes, 0.5),
              lifetimes.empty() ? 0.0 : lifetimes.back(), at_least(4500), at_least(6000));
  std::printf("threads: %d at rest, peak %d during the burst (cap %u + rest = %u)\n", resting_threads,
              peak_threads.load(), limits.MaxWaiting, limits.MaxWaiting + resting_threads);
  std::printf("%u source addresses; phone login: at rest p50 %.0f ms, max %.0f ms (%zu, %td failed); during the "
              "burst p50 %.0f ms, max %.0f ms (%zu, %td failed)\n",
              sources, vq::bench::Percentile(at_rest, 0.5), worst(at_rest), at_rest.size(), failed(at_rest),
              vq::bench::Percentile(during, 0.5), worst(during), during.size(), failed(during));
  // A burst that opened no link, or that no login of the phone overlapped, measured nothing:
  // no comparison line, so that scripts/bench names the run as failed.
  const bool measured = failed_connects < connects && !during.empty() && !at_rest.empty();
  if (measured) {
    const double rest_worst = std::max(worst(at_rest), 1.0);
    std::printf("phone login, slowest during a burst: ours %.1f ms, reference %.1f ms, ratio %.2f (lower is better)\n",
                worst(during), rest_worst, worst(during) / rest_worst);
  } else {
    std::fprintf(stderr, "prelogin_burst_bench: nothing measured (%d of %d connects failed, %zu logins at rest, %zu "
                 "during the burst)\n", failed_connects, connects, at_rest.size(), during.size());
  }
  gateway.Stop();
  vq::ReleaseCommunicationManager();
  site_server->Shutdown();
  return measured ? 0 : 1;
}
