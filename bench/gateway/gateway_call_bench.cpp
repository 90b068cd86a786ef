// The gateway in one run, all on loopback: small forwarded calls per second and their p50/p99
// latency through the gateway (phone -> gateway -> site) against the same call sent to the site
// directly, and against the same call through a transparent TCP relay (the machine's price of
// the two extra socket hand-offs, without the gateway's own work); then many phones logged in
// through the gateway at once, with the memory and threads per phone and the login time
// p50/p99. The phones run in this process, the gateway with the relay in a child and the site
// in another (ChildPart), as they would on three machines; the per-phone figures count all
// three, so they are upper bounds for the gateway alone. Each call also counts the context
// switches and CPU time of the three, which show what a loaded machine hides in the rates: the
// thread hand-offs a call costs.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "comm/manager/communication.h"
#include "comm/session/session_intf.h"
#include "data/features/site_common.h"
#include "data/messages/messages_handler.h"
#include "data/vq_data.h"
#include "gateway/service/gateway_service.h"
#include "platform/write_all.h"
#include "support/gateway_phone.h"
#include "support/one_server_site.h"
#include "support/percentile.h"
#include "support/rate_report.h"
#include "support/tcp_relay.h"

namespace {

using Clock = std::chrono::steady_clock;

// What a part of the bench's world tells of its process: its rusage, and the gateway's
// clients (0 elsewhere).
struct PartUsage {
  rusage usage{};
  int64_t clients = 0;
};

bool ReadAll(int fd, void* to, size_t size) {
  for (size_t got = 0; got < size;) {
    const ssize_t n = ::read(fd, static_cast<char*>(to) + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* from, size_t size) { return vq::platform::WriteAll(fd, from, size) == 0; }

// A child's end of its two pipes to the bench.
class PartLink {
 public:
  PartLink(int asks, int answers) : asks_(asks), answers_(answers) {}
  // Tells the bench the ports the part serves on.
  bool Ready(const std::vector<int32_t>& ports) const {
    const int32_t count = static_cast<int32_t>(ports.size());
    return WriteAll(answers_, &count, sizeof count) && WriteAll(answers_, ports.data(), ports.size() * sizeof(int32_t));
  }
  // Answers each ask (a byte) with the process's usage, until the bench closes its end.
  void Serve(const std::function<int64_t()>& clients) const {
    char ask = 0;
    while (ReadAll(asks_, &ask, 1)) {
      PartUsage u;
      ::getrusage(RUSAGE_SELF, &u.usage);
      u.clients = clients();
      if (!WriteAll(answers_, &u, sizeof u)) return;
    }
  }

 private:
  int asks_;
  int answers_;
};

// A part of the bench's world (the site; the gateway and the relay) in a process of its own,
// forked before this one starts a thread: `body` runs in the child, serves and says Ready,
// then Serve()s until the bench lets go, and stops its part. In one process every link was
// served by the one link poller, which spreads links over its sets by descriptor: when the
// site's link fell in the set of the gateway's reader of the phone's link, that reader,
// lingering on its link, took the site's request itself, and the call skipped two hand-offs
// that no gateway in front of a site on other machines skips. The gateway's rate was then about
// 5 or about 9 thousand calls a second by the descriptors' draw at start (ratios to the relay of
// 0.71-1.14 in five runs) while the relay's stayed put; with the phones' links in the
// gateway's poller too it still took shortcuts now and then (0.83-0.99).
class ChildPart {
 public:
  explicit ChildPart(const std::function<void(const PartLink&)>& body) {
    int asks[2], answers[2];
    if (::pipe(asks) != 0) throw std::runtime_error("bench part: no pipe");
    if (::pipe(answers) != 0) throw std::runtime_error("bench part: no pipe");
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("bench part: cannot fork");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // a bench stopped or crashed takes its parts along
      ::close(asks[1]);
      ::close(answers[0]);
      int code = 0;
      try {
        body(PartLink(asks[0], answers[1]));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "bench part: %s\n", e.what());
        code = 1;
      }
      ::_exit(code);
    }
    ::close(asks[0]);
    ::close(answers[1]);
    ask_ = asks[1];
    answers_ = answers[0];
    int32_t count = 0;
    if (!ReadAll(answers_, &count, sizeof count) || count < 0 || count > 8) throw std::runtime_error("bench part did not start");
    ports_.resize(static_cast<size_t>(count));
    if (!ReadAll(answers_, ports_.data(), ports_.size() * sizeof(int32_t))) throw std::runtime_error("bench part did not start");
  }
  // The part stops once its pipe closes.
  ~ChildPart() {
    ::close(ask_);
    ::close(answers_);
    ::waitpid(pid_, nullptr, 0);
  }
  ChildPart(const ChildPart&) = delete;
  ChildPart& operator=(const ChildPart&) = delete;

  int32_t Port(size_t i) const { return i < ports_.size() ? ports_[i] : 0; }
  pid_t Pid() const { return pid_; }
  // Zero when the part has gone.
  PartUsage Usage() const {
    PartUsage u;
    const char ask = 'u';
    if (!WriteAll(ask_, &ask, 1) || !ReadAll(answers_, &u, sizeof u)) return PartUsage{};
    return u;
  }

 private:
  pid_t pid_ = -1;
  int ask_ = -1;
  int answers_ = -1;
  std::vector<int32_t> ports_;
};

void ServeSite(const PartLink& link) {
  vq::InitMessages();
  auto site = std::make_shared<vq::bench::OneServerSite>();
  vq::IVqCommunicationPtr server = site->Serve();
  if (link.Ready({site->port})) link.Serve([] { return 0; });
  server->Shutdown();
}

// The gateway, and the relay to the same site.
void ServeGatewayAndRelay(const PartLink& link, int32_t site_port) {
  vq::InitMessages();
  vq::TVqGatewayServerOptions options;
  options.Config.Port = 0;
  options.Config.TlsLevel = vq::csDisabled;
  options.Config.Servers = {vq::TVqNetworkAddress("127.0.0.1", site_port)};
  auto gateway = std::make_unique<vq::TVqGatewayService>(std::move(options));
  gateway->Start();
  auto relay = std::make_unique<vq::bench::TcpRelay>(site_port);
  if (link.Ready({gateway->GetPort(), relay->Port()})) {
    link.Serve([&] { return static_cast<int64_t>(gateway->GetServer()->GetClientCount()); });
  }
  relay.reset();
  gateway->Stop();
}

struct World {
  // Forked first, before this process starts a thread; destroyed last, the site after the gateway.
  ChildPart site{ServeSite};
  ChildPart middle{[port = site.Port(0)](const PartLink& link) { ServeGatewayAndRelay(link, port); }};
  int32_t site_port() const { return site.Port(0); }
  int32_t gateway_port() const { return middle.Port(0); }
  int32_t relay_port() const { return middle.Port(1); }
  World() {
    vq::InitMessages();
    vq::CreateCommunicationManager(nullptr, nullptr, false);  // the phones dial out with it
  }
  ~World() { vq::ReleaseCommunicationManager(); }
};

World& GetWorld() {
  static World world;
  return world;
}

// One phone of the bench site's accept-all users.
struct Phone : vq::bench::GatewayPhone {
  explicit Phone(int32_t port) : GatewayPhone(port, "bench", "bench") {}
};

// Context switches (voluntary and not) and CPU microseconds of the three processes (the phones',
// the gateway's and the site's) so far. The voluntary ones are sleeps (a reader blocking in its
// receive, a caller whose spin ran out); the others are threads preempted, mostly by a reader
// they woke that took their core. Asking the parts costs about four sleeps a block of calls.
struct ProcessCost {
  double switches = 0;
  double sleeps = 0;
  double cpu_us = 0;
  static ProcessCost Now() {
    rusage usages[3] = {GetWorld().site.Usage().usage, GetWorld().middle.Usage().usage, {}};
    getrusage(RUSAGE_SELF, &usages[2]);
    auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
    ProcessCost cost;
    for (const rusage& r : usages) {
      cost.switches += static_cast<double>(r.ru_nvcsw + r.ru_nivcsw);
      cost.sleeps += static_cast<double>(r.ru_nvcsw);
      cost.cpu_us += us(r.ru_utime) + us(r.ru_stime);
    }
    return cost;
  }
};

// The samples of one kind of call, its cost per call, and the rate of each of its blocks.
struct CallRecord {
  std::vector<double> us;
  std::vector<double> block_rates;  // calls a second
  double calls = 0;
  ProcessCost cost;  // summed over its blocks
  double switches_per_call() const { return calls > 0 ? cost.switches / calls : 0; }
  double sleeps_per_call() const { return calls > 0 ? cost.sleeps / calls : 0; }
  double cpu_us_per_call() const { return calls > 0 ? cost.cpu_us / calls : 0; }
};

CallRecord g_gateway, g_direct, g_relayed;

constexpr int kBlockCalls = 100;

// One block of calls from one phone, added to its record.
void CallBlock(Phone& phone, const vq::IVqDataPtr& request, CallRecord& out) {
  const ProcessCost before = ProcessCost::Now();
  const auto call = [&] { benchmark::DoNotOptimize(phone.session->SendRequest("CallRegisteredProc", request, 30)); };
  const double seconds = vq::bench::SecondsOf([&] {
    for (int i = 0; i < kBlockCalls; ++i) out.us.push_back(vq::bench::SecondsOf(call) * 1e6);
  });
  const ProcessCost after = ProcessCost::Now();
  out.block_rates.push_back(kBlockCalls / seconds);
  out.calls += kBlockCalls;
  out.cost.switches += after.switches - before.switches;
  out.cost.sleeps += after.sleeps - before.sleeps;
  out.cost.cpu_us += after.cpu_us - before.cpu_us;
}

// Each iteration makes a block of calls of each kind back to back, the first kind turning
// round: the rates of separate half-second runs of one kind swung by a quarter on a shared
// machine, and a block beside the other kinds' meets the same spell. The ratios are the
// medians of each iteration's own.
void Calls(benchmark::State& state) {
  World& world = GetWorld();
  Phone gateway(world.gateway_port()), direct(world.site_port()), relayed(world.relay_port());
  vq::IVqDataPtr request = vq::CreateCallRegProcRequestData("DeviceManager", "GetDeviceList", vq::CreateVqData(), 30);
  struct Kind {
    Phone* phone;
    CallRecord* record;
  };
  const Kind kinds[] = {{&gateway, &g_gateway}, {&direct, &g_direct}, {&relayed, &g_relayed}};
  int first = 0;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) {
      const Kind& kind = kinds[(first + k) % 3];
      CallBlock(*kind.phone, request, *kind.record);
    }
    first = (first + 1) % 3;
  }
  state.SetItemsProcessed(state.iterations() * 3 * kBlockCalls);
}

BENCHMARK(Calls)->UseRealTime()->Iterations(90);

using vq::bench::Percentile;

// "VmRSS" (kB) or "Threads" of a process (this one for 0).
long ProcStatus(const std::string& key, pid_t pid = 0) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return 0;
}

void ManyPhones(int count) {
  const World& world = GetWorld();
  const int32_t port = world.gateway_port();
  const auto all = [&world](const char* key) {
    return ProcStatus(key) + ProcStatus(key, world.site.Pid()) + ProcStatus(key, world.middle.Pid());
  };
  const long rss_before = all("VmRSS"), threads_before = all("Threads");
  std::vector<std::unique_ptr<Phone>> phones;
  std::vector<double> login_ms;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    try {
      phones.push_back(std::make_unique<Phone>(port));
    } catch (const std::exception& e) {
      std::printf("phone %d: %s\n", i, e.what());
      break;
    }
    login_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  const long rss_after = all("VmRSS"), threads_after = all("Threads");
  const double n = static_cast<double>(std::max<size_t>(phones.size(), 1));
  std::printf("%zu phones logged in through the gateway (clients listed: %zu)\n", phones.size(),
              static_cast<size_t>(world.middle.Usage().clients));
  std::printf("per phone (phone, gateway and site sides together): %.1f kB memory, %.2f threads\n",
              static_cast<double>(rss_after - rss_before) / n, static_cast<double>(threads_after - threads_before) / n);
  std::printf("login through the gateway: p50 %.2f ms, p99 %.2f ms\n", Percentile(login_ms, 0.50),
              Percentile(login_ms, 0.99));
  phones.clear();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  GetWorld();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n");
  using vq::bench::PrintPairedComparison;
  PrintPairedComparison("forwarded calls per second, through the gateway vs the site directly", g_gateway.block_rates,
                        g_direct.block_rates, true);
  PrintPairedComparison("forwarded calls per second, through the gateway vs through a transparent TCP relay",
                        g_gateway.block_rates, g_relayed.block_rates, true);
  PrintPairedComparison("calls per second, through a transparent TCP relay vs the site directly",
                        g_relayed.block_rates, g_direct.block_rates, true);
  const double gateway_p50 = Percentile(g_gateway.us, 0.50), gateway_p99 = Percentile(g_gateway.us, 0.99);
  const double direct_p50 = Percentile(g_direct.us, 0.50), direct_p99 = Percentile(g_direct.us, 0.99);
  std::printf("through the gateway: p50 %.1f us, p99 %.1f us; directly: p50 %.1f us, p99 %.1f us\n", gateway_p50,
              gateway_p99, direct_p50, direct_p99);
  std::printf("through the relay: p50 %.1f us, p99 %.1f us\n", Percentile(g_relayed.us, 0.50),
              Percentile(g_relayed.us, 0.99));
  std::printf("added by the gateway: p50 %.1f us, p99 %.1f us\n", gateway_p50 - direct_p50, gateway_p99 - direct_p99);
  std::printf("per call, the three processes: %.1f context switches and %.0f us CPU through the gateway; "
              "%.1f and %.0f us directly\n",
              g_gateway.switches_per_call(), g_gateway.cpu_us_per_call(), g_direct.switches_per_call(),
              g_direct.cpu_us_per_call());
  std::printf("of the switches, sleeps: %.1f through the gateway, %.1f directly (the rest are preemptions)\n",
              g_gateway.sleeps_per_call(), g_direct.sleeps_per_call());
  std::printf("through the relay: %.1f context switches (%.1f sleeps) and %.0f us CPU per call\n",
              g_relayed.switches_per_call(), g_relayed.sleeps_per_call(), g_relayed.cpu_us_per_call());
  const char* phones = std::getenv("VQ_BENCH_PHONES");
  ManyPhones(phones ? std::atoi(phones) : 500);
  return 0;
}
