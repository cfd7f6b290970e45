#pragma once
// Sockets for every layer that talks TCP (the driver's connections and pools, the test server, test clients):
// an owning descriptor, a byte stream whose reads and writes take a Context, a TCP connection, a listener and
// a dialer that tests replace to inject faults.
//
// Blocking model: descriptors are non-blocking; a read, write, accept or connect that would block waits in
// poll() on the descriptor and on the context's CancelFd, so a deadline or a cancellation ends the wait at
// once. An operation ended that way shuts the connection down (a half-read or half-written message cannot be
// resumed) and returns an OpError that unwraps to the context's error (Is(err, ContextCanceled()) or
// Is(err, DeadlineExceeded())).
//
// Thread safety: a Conn may have one reader and one writer at a time, on different threads; Close and
// Shutdown may come from any thread. Listener::Accept from one thread; Close from any. Dialers are
// thread-safe.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/io.h"
#include "base/net_error.h"
#include "base/result.h"

namespace base::net {

// An owned file descriptor, closed exactly once when its owner goes. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (if any) and takes `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A failed network operation: the operation ("dial", "read", "write", "accept", "listen"), the address it
// concerned and the cause (a system error text, or the context's error it unwraps to).
class OpError final : public NetError {
 public:
  OpError(std::string op, std::string address, Error cause, bool timeout)
      : op_(std::move(op)), address_(std::move(address)), cause_(std::move(cause)), timeout_(timeout) {}
  // "<op> <address>: <cause>".
  std::string Message() const override;
  std::vector<Error> Unwrap() const override { return {cause_}; }
  bool Timeout() const override { return timeout_; }
  const std::string& Op() const { return op_; }

 private:
  std::string op_;
  std::string address_;
  Error cause_;
  bool timeout_;
};

// "use of closed network connection": an operation on a connection that was closed or shut down (by
// Close, or by an earlier operation that a context ended). Compared by identity.
const Error& ErrClosed();

// A byte stream whose operations are bounded by a context. The shape that TLS wraps and that fault
// injection decorates.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads what is available, at least one byte (waiting for it), at most p.size(). ErrEOF when the peer
  // closed its side cleanly; an empty p returns at once.
  virtual IOResult Read(const Context& ctx, std::span<uint8_t> p) = 0;
  // Writes all of p, or returns the error that stopped it with n the bytes that went out.
  virtual IOResult Write(const Context& ctx, ByteView p) = 0;
  // Wakes every blocked operation and makes later ones fail with ErrClosed; the descriptor is released when
  // the stream is destroyed. Idempotent.
  virtual void Close() = 0;
  // "host:port" of the peer, for error texts and logs.
  virtual std::string RemoteAddress() const = 0;
};

// What a wait on a descriptor waits for.
enum class Ready { kRead, kWrite };

// Waits until fd is ready (or in error) or ctx ends: nil, or ctx's error. The one wait of this layer, for code
// that runs its own protocol over a descriptor (TLS's want-read and want-write).
Error Await(const Context& ctx, int fd, Ready ready);

// Fills p completely. ErrEOF when the stream ended before the first byte, ErrUnexpectedEOF when it ended
// after some; n says how many bytes arrived.
IOResult ReadFull(const Context& ctx, Stream& s, std::span<uint8_t> p);

// A connected TCP socket.
class Conn final : public Stream {
 public:
  // Takes a connected socket; makes it non-blocking.
  Conn(Fd fd, std::string remoteAddress);
  ~Conn() override;

  IOResult Read(const Context& ctx, std::span<uint8_t> p) override;
  IOResult Write(const Context& ctx, ByteView p) override;
  void Close() override;
  std::string RemoteAddress() const override { return remote_; }
  // Makes the peer see a reset instead of an orderly close (for fault injection), then closes.
  void Abort();
  // The descriptor, for a layer (TLS) that runs its own protocol over the same socket; still owned here.
  int NativeHandle() const { return fd_.get(); }
  // Waits until the socket is ready or ctx ends; in the latter case shuts the connection down and returns an
  // OpError naming `op` that unwraps to the context's error.
  Error Await(const Context& ctx, Ready ready, const char* op);

 private:
  IOResult fail(const char* op, int err);

  Fd fd_;
  std::string remote_;
  std::atomic<bool> closed_{false};
};

// A listening TCP socket.
class Listener {
 public:
  // Binds host:port (a numeric address; port 0 picks a free port) and listens.
  static Result<std::unique_ptr<Listener>> Listen(std::string_view host, uint16_t port, int backlog = 128);
  ~Listener();

  uint16_t Port() const { return port_; }
  // "host:port" as bound.
  const std::string& Address() const { return address_; }
  // The next connection, waiting for it within ctx. Lasting failures (out of descriptors) come back as
  // errors, so that the caller can back off.
  Result<std::unique_ptr<Conn>> Accept(const Context& ctx);
  void Close();

 private:
  Listener(Fd fd, std::string address, uint16_t port) : fd_(std::move(fd)), address_(std::move(address)), port_(port) {}
  Fd fd_;
  std::string address_;
  uint16_t port_;
  std::atomic<bool> closed_{false};
};

// Opens streams to servers. Components that connect take a Dialer so that tests can hand them one that
// refuses, resets or stalls.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Result<std::unique_ptr<Stream>> Dial(const Context& ctx, std::string_view host, uint16_t port) = 0;
};

// TCP: resolves host (names through the system resolver, which cannot be interrupted; numeric addresses at
// once), tries each address in turn within ctx, and turns Nagle's algorithm off.
class TcpDialer final : public Dialer {
 public:
  Result<std::unique_ptr<Stream>> Dial(const Context& ctx, std::string_view host, uint16_t port) override;
  // The same, typed: callers that need the socket itself (TLS) use this.
  Result<std::unique_ptr<Conn>> DialConn(const Context& ctx, std::string_view host, uint16_t port);
};

// The process's TCP dialer.
TcpDialer& DefaultDialer();

}  // namespace base::net
