// The gateway in one run, all on loopback in this process: small forwarded calls per second
// and their p50/p99 latency through the gateway (phone -> gateway -> site) against the same
// call sent to the site directly, and against the same call through a transparent TCP relay
// (the machine's price of the two extra socket hand-offs, without the gateway's own work); then
// many phones logged in through the gateway at once, with the process's memory and threads per
// phone and the login time p50/p99. The phones, the gateway and the site share this process, so
// the per-phone figures are upper bounds for the gateway alone. Each call also counts the
// process's context switches and CPU time, which show what a loaded machine hides in the rates:
// the thread hand-offs a call costs.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comm/manager/communication.h"
#include "comm/session/session_intf.h"
#include "data/features/site_common.h"
#include "data/messages/messages_handler.h"
#include "data/vq_data.h"
#include "gateway/service/gateway_service.h"
#include "support/gateway_phone.h"
#include "support/one_server_site.h"
#include "support/percentile.h"
#include "support/rate_report.h"
#include "support/tcp_relay.h"

namespace {

using Clock = std::chrono::steady_clock;

struct World {
  std::shared_ptr<vq::bench::OneServerSite> site = std::make_shared<vq::bench::OneServerSite>();
  vq::IVqCommunicationPtr site_server;
  std::unique_ptr<vq::TVqGatewayService> gateway;
  std::unique_ptr<vq::bench::TcpRelay> relay;
  World() {
    vq::InitMessages();
    site_server = site->Serve();
    vq::CreateCommunicationManager(nullptr, nullptr, false);  // the phones dial out with it
    vq::TVqGatewayServerOptions options;
    options.Config.Port = 0;
    options.Config.TlsLevel = vq::csDisabled;
    options.Config.Servers = {vq::TVqNetworkAddress("127.0.0.1", site->port)};
    gateway = std::make_unique<vq::TVqGatewayService>(std::move(options));
    gateway->Start();
    relay = std::make_unique<vq::bench::TcpRelay>(site->port);
  }
  ~World() {
    relay.reset();
    gateway->Stop();
    vq::ReleaseCommunicationManager();
    site_server->Shutdown();
  }
};

World& GetWorld() {
  static World world;
  return world;
}

// One phone of the bench site's accept-all users.
struct Phone : vq::bench::GatewayPhone {
  explicit Phone(int32_t port) : GatewayPhone(port, "bench", "bench") {}
};

// Context switches (voluntary and not) and CPU microseconds of the whole process so far. The
// voluntary ones are sleeps (a reader blocking in its receive, a caller whose spin ran out); the
// others are threads preempted, mostly by a reader they woke that took their core.
struct ProcessCost {
  double switches = 0;
  double sleeps = 0;
  double cpu_us = 0;
  static ProcessCost Now() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
    return {static_cast<double>(u.ru_nvcsw + u.ru_nivcsw), static_cast<double>(u.ru_nvcsw),
            us(u.ru_utime) + us(u.ru_stime)};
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
  Phone gateway(world.gateway->GetPort()), direct(world.site->port), relayed(world.relay->Port());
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

// "VmRSS" (kB) or "Threads" of this process.
long ProcStatus(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return 0;
}

void ManyPhones(int count) {
  const int32_t port = GetWorld().gateway->GetPort();
  const long rss_before = ProcStatus("VmRSS"), threads_before = ProcStatus("Threads");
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
  const long rss_after = ProcStatus("VmRSS"), threads_after = ProcStatus("Threads");
  const double n = static_cast<double>(std::max<size_t>(phones.size(), 1));
  std::printf("%zu phones logged in through the gateway (clients listed: %zu)\n", phones.size(),
              GetWorld().gateway->GetServer()->GetClientCount());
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
  std::printf("per call, whole process: %.1f context switches and %.0f us CPU through the gateway; "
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
