/*
 * Accepts connections, gives each a thread and runs cpp-httplib's request processing over a stream
 * that enforces deadlines and byte limits. acceptLoop adds a connection to conns_, and serve
 * handles its requests one after another on one requestStream, which keeps bytes read ahead
 * between them. While a request is processed, a thread-local pointer leads the body functions to
 * that stream, so a handler can read or refuse a body itself. Stop cancels stopIdle_ first and
 * stopAll_ only once the grace has passed; the done flags, guarded by mu_, tell it which
 * connection threads have finished.
 */
#include "kelvane/api/http_runner.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "base/cancel_waker.h"
#include "base/io.h"
#include "base/parse_number.h"
#include "base/scope_exit.h"

namespace kelvane::api::internal {

namespace {

constexpr size_t kReadChunk = 16 << 10;
// The 503 is written on the accepting thread, so a client that does not read it delays the next
// accept by this much at most.
constexpr auto kBusyAnswerLimit = std::chrono::milliseconds(50);
constexpr auto kAcceptBackoffMax = std::chrono::seconds(1);

// Splits at the last colon, so an IPv6 host keeps its own: "[::1]:8080" gives "::1" and 8080.
// Without a colon, or with anything but digits after it, the port is 0.
std::pair<std::string, int> splitHostPort(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return {std::string(address), 0};
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  for (char c : address.substr(colon + 1)) {
    if (c < '0' || c > '9') return {std::string(host), 0};
    port = port * 10 + (c - '0');
  }
  return {std::string(host), port};
}

// One connection's bytes as httplib reads and writes them: reads wait until the current request's deadline at
// the latest (set once per request, so bytes that trickle in do not extend it), httplib's reads are limited to
// a byte budget per request, and a response must be taken within its own deadline.
class requestStream final : public httplib::Stream {
 public:
  requestStream(base::net::Conn& conn, const Limits& limits, base::Context stopAll)
      : conn_(conn), limits_(limits), stopAll_(std::move(stopAll)) {}

  // Waits (within ctx) until a request's first bytes are here; false when none came.
  bool waitForRequest(const base::Context& ctx) { return pos_ < buf_.size() || fill(ctx); }

  // Resets the state of one request but keeps buf_ and pos_: the new request's first bytes are
  // already there. The write deadline is cleared too, so that it starts at the response's first
  // write.
  void begin(base::Context requestCtx) {
    readCtx_ = std::move(requestCtx);
    writeCtx_.reset();
    httplibBytes_ = 0;
    mustClose_ = false;
    drain_ = false;
    lost_ = false;
  }
  void markMustClose() { mustClose_ = true; }
  void markDrain() {
    mustClose_ = true;
    drain_ = true;
  }
  bool mustClose() const { return mustClose_ || lost_; }

  // After the answer to a request whose body was refused unread: tells the client nothing more comes, then
  // drops what it still sends, up to max bytes, until it closes or the request's deadline passes.
  void drainRefusedBody(size_t max) {
    // Only the sending side is shut down, so the client sees the answer end while its remaining
    // bytes can still be read. A lost connection has nothing to drain.
    if (!drain_ || lost_) return;
    ::shutdown(conn_.NativeHandle(), SHUT_WR);
    size_t dropped = 0;
    // Bytes already buffered are dropped first. The limit is tested between reads, so the last
    // read may exceed max by less than one chunk.
    do {
      dropped += buf_.size() - pos_;
      pos_ = buf_.size();
    } while (dropped < max && fill(readCtx_));
  }

  // Up to n bytes of the current request, waiting within its deadline: 0 at the end of the stream, -1 when
  // the deadline passed or the connection failed.
  ssize_t readRequestBytes(char* ptr, size_t n) {
    if (pos_ >= buf_.size() && !fill(readCtx_)) return lost_ ? -1 : 0;
    size_t k = std::min(n, buf_.size() - pos_);
    std::memcpy(ptr, buf_.data() + pos_, k);
    pos_ += k;
    return static_cast<ssize_t>(k);
  }

  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }

  // Only httplib's own reads count here; the body functions call readRequestBytes directly and
  // keep their own limit. With the default 65536 and 65000 bytes used, a read of 4096 is cut to
  // 536; once those are consumed the next read fails and the connection must close.
  ssize_t read(char* ptr, size_t size) override {
    if (httplibBytes_ >= limits_.maxRequestBytes) {
      mustClose_ = true;
      return -1;
    }
    ssize_t n = readRequestBytes(ptr, std::min(size, limits_.maxRequestBytes - httplibBytes_));
    if (n > 0) httplibBytes_ += static_cast<size_t>(n);
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    // One deadline, started by the first write, covers the whole response, so a client that takes
    // it slowly does not renew it. It hangs on stopAll_, so answers can still go out during Stop's
    // grace.
    if (!writeCtx_) writeCtx_ = base::WithTimeout(stopAll_, limits_.responseWrite);
    base::IOResult r = conn_.Write(writeCtx_->ctx, base::ByteView(reinterpret_cast<const uint8_t*>(ptr), size));
    if (r.err) {
      lost_ = true;
      return -1;
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    std::tie(ip, port) = splitHostPort(conn_.RemoteAddress());
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    // Set before the lookup, so a failed getsockname yields an empty address and port 0.
    ip.clear();
    port = 0;
    if (::getsockname(conn_.NativeHandle(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      port = ntohs(a->sin6_port);
    }
    ip = text;
  }
  socket_t socket() const override { return conn_.NativeHandle(); }

 private:
  // Callers come here only when the buffer is used up, so it restarts at 0 and stays within one
  // chunk.
  bool fill(const base::Context& ctx) {
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    size_t have = buf_.size();
    buf_.resize(have + kReadChunk);
    base::IOResult r = conn_.Read(ctx, std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf_.data()) + have, kReadChunk));
    buf_.resize(have + r.n);
    // Bytes that arrived count even when an error came with them.
    if (r.n > 0) return true;
    // A clean end of the stream is not a loss: readRequestBytes then returns 0 instead of -1.
    if (r.err && !base::Is(r.err, base::ErrEOF())) lost_ = true;
    return false;
  }

  base::net::Conn& conn_;
  const Limits& limits_;
  base::Context stopAll_;
  base::Context readCtx_;
  std::optional<base::CancelableContext> writeCtx_;
  // The bytes from pos_ on have arrived but are unread, and may already belong to the next
  // request.
  std::string buf_;
  size_t pos_ = 0;
  size_t httplibBytes_ = 0;
  // mustClose_ bars another request but lets the answer go out; drain_ is set together with it and
  // adds the draining; lost_ means the connection failed or a deadline passed, which rules
  // draining out.
  bool mustClose_ = false;
  bool drain_ = false;
  bool lost_ = false;
};

// The stream of the request the calling connection thread serves.
thread_local requestStream* tCurrentStream = nullptr;

// One line of a chunked body (a size line or a trailer), without its line end; nullopt when the stream
// ended or the line is longer than max.
std::optional<std::string> readLine(requestStream& s, size_t max) {
  std::string line;
  char c = 0;
  // Goes byte by byte so that nothing after the line end is taken: the chunk's data must stay for
  // readExactly.
  while (s.readRequestBytes(&c, 1) == 1) {
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Tested before the byte is added, so a line of exactly max bytes passes, a trailing '\r'
    // included.
    if (line.size() >= max) return std::nullopt;
    line.push_back(c);
  }
  return std::nullopt;
}

// Appends n bytes to out. On failure out already has its full new size with an unfilled tail, so
// the caller must discard it.
bool readExactly(requestStream& s, std::string& out, size_t n) {
  size_t start = out.size();
  out.resize(start + n);
  size_t got = 0;
  while (got < n) {
    ssize_t k = s.readRequestBytes(out.data() + start + got, n - got);
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

// Reads a chunked body into body.bytes, given room for limit bytes at once (what it is counted as holding), so
// that it never grows past them.
RequestBody::Status chunkedBody(requestStream& s, size_t limit, RequestBody& body) {
  constexpr size_t kMaxLine = 1024;
  body.bytes.reserve(limit);
  for (;;) {
    std::optional<std::string> line = readLine(s, kMaxLine);
    // A failed read or passed deadline has set mustClose; an overlong line or a stream that simply
    // ended has not, and counts as malformed.
    if (!line) return s.mustClose() ? RequestBody::Status::kLost : RequestBody::Status::kMalformed;
    std::string_view sizeText(*line);
    // Drops a chunk extension: "1a;x=y" leaves "1a", which the loop below turns into 1 * 16 + 10 =
    // 26.
    sizeText = sizeText.substr(0, sizeText.find(';'));
    while (!sizeText.empty() && (sizeText.back() == ' ' || sizeText.back() == '\t')) sizeText.remove_suffix(1);
    // Fifteen hex digits are 60 bits, so neither n nor its sum with the bytes held can overflow a
    // 64-bit size_t.
    if (sizeText.empty() || sizeText.size() > 15) return RequestBody::Status::kMalformed;
    size_t n = 0;
    for (char c : sizeText) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return RequestBody::Status::kMalformed;
      n = n * 16 + static_cast<size_t>(d);
    }
    if (n == 0) break;
    // Checked before the chunk is read, so the body never outgrows what was reserved and counted
    // for it.
    if (body.bytes.size() + n > limit) return RequestBody::Status::kTooLarge;
    if (!readExactly(s, body.bytes, n)) return RequestBody::Status::kLost;
    // The line end after the data must follow at once; any text before it means that the chunk's
    // size was wrong.
    std::optional<std::string> end = readLine(s, kMaxLine);
    if (!end || !end->empty()) return s.mustClose() ? RequestBody::Status::kLost : RequestBody::Status::kMalformed;
  }
  // Trailers, up to the empty line.
  for (int i = 0; i < 64; ++i) {
    // Trailers are dropped, but must be consumed so that the next request starts at the right
    // byte. The empty line has to be among the first 64.
    std::optional<std::string> trailer = readLine(s, kMaxLine);
    if (!trailer) return s.mustClose() ? RequestBody::Status::kLost : RequestBody::Status::kMalformed;
    if (trailer->empty()) return RequestBody::Status::kOK;
  }
  return RequestBody::Status::kMalformed;
}

// How a request's head frames its body.
struct bodyFraming {
  enum class Kind { kNone, kLength, kChunked, kMalformed };
  Kind kind = Kind::kNone;
  // Meaningful for kLength only.
  uint64_t length = 0;
};

bodyFraming framingOf(const httplib::Request& req) {
  std::string te = req.get_header_value("Transfer-Encoding");
  std::transform(te.begin(), te.end(), te.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!te.empty()) {
    // With both headers present the two could disagree on where the body ends and the next request
    // begins. The coding must be "chunked" alone, in any case; a list such as "gzip, chunked" is
    // malformed.
    if (te != "chunked" || req.has_header("Content-Length")) return {bodyFraming::Kind::kMalformed};
    return {bodyFraming::Kind::kChunked};
  }
  if (!req.has_header("Content-Length")) return {};
  const std::string text = req.get_header_value("Content-Length");
  // Nineteen digits always fit in 64 unsigned bits, so the loop below cannot overflow. A repeated
  // header is refused because its values might differ.
  if (text.empty() || text.size() > 19 || req.get_header_value_count("Content-Length") != 1) {
    return {bodyFraming::Kind::kMalformed};
  }
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return {bodyFraming::Kind::kMalformed};
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return {bodyFraming::Kind::kLength, n};
}

// What a body must take from the budget before any of it is read (its length, or the most chunks may add up
// to), and the answer when it may not be read at all.
std::pair<int64_t, RequestBody::Status> bodyNeeds(const bodyFraming& f, size_t limit) {
  switch (f.kind) {
    case bodyFraming::Kind::kNone:
      return {0, RequestBody::Status::kOK};
    case bodyFraming::Kind::kMalformed:
      return {0, RequestBody::Status::kMalformed};
    case bodyFraming::Kind::kChunked:
      // Chunks may add up to the limit: a route that takes no body cannot take them, whatever they hold.
      if (limit == 0) return {0, RequestBody::Status::kTooLarge};
      // The real size is known only after the last chunk, so the most it may be is taken: under a
      // limit of 1000, a Content-Length of 300 needs 300 and a chunked body 1000.
      return {static_cast<int64_t>(limit), RequestBody::Status::kOK};
    case bodyFraming::Kind::kLength:
      break;
  }
  // Compared while still unsigned, so the cast below sees no more than limit.
  if (f.length > limit) return {0, RequestBody::Status::kTooLarge};
  return {static_cast<int64_t>(f.length), RequestBody::Status::kOK};
}

}  // namespace

RequestBody::Status CheckRequestBody(const httplib::Request& req, size_t limit, base::WeightedSemaphore* budget) {
  auto [need, status] = bodyNeeds(framingOf(req), limit);
  if (status != RequestBody::Status::kOK || need == 0 || budget == nullptr) return status;
  // Only a probe: the room is given back at once, and other connections may take it before
  // ReadRequestBody asks again.
  if (!budget->TryAcquire(need)) return RequestBody::Status::kNoRoom;
  budget->Release(need);
  return RequestBody::Status::kOK;
}

int64_t RequestBodyBytes(const httplib::Request& req, size_t limit) {
  auto [need, status] = bodyNeeds(framingOf(req), limit);
  return status == RequestBody::Status::kOK ? need : 0;
}

RequestBody ReadRequestBody(const httplib::Request& req, size_t limit, base::WeightedSemaphore* budget) {
  requestStream* s = tCurrentStream;
  RequestBody body;
  // The calling thread is not serving a request, so there is no stream to read from.
  if (s == nullptr) {
    body.status = RequestBody::Status::kLost;
    return body;
  }
  const bodyFraming framing = framingOf(req);
  auto [need, status] = bodyNeeds(framing, limit);
  body.status = status;
  if (status == RequestBody::Status::kOK && need > 0) {
    if (budget != nullptr && !budget->TryAcquire(need)) {
      body.status = RequestBody::Status::kNoRoom;
    } else {
      // Owned by body from here on, so the budget is repaid however the reading ends.
      if (budget != nullptr) body.held = HeldBytes(budget, need);
      if (framing.kind == bodyFraming::Kind::kChunked) {
        body.status = chunkedBody(*s, limit, body);
      } else if (!readExactly(*s, body.bytes, static_cast<size_t>(need))) {
        body.status = RequestBody::Status::kLost;
      }
    }
  }
  if (body.status != RequestBody::Status::kOK) {
    body.bytes = std::string();
    // Repays the budget now instead of when the caller destroys the refused body.
    body.held = HeldBytes();
    // What is left of a refused body stays unread: the connection cannot carry another request.
    if (body.status == RequestBody::Status::kLost) {
      // No draining here: the stream has failed, ended or run out of time.
      s->markMustClose();
    } else {
      s->markDrain();
    }
  }
  return body;
}

void CloseConnectionAfterRequest() {
  if (tCurrentStream != nullptr) tCurrentStream->markMustClose();
}

// Sets flags that serve acts on after the answer is written; on a thread that serves no request it
// does nothing.
void RefuseRequestBody() {
  if (tCurrentStream != nullptr) tCurrentStream->markDrain();
}

// The thread holds a reference to its entry, which stays valid because conns_ is a list. Setting
// done is the last thing it does with the entry, after which the entry may be joined and erased.
struct HTTPRunner::connection {
  std::unique_ptr<base::net::Conn> conn;
  base::Thread thread;
  bool done = false;
};

// The two stop contexts have separate roots, so cancelling stopIdle_ leaves reads and writes in
// progress alone.
HTTPRunner::HTTPRunner(Server& srv, Limits limits, std::string threadName, std::string workerName)
    : srv_(srv),
      limits_(limits),
      threadName_(std::move(threadName)),
      workerName_(std::move(workerName)),
      stopIdle_(base::WithCancel(base::Context::Background())),
      stopAll_(base::WithCancel(base::Context::Background())) {}

// After an earlier Stop this call returns at once, because serving_ is already false.
HTTPRunner::~HTTPRunner() { Stop(std::chrono::seconds(20), base::Duration::max()); }

base::Error HTTPRunner::Bind(const std::string& host, int port) {
  auto l = base::net::Listener::Listen(host, static_cast<uint16_t>(port));
  base::MutexLock lk(mu_);
  // Set on failure too, or WaitBound would wait forever. The lock is held until return, so a woken
  // waiter finds port_ already filled in, or empty if binding failed.
  boundDone_ = true;
  cv_.NotifyAll();
  if (!l.ok()) return base::NewError(fmt::format("listen tcp {}:{}: bind failed", host, port));
  listener_ = std::move(l).value();
  port_ = listener_->Port();
  return nullptr;
}

void HTTPRunner::Serve(std::function<void(base::Error)> onFailure) {
  {
    base::MutexLock lk(mu_);
    // Set before the thread starts, so that Stop knows there is an acceptor to join.
    serving_ = true;
  }
  acceptor_ = base::Thread(threadName_, [this, onFailure = std::move(onFailure)] { acceptLoop(onFailure); });
}

void HTTPRunner::reapLocked() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (it->done) {
      // Joining under mu_ cannot deadlock: done is set under the same lock, so a thread seen as
      // done has already released it and only has to exit.
      it->thread.Join();
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void HTTPRunner::acceptLoop(const std::function<void(base::Error)>& onFailure) {
  base::Duration backoff = std::chrono::milliseconds(5);
  for (;;) {
    auto accepted = listener_->Accept(stopIdle_.ctx);
    // Tested before the result, so that an accept ended by Stop is not reported as a failure. A
    // connection accepted at that very moment is dropped.
    if (stopIdle_.ctx.IsDone()) return;
    if (!accepted.ok()) {
      if (base::Is(accepted.error(), base::net::ErrClosed())) {
        if (onFailure) onFailure(accepted.error());
        return;
      }
      // Out of descriptors and the like: lasting only while other connections hold them.
      if (!base::SleepFor(stopIdle_.ctx, backoff).ok()) return;
      // The waits run 5, 10, 20 and so on to 640 ms, then stay at one second until an accept
      // succeeds.
      backoff = std::min<base::Duration>(backoff * 2, kAcceptBackoffMax);
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    std::unique_ptr<base::net::Conn> conn = std::move(accepted).value();
    base::MutexLock lk(mu_);
    // Finished connections stay in the list until reaped and would otherwise count against the
    // limit.
    reapLocked();
    if (conns_.size() >= static_cast<size_t>(limits_.maxConnections)) {
      // The write may wait for the client, and connection threads need mu_ to report that they are
      // done.
      lk.Unlock();
      static constexpr std::string_view kBusyBody = "{\"error\":\"too many connections at the moment\"}";
      static const std::string kBusy = fmt::format(
          "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; charset=utf-8\r\n"
          "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
          kBusyBody.size(), kBusyBody);
      auto w = base::WithTimeout(stopIdle_.ctx, kBusyAnswerLimit);
      (void)conn->Write(w.ctx, base::ByteView(reinterpret_cast<const uint8_t*>(kBusy.data()), kBusy.size()));
      conn->Close();
      continue;
    }
    connection& c = conns_.emplace_back();
    c.conn = std::move(conn);
    // mu_ is still held here, so the new thread cannot mark itself done before c.thread has been
    // assigned and can be joined.
    c.thread = base::Thread(workerName_, [this, &c] {
      serve(c);
      base::MutexLock done(mu_);
      c.done = true;
      cv_.NotifyAll();
    });
  }
}

void HTTPRunner::serve(connection& c) {
  requestStream s(*c.conn, limits_, stopAll_.ctx);
  for (;;) {
    {
      // Hangs on stopIdle_, so Stop ends this wait at once. Bytes left over from the previous read
      // are taken without waiting.
      auto idle = base::WithTimeout(stopIdle_.ctx, limits_.keepAliveIdle);
      if (!s.waitForRequest(idle.ctx)) break;
    }
    // Started only once the first bytes are here, so idle time does not count. It hangs on
    // stopAll_, which lets a request already begun finish during the grace.
    auto requestCtx = base::WithTimeout(stopAll_.ctx, limits_.requestRead);
    s.begin(requestCtx.ctx);
    // Read once, so that httplib and the test after the request use the same answer. A Stop that
    // comes during the request takes effect on the next turn of the loop.
    const bool closeAfter = stopIdle_.ctx.IsDone();
    bool clientClosed = false;
    tCurrentStream = &s;
    bool ok = srv_.process_request(s, closeAfter, clientClosed, nullptr);
    tCurrentStream = nullptr;
    if (!ok || clientClosed || closeAfter || s.mustClose()) {
      // Does nothing unless the body was refused unread.
      s.drainRefusedBody(limits_.drainBytes);
      break;
    }
  }
  c.conn->Close();
}

// True for an empty list, so a runner without connections stops without waiting.
bool HTTPRunner::allDoneLocked() const {
  return std::all_of(conns_.begin(), conns_.end(), [](const connection& c) { return c.done; });
}

bool HTTPRunner::waitAllDone(const base::Context& until) {
  // cv_ is otherwise signalled only by Bind and by finished connections, so the end of until needs
  // this to wake the wait.
  base::CancelWaker waker(until, mu_, cv_);
  base::MutexLock lk(mu_);
  while (!allDoneLocked() && !until.IsDone()) waker.Wait(mu_);
  // Asked again, because the last connection may have finished just as until ended.
  return allDoneLocked();
}

HTTPRunner::Stopped HTTPRunner::Stop(base::Duration grace, base::Duration limit,
                                     const std::function<void()>& overdue, base::Clock& clock) {
  {
    base::MutexLock lk(mu_);
    // A runner that never served, or was stopped before, has nothing to wait for here; a repeated
    // call does not repeat the earlier result.
    if (!serving_) return Stopped::kGracefully;
    serving_ = false;
  }
  const base::Context clockRoot = base::Context::Background(clock);
  base::CancelableContext graceEnds = base::WithTimeout(clockRoot, grace);
  // Without a limit (the destructor's stop) the wait after the grace has no end.
  std::optional<base::CancelableContext> limitEnds;
  // Counted from the call, like the grace, not from the grace's end: a grace of 15 s and a limit
  // of 20 s leave 5 s for cancelled handlers.
  if (limit != base::Duration::max()) limitEnds = base::WithTimeout(clockRoot, limit);
  const base::ScopeExit stopOnReturn([&graceEnds, &limitEnds] {
    graceEnds.cancel();
    if (limitEnds) limitEnds->cancel();
  });

  stopIdle_.cancel(base::NewError("server stopped"));
  // The acceptor uses listener_ without a lock, so it must be gone before the listener closes.
  // After the join no connection can be added, which makes the checks below final.
  acceptor_.Join();
  listener_->Close();
  Stopped out = Stopped::kGracefully;
  if (!waitAllDone(graceEnds.ctx)) {
    // Cancelling the streams does not reach a handler that waits on something else; overdue lets
    // the caller end that wait.
    if (overdue) overdue();
    stopAll_.cancel(base::NewError("server stopped"));
    out = waitAllDone(limitEnds ? limitEnds->ctx : clockRoot) ? Stopped::kCancelled : Stopped::kAbandoned;
  }
  base::MutexLock lk(mu_);
  // Joins only finished threads; abandoned ones keep their entries in conns_.
  reapLocked();
  return out;
}

std::optional<int> HTTPRunner::WaitBound() const {
  base::MutexLock lk(mu_);
  while (!boundDone_) cv_.Wait(mu_);
  // Empty when binding failed.
  return port_;
}

int HTTPRunner::Active() const {
  base::MutexLock lk(mu_);
  // Finished entries may linger until the next accept or Stop, so the list's size would be too
  // high.
  return static_cast<int>(std::count_if(conns_.begin(), conns_.end(), [](const connection& c) { return !c.done; }));
}

}  // namespace kelvane::api::internal
