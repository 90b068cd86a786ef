/*
 * Makes HTTPS POST requests with libcurl, one blocking call at a time on a handle that the client
 * keeps between calls. Post sets every option afresh, collects the answer through OnBody and lets
 * OnProgress break off the transfer when the cancel flag is set. Transport failures are raised as
 * EVqPush, while any HTTP status, errors included, is returned to the caller. The shared handle
 * means that a client must not be used by two threads at once.
 */
#include "push/push_http.h"

#include <curl/curl.h>

#include <mutex>

#include "push/push_errors.h"

namespace vq {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t bytes = size * count;
  // Bytes beyond the limit are discarded, yet the full count is returned, because libcurl treats a
  // smaller number as a write error and fails the transfer. With a limit of 100 and 90 held, a
  // chunk of 20 adds 10 and reports 20.
  const size_t room = kPushMaxResponseBytes > body->size() ? kPushMaxResponseBytes - body->size() : 0;
  body->append(data, bytes < room ? bytes : room);
  return bytes;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<const std::atomic<bool>*>(user);
  // A nonzero result makes libcurl abort the transfer, which Post then raises as a failure.
  return cancel && cancel->load() ? 1 : 0;
}

// Frees the headers on every way out of Post, including its exceptions.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
};

}  // namespace

TVqPushHttpClient::TVqPushHttpClient(TVqPushHttpOptions options) : options_(std::move(options)) { GlobalInit(); }

TVqPushHttpClient::~TVqPushHttpClient() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

TVqPushHttpResponse TVqPushHttpClient::Post(const std::string& url, const std::vector<std::string>& headers,
                                            const std::string& body, const std::atomic<bool>* cancel) {
  if (!cancel) cancel = options_.Cancel;
  if (!curl_) {
    curl_ = curl_easy_init();
    if (!curl_) throw EVqPush("HTTPS client cannot be made (libcurl)");
  }
  CURL* curl = static_cast<CURL*>(curl_);
  // Clears the options of the previous call, with their pointers to its locals, but keeps open
  // connections for reuse.
  curl_easy_reset(curl);
  TVqPushHttpResponse response;
  HeaderList list;
  for (const std::string& h : headers) {
    curl_slist* next = curl_slist_append(list.list, h.c_str());
    // A failed append leaves the existing list intact, so it is still owned and freed by
    // HeaderList.
    if (!next) throw EVqPush("HTTPS client: out of memory");
    list.list = next;
  }
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // A redirect is not followed; its 3xx status goes back to the caller, and the headers are not
  // sent on to another address.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!options_.CAFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.CAFile.c_str());
  // Keeps libcurl from using signals for timeouts, which matters when requests run outside the
  // main thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.ConnectTimeoutMs));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.TimeoutMs));
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  // libcurl does not copy the body, so it must live until the transfer ends. The explicit size
  // lets it contain zero bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.Body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  if (cancel) {
    // A flag already set ends the call before any connection is made.
    if (cancel->load()) throw EVqPush("HTTPS POST to " + url + " not made: the sender stops");
    // libcurl skips the progress callback unless this is switched off.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancel));
  }
  const CURLcode rc = curl_easy_perform(curl);
  // The header list and the body go out of scope with this call.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  // The buffer is a local array and the handle outlives it. Its text is still read below, where an
  // empty buffer falls back to libcurl's general message.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    throw EVqPush("HTTPS POST to " + url + " failed: " + (error[0] ? std::string(error) : curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.Status);
  curl_off_t retry_after = 0;
  // Without a usable Retry-After header the value is 0 and the response keeps its default.
  if (curl_easy_getinfo(curl, CURLINFO_RETRY_AFTER, &retry_after) == CURLE_OK && retry_after > 0) {
    response.RetryAfterS = static_cast<int64_t>(retry_after);
  }
  return response;
}

}  // namespace vq
