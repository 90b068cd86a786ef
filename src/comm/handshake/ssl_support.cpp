/*
 * Keeps the TLS version of one link while its two sides agree on it. FSSLVersion starts as this
 * side's offer and becomes the result once NegotiateSSLVersion (server) or UseSSLVersion (client)
 * has run, so GetSSLVersion means different things before and after.
 */
#include "comm/handshake/ssl_support.h"

#include <algorithm>
#include <utility>

#include "data/messages/comm_errors.h"

namespace vq {

namespace {

class TVqCommunicationSSLProvider final : public IVqCommunicationSSLProvider {
 public:
  TVqCommunicationSSLProvider(IVqCommunicationSSLCtxProviderPtr provider, TVqCommunicationSSLSupport support)
      : FProvider(std::move(provider)), FSSLVersion(support == csDisabled ? 0 : 1), FSSLSupport(support) {}

  TVqCommunicationSSLSupport GetSSLSupport() const override { return FSSLSupport; }
  int32_t GetSSLVersion() const override { return FSSLVersion; }
  SSL_CTX* GetSSLCtx() const override { return FProvider ? FProvider->GetSSLCtx() : nullptr; }
  IVqSSLSessionCachePtr GetSSLSessionCache() const override {
    return FProvider ? FProvider->GetSSLSessionCache() : nullptr;
  }

  bool NegotiateSSLVersion(TVqCommunicationSSLSupport peer_support, int32_t peer_ssl_version) override {
    FSSLVersion = peer_ssl_version >= 1 ? std::min(FSSLVersion, peer_ssl_version) : 0;
    // A requirement outranks the other side's preference: csSSLRequired against csAvoidSSL, both
    // at version 1, gives TLS.
    if (FSSLSupport == csSSLRequired || peer_support == csSSLRequired) return FSSLVersion > 0;
    // With no requirement, both sides must prefer TLS; csPreferSSL against csAvoidSSL sets the
    // version to 0, and the link goes on plain.
    if (!(FSSLSupport == csPreferSSL && peer_support == csPreferSSL)) FSSLVersion = 0;
    return true;
  }

  void UseSSLVersion(int32_t peer_ssl_version) override {
    // A client that offered 0 rejects any positive version here.
    if (peer_ssl_version > FSSLVersion) RaiseVqCommProtocolError();
    if (peer_ssl_version > 0) {
      FSSLVersion = peer_ssl_version;
      return;
    }
    if (FSSLSupport == csSSLRequired) RaiseVqCommSSLConnectionRequired();
    FSSLVersion = 0;
  }

 private:
  IVqCommunicationSSLCtxProviderPtr FProvider;
  int32_t FSSLVersion;
  TVqCommunicationSSLSupport FSSLSupport;
};

}  // namespace

IVqCommunicationSSLProviderPtr CreateSSLProvider(IVqCommunicationSSLCtxProviderPtr ctx_provider,
                                                 TVqCommunicationSSLSupport support) {
  return std::make_shared<TVqCommunicationSSLProvider>(std::move(ctx_provider), support);
}

}  // namespace vq
