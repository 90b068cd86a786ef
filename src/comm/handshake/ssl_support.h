// TLS levels of a link and the rule that two levels agree on. Each side of a link offers a
// support level and an SSL version (0: no TLS, 1: TLS 1.3 with the shared context); the server
// decides, the client accepts or refuses the decision.
#pragma once

#include <cstdint>
#include <memory>

typedef struct ssl_ctx_st SSL_CTX;

namespace vq {

class IVqSSLSessionCache;
using IVqSSLSessionCachePtr = std::shared_ptr<IVqSSLSessionCache>;

// The TLS level a side offers; travels on the wire as its ordinal. The names are in scope in
// namespace vq as well (csDisabled ...), as every caller spells them.
enum class TVqCommunicationSSLSupport : uint8_t { csDisabled = 0, csAvoidSSL = 1, csPreferSSL = 2, csSSLRequired = 3 };
using enum TVqCommunicationSSLSupport;

// Where a link takes the shared TLS context and session cache from (the communication
// manager). Both may be null while no context exists. Any thread.
class IVqCommunicationSSLCtxProvider {
 public:
  virtual ~IVqCommunicationSSLCtxProvider() = default;
  virtual SSL_CTX* GetSSLCtx() const = 0;
  virtual IVqSSLSessionCachePtr GetSSLSessionCache() const = 0;
};
using IVqCommunicationSSLCtxProviderPtr = std::shared_ptr<IVqCommunicationSSLCtxProvider>;

// One link's TLS negotiation state. Used by the one thread that runs the handshake.
class IVqCommunicationSSLProvider {
 public:
  virtual ~IVqCommunicationSSLProvider() = default;
  virtual TVqCommunicationSSLSupport GetSSLSupport() const = 0;
  virtual int32_t GetSSLVersion() const = 0;
  virtual SSL_CTX* GetSSLCtx() const = 0;
  virtual IVqSSLSessionCachePtr GetSSLSessionCache() const = 0;
  // Server side: lowers this side's SSL version to what both sides can use and answers
  // whether the link may go on (false: one side requires TLS the other cannot give).
  virtual bool NegotiateSSLVersion(TVqCommunicationSSLSupport peer_support, int32_t peer_ssl_version) = 0;
  // Client side: takes the server's decision. Raises EVqCommProtocolError for a level above
  // this side's own, EVqCommSSLConnectionRequired when this side requires TLS and gets none.
  virtual void UseSSLVersion(int32_t peer_ssl_version) = 0;
};
using IVqCommunicationSSLProviderPtr = std::shared_ptr<IVqCommunicationSSLProvider>;

// A provider for one handshake. support is the manager's level at this moment (csDisabled
// while there is no context); the own SSL version is 1 unless support is csDisabled.
IVqCommunicationSSLProviderPtr CreateSSLProvider(IVqCommunicationSSLCtxProviderPtr ctx_provider,
                                                 TVqCommunicationSSLSupport support);

}  // namespace vq
