// Live video fan-out on loopback, in one run: the stream writer sending 30 streams x 25
// frames x 50 KB (one second of video) to 30 "Stream" readers, against a plain TCP fan-out of
// the same bytes (one writer thread, 30 sockets, 30 reader threads). Each iteration is one
// second of video delivered in full. Prints the rate comparison and the most packets the
// writer held queued, which its per-stream limits bound.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/one_server_site.h"
#include "support/loopback_listener.h"
#include "support/rate_report.h"
#include "comm/manager/communication.h"
#include "comm/session/session_intf.h"
#include "data/rights/security_types.h"
#include "data/vq_data.h"
#include "site/stream/stream_writer.h"

namespace {

constexpr int kStreams = 30;
constexpr int kFramesPerStream = 25;
constexpr size_t kFrameBytes = 50000;
// Payload only: 30 x 25 = 750 frames of 50,000 bytes make 37,500,000 bytes.
constexpr int64_t kBytesPerIteration = int64_t{kStreams} * kFramesPerStream * kFrameBytes;

// Counts every packet of all readers.
struct Counter {
  std::mutex lock;
  std::condition_variable cv;
  int64_t packets = 0;
  // Notifies after the lock is released, so the woken waiter does not run straight into a mutex
  // still held here.
  void Add(int64_t n) {
    {
      std::lock_guard<std::mutex> g(lock);
      packets += n;
    }
    cv.notify_all();
  }
  // `target` is a total since the counter was made, as `packets` is never reset. There is no time
  // limit: it returns only when the total is reached.
  void WaitFor(int64_t target) {
    std::unique_lock<std::mutex> l(lock);
    cv.wait(l, [&] { return packets >= target; });
  }
};

// Counts one per datagram, so the wait in OneSecond relies on each written frame arriving as one
// datagram. `counter` is not owned and must be set before the session starts.
struct Reader final : vq::IVqSessionEvents {
  Counter* counter;
  void OnRequest(const vq::IVqRequestPtr&) override {}
  void OnDatagram(const vq::IVqDatagramPtr&) override { counter->Add(1); }
  void OnDisconnect(const vq::IVqSessionPtr&) override {}
};

// The writer, its server and 30 connected readers, kept for all repetitions. ids[s] names the
// stream that sessions[s] asked for, which is how a written frame finds its reader.
struct WriterWorld {
  vq::IVqCommunicationPtr server, client;
  vq::IVqStreamWriterControlPtr writer;
  std::vector<vq::IVqClientConnectionPtr> connections;
  std::vector<vq::IVqClientSessionPtr> sessions;
  std::vector<vq::TGUID> ids;
  Counter counter;
  int64_t expected = 0;
  uint64_t most_queued = 0;
  vq::IVqDataPtr frame;

  WriterWorld() {
    server = vq::CreateCommunication(nullptr, std::make_shared<vq::bench::AcceptAllUsers>(), false);
    writer = vq::CreateStreamWriter(server);
    writer->Start();
    // Port 0 lets the system choose a free one, which the readers get from GetTCPPort. The writer
    // is started before the server can take a connection.
    server->StartServer(0);
    client = vq::CreateCommunication(nullptr, nullptr, true);
    frame = vq::CreateVqData();
    std::vector<uint8_t> blob(kFrameBytes, 0x5A);
    // One frame is built here and passed to every write, so filling its 50,000 bytes is not part
    // of the measurement.
    frame->WriteRawData("Bytes", blob);
    for (int i = 0; i < kStreams; ++i) {
      auto connection = client->CreateConnection();
      connection->Connect(vq::TVqNetworkAddress("127.0.0.1", server->GetTCPPort()));
      auto login = connection->CreateLogin("reader", vq::TPasswordWithText::Create("h", "pw", "tok"));
      vq::IVqDataPtr response;
      auto session = login->CreateSession(vq::kStreamSessionKey, nullptr, response, "bench reader");
      auto reader = std::make_shared<Reader>();
      reader->counter = &counter;
      session->Start(reader);
      ids.push_back(vq::CreateGUID());
      vq::IVqDataPtr doc = vq::CreateVqData();
      doc->WriteGUID("StreamID", ids.back());
      session->SendRequest("CreateTCPStream", doc, 20);
      connections.push_back(connection);
      sessions.push_back(session);
    }
  }
  // The body runs before the members are destroyed, so the writer is stopped and both ends shut
  // down while the counter the readers point to still exists.
  ~WriterWorld() {
    writer->Stop();
    client->Shutdown();
    server->Shutdown();
  }
  // Writes frame f to every stream before any stream gets frame f + 1, without pacing to real
  // time. The last argument is true only for the first of a stream's 25 frames.
  void OneSecond() {
    for (int f = 0; f < kFramesPerStream; ++f)
      for (int s = 0; s < kStreams; ++s) writer->WriteTCPFrame(ids[s], vq::kStreamClassVideo, frame, f == 0);
    // Sampled once per iteration, after the last write and before the wait, because the queue has
    // drained by the time everything is delivered.
    most_queued = std::max(most_queued, writer->GetStats().QueuedNow);
    // The target grows by 750 each time: the third call waits for 2,250 packets.
    expected += int64_t{kStreams} * kFramesPerStream;
    counter.WaitFor(expected);
  }
};

struct PlainWorld {
  std::vector<int> writers;
  std::vector<std::thread> readers;
  Counter counter;
  int64_t expected = 0;
  std::vector<uint8_t> frame = std::vector<uint8_t>(kFrameBytes, 0x5A);

  PlainWorld() {
    sockaddr_in address;
    // The listener allows connect and accept on the same thread: the kernel completes the
    // connection while it waits in the backlog. Taking one pair at a time ties each accepted
    // socket to the reader just connected.
    const int l = vq::bench::ListenOnLoopback(address, kStreams);
    for (int i = 0; i < kStreams; ++i) {
      const int c = socket(AF_INET, SOCK_STREAM, 0);
      connect(c, reinterpret_cast<sockaddr*>(&address), sizeof address);
      const int a = accept(l, nullptr, nullptr);
      writers.push_back(a);
      // The thread owns `c` and closes it when its loop ends.
      readers.emplace_back([this, c] {
        std::vector<uint8_t> buf(kFrameBytes);
        size_t have = 0;
        for (;;) {
          // A read may return part of a frame, so it asks only for what is left: after 30,000
          // bytes it asks for 20,000. A read therefore never runs into the next frame, and one is
          // counted exactly when the buffer is full.
          const ssize_t n = read(c, buf.data() + have, buf.size() - have);
          if (n <= 0) break;
          have += static_cast<size_t>(n);
          if (have == buf.size()) {
            have = 0;
            counter.Add(1);
          }
        }
        close(c);
      });
    }
    close(l);
  }
  // Ending the connections makes the blocked reads return 0, which lets the threads leave their
  // loops; joining first would wait forever.
  ~PlainWorld() {
    for (int w : writers) {
      shutdown(w, SHUT_RDWR);
      close(w);
    }
    for (auto& t : readers) t.join();
  }
  void OneSecond() {
    for (int f = 0; f < kFramesPerStream; ++f)
      for (int w : writers) {
        size_t done = 0;
        // write may take fewer bytes than offered, so it goes on from `done` until the whole frame
        // is handed to the socket.
        while (done < frame.size()) {
          const ssize_t n = write(w, frame.data() + done, frame.size() - done);
          if (n <= 0) return;
          done += static_cast<size_t>(n);
        }
      }
    expected += int64_t{kStreams} * kFramesPerStream;
    counter.WaitFor(expected);
  }
};

// Benchmark functions receive only their state, so main passes the world through this pointer,
// which is valid only while the benchmarks run.
WriterWorld* g_writer_world = nullptr;

void StreamWriterFanOut(benchmark::State& state) {
  for (auto _ : state) g_writer_world->OneSecond();
  state.SetBytesProcessed(state.iterations() * kBytesPerIteration);
}
BENCHMARK(StreamWriterFanOut)->UseRealTime()->MinTime(1.0);

// Connects and starts its threads anew on each call, before the timed loop, and tears them down
// after it.
void PlainTCPFanOut(benchmark::State& state) {
  PlainWorld world;
  for (auto _ : state) world.OneSecond();
  state.SetBytesProcessed(state.iterations() * kBytesPerIteration);
}
BENCHMARK(PlainTCPFanOut)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  vq::bench::InterleavedRepetitions args(argc, argv);
  benchmark::Initialize(args.argc(), args.argv());
  vq::bench::RateCollector reporter;
  uint64_t most_queued = 0;
  {
    // The block ends the world before the results are printed, so the queue figure is copied out
    // first.
    WriterWorld world;
    g_writer_world = &world;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    g_writer_world = nullptr;
    most_queued = world.most_queued;
  }
  benchmark::Shutdown();
  std::printf("\n");
  vq::bench::PrintRateComparison(reporter, "video fan-out bytes per second, stream writer vs plain TCP",
                                 "StreamWriterFanOut/min_time:1.000/real_time", "PlainTCPFanOut/min_time:1.000/real_time");
  std::printf("stream writer: most packets queued at once %llu (limit %d streams x %d)\n",
              static_cast<unsigned long long>(most_queued), kStreams, vq::kDefaultSendFrameBufferSize);
  return 0;
}
