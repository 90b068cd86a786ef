// Whole links on loopback, each measured against a reference in the same run:
// - handshake plus "Login" through two communication managers, against raw TCP connect/accept;
//   memory per idle logged-in link (RSS growth over many links, no reference),
// - request/response round trips on one "SiteManager" session, plain and TLS, against the
//   system's work for the same bytes (the request's frame, then its answer's) on loopback TCP,
//   sent and taken on one thread,
// - bulk TLS throughput with 1 MiB datagrams on one session (plain shown too), against OpenSSL's AES-256-GCM
//   encryption of 16 KB blocks (what `openssl speed -evp aes-256-gcm` measures) of as many bytes
//   right after each batch, on the sending thread: the median of the pairs' ratios.
// Prints "<name>: ours <x>, reference <y>, ratio <x/y> (...)" lines after the run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "comm/channel/channel_message.h"
#include "comm/manager/communication.h"
#include "comm/session/session_intf.h"
#include "comm/tls/openssl_utils.h"
#include "comm/transport/tcp_connection.h"
#include "core/guid.h"
#include "data/vq_data.h"
#include "support/loopback_listener.h"
#include "support/rate_report.h"
#include "support/resident_memory.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---- TLS material: a throw-away self-signed certificate made with the openssl CLI -----------

struct Material {
  std::string cert, key;
  bool ok = false;
};

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const Material& GetMaterial() {
  static Material m = [] {
    namespace fs = std::filesystem;
    Material r;
    fs::path dir = fs::temp_directory_path() / ("vq_link_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string d = dir.string();
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -keyout " + d + "/key.pem -out " + d +
                            "/cert.pem -subj /CN=localhost -days 2 -nodes 2>/dev/null";
    r.ok = std::system(cmd.c_str()) == 0;
    if (r.ok) {
      r.cert = ReadFile(dir / "cert.pem");
      r.key = ReadFile(dir / "key.pem");
    }
    fs::remove_all(dir);
    return r;
  }();
  return m;
}

vq::TVqSSLCtxSetup TlsSetup() {
  const Material& m = GetMaterial();
  return [&m](SSL_CTX* ctx) {
    if (!vq::SSL_CTX_add_cert_PEM(ctx, m.cert) || !vq::SSL_CTX_use_certificate_chain(ctx, m.cert, {}) ||
        !vq::SSL_CTX_use_PrivateKey_PEM(ctx, m.key)) {
      throw std::runtime_error("benchmark TLS material refused");
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_verify_depth(ctx, 1);
  };
}

// ---- two managers on loopback ---------------------------------------------------------------

class AcceptAll : public vq::IVqCommUserAuthentication {
 public:
  vq::TVqAuthenticationResult Authenticate(const vq::TGUID&, const vq::TVqNetworkAddress&, const std::string&, const vq::TPasswordWithText&,
                       vq::TGUID& user_id) override {
    user_id = user_;
    return vq::TVqAuthenticationResult::arAccepted;
  }

 private:
  vq::TGUID user_ = vq::CreateGUID();
};

// The server side of "SiteManager": echoes requests and counts datagram bytes.
class SiteEvents : public vq::IVqSessionEvents {
 public:
  void OnRequest(const vq::IVqRequestPtr& r) override { r->SendResponse(r->GetData()); }
  void OnDatagram(const vq::IVqDatagramPtr& d) override {
    std::lock_guard<std::mutex> g(lock_);
    ++datagrams_;
    cv_.notify_all();
    (void)d;
  }
  void OnDisconnect(const vq::IVqSessionPtr&) override {}
  // Waits until `count` datagrams arrived in all (generous limit; false on time-out).
  bool WaitForDatagrams(int64_t count) {
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_for(g, std::chrono::seconds(60), [&] { return datagrams_ >= count; });
  }
  int64_t Datagrams() {
    std::lock_guard<std::mutex> g(lock_);
    return datagrams_;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  int64_t datagrams_ = 0;
};

class SiteManager : public vq::IVqSessionManager {
 public:
  std::shared_ptr<SiteEvents> events = std::make_shared<SiteEvents>();
  vq::TVqSessionAdmission OnSessionConnecting(const vq::TVqSessionInfo&, const vq::IVqDataPtr&) override {
    return {vq::CreateVqData(), events, nullptr};
  }
};

class Ignore : public vq::IVqSessionEvents {
 public:
  void OnRequest(const vq::IVqRequestPtr& r) override { r->SendResponse(nullptr); }
  void OnDatagram(const vq::IVqDatagramPtr&) override {}
  void OnDisconnect(const vq::IVqSessionPtr&) override {}
};

struct Managers {
  std::shared_ptr<SiteManager> site = std::make_shared<SiteManager>();
  vq::IVqCommunicationPtr server, client;
  explicit Managers(bool tls) {
    server = vq::CreateCommunication(nullptr, std::make_shared<AcceptAll>(), false);
    client = vq::CreateCommunication(nullptr, nullptr, false);
    if (tls) {
      server->InitSSLCtx(TlsSetup());
      server->SetSSLSupport(vq::csSSLRequired);
      client->InitSSLCtx(TlsSetup());
    }
    server->RegisterSessionManager("SiteManager", site);
    server->StartServer(0);
  }
  ~Managers() {
    client->Shutdown();
    server->Shutdown();
  }
  vq::TVqHostInfo Address() const {
    return vq::TVqHostInfo{server->GetLocalHostID(), vq::TVqNetworkAddress("127.0.0.1", server->GetTCPPort())};
  }
  vq::IVqClientLoginPtr Login(vq::IVqClientConnectionPtr& connection) {
    connection = client->CreateConnection();
    connection->Connect(Address());
    return connection->CreateLogin("bench", vq::TPasswordWithText::Create("h", "pw", ""));
  }
};

// ---- 1. handshakes plus logins --------------------------------------------------------------

void HandshakeLogin(benchmark::State& state) {
  Managers m(state.range(0) != 0);
  for (auto _ : state) {
    vq::IVqClientConnectionPtr connection;
    vq::IVqClientLoginPtr login = m.Login(connection);
    benchmark::DoNotOptimize(login->GetUserID());
    connection->Disconnect();
  }
  state.SetItemsProcessed(state.iterations());
}

// The reference: connect, accept and close of raw blocking sockets.
void RawConnectAccept(benchmark::State& state) {
  sockaddr_in sa;
  int l = vq::bench::ListenOnLoopback(sa, 128);
  for (auto _ : state) {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) state.SkipWithError("connect failed");
    int s = accept(l, nullptr, nullptr);
    close(s);
    close(c);
  }
  close(l);
  state.SetItemsProcessed(state.iterations());
}

double g_idle_link_bytes = 0;
constexpr int kIdleLinks = 200;

// RSS growth over many idle logged-in links, both ends in this process (so it is the cost of
// one link's client and server side together).
void IdleLinkMemory(benchmark::State& state) {
  for (auto _ : state) {
    Managers m(false);
    {  // warm up the pools and the first thread stacks
      std::vector<vq::IVqClientConnectionPtr> warm(20);
      std::vector<vq::IVqClientLoginPtr> logins;
      for (auto& c : warm) logins.push_back(m.Login(c));
      for (auto& c : warm) c->Disconnect();
    }
    std::vector<vq::IVqClientConnectionPtr> connections(kIdleLinks);
    std::vector<vq::IVqClientLoginPtr> logins;
    logins.reserve(kIdleLinks);
    const long before = vq::bench::ResidentBytes();
    for (auto& c : connections) logins.push_back(m.Login(c));
    const long after = vq::bench::ResidentBytes();
    g_idle_link_bytes = static_cast<double>(after - before) / kIdleLinks;
    state.counters["bytes_per_link"] = g_idle_link_bytes;
    for (auto& c : connections) c->Disconnect();
  }
}

// ---- 2. round trips -------------------------------------------------------------------------

vq::IVqDataPtr SmallRequest() {
  vq::IVqDataPtr request = vq::CreateVqData();
  request->WriteString("ComponentID", "CameraManager");
  request->WriteInteger("Timeout", 30);
  return request;
}

void SessionRoundTrip(benchmark::State& state) {
  Managers m(state.range(0) != 0);
  vq::IVqClientConnectionPtr connection;
  vq::IVqClientLoginPtr login = m.Login(connection);
  vq::IVqDataPtr response;
  vq::IVqClientSessionPtr session = login->CreateSession("SiteManager", nullptr, response, "bench");
  session->Start(std::make_shared<Ignore>());
  if (session->GetIsSecure() != (state.range(0) != 0)) state.SkipWithError("session security differs");
  vq::IVqDataPtr request = SmallRequest();
  for (auto _ : state) benchmark::DoNotOptimize(session->SendRequest("CallRegisteredProc", request, 30));
  session->Disconnect();
  connection->Disconnect();
  state.SetItemsProcessed(state.iterations());
}

// The bytes of one frame of a channel message: its header and payload.
size_t FrameBytes(vq::TChannelMessageType type, const vq::IVqDataPtr& document) {
  return vq::kFrameHeaderSize + vq::EncodeChannelMessage(type, 1, document.get()).size();
}

// The reference: the system's own work for a round trip's bytes on loopback TCP, all on one
// thread: the request's frame sent and taken at the other end, the answer's frame sent back and
// taken. No thread is woken and no other CPU takes part, so it measures the link, not the
// machine's wake-ups: on a virtual machine waking an idle CPU costs tens of microseconds, and a
// blocking echo between two threads read 17,000 round trips a second on idle CPUs and 60,000 to
// 70,000 on busy ones. The bare channel, the reference before, read 3,810 in one run and 26,116
// in another: its waits also adapt to the waits before them.
void LoopbackRoundTrip(benchmark::State& state) {
  const vq::IVqDataPtr request = SmallRequest();
  const size_t request_bytes =
      FrameBytes(vq::TChannelMessageType::cmRequest, vq::MakeCommandDocument("CallRegisteredProc", request));
  const size_t answer_bytes = FrameBytes(vq::TChannelMessageType::cmResponse, request);
  sockaddr_in sa;
  const int l = vq::bench::ListenOnLoopback(sa, 1);
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) state.SkipWithError("connect failed");
  const int server = accept(l, nullptr, nullptr);
  close(l);
  int one = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<char> request_out(request_bytes, 'r'), request_in(request_bytes);
  std::vector<char> answer_out(answer_bytes, 'a'), answer_in(answer_bytes);
  for (auto _ : state) {
    // Loopback delivers within the send: each receive finds its bytes there.
    if (!vq::bench::WriteAll(client, request_out.data(), request_bytes) || !vq::bench::ReadAll(server, request_in.data(), request_bytes) ||
        !vq::bench::WriteAll(server, answer_out.data(), answer_bytes) || !vq::bench::ReadAll(client, answer_in.data(), answer_bytes)) {
      state.SkipWithError("the loopback link failed");
      break;
    }
  }
  close(client);
  close(server);
  state.SetItemsProcessed(state.iterations());
}

// ---- 3. bulk TLS ----------------------------------------------------------------------------

constexpr size_t kBulkDatagram = 1 << 20;
constexpr int kBulkBatch = 16;

// AES-256-GCM encryption of `bytes` in 16 KB blocks, as `openssl speed -evp aes-256-gcm`:
// the reference of the TLS bulk figure.
void EncryptAes256Gcm(EVP_CIPHER_CTX* ctx, size_t bytes) {
  constexpr int kBlock = 16384;
  static std::vector<unsigned char> in(kBlock, 0x5a), out(kBlock + 32);
  unsigned char iv[12] = {2}, tag[16];
  for (size_t done = 0; done < bytes; done += kBlock) {
    int len = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), kBlock);
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, sizeof tag, tag);
    benchmark::DoNotOptimize(tag);
  }
}

EVP_CIPHER_CTX* NewAes256GcmContext() {
  unsigned char key[32] = {1}, iv[12] = {2};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
  return ctx;
}

// The TLS batches' rates and, beside each, the rate of encrypting as many bytes on the sending
// thread (MB/s): the encryption's speed on this shared machine moved twofold between runs a
// few seconds apart, so the figure is the median of each pair's own ratio.
std::vector<double> g_tls_rates, g_aes_rates;

// One iteration sends a batch of 1 MiB datagrams and waits until the peer has read them all, so
// the time counts bytes received, not bytes left in socket buffers; over TLS the reference's
// encryption of as many bytes follows at once. Arg: 1 TLS, 0 plain (the plain run shows what
// framing and documents cost without encryption).
void BulkDatagrams(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  Managers m(tls);
  vq::IVqClientConnectionPtr connection;
  vq::IVqClientLoginPtr login = m.Login(connection);
  vq::IVqDataPtr response;
  vq::IVqClientSessionPtr session = login->CreateSession("SiteManager", nullptr, response, "bench-bulk");
  session->Start(std::make_shared<Ignore>());
  if (session->GetIsSecure() != tls) state.SkipWithError("session security differs");
  std::vector<uint8_t> payload(kBulkDatagram, 0x5a);
  vq::IVqDataPtr data = vq::CreateVqData();
  data->WriteRawData("Frame", payload.data(), payload.size());
  EVP_CIPHER_CTX* aes = NewAes256GcmContext();
  constexpr double kBatchMB = double(kBulkBatch) * kBulkDatagram / 1e6;
  int64_t sent = 0;
  for (auto _ : state) {
    bool ok = false;
    const double seconds = vq::bench::SecondsOf([&] {
      for (int i = 0; i < kBulkBatch; ++i) session->SendDatagram("Video", data);
      sent += kBulkBatch;
      ok = m.site->events->WaitForDatagrams(sent);
    });
    if (!ok) {
      state.SkipWithError("datagrams did not all arrive");
      break;
    }
    if (tls) {
      state.PauseTiming();
      const double aes_seconds =
          vq::bench::SecondsOf([&] { EncryptAes256Gcm(aes, size_t(kBulkBatch) * kBulkDatagram); });
      g_tls_rates.push_back(kBatchMB / seconds);
      g_aes_rates.push_back(kBatchMB / aes_seconds);
      state.ResumeTiming();
    }
  }
  EVP_CIPHER_CTX_free(aes);
  session->Disconnect();
  connection->Disconnect();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBulkBatch * kBulkDatagram);
}

// Three short repetitions each: the machine is shared, and the median stands for the run.
BENCHMARK(RawConnectAccept)->UseRealTime()->MinTime(0.3)->Repetitions(3);
BENCHMARK(HandshakeLogin)->Arg(0)->Arg(1)->UseRealTime()->MinTime(0.5)->Repetitions(3);
BENCHMARK(IdleLinkMemory)->Iterations(1)->UseRealTime();
BENCHMARK(LoopbackRoundTrip)->UseRealTime()->MinTime(0.3)->Repetitions(3);
BENCHMARK(SessionRoundTrip)->Arg(0)->Arg(1)->UseRealTime()->MinTime(0.3)->Repetitions(3);
BENCHMARK(BulkDatagrams)->Arg(1)->Arg(0)->UseRealTime()->MinTime(0.5)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!GetMaterial().ok) {
    std::fprintf(stderr, "link_bench: the openssl CLI could not make a test certificate\n");
    return 1;
  }
  vq::bench::RateCollector runs;
  benchmark::RunSpecifiedBenchmarks(&runs);
  std::fflush(stdout);
  // On a terminal the console reporter leaves a colour reset at the start of the next line.
  std::printf("\n");
  // Rates by the start of a run's name; the bulk benchmarks report bytes per second.
  auto r = [&](const char* name) { return runs.RateOf(name); };
  using vq::bench::PrintUnitComparison;
  const double raw = r("RawConnectAccept");
  PrintUnitComparison("handshake_login_plain", r("HandshakeLogin/0"), raw, "per s", true);
  PrintUnitComparison("handshake_login_tls", r("HandshakeLogin/1"), raw, "per s", true);
  if (g_idle_link_bytes > 0) std::printf("idle_link_memory: ours %.0f bytes per link\n", g_idle_link_bytes);
  const double loopback = r("LoopbackRoundTrip");
  PrintUnitComparison("session_round_trips_plain", r("SessionRoundTrip/0"), loopback, "per s", true);
  PrintUnitComparison("session_round_trips_tls", r("SessionRoundTrip/1"), loopback, "per s", true);
  vq::bench::PrintPairedComparison("tls_bulk_throughput", g_tls_rates, g_aes_rates, true, "%.1f MB/s");
  if (r("BulkDatagrams/0") > 0) std::printf("plain_bulk_throughput: ours %.1f MB/s\n", r("BulkDatagrams/0") / 1e6);
  benchmark::Shutdown();
  return 0;
}
