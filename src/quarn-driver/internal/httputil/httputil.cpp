/*
 * Sends one HTTP request over a libcurl handle made for that call and collects the reply in
 * memory. Do sets the options, then alternates between letting libcurl work and waiting for its
 * sockets or the context. While it works, libcurl calls onData and onHeader, which fill a sink on
 * Do's stack and note when a size limit is passed. Do reads those notes before libcurl's own
 * result, so that the caller learns the real cause.
 */
#include "quarn-driver/internal/httputil/httputil.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>

namespace quarn::internal::httputil {

namespace {

// Header lines are read by libcurl before any body limit applies; these are refused past a fixed size.
constexpr size_t kMaxHeaderBytes = 64 << 10;

// State of one request. The two flags record why a callback refused data, which libcurl's write
// error alone does not tell.
struct sink {
  std::string body;
  size_t maxBytes = 0;
  bool tooLarge = false;
  std::string statusLine;
  size_t headerBytes = 0;
  bool headersTooLarge = false;
};

size_t onData(char* p, size_t size, size_t n, void* userdata) {
  auto* s = static_cast<sink*>(userdata);
  const size_t len = size * n;
  // Tested before appending, so body never grows past maxBytes: with a limit of 10 and 8 bytes
  // held, a chunk of 2 is taken and a chunk of 3 is refused.
  if (s->body.size() + len > s->maxBytes) {
    s->tooLarge = true;
    return 0;  // libcurl stops with a write error
  }
  s->body.append(p, len);
  return len;
}

// Keeps the last status line seen ("HTTP/1.1 403 Forbidden"); an interim 100 reply comes before the real one.
size_t onHeader(char* p, size_t size, size_t n, void* userdata) {
  auto* s = static_cast<sink*>(userdata);
  // Counts over all header lines of the request, interim replies included.
  s->headerBytes += size * n;
  if (s->headerBytes > kMaxHeaderBytes) {
    s->headersTooLarge = true;
    return 0;  // libcurl stops with a write error
  }
  std::string_view line(p, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    // assign replaces an earlier status line; the cut at 256 bytes bounds what ends up in
    // Response.Status.
    s->statusLine.assign(line.substr(0, 256));
  }
  return size * n;
}

std::string statusText(const sink& s, long code) {
  // "HTTP/1.1 403 Forbidden" → "403 Forbidden"; HTTP/2 has no reason phrase.
  const size_t sp = s.statusLine.find(' ');
  if (sp != std::string::npos && s.statusLine.size() > sp + 1) return s.statusLine.substr(sp + 1);
  return std::to_string(code);
}

// Without a '?' find returns npos, and substr then keeps the whole URL.
std::string withoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

bool globalInit() {
  // The static runs the initialisation once even when several threads arrive together. A failure
  // is remembered too, so later requests fail the same way.
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

}  // namespace

base::Result<Response> Do(const HTTPClient& client, const base::Context& ctx, const Request& req) {
  const std::string shown = req.Method + " " + withoutQuery(req.URL);
  if (!globalInit()) return base::NewError(shown + ": HTTP client unavailable");
  // A context that has already ended fails here, before any connection is made.
  if (base::Error err = ctx.Err()) return base::Wrap(err, shown);

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
  if (!easy || !multi) return base::NewError(shown + ": HTTP client unavailable");
  CURL* h = easy.get();
  sink s;
  s.maxBytes = client.MaxResponseBytes;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.Header) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // An empty Expect stops libcurl from waiting for a 100 reply before sending a body.
  headers = curl_slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, &curl_slist_free_all);

  curl_easy_setopt(h, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed: a 3xx reply goes back to the caller like any other status.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  // Keeps libcurl from using signals for its timeouts, which does not work well in a program with
  // many threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  // CUSTOMREQUEST changes just the method word; without NOBODY libcurl would wait for a body that
  // a HEAD reply does not have.
  if (req.Method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (!req.Body.empty() || req.Method == "POST" || req.Method == "PUT") {
    // libcurl does not copy these bytes, so req.Body must stay unchanged until the transfer ends.
    // The explicit size lets a body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
  // Refuses a reply at once when its announced length is too large; onData catches those that
  // announce none.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(client.MaxResponseBytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (client.Timeout.count() > 0) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(client.Timeout).count();
    // libcurl takes 0 as no limit, so a timeout of 500 microseconds, which rounds down to 0,
    // becomes 1 ms.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms, 1)));
  }

  // The multi interface lets the wait include the context's descriptor: a cancelled or expired context
  // (whatever clock measures it) ends the request at once instead of at libcurl's next progress call.
  curl_multi_add_handle(multi.get(), h);
  const int cancelFd = ctx.CancelFd();
  CURLMcode mc = CURLM_OK;
  for (int running = 1; running > 0;) {
    mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK || running == 0) break;
    curl_waitfd extra{};
    extra.fd = cancelFd;
    extra.events = CURL_WAIT_POLLIN;
    // Wakes for socket activity, a readable cancelFd or after 1000 ms. Without a descriptor, that
    // last bound is what gets the context checked.
    mc = curl_multi_poll(multi.get(), cancelFd >= 0 ? &extra : nullptr, cancelFd >= 0 ? 1u : 0u, 1000, nullptr);
    if (mc != CURLM_OK) break;
    if (ctx.IsDone()) {
      curl_multi_remove_handle(multi.get(), h);
      return base::Wrap(ctx.Err(), shown);
    }
  }
  CURLcode rc = CURLE_OK;
  int left = 0;
  // The transfer's own result comes through this queue; curl_multi_perform reports just failures
  // of the multi handle.
  while (CURLMsg* m = curl_multi_info_read(multi.get(), &left)) {
    if (m->msg == CURLMSG_DONE) rc = m->data.result;
  }
  curl_multi_remove_handle(multi.get(), h);
  if (mc != CURLM_OK) return base::NewError(fmt::format("{}: {}", shown, curl_multi_strerror(mc)));
  // The size flags come before rc because a refusing callback shows there as a plain write error.
  if (s.headersTooLarge)
    return base::NewError(fmt::format("{}: reply headers larger than {} bytes", shown, kMaxHeaderBytes));
  if (s.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    return base::NewError(fmt::format("{}: reply body larger than {} bytes", shown, client.MaxResponseBytes));
  }
  if (rc != CURLE_OK) {
    return base::NewError(fmt::format("{}: {}", shown, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)));
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  Response resp;
  resp.StatusCode = static_cast<int>(code);
  resp.Status = statusText(s, code);
  resp.Body = std::move(s.body);
  return resp;
}

const std::shared_ptr<const HTTPClient>& DefaultHTTPClient() {
  static const std::shared_ptr<const HTTPClient> client = std::make_shared<const HTTPClient>();
  return client;
}

void CloseIdleHTTPConnections(const HTTPClient&) {}

}  // namespace quarn::internal::httputil
