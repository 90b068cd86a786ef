// One login's stalled session links against the gateway program (release build, in front of
// sitesim, both children of this process): the login "demo" opens N "SiteManager" session links
// and sends half of a 200,000-byte frame on each, and opens the link again as soon as the gateway
// ends or refuses it, while another user ("other") calls "SiteManager"."GetSiteInfo" through
// the gateway in a loop and a new login of "other" is made every second. Reports the calls'
// latency and the new logins' times before and during the stall, the gateway's threads, how long
// the stalled links were held and what the gateway's log says of them. The comparison line: the
// other user's call p99 during the stall against the same at rest.
//
// Usage: stalled_session_links_bench [links a login] [seconds] [gateway CPUs, as 0,1] [logins]
// (defaults: 5000 links of 1 login, 40 s of stall, more than the 35 s a stalled frame is given,
// the gateway unpinned). A refused link is opened again 10 ms later; a link the gateway ends,
// at once.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "comm/handshake/communication_connect.h"
#include "comm/handshake/ssl_support.h"
#include "comm/manager/communication.h"
#include "comm/session/session.h"
#include "comm/session/session_intf.h"
#include "comm/transport/tcp_connection.h"
#include "comm/transport/tcp_socket.h"
#include "data/features/site_common.h"
#include "data/messages/messages_handler.h"
#include "data/vq_data.h"
#include "platform/process.h"
#include "support/gateway_phone.h"
#include "support/percentile.h"
#include "support/programs.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

double MsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

constexpr uint32_t kFrameSize = 200000;
// Threads that open the stalled links, shared out among the logins (at least one a login).
constexpr int kOpeners = 32;

int ThreadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

// One stalled link: set up by hand with the real login's IDs, then half a frame sent.
struct StalledLink {
  vq::IVqTCPSocketPtr socket;
  int fd = -1;
  SteadyClock::time_point stalled;
};

// The links of one login that stall half-way through a frame, opened again as soon as they end.
class Staller {
 public:
  Staller(int32_t port, vq::IVqLoginPtr login, int links, int openers) : port_(port), login_(std::move(login)) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < links; ++i) to_open_.push_back(i);
    for (int i = 0; i < openers; ++i) openers_.emplace_back([this] { Open(); });
    watcher_ = std::thread([this] { Watch(); });
  }
  ~Staller() {
    {
      std::lock_guard<std::mutex> g(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : openers_) t.join();
    watcher_.join();
    for (auto& [fd, link] : open_) link.socket->Disconnect();
    close(epoll_);
  }

  int OpenNow() const {
    std::lock_guard<std::mutex> g(lock_);
    return static_cast<int>(open_.size());
  }
  uint64_t Refused() const { return refused_.load(); }
  uint64_t Failed() const { return failed_.load(); }
  uint64_t Stalled() const { return stalled_.load(); }
  std::vector<double> Lifetimes() const {
    std::lock_guard<std::mutex> g(lock_);
    return lifetimes_;
  }

 private:
  void Open() {
    std::vector<uint8_t> half(kFrameSize / 2 + vq::kFrameHeaderSize, 0);
    half[0] = vq::kFrameContentMessage;
    for (int i = 0; i < 4; ++i) half[1 + i] = static_cast<uint8_t>(kFrameSize >> (8 * i));
    for (;;) {
      {
        std::unique_lock<std::mutex> g(lock_);
        wake_.wait(g, [this] { return stop_ || !to_open_.empty(); });
        if (stop_) return;
        to_open_.pop_front();
      }
      StalledLink link;
      try {
        link = Stall(half);
      } catch (const vq::EVqCommConnectFailedWithReason&) {
        refused_.fetch_add(1);
      } catch (const std::exception&) {
        failed_.fetch_add(1);
      }
      if (!link.socket) {
        // Again soon: hostile, and still leaving this machine's other users some CPU.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard<std::mutex> g(lock_);
        to_open_.push_back(0);
        continue;
      }
      std::lock_guard<std::mutex> g(lock_);
      epoll_event ev{};
      ev.events = EPOLLRDHUP | EPOLLIN;
      ev.data.fd = link.fd;
      epoll_ctl(epoll_, EPOLL_CTL_ADD, link.fd, &ev);
      open_[link.fd] = std::move(link);
      stalled_.fetch_add(1);
    }
  }

  StalledLink Stall(const std::vector<uint8_t>& half) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port_));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      throw std::runtime_error("connect");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    StalledLink link;
    link.fd = fd;
    link.socket = vq::CreateTCPSocket(fd);
    try {
      vq::IVqTCPConnectionPtr frames = vq::CreateTCPConnection(link.socket);
      vq::TVqSessionConnect connect(frames);
      auto provider = vq::CreateSSLProvider(nullptr, vq::csDisabled);
      const vq::TVqClientHandshake handshake = vq::RunClientHandshake(connect, *provider, nullptr, {});
      connect.WriteSessionType();
      const vq::IVqSessionPtr claim = vq::CreateDummySession(vq::TVqSessionInfo{login_, vq::CreateGUID(), "SiteManager"});
      connect.WriteSessionInfo(false, *claim, nullptr, vq::TPasswordWithText::Create("", "demo", ""),
                               handshake.Challenge);
      connect.ReadResult();
      link.socket->Write(half.data(), static_cast<int>(half.size()));
    } catch (...) {
      link.socket->Disconnect();
      throw;
    }
    link.stalled = SteadyClock::now();
    return link;
  }

  void Watch() {
    epoll_event events[256];
    for (;;) {
      {
        std::lock_guard<std::mutex> g(lock_);
        if (stop_) return;
      }
      const int n = epoll_wait(epoll_, events, 256, 100);
      std::vector<vq::IVqTCPSocketPtr> ended;
      std::lock_guard<std::mutex> g(lock_);
      for (int i = 0; i < n; ++i) {
        auto it = open_.find(events[i].data.fd);
        if (it == open_.end()) continue;
        if (!(events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
          // The gateway's keep-alive: read and let go; only the link's end counts.
          char sink[4096];
          const ssize_t got = recv(it->first, sink, sizeof sink, MSG_DONTWAIT);
          if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
        }
        epoll_ctl(epoll_, EPOLL_CTL_DEL, it->first, nullptr);
        lifetimes_.push_back(MsSince(it->second.stalled));
        ended.push_back(std::move(it->second.socket));
        open_.erase(it);
        to_open_.push_back(0);
      }
      if (!ended.empty()) wake_.notify_all();
      for (auto& socket : ended) socket->Disconnect();
    }
  }

  const int32_t port_;
  const vq::IVqLoginPtr login_;
  int epoll_ = -1;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::deque<int> to_open_;
  std::map<int, StalledLink> open_;
  std::vector<double> lifetimes_;
  std::atomic<uint64_t> refused_{0}, failed_{0}, stalled_{0};
  std::vector<std::thread> openers_;
  std::thread watcher_;
};

// The other user's calls, one after another with a pause, and a new login of the same user
// every second, until stopped.
class Caller {
 public:
  explicit Caller(int32_t port) : port_(port) {
    call_thread_ = std::thread([this] { Calls(); });
    login_thread_ = std::thread([this] { Logins(); });
  }
  struct Figures {
    std::vector<double> call_ms, login_ms;
    uint64_t call_failures = 0, login_failures = 0;
    std::string first_error, first_login_error;
  };
  // The figures since the last Take.
  Figures Take() {
    std::lock_guard<std::mutex> g(lock_);
    return std::exchange(figures_, Figures{});
  }
  ~Caller() {
    stop_.store(true);
    call_thread_.join();
    login_thread_.join();
  }

 private:
  void Calls() {
    std::unique_ptr<vq::bench::GatewayPhone> phone;
    const vq::IVqDataPtr request =
        vq::CreateCallRegProcRequestData("SiteManager", "GetSiteInfo", vq::CreateVqData(), 30);
    while (!stop_.load()) {
      const auto start = SteadyClock::now();
      try {
        if (!phone) phone = std::make_unique<vq::bench::GatewayPhone>(port_, "other", "other");
        phone->session->SendRequest("CallRegisteredProc", request, 30);
        const double ms = MsSince(start);
        std::lock_guard<std::mutex> g(lock_);
        figures_.call_ms.push_back(ms);
      } catch (const std::exception& e) {
        phone.reset();
        std::lock_guard<std::mutex> g(lock_);
        if (figures_.call_failures == 0) figures_.first_error = e.what();
        ++figures_.call_failures;
        figures_.call_ms.push_back(MsSince(start));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void Logins() {
    while (!stop_.load()) {
      const auto next = SteadyClock::now() + std::chrono::seconds(1);
      const auto start = SteadyClock::now();
      try {
        vq::bench::GatewayPhone phone(port_, "other", "other");
        const double ms = MsSince(start);
        std::lock_guard<std::mutex> g(lock_);
        figures_.login_ms.push_back(ms);
      } catch (const std::exception& e) {
        std::lock_guard<std::mutex> g(lock_);
        if (figures_.login_failures == 0) figures_.first_login_error = e.what();
        ++figures_.login_failures;
        figures_.login_ms.push_back(MsSince(start));
      }
      while (!stop_.load() && SteadyClock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  const int32_t port_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  Figures figures_;
  std::thread call_thread_, login_thread_;
};

// Lines of the gateway's log that hold `text`.
int CountInLog(const std::filesystem::path& folder, const std::string& text) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("gateway", 0) != 0 || entry.path().extension() != ".log") continue;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) count += line.find(text) != std::string::npos ? 1 : 0;
  }
  return count;
}

void PrintFigures(const char* when, const Caller::Figures& f) {
  std::printf("%s: other user's calls p50 %.1f ms, p99 %.1f ms, max %.1f ms (%zu, %llu failed); new logins p50 %.0f "
              "ms, max %.0f ms (%zu, %llu failed)\n",
              when, vq::bench::Percentile(f.call_ms, 0.5), vq::bench::Percentile(f.call_ms, 0.99),
              vq::bench::Percentile(f.call_ms, 1.0), f.call_ms.size(),
              static_cast<unsigned long long>(f.call_failures), vq::bench::Percentile(f.login_ms, 0.5),
              vq::bench::Percentile(f.login_ms, 1.0), f.login_ms.size(),
              static_cast<unsigned long long>(f.login_failures));
  if (!f.first_error.empty()) std::printf("  first failed call: %s\n", f.first_error.c_str());
  if (!f.first_login_error.empty()) std::printf("  first failed login: %s\n", f.first_login_error.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // scripts/bench passes Google Benchmark's flags to every benchmark: they are not ours.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).rfind("--", 0) != 0) args.emplace_back(argv[i]);
  }
  const int links = args.size() > 0 ? std::max(1, std::atoi(args[0].c_str())) : 5000;
  const int seconds = args.size() > 1 ? std::max(1, std::atoi(args[1].c_str())) : 40;
  const std::string cpus = args.size() > 2 ? args[2] : "";
  const int logins = args.size() > 3 ? std::max(1, std::atoi(args[3].c_str())) : 1;
  vq::platform::RaiseOpenFileLimit();
  vq::InitMessages();
  // Started on its CPUs, so that its sets of links and its pools are sized for them.
  vq::bench::SiteAndGateway programs("stalled_links_bench", "other = plain:other\n", "",
                                     cpus.empty() ? std::vector<std::string>{}
                                                  : std::vector<std::string>{"taskset", "-c", cpus});
  vq::CreateCommunicationManager(nullptr, nullptr, false);  // the phones dial out with it
  const int32_t port = programs.gateway_port();

  Caller caller(port);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const Caller::Figures at_rest = caller.Take();
  const int resting_threads = ThreadsOf(programs.gateway());

  // The stalling logins of one user: each its connection and login, whose IDs every stalled
  // link of it carries.
  std::vector<vq::IVqClientConnectionPtr> connections;
  std::vector<vq::IVqClientLoginPtr> stalling;
  for (int i = 0; i < logins; ++i) {
    connections.push_back(vq::CommunicationManager()->CreateConnection());
    connections.back()->Connect(vq::TVqNetworkAddress("127.0.0.1", port));
    stalling.push_back(connections.back()->CreateLogin("demo", vq::TPasswordWithText::Create("", "demo", "")));
  }
  int peak_threads = 0;
  Caller::Figures during;
  std::vector<double> lifetimes;
  uint64_t refused = 0, failed = 0, stalled = 0;
  int peak_open = 0;
  {
    std::vector<std::unique_ptr<Staller>> stallers;
    for (const auto& login : stalling) {
      stallers.push_back(std::make_unique<Staller>(port, login, links, std::max(1, kOpeners / logins)));
    }
    const auto start = SteadyClock::now();
    while (MsSince(start) < seconds * 1000.0) {
      peak_threads = std::max(peak_threads, ThreadsOf(programs.gateway()));
      int open = 0;
      for (const auto& staller : stallers) open += staller->OpenNow();
      peak_open = std::max(peak_open, open);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    during = caller.Take();
    for (const auto& staller : stallers) {
      refused += staller->Refused();
      failed += staller->Failed();
      stalled += staller->Stalled();
      const std::vector<double> ended = staller->Lifetimes();
      lifetimes.insert(lifetimes.end(), ended.begin(), ended.end());
    }
  }
  for (const auto& login : stalling) login->Logout();
  for (const auto& connection : connections) connection->Disconnect();

  std::printf("%d stalled links asked for by each of %d logins of one user, %d s%s%s: %llu stalled, %llu refused at "
              "admission, %llu failed otherwise; at most %d open at once\n",
              links, logins, seconds, cpus.empty() ? "" : ", gateway on CPUs ", cpus.c_str(),
              static_cast<unsigned long long>(stalled), static_cast<unsigned long long>(refused),
              static_cast<unsigned long long>(failed), peak_open);
  std::printf("stalled links ended by the gateway: %zu, held p50 %.1f s, max %.1f s\n", lifetimes.size(),
              vq::bench::Percentile(lifetimes, 0.5) / 1000, vq::bench::Percentile(lifetimes, 1.0) / 1000);
  std::printf("gateway threads: %d at rest, peak %d during the stall\n", resting_threads, peak_threads);
  PrintFigures("at rest", at_rest);
  PrintFigures("during the stall", during);
  std::printf("gateway log: %d \"Frame stalled\", %d session-link refusals, %d mid-frame closes, %d poller ceiling\n",
              CountInLog(programs.folder(), "Frame stalled"), CountInLog(programs.folder(), "session links (at most"),
              CountInLog(programs.folder(), "inside a frame were at their most"),
              CountInLog(programs.folder(), "threads of a set of links serve links"));
  if (std::getenv("STALL_BENCH_KEEP_LOG")) {
    std::filesystem::copy(programs.folder(), std::getenv("STALL_BENCH_KEEP_LOG"),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  }
  const double rest_p99 = std::max(vq::bench::Percentile(at_rest.call_ms, 0.99), 0.1);
  const double stall_p99 = vq::bench::Percentile(during.call_ms, 0.99);
  std::printf("other user's call p99 during a login's stalled session links: ours %.1f ms, reference %.1f ms, ratio "
              "%.2f (lower is better)\n",
              stall_p99, rest_p99, stall_p99 / rest_p99);
  vq::ReleaseCommunicationManager();
  return 0;
}
