// Small registered-procedure calls on loopback, in one run: through a site connection (its
// failover check, server lookup and request building included) against the same request sent
// on a bare "SiteManager" session of the communication layer. Both reach the same in-process
// site server. Prints the rate comparison and each one's p50 and p99 latency.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "support/one_server_site.h"
#include "support/percentile.h"
#include "support/rate_report.h"
#include "comm/manager/communication.h"
#include "comm/session/session_intf.h"
#include "data/features/site_common.h"
#include "data/messages/messages_handler.h"
#include "data/vq_data.h"
#include "site/site_connection.h"

namespace {

using Clock = std::chrono::steady_clock;

// Holds the one server that both benchmarks call. The communication manager is created before the
// site serves, and the destructor goes the other way: the server is shut down first and the
// manager released after it, while both members still exist.
struct World {
  vq::IVqCommunicationPtr server;
  std::shared_ptr<vq::bench::OneServerSite> site = std::make_shared<vq::bench::OneServerSite>();
  World() {
    vq::InitMessages();
    vq::CreateCommunicationManager(nullptr, nullptr, false);
    server = site->Serve();
  }
  ~World() {
    server->Shutdown();
    vq::ReleaseCommunicationManager();
  }
  vq::TVqNetworkAddress Address() const { return {"127.0.0.1", site->port}; }
};

// Built on the first call and kept until the process exits, so the repetitions of both benchmarks
// reach the same server.
World& GetWorld() {
  static World world;
  return world;
}

// Latencies of the last repetition of each benchmark, in microseconds.
std::mutex g_lock;
// Google Benchmark may call a function several times while it looks for the iteration count, and
// each call replaces its vector. main reads them after the runs have ended.
std::vector<double> g_site_us, g_session_us;

vq::IVqDataPtr Arguments() {
  vq::IVqDataPtr data = vq::CreateVqData();
  data->WriteInteger("CameraIndex", 3);
  return data;
}

// Times each call on its own and leaves the samples in `out`. The two clock reads per iteration
// also count towards the measured rate, equally for both benchmarks.
template <class Call>
void Measure(benchmark::State& state, std::vector<double>& out, Call call) {
  std::vector<double> us;
  // Room for 65,536 samples before the vector has to grow.
  us.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(call());
    // The end time is taken before push_back runs, so a growing vector costs some rate but never
    // shows up as a slow call.
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations());
  std::lock_guard<std::mutex> g(g_lock);
  out = std::move(us);
}

// Uses the same procedure, arguments and credentials as SessionCall, so the difference between the
// two is what the site connection adds. Creating and disconnecting the connection stay outside the
// timed loop.
void SiteCall(benchmark::State& state) {
  vq::TVqSiteConnectionParams params;
  params.NetworkAddress = GetWorld().Address();
  params.LoginName = "bench";
  params.Password = vq::TPasswordWithText::Create("", "bench", "");
  params.ClientType = vq::ctGateway;
  vq::IVqSiteConnectionPtr connection = vq::CreateSiteConnection(params);
  vq::IVqDataPtr data = Arguments();
  Measure(state, g_site_us, [&] { return connection->CallRegisteredProc("CameraManager", "GetCamera", data, 30); });
  connection->Disconnect();
}

// Builds by hand the layers a request needs: connection, login, then session. Only the requests
// are timed.
void SessionCall(benchmark::State& state) {
  vq::IVqClientConnectionPtr connection = vq::CommunicationManager()->CreateConnection();
  connection->Connect(GetWorld().Address());
  vq::IVqClientLoginPtr login = connection->CreateLogin("bench", vq::TPasswordWithText::Create("", "bench", ""));
  vq::IVqDataPtr response;
  vq::IVqClientSessionPtr session = login->CreateSession("SiteManager", nullptr, response, "bench");
  session->Start(std::make_shared<vq::TVqSessionEventsWrapper>(nullptr, nullptr, nullptr));
  vq::IVqDataPtr data = Arguments();
  Measure(state, g_session_us, [&] {
    // The request data is built inside the timed call, so every sample includes that work.
    return session->SendRequest("CallRegisteredProc",
                                vq::CreateCallRegProcRequestData("CameraManager", "GetCamera", data, 30), 30);
  });
  // Closed in the reverse order of creation, since the session was made from the login and the
  // login from the connection.
  session->Disconnect();
  login->Logout();
  connection->Disconnect();
}

// Real time is used because a call spends part of its time waiting for the server's threads. The
// minimum time becomes part of the run's name, "SiteCall/min_time:0.500/real_time", so a change
// here must be repeated in the names main looks up.
BENCHMARK(SiteCall)->UseRealTime()->MinTime(0.5);
BENCHMARK(SessionCall)->UseRealTime()->MinTime(0.5);

using vq::bench::Percentile;

}  // namespace

int main(int argc, char** argv) {
  vq::bench::InterleavedRepetitions args(argc, argv);
  benchmark::Initialize(args.argc(), args.argv());
  vq::bench::RateCollector reporter;
  // Starts the server now, so that its startup does not fall into the first benchmark.
  GetWorld();
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\n");
  vq::bench::PrintRateComparison(reporter, "registered-procedure calls per second, site connection vs bare session",
                                 "SiteCall/min_time:0.500/real_time", "SessionCall/min_time:0.500/real_time");
  std::printf("site connection call latency: p50 %.1f us, p99 %.1f us\n", Percentile(g_site_us, 0.50),
              Percentile(g_site_us, 0.99));
  std::printf("bare session call latency: p50 %.1f us, p99 %.1f us\n", Percentile(g_session_us, 0.50),
              Percentile(g_session_us, 0.99));
  return 0;
}
