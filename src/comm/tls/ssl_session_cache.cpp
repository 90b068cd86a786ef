#include "comm/tls/ssl_session_cache.h"

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <new>
#include <random>
#include <utility>
#include <vector>

#include "comm/tls/openssl_utils.h"

namespace vq {

namespace {

class TVqSSLSessionCache;

// OpenSSL's callbacks find the cache through the context they run for. The link between them
// lives in the context's own data, so it lasts exactly as long as the context that any
// callback can reach it through: a context that outlives its cache (an SSL object of a link
// still holds it, perhaps on a worker during exit) finds no cache, never a freed registry.
struct TCacheLink {
  std::mutex mutex;
  TVqSSLSessionCache* cache = nullptr;  // cleared by the cache's destructor
};

void FreeCacheLink(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<TCacheLink*>(ptr); }

int CacheLinkIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &FreeCacheLink);
  return index;
}

TCacheLink* GetCacheLink(SSL_CTX* ctx) {
  return static_cast<TCacheLink*>(SSL_CTX_get_ex_data(ctx, CacheLinkIndex()));
}

// The context's link, made on first use. Caches are made on the thread that sets the context
// up, before any handshake runs on it.
TCacheLink& AttachCacheLink(SSL_CTX* ctx) {
  if (TCacheLink* link = GetCacheLink(ctx)) return *link;
  auto* link = new TCacheLink();
  if (SSL_CTX_set_ex_data(ctx, CacheLinkIndex(), link) != 1) {
    delete link;
    throw std::bad_alloc();  // OpenSSL fails it only when out of memory
  }
  return *link;
}

int NewSessionCallback(SSL* ssl, SSL_SESSION* session);
void RemoveSessionCallback(SSL_CTX* ctx, SSL_SESSION* session);

class TVqSSLSessionCache final : public IVqSSLSessionCache {
 public:
  explicit TVqSSLSessionCache(SSL_CTX* ctx) : ctx_(ctx), link_(AttachCacheLink(ctx)) {
    SSL_CTX_up_ref(ctx_);
    {
      std::lock_guard<std::mutex> lock(link_.mutex);
      link_.cache = this;
    }
    uint32_t id_context = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&id_context), sizeof id_context) != 1) {
      std::random_device rd;
      id_context = std::uniform_int_distribution<uint32_t>(0, 0x7FFFFFFE)(rd);
    }
    SSL_CTX_set_session_id_context(ctx_, reinterpret_cast<const unsigned char*>(&id_context), sizeof id_context);
    SSL_CTX_sess_set_new_cb(ctx_, &NewSessionCallback);
    SSL_CTX_sess_set_remove_cb(ctx_, &RemoveSessionCallback);
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_SERVER);
  }

  ~TVqSSLSessionCache() override {
    {
      std::lock_guard<std::mutex> lock(link_.mutex);
      if (link_.cache == this) link_.cache = nullptr;
    }
    SSL_CTX_sess_set_new_cb(ctx_, nullptr);
    SSL_CTX_sess_set_remove_cb(ctx_, nullptr);
    SSL_CTX_free(ctx_);
    std::lock_guard<std::mutex> lock(mutex_);
    while (!sessions_.empty()) {
      for (SSL_SESSION* s : sessions_.back().second) SSL_SESSION_free(s);
      sessions_.pop_back();
    }
  }

  SSL_CTX* GetSSLCtx() const override { return ctx_; }

  void BeforeSSLConnect(SSL* ssl, const TVqNetworkAddress& peer_address) override {
    SSL_SESSION* session = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ssls_.emplace_back(ssl, peer_address);
      auto* list = FindList(peer_address);
      if (list && !list->empty()) {
        session = list->front();
        list->pop_front();
      }
    }
    if (session) {
      SSL_set_session(ssl, session);
      SSL_SESSION_free(session);  // the SSL object holds its own reference now
    }
  }

  void AfterSSLShutdown(SSL* ssl) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(ssls_.begin(), ssls_.end(), [ssl](const auto& e) { return e.first == ssl; });
    if (it != ssls_.end()) ssls_.erase(it);
  }

  size_t StoredSessionCount(const TVqNetworkAddress& address) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto* list = const_cast<TVqSSLSessionCache*>(this)->FindList(address);
    return list ? list->size() : 0;
  }

  // From the new-session callback: true when the cache keeps the session's reference.
  bool Store(SSL* ssl, SSL_SESSION* session) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(ssls_.begin(), ssls_.end(), [ssl](const auto& e) { return e.first == ssl; });
    if (it == ssls_.end()) return false;
    auto* list = FindList(it->second);
    if (!list) {
      sessions_.emplace_back(it->second, std::deque<SSL_SESSION*>());
      list = &sessions_.back().second;
    }
    list->push_back(session);
    return true;
  }

  void Remove(SSL_SESSION* session) {
    bool found = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& [address, list] : sessions_) {
        auto it = std::find(list.begin(), list.end(), session);
        if (it != list.end()) {
          list.erase(it);
          found = true;
          break;
        }
      }
    }
    if (found) SSL_SESSION_free(session);
  }

 private:
  std::deque<SSL_SESSION*>* FindList(const TVqNetworkAddress& address) {
    for (auto& [a, list] : sessions_) {
      if (a == address) return &list;
    }
    return nullptr;
  }

  SSL_CTX* ctx_;
  TCacheLink& link_;  // owned by ctx_, which this cache holds a reference to
  mutable std::mutex mutex_;
  // Per server address (case-insensitive host text), the stored sessions in arrival order.
  std::vector<std::pair<TVqNetworkAddress, std::deque<SSL_SESSION*>>> sessions_;
  // Client SSL objects between BeforeSSLConnect and AfterSSLShutdown, with their peers.
  std::vector<std::pair<SSL*, TVqNetworkAddress>> ssls_;
};

int NewSessionCallback(SSL* ssl, SSL_SESSION* session) {
  if (SSL_is_server(ssl)) {
    // Server sessions live in OpenSSL's internal cache only.
    SSL_SESSION_free(session);
    return 1;
  }
  TCacheLink* link = GetCacheLink(SSL_get_SSL_CTX(ssl));
  if (!link) return 0;
  std::lock_guard<std::mutex> lock(link->mutex);
  return link->cache && link->cache->Store(ssl, session) ? 1 : 0;
}

void RemoveSessionCallback(SSL_CTX* ctx, SSL_SESSION* session) {
  TCacheLink* link = GetCacheLink(ctx);
  if (!link) return;
  std::lock_guard<std::mutex> lock(link->mutex);
  if (link->cache) link->cache->Remove(session);
}

}  // namespace

IVqSSLSessionCachePtr CreateSSLSessionCache(SSL_CTX* ctx) {
  LoadLibrary();
  return std::make_shared<TVqSSLSessionCache>(ctx);
}

}  // namespace vq
