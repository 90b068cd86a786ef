// HTTPS POST to the push service and its token endpoint, over libcurl: peer and host name are
// always verified, only https is spoken, redirects are not followed, and answers are read up
// to a bound. One client is used by one thread at a time and keeps its connection between
// requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vq {

// Answers beyond this are cut off: a push service answer is a few hundred bytes.
inline constexpr size_t kPushMaxResponseBytes = 64 * 1024;

struct TVqPushHttpResponse {
  long Status = 0;  // the HTTP status
  std::string Body;
  // The answer's "Retry-After" in seconds (a number, or an HTTP date made relative); -1 without.
  int64_t RetryAfterS = -1;
};

struct TVqPushHttpOptions {
  std::string CAFile;  // empty: the system's trusted CAs
  int32_t ConnectTimeoutMs = 10000;
  int32_t TimeoutMs = 30000;
  // When set and true, a request under way is abandoned (within about a second): a stopping
  // sender does not wait for a slow service.
  const std::atomic<bool>* Cancel = nullptr;
};

class TVqPushHttpClient {
 public:
  explicit TVqPushHttpClient(TVqPushHttpOptions options);
  ~TVqPushHttpClient();
  TVqPushHttpClient(const TVqPushHttpClient&) = delete;
  TVqPushHttpClient& operator=(const TVqPushHttpClient&) = delete;

  // Posts `body`; any HTTP status is an answer. Raises EVqPush when no answer came (name
  // resolution, connect, TLS, time-out), with libcurl's reason and the URL. `cancel`, when
  // given, stands in for the options' Cancel for this request.
  TVqPushHttpResponse Post(const std::string& url, const std::vector<std::string>& headers, const std::string& body,
                           const std::atomic<bool>* cancel = nullptr);

 private:
  const TVqPushHttpOptions options_;
  void* curl_ = nullptr;  // CURL*, made at the first request
};

}  // namespace vq
