// What a link hears when the listener cannot take it for lack of descriptors: the protocol's
// own steps up to the first place it has a refusal, then that refusal with the given text, so
// that the peer learns at once why, rather than "Not connected." from a link closed unanswered.
//   "Connection" link: the handshake, the connection result (a mobile peer of a version that is
//                      not served still gets its mobile refusal), then its first command
//                      ("Login") answered with the login failure carrying the text ("Noop" is
//                      answered as ever).
//   "Session" link:    the handshake, then the session's failure result, the text as its reason.
// A link whose TLS levels agree on TLS runs the TLS handshake with the manager's context over
// memory buffers (no descriptor), and hears the same refusal inside TLS, then the TLS close;
// without a context, or with the TLS budget spent, it is closed after its version info as
// before. One whose levels cannot agree gets the TLS-required reply, as it would anyway. A peer
// that sends what no peer of the protocol sends, or fails its TLS handshake, is closed without
// more.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "comm/handshake/ssl_support.h"
#include "comm/transport/tcp_listener.h"
#include "core/guid.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace vq {

// The CPU that refusals inside TLS may take on the refusing thread. A TLS handshake costs that
// thread a signature with the server's key and a key exchange: 0.25 ms of a CPU with an EC
// P-256 key and 0.57 ms with the gateway's own 2048-bit RSA key where X25519 is agreed, 2.4 to
// 2.7 ms where the system's OpenSSL configuration puts P-384 first; a plain refusal costs 5 us.
// So a flood of refused TLS links at the limit is held to a share of one CPU, whatever the key
// and the group cost: a bucket of CPU microseconds, refilled on the process clock, that each
// TLS refusal is charged with its measured thread CPU time; a refusal starts TLS only while
// some is left. Any thread.
class TVqTlsRefusalBudget {
 public:
  TVqTlsRefusalBudget(uint64_t cpu_us_per_second, uint64_t most_cpu_us);
  // Whether a refusal may start TLS now.
  bool MayStart();
  // A refusal's TLS took this much of the thread's CPU.
  void Charge(uint64_t cpu_us);

  // 4 % of one CPU over time, up to a fifth of a second of it at once.
  static constexpr uint64_t kCpuUsPerSecond = 40000;
  static constexpr uint64_t kMostCpuUs = 200000;

 private:
  void RefillLocked();

  std::mutex lock_;
  const uint64_t per_second_;
  const int64_t most_;
  int64_t left_;  // below 0 once a refusal under way took more than was left
  uint64_t at_ms_;
};
using TVqTlsRefusalBudgetPtr = std::shared_ptr<TVqTlsRefusalBudget>;

// The TLS a refusal may run: the context (the refusal keeps its own reference; null: no TLS)
// and the budget its handshakes draw on (null: no limit).
struct TVqLinkRefusalTls {
  SSL_CTX* Ctx = nullptr;
  TVqTlsRefusalBudgetPtr Budget;
};

std::unique_ptr<IVqLinkRefusal> CreateLinkRefusal(const TGUID& local_host_id, TVqCommunicationSSLSupport support,
                                                  const std::string& text, const TVqLinkRefusalTls& tls = {});

}  // namespace vq
