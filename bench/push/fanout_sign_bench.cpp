// Push notifications' two costs that grow with use.
//
// Fan-out: one site event through an account's registry of 1,000 devices (10 connections of
// 100), each device's filter consulted and one message built and queued per device under the
// account's lock, against copying the same 1,000 finished messages into a queue alone (the
// least any fan-out costs). Items are messages.
//
// Signing: RS256 signatures of a token request's JWT per second with our signer, against the
// sign rate that `openssl speed rsa2048` reports on this machine in the same run (aim: 0.8).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "data/vq_data.h"
#include "push/push_event_monitoring.h"
#include "push/push_jwt.h"
#include "site/events/event.h"
#include "support/rate_report.h"

namespace {

using namespace vq;

constexpr int kDevices = 1000;
constexpr int kConnections = 10;

// The sender's queue as the registry sees it, without a thread or a bound: every message is kept.
class Collect final : public IVqPushMessageQueue {
 public:
  void AddMessage(TPMMessage message) override { messages.push_back(std::move(message)); }
  std::vector<TPMMessage> messages;
};

IVqEventPtr Event(int64_t time) {
  IVqDataPtr d = CreateVqData();
  d->WriteInteger("EventCode", 4);
  d->WriteText("MessageText", "Door forced");
  d->WriteString("DetectorEventType", "detSignal");
  d->WriteGUID("DetectorID", StringToGUID("{0A000000-0000-4000-8000-0000000000D1}"));
  d->WriteText("DetectorName", "Gate");
  d->WriteUTCTime("EventTime", time);
  return ReadEventFromStream(d);
}

struct FanOut {
  std::shared_ptr<Collect> queue = std::make_shared<Collect>();
  TVqGatewayPushMessageEventMonitoring registry{"alice", [this](TPMOnDeliverFailed) { return queue; }, nullptr};
  FanOut() {
    IVqDataPtr settings = CreateVqData();
    settings->WriteInteger("EventFilterThresholdMs", 0);  // every event passes every device
    for (int i = 0; i < kDevices; ++i) {
      registry.SubscribeEvents("device-token-" + std::to_string(i) + "-0123456789abcdef0123456789abcdef",
                               "installation-" + std::to_string(i % kConnections) + "\r\nandroid", settings);
    }
  }
};

void BM_FanOutToDevices(benchmark::State& state) {
  FanOut f;
  int64_t time = 13348540800000;
  for (auto _ : state) {
    f.registry.ProcessEvent(*Event(time += 1000));
    state.PauseTiming();
    if (f.queue->messages.size() != kDevices) state.SkipWithError("not every device got its message");
    f.queue->messages.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kDevices);
}

void BM_CopyMessagesAlone(benchmark::State& state) {
  FanOut f;
  f.registry.ProcessEvent(*Event(13348540800000));
  const std::vector<TPMMessage> built = std::move(f.queue->messages);
  Collect queue;
  for (auto _ : state) {
    for (const TPMMessage& m : built) queue.AddMessage(m);
    state.PauseTiming();
    queue.messages.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kDevices);
}

std::string NewKeyPem() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

void BM_RS256Sign(benchmark::State& state) {
  static const std::string pem = NewKeyPem();
  TVqRS256Signer signer(pem);
  const std::string header_and_claims =
      Base64UrlEncode(R"({"alg":"RS256","typ":"JWT"})") + "." +
      Base64UrlEncode(R"({"iat":1700000000,"aud":"https://oauth2.googleapis.com/token","exp":1700001800,)"
                      R"("iss":"gateway@project.iam.gserviceaccount.com",)"
                      R"("scope":"https://www.googleapis.com/auth/firebase.messaging"})");
  for (auto _ : state) benchmark::DoNotOptimize(signer.Sign(header_and_claims));
  state.SetItemsProcessed(state.iterations());
}

// The sign/s figure of `openssl speed rsa2048` (0 when it cannot be read).
double OpenSSLSignRate() {
  FILE* p = popen("openssl speed -seconds 2 rsa2048 2>/dev/null", "r");
  if (!p) return 0;
  double rate = 0;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    double sign_s, verify_s, signs, verifies;
    // "rsa 2048 bits 0.000627s 0.000018s   1595.6  54432.7"
    if (std::sscanf(line, "rsa 2048 bits %lfs %lfs %lf %lf", &sign_s, &verify_s, &signs, &verifies) == 4) rate = signs;
  }
  pclose(p);
  return rate;
}

BENCHMARK(BM_FanOutToDevices)->UseRealTime();
BENCHMARK(BM_CopyMessagesAlone)->UseRealTime();
BENCHMARK(BM_RS256Sign)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  vq::bench::RateCollector collector;
  vq::bench::RunInterleavedBenchmarks(argc, argv, collector);
  vq::bench::PrintRateComparison(collector, "push_fanout_1000_devices_vs_copy_alone", "BM_FanOutToDevices/real_time",
                                 "BM_CopyMessagesAlone/real_time");
  if (collector.Has("BM_RS256Sign/real_time")) {
    vq::bench::PrintComparison("push_rs256_signs_vs_openssl_speed", collector.RateOf("BM_RS256Sign"),
                               OpenSSLSignRate(), true);
  }
  benchmark::Shutdown();
  return 0;
}
