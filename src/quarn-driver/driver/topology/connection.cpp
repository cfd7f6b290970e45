/*
 * Dials, secures and handshakes one connection to a server, then moves length-prefixed wire
 * messages over it. The inner connection owns the stream and an atomic state: connect moves it
 * from initialized to connected, and a failed connect or close moves it to disconnected. A write
 * records its request id and the next read checks the reply against it. The outer Connection is a
 * handle whose reader-writer lock guards the pointer to the inner one; Close or Expire gives that
 * connection up and empties the handle, after which its calls report a closed connection or
 * placeholder values.
 */
#include "quarn-driver/driver/topology/connection.h"

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/bytes.h"
#include "base/errno_text.h"
#include "base/error.h"
#include "base/io.h"
#include "base/net/tls/tls.h"
#include "base/net_error.h"
#include "quarn-driver/driver/topology/errors.h"
#include "quarn-driver/internal/csot/csot.h"

namespace quarn::driver::topology {

namespace wm = wiremessage;

KL_FIXED_ERROR(errResponseTooLarge, "length of read message too large")
KL_FIXED_ERROR(errLoadBalancedStateMismatch,
               "driver attempted to initialize in load balancing mode, but the server does not support this mode")

const base::Error& ErrConnectionClosed() {
  // A function-local static is initialized once even when several threads arrive first together,
  // so the returned reference stays valid for all of them.
  static const base::Error e = [] {
    ConnectionError ce;
    ce.ConnectionID = "<closed>";
    ce.message = "connection is closed";
    return base::MakeError<ConnectionError>(std::move(ce));
  }();
  return e;
}

// ---- Options ------------------------------------------------------------------------------------------------

ConnectionOption WithCompressors(std::vector<std::string> names) {
  // Appends where the other options assign: passing zstd and then zlib in two options leaves both,
  // in that order, and connect treats the order as preference.
  return [names = std::move(names)](connectionConfig& c) {
    c.compressors.insert(c.compressors.end(), names.begin(), names.end());
  };
}
ConnectionOption WithZlibLevel(std::optional<int> level) {
  return [level](connectionConfig& c) { c.zlibLevel = level; };
}
ConnectionOption WithZstdLevel(std::optional<int> level) {
  return [level](connectionConfig& c) { c.zstdLevel = level; };
}
ConnectionOption WithHandshaker(std::shared_ptr<Handshaker> h) {
  return [h = std::move(h)](connectionConfig& c) { c.handshaker = h; };
}

ConnectionOption WithHandshakerFn(std::function<std::shared_ptr<Handshaker>()> fn) {
  // connect prefers this factory to a handshaker given through WithHandshaker, whichever option
  // came last.
  return [fn = std::move(fn)](connectionConfig& c) { c.newHandshaker = fn; };
}
ConnectionOption WithTLSConfig(const base::TLSConfig& cfg) {
  // The context is built once, here, and shared by the connections configured with this option. An
  // option has no way to return an error, so a bad configuration travels in tlsConfigError and
  // fails each connect after dialling.
  base::Result<std::shared_ptr<const base::net::TLSClientContext>> made = base::net::TLSClientContext::Make(cfg);
  base::Error err = made.error();
  std::shared_ptr<const base::net::TLSClientContext> ctx = made.ok() ? *made : nullptr;
  bool skip = cfg.InsecureSkipVerify;
  return [ctx, err, skip](connectionConfig& c) {
    c.tlsContext = ctx;
    c.tlsConfigError = err;
    c.tlsSkipVerify = skip;
  };
}

ConnectionOption WithOCSPVerifier(decltype(connectionConfig::ocspVerify) verify) {
  return [verify = std::move(verify)](connectionConfig& c) { c.ocspVerify = verify; };
}

ConnectionOption WithConnectTimeout(nanoseconds d) {
  return [d](connectionConfig& c) { c.connectTimeout = d; };
}
ConnectionOption WithDialer(std::shared_ptr<base::net::Dialer> d) {
  return [d = std::move(d)](connectionConfig& c) { c.dialer = d; };
}
ConnectionOption WithMonitor(std::shared_ptr<const event::CommandMonitor> m) {
  return [m = std::move(m)](connectionConfig& c) { c.cmdMonitor = m; };
}
ConnectionOption WithReadTimeout(nanoseconds d) {
  return [d](connectionConfig& c) { c.readTimeout = d; };
}
ConnectionOption WithWriteTimeout(nanoseconds d) {
  return [d](connectionConfig& c) { c.writeTimeout = d; };
}
ConnectionOption WithIdleTimeout(nanoseconds d) {
  return [d](connectionConfig& c) { c.idleTimeout = d; };
}
ConnectionOption WithConnectionLoadBalanced(bool lb) {
  return [lb](connectionConfig& c) { c.loadBalanced = lb; };
}
ConnectionOption WithClock(base::Clock* clock) {
  return [clock](connectionConfig& c) { c.clock = clock; };
}

connectionConfig newConnectionConfig(const std::vector<ConnectionOption>& opts) {
  connectionConfig cfg;
  for (const ConnectionOption& o : opts) {
    // Calling an empty std::function would throw, so empty options are skipped.
    if (o) o(cfg);
  }
  // The no-op deleter lets the shared pointer refer to the default dialer without owning it.
  if (!cfg.dialer)
    cfg.dialer = std::shared_ptr<base::net::Dialer>(&base::net::DefaultDialer(), [](base::net::Dialer*) {});
  return cfg;
}

// ---- connection -------------------------------------------------------------------------------------------

namespace {
std::atomic<uint64_t> globalConnectionID{0};
// fetch_add returns the old value, so the ids start at 1. The counter is shared by all addresses.
uint64_t nextConnectionID() { return globalConnectionID.fetch_add(1) + 1; }

// Host and port of a canonical tcp address ("host:port", "[v6]:port").
bool SplitHostPort(const std::string& addr, std::string* host, uint16_t* port) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:80" gives
  // host "::1" and port 80. The outputs are written only on success.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  std::string h = addr.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  unsigned long p = 0;
  std::string ps = addr.substr(colon + 1);
  // Five digits keep the sum at 99999 or below, so it cannot overflow before the range check.
  if (ps.empty() || ps.size() > 5) return false;
  for (char ch : ps) {
    if (ch < '0' || ch > '9') return false;
    p = p * 10 + static_cast<unsigned long>(ch - '0');
  }
  if (p > 65535) return false;
  *host = h;
  *port = static_cast<uint16_t>(p);
  return true;
}

// A stream to a Unix-domain socket at `path`, connected within ctx.
base::Result<std::unique_ptr<base::net::Stream>> dialUnix(const base::Context& ctx, const std::string& path) {
  sockaddr_un sa{};
  // A path that fills sun_path exactly is refused too, because one byte must remain for the
  // terminating zero that the zeroed struct supplies.
  if (path.size() >= sizeof sa.sun_path) return base::NewError("dial unix " + path + ": path too long");
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  base::net::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return base::NewError("dial unix " + path + ": " + base::ErrnoText(errno));
  // The socket is non-blocking, so connect may return before it has finished. Waiting for
  // writability with ctx is what makes the dial obey its deadline and cancellation.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN)
      return base::NewError("dial unix " + path + ": " + base::ErrnoText(errno));
    KL_RETURN_IF_ERROR(base::net::Await(ctx, fd.get(), base::net::Ready::kWrite));
    int err = 0;
    socklen_t len = sizeof err;
    // Writable means finished, not successful: the outcome of the connect is read from SO_ERROR.
    // errno is used only when getsockopt itself failed.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      return base::NewError("dial unix " + path + ": " + base::ErrnoText(err != 0 ? err : errno));
    }
  }
  return std::unique_ptr<base::net::Stream>(std::make_unique<base::net::Conn>(std::move(fd), path));
}

// A timeout reported by the network layer itself (not something it wraps).
bool IsNetTimeout(const base::Error& err) {
  const auto* ne = dynamic_cast<const base::NetError*>(err.get());
  return ne != nullptr && ne->Timeout();
}

bool isCSOTTimeout(const base::Context& ctx, const base::Error& err) {
  // Unlike IsNetTimeout this also finds a timeout wrapped inside err, and it holds only when ctx
  // is an operation-timeout context.
  const base::NetError* ne = base::As<base::NetError>(err);
  return ne != nullptr && ne->Timeout() && internal::csot::IsTimeoutContext(ctx);
}
}  // namespace

connection::connection(address::Address addr, connectionConfig cfg)
    : addr_(std::move(addr)),
      idleTimeout_(cfg.idleTimeout),
      readTimeout_(cfg.readTimeout),
      writeTimeout_(cfg.writeTimeout),
      config_(std::move(cfg)) {}

std::shared_ptr<connection> connection::newConnection(address::Address addr,
                                                      const std::vector<ConnectionOption>& opts) {
  std::shared_ptr<connection> c(new connection(std::move(addr), newConnectionConfig(opts)));
  c->id_ = fmt::format("{}[-{}]", c->addr_.String(), nextConnectionID());
  // Behind a load balancer the generation depends on the service id, which is not known until the
  // hello reply, so connect sets it there.
  if (!c->config_.loadBalanced) c->setGenerationNumber();
  c->state_.store(connInitialized);
  return c;
}

bool connection::hasGenerationNumber() const {
  // Outside load balancing the number is set at construction. With it, the description must first
  // show a load balancer or a service id.
  if (!config_.loadBalanced) return true;
  return desc_.Kind == description::ServerKind::LoadBalancer || desc_.ServiceID.has_value();
}

void connection::setGenerationNumber() {
  if (config_.getGenerationFn) generation_ = config_.getGenerationFn(desc_.ServiceID);
}

base::Error connection::connError(base::Error wrapped, std::string message) const {
  ConnectionError ce;
  ce.ConnectionID = id_;
  ce.Wrapped = std::move(wrapped);
  ce.message = std::move(message);
  return base::MakeError<ConnectionError>(std::move(ce));
}

base::Result<std::unique_ptr<base::net::Stream>> connection::configureTLS(const base::Context& ctx) {
  // The server name is the host part of the address. Brackets around an IPv6 address are dropped so that
  // the certificate's IP address can match it.
  std::string name = addr_.String();
  // Cutting at the last colon drops the port: "[::1]:443" becomes "[::1]", then "::1" once the
  // brackets go.
  if (size_t colon = name.rfind(':'); colon != std::string::npos) name.resize(colon);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);

  auto* socket = dynamic_cast<base::net::Conn*>(nc_.get());
  // On this return nc_ still owns the stream, so connect's failure path closes it. Past the
  // release below nc_ is null and ownership goes along with plain.
  if (!socket) return base::NewError("TLS needs a socket connection");
  std::unique_ptr<base::net::Conn> plain(socket);
  (void)nc_.release();  // plain owns the socket now
  KL_ASSIGN_OR_RETURN(std::unique_ptr<base::net::TLSConn> tls,
                      base::net::TLSConn::Client(ctx, std::move(plain), config_.tlsContext, name));
  // Skipping certificate verification skips the OCSP check as well. Otherwise a verifier is
  // required, and its refusal fails the connect before the TLS stream is stored in nc_.
  if (!config_.tlsSkipVerify) {
    if (!config_.ocspVerify) return base::NewError("OCSP verification failed: no OCSP cache provided");
    KL_RETURN_IF_ERROR(config_.ocspVerify(ctx, tls->PeerCertificatesDER(), tls->StapledOCSPResponse()));
  }
  return std::unique_ptr<base::net::Stream>(std::move(tls));
}

// Only the first call does the work; a later or concurrent one returns success at once, even if
// the first is still dialling or has failed. The state becomes connected before the dial because
// the wire message methods refuse any other state, and the handshake needs them. Failures are
// wrapped in a ConnectionError with init set.
base::Status connection::connect(const base::Context& ctx) {
  int64_t expected = connInitialized;
  if (!state_.compare_exchange_strong(expected, connConnected)) return nullptr;

  // Fires on each way out of the function. It is declared before the other guards, so it is
  // destroyed after them and the contexts are already cancelled when waiters wake.
  struct FireOnReturn {
    base::Signal& s;
    ~FireOnReturn() { s.Fire(); }
  } done{connectDone_};
  base::CancelableContext handshakeCtx = base::WithCancel(ctx);
  {
    base::MutexLock l(connectContextMutex_);
    cancelConnectContext_ = handshakeCtx.cancel;
  }
  auto handshakeError = [](base::Error wrapped) {
    ConnectionError ce;
    ce.Wrapped = std::move(wrapped);
    ce.init = true;
    return base::MakeError<ConnectionError>(std::move(ce));
  };
  auto fail = [&](base::Error err) -> base::Status {
    // Stores the state directly instead of calling close, since the stream may not exist yet. A
    // stream that does exist is closed here.
    state_.store(connDisconnected);
    if (nc_) nc_->Close();
    return err;
  };
  // Cancels the handshake context on return. Swapping the function out under the lock means that
  // either this guard or closeConnectContext runs it, not both, and the call itself is made
  // outside the lock.
  struct Cleanup {
    connection* c;
    ~Cleanup() {
      std::optional<base::CancelFunc> cancel;
      {
        base::MutexLock l(c->connectContextMutex_);
        cancel.swap(c->cancelConnectContext_);
      }
      if (cancel) (*cancel)();
    }
  } cleanup{this};

  base::Context dialCtx = handshakeCtx.ctx;
  base::CancelFunc cancelDial;
  // The connect timeout covers the dial and the TLS handshake. The server handshake further down
  // uses handshakeCtx.ctx, so this limit does not apply to it.
  if (config_.connectTimeout != nanoseconds(0)) {
    base::CancelableContext d =
        base::WithTimeout(handshakeCtx.ctx, std::chrono::duration_cast<base::Duration>(config_.connectTimeout));
    dialCtx = d.ctx;
    cancelDial = d.cancel;
  }
  struct CancelOnReturn {
    base::CancelFunc f;
    ~CancelOnReturn() { f(); }
  } cancelDialOnReturn{cancelDial};
  // The cancel function has been stored by now, so closeConnectContext, which waits for this
  // signal, will find it.
  connectContextMade_.Fire();

  base::Result<std::unique_ptr<base::net::Stream>> dialed = base::NewError("not dialled");
  if (addr_.Network() == "unix") {
    // The path as written: the canonical (lower-cased) form names another file when the path has capitals.
    dialed = dialUnix(dialCtx, addr_.Text());
  } else {
    std::string host;
    uint16_t port = 0;
    if (!SplitHostPort(addr_.String(), &host, &port)) {
      return fail(handshakeError(base::NewError("invalid address " + addr_.String())));
    }
    dialed = config_.dialer->Dial(dialCtx, host, port);
  }
  if (!dialed.ok()) return fail(handshakeError(dialed.error()));
  nc_ = std::move(dialed).value();

  if (config_.tlsContext || config_.tlsConfigError) {
    if (config_.tlsConfigError) return fail(handshakeError(config_.tlsConfigError));
    base::Result<std::unique_ptr<base::net::Stream>> secured = configureTLS(dialCtx);
    if (!secured.ok()) return fail(handshakeError(secured.error()));
    nc_ = std::move(secured).value();
  }

  // A handshaker that keeps per-connection state (an authentication in progress) is made for this connection.
  std::shared_ptr<Handshaker> handshaker = config_.newHandshaker ? config_.newHandshaker() : config_.handshaker;
  // Without a handshaker the connection is usable as it stands, with a default description and no
  // compressor chosen.
  if (!handshaker) return nullptr;

  initConnection view(this);
  base::TimePoint start = base::SteadyClock::now();
  base::Result<HandshakeInformation> info = handshaker->GetHandshakeInformation(handshakeCtx.ctx, addr_, view);
  base::Error err = info.error();
  if (info.ok()) {
    desc_ = info->Description;
    serverConnectionID_ = info->ServerConnectionID;
    // Measured around GetHandshakeInformation alone, so neither dialling, TLS nor FinishHandshake
    // is part of it.
    helloRTT_ = base::SteadyClock::now() - start;
    if (config_.loadBalanced && !desc_.ServiceID) err = errLoadBalancedStateMismatch();
  }
  if (!err) {
    // desc_ now holds the service id that the generation lookup needs. It is set before
    // FinishHandshake, so the number is in place while that step runs.
    if (config_.loadBalanced) setGenerationNumber();
    base::Status st = handshaker->FinishHandshake(handshakeCtx.ctx, view);
    err = st.error();
  }
  if (err) return fail(handshakeError(err));

  // The first of the client's compressors that the server also offers; names compare exactly.
  if (!desc_.Compression.empty()) {
    // The client's order decides: with zstd, zlib configured and zlib, zstd offered, zstd is
    // chosen. The search ends at the first shared name, even one that matches none of the branches
    // below and so leaves compressor_ unchanged.
    for (const std::string& name : config_.compressors) {
      bool offered = false;
      for (const std::string& s : desc_.Compression) offered = offered || s == name;
      if (!offered) continue;
      std::string lower = name;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lower == "zlib") {
        compressor_ = wm::CompressorID::CompressorZLib;
        zliblevel_ = config_.zlibLevel.value_or(wm::DefaultZlibLevel);
      } else if (lower == "zstd") {
        compressor_ = wm::CompressorID::CompressorZstd;
        zstdLevel_ = config_.zstdLevel.value_or(wm::DefaultZstdLevel);
      } else if (lower == "snappy") {
        compressor_ = wm::CompressorID::CompressorSnappy;
      }
      break;
    }
  }
  return nullptr;
}

// Picks the earlier of ctx's deadline and now plus timeout, and records whether ctx's own was used
// so that errors can be worded to match. With 3 s left on ctx and a 5 s timeout, ctx is used and
// the flag is true; with 10 s left, a derived 5 s context is used and it is false. A zero timeout
// adds no limit.
connection::Bounded connection::bound(const base::Context& ctx, nanoseconds timeout) const {
  std::optional<base::TimePoint> ctxDeadline = ctx.Deadline();
  if (timeout == nanoseconds(0)) return {ctx, {}, ctxDeadline.has_value()};
  base::TimePoint timeoutDeadline = ctx.GetClock().Now() + std::chrono::duration_cast<base::Duration>(timeout);
  if (ctxDeadline && *ctxDeadline < timeoutDeadline) return {ctx, {}, true};
  base::CancelableContext c = base::WithDeadline(ctx, timeoutDeadline);
  return {c.ctx, c.cancel, false};
}

base::Error connection::transformNetworkError(const base::Context& ctx, base::Error err,
                                              bool contextDeadlineUsed) const {
  if (!err) return nullptr;
  // Cancellation outranks the network error, which is often just its side effect, such as an
  // interrupted read.
  if (base::Error ce = ctx.Err(); ce && base::Is(ce, base::ContextCanceled())) return ce;
  if (!contextDeadlineUsed) return err;
  // A socket timeout is reported as DeadlineExceeded only when the deadline came from the caller's
  // context. One caused by the connection's own read or write timeout is passed on unchanged.
  if (IsNetTimeout(err)) {
    return base::WrapWithText(base::DeadlineExceeded().Message() + ": " + err.Message(), {base::DeadlineExceeded()});
  }
  return err;
}

base::Status connection::writeWireMessage(const base::Context& ctx, base::ByteView msg) {
  return writeWireMessagePieces(ctx, std::span<const base::ByteView>(&msg, 1));
}

base::Status connection::writeWireMessagePieces(const base::Context& ctx, std::span<const base::ByteView> pieces) {
  if (state_.load() != connConnected) return connError(nullptr, "connection is closed");
  if (pieces.empty()) return nullptr;
  // The first piece must hold the whole header, because the request id is taken from it and
  // readWireMessage compares replies with that id. A new request also ends the acceptance of
  // streamed replies.
  if (auto h = wm::ReadHeader(pieces[0]); h.ok) {
    lastRequestID_.store(h.value.requestID);
    streamedReply_.store(false);
  }
  Bounded b = bound(ctx, writeTimeout_);
  base::IOResult r;
  // A piece that fails leaves part of a message on the stream: the connection is closed below.
  for (base::ByteView piece : pieces) {
    if (piece.empty()) continue;
    r = nc_->Write(b.ctx, piece);
    if (r.err) break;
  }
  b.cancel();
  // A cancel noticed after a complete write still counts as failure. Closing the connection keeps
  // the reply, which nobody will read, from being met by a later request.
  if (!r.err && ctx.Err() && base::Is(ctx.Err(), base::ContextCanceled())) r.err = ctx.Err();
  if (r.err) {
    close();
    return connError(transformNetworkError(ctx, r.err, b.contextDeadlineUsed),
                     "unable to write wire message to network");
  }
  return nullptr;
}

base::Result<base::Buffer> connection::readWireMessage(const base::Context& ctx) {
  if (state_.load() != connConnected) return connError(nullptr, "connection is closed");
  Bounded b = bound(ctx, readTimeout_);
  struct CancelOnReturn {
    base::CancelFunc f;
    ~CancelOnReturn() { f(); }
  } cancelOnReturn{b.cancel};

  // Leaves the connection open when unread reply bytes have been recorded in awaitRemainingBytes_,
  // and closes it otherwise. An end of stream replaces the caller's message with a plainer one.
  auto failRead = [&](base::Error err, std::string message) -> base::Error {
    if (!awaitRemainingBytes_) close();
    if (base::Is(err, base::ErrEOF())) message = "socket was unexpectedly closed";
    return connError(transformNetworkError(ctx, err, b.contextDeadlineUsed), std::move(message));
  };

  uint8_t sizeBuf[4];
  base::IOResult h = base::net::ReadFull(b.ctx, *nc_, std::span<uint8_t>(sizeBuf, 4));
  if (h.err) {
    if (h.n == 0 && isCSOTTimeout(ctx, h.err)) awaitRemainingBytes_ = 0;
    return failRead(h.err, "incomplete read of message header");
  }
  // The length is checked before any buffer is sized from it. A bad one closes the connection, as
  // there is no telling where the next message starts.
  base::Result<int32_t> parsed = parseWmSizeBytes(sizeBuf);
  if (!parsed.ok()) {
    close();
    return connError(parsed.error(), parsed.error().Message());
  }
  int32_t size = *parsed;
  // The buffer's size grows with the bytes that arrive, doubling from a small start, so a length the peer
  // declares but does not send costs no memory. Its capacity is the declared length from the start (up to the
  // largest message a server sends by default): that is address space only, the pages being touched as the
  // bytes arrive, and a long reply is then never moved to a larger block nor faults in fresh pages twice.
  constexpr size_t kFirstRead = 64 * 1024;
  constexpr size_t kReserveAtMost = 48'000'000;
  const size_t total = static_cast<size_t>(size);
  base::Buffer msg;
  msg.reserve(std::min(total, kReserveAtMost));
  msg.resize(std::min(total, kFirstRead));
  std::memcpy(msg.data(), sizeBuf, 4);
  // The declared length includes its own four bytes, which are already in the buffer, so the count
  // starts at 4.
  size_t got = 4;
  base::IOResult body;
  // For a 200000-byte message the buffer grows from 65536 to 131072 to 200000, and each round
  // fills it completely before growing it. The loop ends on an error or when got reaches the
  // declared length.
  for (;;) {
    body = base::net::ReadFull(b.ctx, *nc_, std::span<uint8_t>(msg.data() + got, msg.size() - got));
    got += body.n;
    // The body is read a piece at a time: an end of stream at the start of a later piece is still in the
    // middle of the body, whatever the read of that piece alone says.
    if (body.err && got > 4 && base::Is(body.err, base::ErrEOF())) body.err = base::ErrUnexpectedEOF();
    if (body.err || got == total) break;
    msg.resize(std::min(total, msg.size() * 2));
  }
  if (body.err) {
    // With 1000 bytes declared and 300 received, 700 is recorded and failRead keeps the connection
    // open, provided the failure was an operation timeout.
    int64_t remaining = static_cast<int64_t>(size) - static_cast<int64_t>(got);
    if (remaining > 0 && isCSOTTimeout(ctx, body.err)) awaitRemainingBytes_ = static_cast<int32_t>(remaining);
    // An end of stream before the body's first byte is a clean close; after it, the body is incomplete.
    return failRead(body.err, "incomplete read of full message");
  }
  // The message arrived whole, but the caller has cancelled, so it is dropped and the connection
  // closed.
  if (base::Error ce = ctx.Err(); ce && base::Is(ce, base::ContextCanceled())) {
    close();
    return connError(ce, "unable to read server response");
  }
  // A reply to some other request means the stream is out of step with its requests: nothing read from it
  // can be trusted any more, so the connection is closed rather than handed on.
  auto header = wm::ReadHeader(msg);
  if (header.ok) {
    int32_t to = header.value.responseTo;
    // Usually the reply must name the last request. In a stream each reply names the one before
    // it: after request 7, a reply with id 41 and more to come allows a next reply that answers
    // 41.
    bool answers = to == lastRequestID_.load() || (streamedReply_.load() && to == lastStreamedReplyID_.load());
    if (!answers) {
      close();
      return connError(
          base::NewError(fmt::format("reply to request {} received while waiting for the reply to request {}", to,
                                     lastRequestID_.load())),
          "unexpected reply");
    }
    if (wm::IsMsgMoreToCome(msg)) {
      lastStreamedReplyID_.store(header.value.requestID);
      streamedReply_.store(true);
    }
  }
  return msg;
}

base::Result<int32_t> connection::parseWmSizeBytes(const uint8_t sizeBytes[4]) const {
  int32_t size = base::LoadLE<int32_t>(sizeBytes);
  // A server that has not stated a maximum, as during the hello, is held to the default.
  int64_t limit = desc_.MaxMessageSize != 0 ? desc_.MaxMessageSize : defaultMaxMessageSize;
  if (size < 4) return base::NewError(fmt::format("malformed message length: {}", size));
  // The size is at least 4 at this point, so the unsigned cast cannot turn a negative length into
  // a huge one.
  if (static_cast<uint32_t>(size) > static_cast<uint64_t>(limit)) return errResponseTooLarge();
  return size;
}

void connection::close() {
  int64_t expected = connConnected;
  // The exchange lets one caller close the stream and makes repeated closes harmless. It also
  // means nothing happens on a connection that has not started connecting.
  if (!state_.compare_exchange_strong(expected, connDisconnected)) return;
  if (nc_) nc_->Close();
}

// Aborts a connect in progress. It blocks until connect has published its cancel function, so it
// must be paired with a connect that has started or will start. After connect has returned there
// is nothing left to cancel and the call does nothing.
void connection::closeConnectContext() {
  (void)connectContextMade_.Wait(base::Context::Background());  // Background never ends: waits for the signal
  std::optional<base::CancelFunc> cancel;
  {
    base::MutexLock l(connectContextMutex_);
    cancel.swap(cancelConnectContext_);
  }
  if (cancel) (*cancel)();
}

bool connection::idleTimeoutExpired() const {
  if (idleTimeout_ <= nanoseconds(0)) return false;
  int64_t deadline = idleDeadline_.load();
  // Zero means the deadline has not been set by bumpIdleDeadline yet, so the connection does not
  // count as idle.
  if (deadline == 0) return false;
  return config_.clock->Now().time_since_epoch().count() > deadline;
}

void connection::bumpIdleDeadline() {
  // With idle expiry turned off the deadline stays at zero. Otherwise each call moves it to a full
  // idle timeout from now.
  if (idleTimeout_ <= nanoseconds(0)) return;
  idleDeadline_.store(
      (config_.clock->Now() + std::chrono::duration_cast<base::Duration>(idleTimeout_)).time_since_epoch().count());
}

// ---- The handle -------------------------------------------------------------------------------------------

address::Address Connection::Address() const {
  base::ReaderLock l(mu_);
  return connection_ ? connection_->addr() : address::Address("0.0.0.0");
}

description::Server Connection::Description() const {
  base::ReaderLock l(mu_);
  return connection_ ? connection_->desc() : description::Server();
}

uint64_t Connection::DriverConnectionID() const {
  base::ReaderLock l(mu_);
  return connection_ ? connection_->driverConnectionID : 0;
}

std::string Connection::ID() const {
  base::ReaderLock l(mu_);
  return connection_ ? connection_->ID() : "<closed>";
}

std::optional<int64_t> Connection::ServerConnectionID() const {
  base::ReaderLock l(mu_);
  return connection_ ? connection_->serverConnectionID() : std::nullopt;
}

bool Connection::Stale() const {
  base::ReaderLock l(mu_);
  // An emptied handle, or a connection that belongs to no pool, is not stale.
  return connection_ && connection_->pool && connection_->pool->stale(*connection_);
}

base::Result<bsoncore::Buffer> Connection::ReadWireMessage(const base::Context& ctx) {
  // The lock is held for the whole read, so Close, Expire and the pin calls wait until it
  // finishes; other readers and writers of messages may run alongside.
  base::ReaderLock l(mu_);
  if (!connection_) return ErrConnectionClosed();
  return connection_->readWireMessage(ctx);
}

base::Status Connection::WriteWireMessage(const base::Context& ctx, bsoncore::ByteView wm) {
  base::ReaderLock l(mu_);
  if (!connection_) return ErrConnectionClosed();
  return connection_->writeWireMessage(ctx, wm);
}

base::Result<bsoncore::Buffer> Connection::CompressWireMessage(bsoncore::ByteView src, bsoncore::Buffer dst) {
  KL_ASSIGN_OR_RETURN(bool compressed, CompressWireMessagePieces(std::span<const bsoncore::ByteView>(&src, 1), dst));
  // When no compression took place the source is appended as it is, so dst ends with a message
  // ready to send either way.
  if (!compressed) dst.insert(dst.end(), src.begin(), src.end());
  return dst;
}

base::Status Connection::WriteWireMessagePieces(const base::Context& ctx,
                                                std::span<const bsoncore::ByteView> pieces) {
  base::ReaderLock l(mu_);
  if (!connection_) return ErrConnectionClosed();
  return connection_->writeWireMessagePieces(ctx, pieces);
}

base::Result<bool> Connection::CompressWireMessagePieces(std::span<const bsoncore::ByteView> pieces,
                                                         bsoncore::Buffer& dst) {
  base::ReaderLock l(mu_);
  if (!connection_) return ErrConnectionClosed();
  // False tells the caller to send the pieces uncompressed, and dst has not been touched.
  if (connection_->compressor() == wm::CompressorID::CompressorNoOp) return false;
  // The header has to lie entirely in the first piece; one split across pieces is refused.
  if (pieces.empty() || pieces[0].size() < wm::kHeaderSize) {
    return base::NewError("wiremessage is too short to compress, less than 16 bytes");
  }
  wm::CompressionOpts opts;
  opts.Compressor = connection_->compressor();
  opts.ZlibLevel = connection_->zliblevel();
  opts.ZstdLevel = connection_->zstdLevel();
  return wm::CompressWireMessagePieces(pieces, opts, dst);
}

// Needs mu_ held for writing and a connection still in the handle. A check-in error is remembered
// but does not stop the rest: the cleanup functions run and the handle is emptied before it is
// returned.
base::Status Connection::cleanupReferences() {
  base::Status result;
  if (connection_->pool) {
    result = connection_->pool->checkIn(connection_);
  } else {
    // A connection without a pool has nowhere to go back to.
    connection_->close();
  }
  if (cleanupPoolFn_) {
    cleanupPoolFn_();
    cleanupPoolFn_ = nullptr;
  }
  if (cleanupServerFn_) {
    cleanupServerFn_();
    cleanupServerFn_ = nullptr;
  }
  connection_.reset();
  alive_.store(false);
  return result;
}

base::Status Connection::Close() {
  base::WriterLock l(mu_);
  // While a pin is held Close returns success and keeps the connection. Pinned by a cursor and a
  // transaction the count is 2, so it takes both unpins and then another Close to give it back.
  if (connection_ && refCount_ <= 0) return cleanupReferences();
  return nullptr;
}

base::Status Connection::Expire() {
  base::WriterLock l(mu_);
  if (!connection_) return nullptr;
  // Ignores pins. The stream is closed first, so the pool receives a connection that is already
  // disconnected.
  connection_->close();
  return cleanupReferences();
}

base::Status Connection::pin(const char* reason, void (connectionPool::*update)(), void (connectionPool::*cleanup)()) {
  base::WriterLock l(mu_);
  if (!connection_) {
    return base::NewError(fmt::format(
        "attempted to pin a connection for a {}, but the connection has already been returned to the pool", reason));
  }
  // Only a pin that finds the count at 0 updates the pool: pinned by a cursor and then a
  // transaction, the connection is counted for the cursor. The matching cleanup runs when the
  // connection is given up, not at the unpin, and it holds a raw pool pointer, so the pool must
  // outlive the handle.
  if (refCount_ == 0 && connection_->pool) {
    connectionPool* p = connection_->pool;
    (p->*update)();
    cleanupPoolFn_ = [p, cleanup] { (p->*cleanup)(); };
  }
  ++refCount_;
  return nullptr;
}

base::Status Connection::unpin(const char* reason) {
  base::WriterLock l(mu_);
  // Unpinning after the connection has gone back succeeds, as Expire may have taken it while a pin
  // was held.
  if (!connection_) return nullptr;
  if (refCount_ == 0) {
    return base::NewError(fmt::format(
        "attempted to unpin a connection from a {}, but the connection is not pinned by any resources", reason));
  }
  // Reaching 0 does not return the connection; it just lets the next Close do so.
  --refCount_;
  return nullptr;
}

base::Status Connection::PinToCursor() {
  return pin("cursor", &connectionPool::pinConnectionToCursor, &connectionPool::unpinConnectionFromCursor);
}
base::Status Connection::PinToTransaction() {
  return pin("transaction", &connectionPool::pinConnectionToTransaction,
             &connectionPool::unpinConnectionFromTransaction);
}
base::Status Connection::UnpinFromCursor() { return unpin("cursor"); }
base::Status Connection::UnpinFromTransaction() { return unpin("transaction"); }

}  // namespace quarn::driver::topology
