// What a refusal at the descriptor limit costs the listener's refusing thread, a link: the
// whole exchange of a "Connection" link to its refused "Login" (version info, link type,
// connection info, the command), plain and inside TLS with the server's key of each kind a
// gateway may have (its own 2048-bit RSA key, or an EC P-256 key of an installation's
// certificate). A TLS client on the same thread drives each link over memory buffers, and only
// the refusal's own calls are timed, on the thread's CPU clock, so the client's side and the
// machine's load count for nothing. The key exchange is the group OpenSSL's configuration puts
// first (OPENSSL_CONF=/dev/null: OpenSSL's own order, X25519 first). TVqTlsRefusalBudget holds
// a flood of refused TLS links to 40 ms of this a second.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <span>
#include <string>

#include "comm/channel/channel_message.h"
#include "comm/manager/link_refusal.h"
#include "comm/tls/openssl_utils.h"
#include "comm/transport/frame_format.h"
#include "core/bytes.h"
#include "core/guid.h"
#include "data/vq_data.h"
#include "support/cpu_time.h"
#include "support/memory_tls.h"

namespace vq {
namespace {

enum KeyKind { kPlain = 0, kEcP256 = 1, kRsa2048 = 2 };

// A server context with a key of that kind and a self-signed certificate, made in memory.
SSL_CTX* ServerContext(KeyKind kind) {
  LoadLibrary();
  EVP_PKEY* key = kind == kRsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  SSL_CTX* ctx = testing::SelfSignedServerContext(key, "bench");
  EVP_PKEY_free(key);
  return ctx;
}

TBytes Frame(const TBytes& body) {
  TBytes out(kFrameHeaderSize);
  WriteFrameHeader(out.data(), kFrameContentMessage, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TBytes DocumentFrame(const IVqDataPtr& doc) {
  TBytes body(static_cast<size_t>(doc->GetStreamSize()));
  body.resize(doc->SaveToBuffer(body.data()));
  return Frame(body);
}

// The client's frames after the handshake: the link type, its connection info, its login.
TBytes ClientFrames() {
  IVqDataPtr type = CreateVqData();
  type->WriteString("Type", "Connection");
  IVqDataPtr info = CreateVqData();
  info->WriteGUID("HostID", CreateGUID());
  info->WriteGUID("ConnectionID", CreateGUID());
  IVqDataPtr login = CreateVqData();
  login->WriteString("Command", "Login");
  login->WriteVqData("Data")->WriteString("LoginName", "alice");
  TBytes out = DocumentFrame(type);
  const TBytes second = DocumentFrame(info);
  out.insert(out.end(), second.begin(), second.end());
  const TBytes third = Frame(EncodeChannelMessage(TChannelMessageType::cmRequest, 1, login.get()));
  out.insert(out.end(), third.begin(), third.end());
  return out;
}

TBytes VersionInfo(bool tls) {
  IVqDataPtr doc = CreateVqData();
  doc->WriteInteger("CommunicationVersion", 0x00010000);
  if (tls) {
    doc->WriteInteger("SSLSupport", 3);
    doc->WriteInteger("SSLVersion", 1);
  }
  return DocumentFrame(doc);
}

// The refusal's calls, timed on the thread's CPU clock.
struct Timed {
  IVqLinkRefusal& refusal;
  double seconds = 0;
  bool Take(const TBytes& in, TBytes& reply) {
    const double start = bench::ThreadCpuSeconds();
    const bool done = refusal.Take(std::span<const uint8_t>(in.data(), in.size()), reply);
    seconds += bench::ThreadCpuSeconds() - start;
    return done;
  }
};

// One refused link; the refusal's CPU seconds, or -1 when it was not said.
double RefuseOne(SSL_CTX* server, SSL_CTX* client, const TBytes& frames) {
  auto refusal = CreateLinkRefusal(CreateGUID(), server ? csPreferSSL : csAvoidSSL, "busy", {server, nullptr});
  Timed timed{*refusal};
  TBytes reply;
  if (!server) {
    timed.Take(VersionInfo(false), reply);
    timed.Take(frames, reply);
    return refusal->Said() ? timed.seconds : -1;
  }
  if (timed.Take(VersionInfo(true), reply) || reply.size() < kFrameHeaderSize) return -1;
  // The server's plain answer to the version info comes first; the rest is TLS.
  const size_t answer = kFrameHeaderSize + FrameBodySize(reply.data());
  if (reply.size() < answer) return -1;
  reply.erase(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(answer));
  testing::MemoryTlsClient tls(client);
  const auto peer = [&timed](const TBytes& sent, TBytes& answer_bytes) { return timed.Take(sent, answer_bytes); };
  if (!tls.Handshake(peer, reply)) timed.Take(tls.Seal(frames.data(), frames.size()), reply);
  return refusal->Said() ? timed.seconds : -1;
}

void BM_RefusedLink(benchmark::State& state) {
  const auto kind = static_cast<KeyKind>(state.range(0));
  SSL_CTX* server = kind == kPlain ? nullptr : ServerContext(kind);
  SSL_CTX* client = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(client, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_min_proto_version(client, TLS1_3_VERSION);
  const TBytes frames = ClientFrames();
  double seconds = 0;
  int64_t said = 0, links = 0;
  for (auto _ : state) {
    const double s = RefuseOne(server, client, frames);
    ++links;
    if (s >= 0) {
      seconds += s;
      ++said;
    }
  }
  if (said != links) state.SkipWithError("a refusal was not said");
  state.counters["refusal_cpu_us"] = said > 0 ? seconds / static_cast<double>(said) * 1e6 : 0;
  state.SetLabel(kind == kPlain ? "plain" : kind == kEcP256 ? "TLS, EC P-256 key" : "TLS, RSA-2048 key");
  SSL_CTX_free(client);
  if (server) SSL_CTX_free(server);
}
BENCHMARK(BM_RefusedLink)->Arg(kPlain)->Arg(kEcP256)->Arg(kRsa2048)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vq

BENCHMARK_MAIN();
