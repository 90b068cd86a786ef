// Loopback throughput and latency of the transport against plain blocking send/recv:
// - frame echo with 64 KB and 100-byte frames (ours: frame layer on both ends),
// - request/response round trips on one channel, with p99 latency.
// Prints "<name>: ours <x>, reference <y>, ratio <x/y> (...)" lines after the run. The echo
// benchmarks run five times, the runs in random order, and their lines compare medians; the
// round trips alternate with their reference block by block (RoundTripPairs).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

constexpr int kRoundTripBlock = 200;

// Round trips on one channel, and the same bytes (a request message and its answer) over plain
// sockets: the rates of each block of either kind and every round trip's latency.
struct RoundTrips {
  std::vector<double> channel_rates, plain_rates;
  std::vector<double> channel_us, plain_us;
};
RoundTrips g_round_trips;

// One block of round trips made by `trip`, added to `rates` and `us`.
template <class Trip>
void RoundTripBlock(Trip&& trip, std::vector<double>& rates, std::vector<double>& us) {
  const double seconds = vq::bench::SecondsOf([&] {
    for (int i = 0; i < kRoundTripBlock; ++i) us.push_back(vq::bench::SecondsOf(trip) * 1e6);
  });
  rates.push_back(kRoundTripBlock / seconds);
}

// Each iteration makes a block of channel round trips and a block of plain ones back to back,
// which goes first turning round: round trips are made of thread wake-ups, whose cost moves
// with the machine from one second to the next (runs of one kind at a time, in random order,
// read 0.78-1.00 of the echo for one build on a quiet machine), and the two blocks of a pair
// meet the same spell. The ratio is the median of the pairs' own.
void RoundTripPairs(benchmark::State& state) {
  auto manager = vq::CreateCommunicationThreadTaskManager();
  FramePair frames;
  auto client = vq::bench::StartEchoChannel(manager, frames.client, "bench-client");
  auto server = vq::bench::StartEchoChannel(manager, frames.server, "bench-server");
  vq::IVqDataPtr request = vq::CreateVqData();
  request->WriteString("ComponentID", "CameraManager");
  request->WriteInteger("Timeout", 30);
  const size_t size = 80;
  PlainPair plain;
  std::thread echo([&] {
    std::vector<char> buf(size);
    while (vq::bench::ReadAll(plain.server, buf.data(), size) && vq::bench::WriteAll(plain.server, buf.data(), size)) {
    }
  });
  std::vector<char> out(size, 'x'), in(size);
  const auto channel_trip = [&] { benchmark::DoNotOptimize(client->SendRequest("CallRegisteredProc", request, 30)); };
  const auto plain_trip = [&] {
    vq::bench::WriteAll(plain.client, out.data(), size);
    vq::bench::ReadAll(plain.client, in.data(), size);
  };
  RoundTrips& r = g_round_trips;
  bool channel_first = true;
  for (auto _ : state) {
    if (channel_first) {
      RoundTripBlock(channel_trip, r.channel_rates, r.channel_us);
      RoundTripBlock(plain_trip, r.plain_rates, r.plain_us);
    } else {
      RoundTripBlock(plain_trip, r.plain_rates, r.plain_us);
      RoundTripBlock(channel_trip, r.channel_rates, r.channel_us);
    }
    channel_first = !channel_first;
  }
  shutdown(plain.client, SHUT_RDWR);
  echo.join();
  client->Disconnect();
  server->Disconnect();
  manager->WaitForTasks(false);
  state.SetItemsProcessed(state.iterations() * 2 * kRoundTripBlock);
}

BENCHMARK(PlainEcho)->Arg(65536)->Arg(100)->UseRealTime();
BENCHMARK(FrameEcho)->Arg(65536)->Arg(100)->UseRealTime();
BENCHMARK(RoundTripPairs)->UseRealTime()->Iterations(60)->Repetitions(1);

}  // namespace

int main(int argc, char** argv) {
  vq::bench::RateCollector runs;
  vq::bench::RunInterleavedBenchmarks(argc, argv, runs, 5);
  auto r = [&](const char* name) { return runs.RateOf(name); };
  auto mbps = [](double items, double size) { return items * size / 1e6; };
  using vq::bench::PrintUnitComparison;
  PrintUnitComparison("frame_echo_64k_throughput", mbps(r("FrameEcho/65536"), 65536), mbps(r("PlainEcho/65536"), 65536),
                      "MB/s", true);
  PrintUnitComparison("frame_echo_100b_throughput", mbps(r("FrameEcho/100"), 100), mbps(r("PlainEcho/100"), 100), "MB/s",
                      true);
  const RoundTrips& trips = g_round_trips;
  vq::bench::PrintPairedComparison("channel_round_trips", trips.channel_rates, trips.plain_rates, true, "%.1f per s");
  PrintUnitComparison("channel_round_trip_p99", P99(trips.channel_us), P99(trips.plain_us), "us", false);
  benchmark::Shutdown();
  return 0;
}
