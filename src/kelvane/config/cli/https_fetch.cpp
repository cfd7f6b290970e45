/*
 * Runs one blocking GET on a libcurl handle made for that call. FetchHTTP sets the options, and
 * during curl_easy_perform libcurl calls back into OnData, which gathers the body in a Sink on
 * FetchHTTP's stack, and into OnProgress, which polls the caller's context. Both callbacks can
 * only stop the transfer, so FetchHTTP afterwards works out the cause from the context, the Sink
 * and the result code, in that order.
 */
#include "kelvane/config/cli/https_fetch.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <strings.h>

#include <memory>
#include <mutex>

#include "kelvane/config/cli/config_source.h"

namespace kelvane::cli {

namespace {

struct Sink {
  std::string body;
  size_t maxBytes = 0;
  bool tooLarge = false;
};

size_t OnData(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  // A body of exactly maxBytes passes. With a cap of 10 and 8 bytes held, a chunk of 3 is refused
  // whole, since 11 > 10.
  if (sink->body.size() + n > sink->maxBytes) {
    sink->tooLarge = true;
    return 0;  // makes libcurl stop with a write error
  }
  sink->body.append(data, n);
  return n;
}

// Called by libcurl about once a second and on every transfer step; non-zero aborts the transfer.
int OnProgress(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const base::Context*>(ctx)->Err() ? 1 : 0;
}

void GlobalInit() {
  // Concurrent first fetches wait here until the one set-up has finished.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

base::Result<std::string> FetchHTTP(const std::string& url, const FetchOptions& opts) {
  GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return base::NewError("could not start an http request");
  CURL* h = curl.get();
  // Starts empty so that the failure path can tell whether libcurl wrote a message.
  char errbuf[CURL_ERROR_SIZE] = {};
  Sink sink;
  sink.maxBytes = opts.maxBytes;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // An https address is never followed to plain http; the scheme is matched without letter case, as libcurl
  // reads it.
  const bool secure = url.size() >= 8 && strncasecmp(url.c_str(), "https://", 8) == 0;
  const char* protocols = secure ? "https" : "http,https";
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opts.caFile.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT, opts.timeoutSeconds);
  // Keeps libcurl from using signals for its timeouts, which is unsafe in a threaded program.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Refuses a reply by its announced length; OnData still counts the bytes when no length is
  // announced.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(opts.maxBytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (opts.cancel != nullptr) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<base::Context*>(opts.cancel));
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  CURLcode rc = curl_easy_perform(h);
  // Comes before the result code, so a cancelled fetch returns the context's own error, even if
  // the transfer had just completed.
  if (opts.cancel != nullptr && opts.cancel->Err()) return opts.cancel->Err();
  std::string shown = RedactAddressPassword(url);
  if (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    return base::NewError(fmt::format("the reply from {} is larger than {} bytes", shown, opts.maxBytes));
  }
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return base::NewError(fmt::format("GET {} failed: {}", shown, detail));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Redirects were followed, so this is the last reply's status.
  if (status < 200 || status > 299) {
    return base::NewError(fmt::format("GET {} failed: HTTP status {}", shown, status));
  }
  return std::move(sink.body);
}

}  // namespace kelvane::cli
