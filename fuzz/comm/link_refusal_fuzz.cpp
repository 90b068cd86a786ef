// Feeds outside bytes to what a listener out of descriptors says to a link it refuses: the
// frames a peer sends before its login (version info, link type, ConnectionInfo or SessionInfo,
// the first command), cut into pieces as the socket may deliver them, plain or inside TLS.
// Nothing may crash, hang or grow without bound; malformed input raises or ends the exchange,
// and the link is then closed.
//
// Input: byte 0 picks the server's TLS level (bits 0-1) and the piece size (bits 2-7, 1 to 64).
// With a level that allows TLS and bit 0 of byte 1 set, a TLS client asks for TLS, runs its
// handshake with the refusal, and the bytes from byte 2 on are its plaintext inside TLS;
// otherwise the bytes from byte 1 on are the peer's byte stream as it is (ciphertext after a
// version info that asks for TLS).
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <exception>
#include <span>

#include "comm/manager/link_refusal.h"
#include "comm/tls/openssl_utils.h"
#include "comm/transport/frame_format.h"
#include "core/bytes.h"
#include "core/guid.h"
#include "data/vq_data.h"
#include "support/memory_tls.h"

namespace {

// A server context with a key and a self-signed certificate made in memory, once.
SSL_CTX* ServerContext() {
  static SSL_CTX* ctx = [] {
    vq::LoadLibrary();
    EVP_PKEY* key = EVP_EC_gen("P-256");
    SSL_CTX* made = vq::testing::SelfSignedServerContext(key, "fuzz");
    EVP_PKEY_free(key);
    return made;
  }();
  return ctx;
}

SSL_CTX* ClientContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* made = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(made, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_min_proto_version(made, TLS1_3_VERSION);
    return made;
  }();
  return ctx;
}

void AppendFrame(const uint8_t* body, size_t size, vq::TBytes& out) {
  const size_t at = out.size();
  out.resize(at + vq::kFrameHeaderSize);
  vq::WriteFrameHeader(out.data() + at, vq::kFrameContentMessage, static_cast<uint32_t>(size));
  out.insert(out.end(), body, body + size);
}

// The bytes of a client's version info that asks for TLS, in the document's stream form.
vq::TBytes TlsVersionInfo();

// Gives the refusal `bytes` in pieces; true once it is over.
bool Feed(vq::IVqLinkRefusal& refusal, const uint8_t* bytes, size_t size, size_t piece, vq::TBytes& reply) {
  for (size_t at = 0; at < size; at += piece) {
    const size_t n = piece < size - at ? piece : size - at;
    if (refusal.Take(std::span<const uint8_t>(bytes + at, n), reply)) return true;
  }
  return false;
}

// A TLS client over memory buffers: its handshake with the refusal, then `plain` inside TLS.
void FeedInsideTls(vq::IVqLinkRefusal& refusal, const uint8_t* plain, size_t size, size_t piece) {
  vq::TBytes reply;
  const vq::TBytes version = TlsVersionInfo();
  if (Feed(refusal, version.data(), version.size(), piece, reply)) return;
  // The server's plain answer to the version info comes first; the rest is TLS.
  if (reply.size() < vq::kFrameHeaderSize) return;
  const size_t answer = vq::kFrameHeaderSize + vq::FrameBodySize(reply.data());
  if (reply.size() < answer) return;
  reply.erase(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(answer));
  vq::testing::MemoryTlsClient tls(ClientContext());
  const auto peer = [&](const vq::TBytes& sent, vq::TBytes& answer_bytes) {
    return Feed(refusal, sent.data(), sent.size(), piece, answer_bytes);
  };
  if (!tls.Handshake(peer, reply) && tls.Secure() && size > 0) {
    const vq::TBytes sealed = tls.Seal(plain, size);
    Feed(refusal, sealed.data(), sealed.size(), piece, reply);
  }
}

vq::TBytes TlsVersionInfo() {
  // {"CommunicationVersion": 0x00010000, "SSLSupport": 3, "SSLVersion": 1}, as the client
  // writes it: made once by the data layer's own writer.
  static const vq::TBytes bytes = [] {
    vq::IVqDataPtr doc = vq::CreateVqData();
    doc->WriteInteger("CommunicationVersion", 0x00010000);
    doc->WriteInteger("SSLSupport", 3);
    doc->WriteInteger("SSLVersion", 1);
    vq::TBytes body(static_cast<size_t>(doc->GetStreamSize()));
    body.resize(doc->SaveToBuffer(body.data()));
    vq::TBytes framed;
    AppendFrame(body.data(), body.size(), framed);
    return framed;
  }();
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const auto support = static_cast<vq::TVqCommunicationSSLSupport>(data[0] & 3);
  const size_t piece = static_cast<size_t>(data[0] >> 2) + 1;
  auto refusal = vq::CreateLinkRefusal(vq::TGUID{}, support, "busy", {ServerContext(), nullptr});
  try {
    if (support != vq::csDisabled && size >= 2 && (data[1] & 1) != 0) {
      FeedInsideTls(*refusal, data + 2, size - 2, piece);
    } else {
      vq::TBytes reply;
      Feed(*refusal, data + 1, size - 1, piece, reply);
    }
  } catch (const std::exception&) {
    // Malformed input: the refusing thread closes the link.
  }
  (void)refusal->Said();
  return 0;
}
