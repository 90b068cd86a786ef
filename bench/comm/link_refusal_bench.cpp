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
#include "core/bytes.h"
#include "core/guid.h"
#include "data/vq_data.h"
#include "support/cpu_time.h"
#include "support/self_signed_tls.h"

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
  TBytes out{0xA0};
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(body.size() >> (8 * i)));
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

void Drain(BIO* bio, TBytes& out) {
  uint8_t buffer[4096];
  for (int n = BIO_read(bio, buffer, sizeof buffer); n > 0; n = BIO_read(bio, buffer, sizeof buffer)) {
    out.insert(out.end(), buffer, buffer + n);
  }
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
  if (timed.Take(VersionInfo(true), reply) || reply.size() < 5) return -1;
  const size_t answer = 5 + (size_t{reply[1]} | size_t{reply[2]} << 8);
  reply.erase(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(answer));
  SSL* ssl = SSL_new(client);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(in, -1);
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  bool over = false;
  for (int round = 0; round < 8 && !over; ++round) {
    if (!reply.empty()) BIO_write(in, reply.data(), static_cast<int>(reply.size()));
    reply.clear();
    const bool done = SSL_do_handshake(ssl) == 1;
    TBytes sent;
    Drain(out, sent);
    if (!sent.empty()) over = timed.Take(sent, reply);
    if (done) break;
  }
  if (!over) {
    SSL_write(ssl, frames.data(), static_cast<int>(frames.size()));
    TBytes sent;
    Drain(out, sent);
    timed.Take(sent, reply);
  }
  SSL_free(ssl);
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
