/*
 * Runs TCP connects, accepts, reads and writes on non-blocking sockets, polling only when a call
 * would block. waitReady is the shared wait: it watches the socket together with the context's
 * cancel descriptor, so one poll serves both readiness and cancellation. Listener and TcpDialer
 * hand each connected descriptor to a Conn, which owns it from then on. The atomic closed_ flag
 * lets an operation tell a local shutdown from something the peer or the system did.
 */
#include "base/net/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errno_text.h"

namespace base::net {

namespace {

Error sysError(int err) { return NewError(ErrnoText(err)); }

// A colon in host marks an IPv6 literal, which gets brackets so that the port stays separable:
// "::1" with 80 gives "[::1]:80".
std::string joinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::to_string(port);
  return std::string(host) + ":" + std::to_string(port);
}

std::string addressOf(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return joinHostPort(text, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    return joinHostPort(text, ntohs(in6->sin6_port));
  }
  return "?";
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

void setNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Error opError(std::string op, std::string address, Error cause) {
  bool timeout = Is(cause, DeadlineExceeded());
  return MakeError<OpError>(std::move(op), std::move(address), std::move(cause), timeout);
}

Error sysOpError(std::string op, std::string address, int err) {
  return MakeError<OpError>(std::move(op), std::move(address), sysError(err), err == ETIMEDOUT);
}

// The poll has no time limit, so a deadline or cancellation during the wait is noticed only
// through the cancel descriptor; when that is negative, n is 1 and only fd is watched.
Error waitReady(const Context& ctx, int fd, short events) {
  if (Error err = ctx.Err()) return err;
  const int cancelFd = ctx.CancelFd();
  pollfd fds[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
  const nfds_t n = cancelFd >= 0 ? 2 : 1;
  while (true) {
    int r = ::poll(fds, n, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return sysError(errno);
    // The context is looked at before the socket, so an ended context wins when both are ready.
    if (n == 2 && fds[1].revents != 0) {
      if (Error err = ctx.Err()) return err;
    }
    // Errors and hang-ups count as ready: the next call reports them.
    if (fds[0].revents != 0) return nullptr;
  }
}

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// The stream hint avoids one entry per socket type for the same address. The entries belong to the
// returned pointer, which frees the whole list, so callers keep it alive while they walk it.
Result<AddrInfoPtr> resolve(std::string_view host, uint16_t port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | flags;
  addrinfo* out = nullptr;
  std::string h(host), p = std::to_string(port);
  int rc = ::getaddrinfo(h.c_str(), p.c_str(), &hints, &out);
  if (rc != 0) return NewError("lookup " + h + ": " + ::gai_strerror(rc));
  return AddrInfoPtr(out);
}

}  // namespace

Error Await(const Context& ctx, int fd, Ready ready) {
  return waitReady(ctx, fd, ready == Ready::kRead ? POLLIN : POLLOUT);
}

// The old descriptor is closed first, so fd must not be the one already held.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string OpError::Message() const { return op_ + " " + address_ + ": " + cause_.Message(); }

KL_FIXED_ERROR(ErrClosed, "use of closed network connection")

IOResult ReadFull(const Context& ctx, Stream& s, std::span<uint8_t> p) {
  size_t got = 0;
  while (got < p.size()) {
    IOResult r = s.Read(ctx, p.subspan(got));
    got += r.n;
    if (r.err) {
      // An end after some bytes means a truncated message: asked for 10, a stream that ends after
      // 4 gives {4, ErrUnexpectedEOF}, while one that ends at 0 keeps ErrEOF.
      if (Is(r.err, ErrEOF()) && got > 0) return {got, ErrUnexpectedEOF()};
      return {got, r.err};
    }
  }
  return {got, nullptr};
}

// ---- Conn -------------------------------------------------------------------------------------------------

Conn::Conn(Fd fd, std::string remoteAddress) : fd_(std::move(fd)), remote_(std::move(remoteAddress)) {
  // Needed for sockets that arrive in blocking mode: recv or send would otherwise wait in the
  // kernel, where the context cannot reach them.
  setNonBlocking(fd_.get());
}

Conn::~Conn() = default;

void Conn::Close() {
  // Shutting down (not closing) wakes a poll on another thread without freeing a descriptor number that
  // the other thread may still pass to the kernel.
  if (!closed_.exchange(true)) ::shutdown(fd_.get(), SHUT_RDWR);
}

void Conn::Abort() {
  linger l{1, 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  // A later Close finds the flag set and skips its shutdown.
  closed_.store(true);
  // A close with a zero linger time sends a reset; the descriptor number stays reserved by a placeholder so
  // that a concurrent call cannot reach an unrelated descriptor.
  int placeholder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (placeholder >= 0) {
    ::dup2(placeholder, fd_.get());
    ::close(placeholder);
  }
}

// Any failed wait, a poll error included, closes the connection before the error is wrapped.
Error Conn::Await(const Context& ctx, Ready ready, const char* op) {
  Error err = net::Await(ctx, fd_.get(), ready);
  if (!err) return nullptr;
  Close();
  return opError(op, remote_, std::move(err));
}

// The error number comes in by value, so the shutdown in Close cannot overwrite it through errno.
IOResult Conn::fail(const char* op, int err) {
  Close();
  return {0, sysOpError(op, remote_, err)};
}

IOResult Conn::Read(const Context& ctx, std::span<uint8_t> p) {
  // A recv of zero bytes returns 0, which the loop below would take for the end of the stream.
  if (p.empty()) return {};
  if (closed_.load()) return {0, opError("read", remote_, ErrClosed())};
  // An ended context closes the connection even when bytes are already waiting to be read.
  if (Error err = ctx.Err()) {
    Close();
    return {0, opError("read", remote_, err)};
  }
  while (true) {
    ssize_t r = ::recv(fd_.get(), p.data(), p.size(), 0);
    if (r > 0) return {static_cast<size_t>(r), nullptr};
    if (r == 0) {
      // Our own shutdown reads as end of stream too; it is a closed connection, not the peer's EOF.
      if (closed_.load()) return {0, opError("read", remote_, ErrClosed())};
      return {0, ErrEOF()};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail("read", errno);
    if (Error err = Await(ctx, Ready::kRead, "read")) return {0, err};
  }
}

// The count survives a failure: if 6 of 10 bytes went out and the context ends during the wait,
// the result is 6 with the error.
IOResult Conn::Write(const Context& ctx, ByteView p) {
  if (closed_.load()) return {0, opError("write", remote_, ErrClosed())};
  if (Error err = ctx.Err()) {
    Close();
    return {0, opError("write", remote_, err)};
  }
  size_t sent = 0;
  while (sent < p.size()) {
    // Without MSG_NOSIGNAL, writing to a connection that is already shut down would raise SIGPIPE,
    // which by default ends the process.
    ssize_t r = ::send(fd_.get(), p.data() + sent, p.size() - sent, MSG_NOSIGNAL);
    if (r > 0) {
      sent += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Error err = Await(ctx, Ready::kWrite, "write")) return {sent, err};
      continue;
    }
    // This test must precede fail, which sets closed_ itself through Close.
    if (closed_.load()) return {sent, opError("write", remote_, ErrClosed())};
    // A return of 0 leaves errno unset, so EPIPE stands in for it.
    IOResult f = fail("write", r < 0 ? errno : EPIPE);
    return {sent, f.err};
  }
  return {sent, nullptr};
}

// ---- Listener ---------------------------------------------------------------------------------------------

Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view host, uint16_t port, int backlog) {
  const std::string address = joinHostPort(host, port);
  // AI_NUMERICHOST rules out a name lookup, and only the first address found is bound.
  auto ai = resolve(host, port, AI_PASSIVE | AI_NUMERICHOST);
  if (!ai.ok()) return MakeError<OpError>("listen", address, ai.error(), false);
  const addrinfo* a = ai->get();
  Fd fd(::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return sysOpError("listen", address, errno);
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd.get(), backlog) != 0) {
    return sysOpError("listen", address, errno);
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);
  // With port 0 the kernel picks the port, so the number is read back from the bound socket and
  // used in the address too.
  uint16_t actual = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                                : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return std::unique_ptr<Listener>(new Listener(std::move(fd), joinHostPort(host, actual), actual));
}

Listener::~Listener() = default;

void Listener::Close() {
  // The flag is set before the shutdown, so an Accept woken from its poll loops, sees it and
  // returns ErrClosed.
  if (!closed_.exchange(true)) ::shutdown(fd_.get(), SHUT_RDWR);
}

Result<std::unique_ptr<Conn>> Listener::Accept(const Context& ctx) {
  while (true) {
    if (closed_.load()) return opError("accept", address_, ErrClosed());
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      setNoDelay(fd);
      return std::make_unique<Conn>(Fd(fd), addressOf(reinterpret_cast<sockaddr*>(&peer)));
    }
    // An aborted connection concerns one peer that left before it was accepted; the listener is
    // still usable, so the next one is tried.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // Close may run between the test at the top of the loop and accept4; the failure it causes
      // is reported as ErrClosed.
      if (closed_.load()) return opError("accept", address_, ErrClosed());
      return sysOpError("accept", address_, errno);
    }
    // Unlike a wait on a Conn, an ended context leaves the listener open, so Accept can be called
    // again with another context.
    if (Error err = waitReady(ctx, fd_.get(), POLLIN)) return opError("accept", address_, std::move(err));
  }
}

// ---- Dialer -----------------------------------------------------------------------------------------------

Result<std::unique_ptr<Conn>> TcpDialer::DialConn(const Context& ctx, std::string_view host, uint16_t port) {
  const std::string address = joinHostPort(host, port);
  // Checked before the lookup, which ignores the context once it has started.
  if (Error err = ctx.Err()) return opError("dial", address, err);
  auto ai = resolve(host, port, 0);
  if (!ai.ok()) return MakeError<OpError>("dial", address, ai.error(), false);
  // Holds the most recent address's failure; earlier ones are overwritten, and it is returned only
  // when no address connects.
  Error last;
  for (const addrinfo* a = ai->get(); a != nullptr; a = a->ai_next) {
    Fd fd(::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
      last = sysOpError("dial", address, errno);
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = sysOpError("dial", address, errno);
        continue;
      }
      // A failed wait ends the whole dial instead of moving on, because the context covers all the
      // addresses together.
      if (Error err = waitReady(ctx, fd.get(), POLLOUT)) return opError("dial", address, std::move(err));
      // Becoming writable only says the connect has finished; SO_ERROR says how. A refused
      // connection shows up here, and the loop goes on to the next address while fd closes itself.
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
      if (soErr != 0) {
        last = sysOpError("dial", address, soErr);
        continue;
      }
    }
    setNoDelay(fd.get());
    return std::make_unique<Conn>(std::move(fd), addressOf(a->ai_addr));
  }
  if (!last) last = MakeError<OpError>("dial", address, NewError("no address"), false);
  return last;
}

Result<std::unique_ptr<Stream>> TcpDialer::Dial(const Context& ctx, std::string_view host, uint16_t port) {
  auto c = DialConn(ctx, host, port);
  if (!c.ok()) return c.error();
  return std::unique_ptr<Stream>(std::move(*c));
}

TcpDialer& DefaultDialer() {
  // Never deleted, so code that runs during static destruction can still dial.
  static TcpDialer* const d = new TcpDialer();
  return *d;
}

}  // namespace base::net
