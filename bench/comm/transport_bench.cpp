// Loopback throughput and latency of the transport against plain blocking send/recv:
// - frame echo with 64 KB and 100-byte frames (ours: frame layer on both ends),
// - request/response round trips on one channel, with p99 latency.
// Prints "<name>: ours <x>, reference <y>, ratio <x/y> (...)" lines after the run. Every
// benchmark runs five times, the runs of all of them in random order, and the lines compare
// medians: the round trips are made of thread wake-ups, whose cost moves with the machine's
// load from one second to the next (one run of each, back to back, read 0.70-1.13 of the echo
// for the same build in three runs at load 50), and a slow spell then weighs on both sides.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "comm/echo_channel.h"
#include "comm/channel/tcp_channel.h"
#include "comm/tasks/comm_thread_task.h"
#include "comm/transport/tcp_client_socket.h"
#include "comm/transport/tcp_connection.h"
#include "comm/transport/tcp_listener.h"
#include "support/loopback_listener.h"
#include "support/rate_report.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---- plain reference: blocking sockets ------------------------------------------------------

struct PlainPair {
  int client = -1, server = -1;
  PlainPair() {
    sockaddr_in sa;
    int l = vq::bench::ListenOnLoopback(sa, 1);
    client = socket(AF_INET, SOCK_STREAM, 0);
    connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    server = accept(l, nullptr, nullptr);
    close(l);
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~PlainPair() {
    close(client);
    close(server);
  }
};

void PlainEcho(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  PlainPair pair;
  std::thread echo([&] {
    std::vector<char> buf(size);
    while (vq::bench::ReadAll(pair.server, buf.data(), size) && vq::bench::WriteAll(pair.server, buf.data(), size)) {
    }
  });
  std::vector<char> out(size, 'x'), in(size);
  for (auto _ : state) {
    vq::bench::WriteAll(pair.client, out.data(), size);
    vq::bench::ReadAll(pair.client, in.data(), size);
  }
  shutdown(pair.client, SHUT_RDWR);
  echo.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.SetItemsProcessed(state.iterations());
}

// ---- ours: the frame layer on both ends -----------------------------------------------------

struct FramePair {
  vq::IVqTCPConnectionPtr client, server;
  FramePair() {
    vq::TcpListener listener;
    listener.Open(0);
    auto c = vq::CreateTCPClientSocket();
    c->Connect("127.0.0.1", listener.Port(), 5000);
    client = vq::CreateTCPConnection(c);
    server = vq::CreateTCPConnection(listener.Accept(5000));
    client->SetMaxFrameSize(vq::kMaxFrameSize);
    server->SetMaxFrameSize(vq::kMaxFrameSize);
  }
};

void FrameEcho(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  FramePair pair;
  std::thread echo([&] {
    try {
      for (;;) pair.server->WriteMessage(pair.server->ReadMessage());
    } catch (...) {
    }
  });
  std::vector<uint8_t> out(size, 'x');
  for (auto _ : state) {
    pair.client->WriteMessage(out.data(), static_cast<int>(size));
    benchmark::DoNotOptimize(pair.client->ReadMessage());
  }
  pair.client->Disconnect();
  echo.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.SetItemsProcessed(state.iterations());
}

// ---- request/response on one channel --------------------------------------------------------

double P99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

void ChannelRoundTrip(benchmark::State& state) {
  auto manager = vq::CreateCommunicationThreadTaskManager();
  FramePair pair;
  auto client = vq::bench::StartEchoChannel(manager, pair.client, "bench-client");
  auto server = vq::bench::StartEchoChannel(manager, pair.server, "bench-server");
  vq::IVqDataPtr request = vq::CreateVqData();
  request->WriteString("ComponentID", "CameraManager");
  request->WriteInteger("Timeout", 30);
  std::vector<double> latencies;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(client->SendRequest("CallRegisteredProc", request, 30));
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  client->Disconnect();
  server->Disconnect();
  manager->WaitForTasks(false);
  state.counters["p99_us"] = P99(std::move(latencies));
  state.SetItemsProcessed(state.iterations());
}

// The same bytes (a request message and its answer) over plain sockets.
void PlainRoundTrip(benchmark::State& state) {
  const size_t size = 80;
  PlainPair pair;
  std::thread echo([&] {
    std::vector<char> buf(size);
    while (vq::bench::ReadAll(pair.server, buf.data(), size) && vq::bench::WriteAll(pair.server, buf.data(), size)) {
    }
  });
  std::vector<char> out(size, 'x'), in(size);
  std::vector<double> latencies;
  for (auto _ : state) {
    auto start = Clock::now();
    vq::bench::WriteAll(pair.client, out.data(), size);
    vq::bench::ReadAll(pair.client, in.data(), size);
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  shutdown(pair.client, SHUT_RDWR);
  echo.join();
  state.counters["p99_us"] = P99(std::move(latencies));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(PlainEcho)->Arg(65536)->Arg(100)->UseRealTime();
BENCHMARK(FrameEcho)->Arg(65536)->Arg(100)->UseRealTime();
BENCHMARK(PlainRoundTrip)->UseRealTime();
BENCHMARK(ChannelRoundTrip)->UseRealTime();

// The rates, and each measured run's p99 latency (the counter "p99_us") for their median.
class Collector final : public vq::bench::RateCollector {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations <= 0 || run.error_occurred) continue;
      auto it = run.counters.find("p99_us");
      if (it != run.counters.end()) p99s_[run.benchmark_name()].push_back(it->second);
    }
    RateCollector::ReportRuns(runs);
  }
  double P99Of(const std::string& name) const {
    auto it = p99s_.find(name);
    return it == p99s_.end() ? 0 : vq::bench::MedianOf(it->second);
  }

 private:
  std::map<std::string, std::vector<double>> p99s_;
};

}  // namespace

int main(int argc, char** argv) {
  Collector runs;
  vq::bench::RunInterleavedBenchmarks(argc, argv, runs, 5);
  auto r = [&](const char* name) { return runs.RateOf(name); };
  auto mbps = [](double items, double size) { return items * size / 1e6; };
  using vq::bench::PrintUnitComparison;
  PrintUnitComparison("frame_echo_64k_throughput", mbps(r("FrameEcho/65536"), 65536), mbps(r("PlainEcho/65536"), 65536),
                      "MB/s", true);
  PrintUnitComparison("frame_echo_100b_throughput", mbps(r("FrameEcho/100"), 100), mbps(r("PlainEcho/100"), 100), "MB/s",
                      true);
  PrintUnitComparison("channel_round_trips", r("ChannelRoundTrip"), r("PlainRoundTrip"), "per s", true);
  PrintUnitComparison("channel_round_trip_p99", runs.P99Of("ChannelRoundTrip/real_time"),
                      runs.P99Of("PlainRoundTrip/real_time"), "us", false);
  benchmark::Shutdown();
  return 0;
}
