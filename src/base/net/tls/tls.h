#pragma once
// TLS over a base::net::Conn: the server side (the test server) and the client side (the driver's
// connections), both running OpenSSL on the connection's own descriptor so that every wait is the Conn's
// context-bounded Await. A deadline or a cancellation during the handshake, a read or a write ends the call at
// once, shuts the connection down and returns an error that unwraps to the context's, as for a plain Conn.
//
// OpenSSL's types stay out of this header: it is included by layers that must not see them.
//
// Thread safety: TLSServerContext and TLSClientContext are immutable once made and may be shared by any number
// of connections. A TLSConn may have one reader and one writer at a time, on different threads (each OpenSSL
// call runs under the connection's lock, which is never held while waiting); Close may come from any thread.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/net/net.h"
#include "base/result.h"
#include "base/tls_config.h"

struct ssl_ctx_st;
struct ssl_st;

namespace base::net {

// Whether a TLS server asks for client certificates, and what it makes of their absence.
enum class ClientCertMode {
  kNone,      // not asked for
  kOptional,  // asked for and checked when given; a client without one is still accepted
  kRequired,  // the handshake fails without a valid one
};

// What a TLS server presents and accepts. Files are PEM.
struct TLSServerConfig {
  std::string certificateKeyFile;  // the server's chain (leaf first) and its private key, in one file
  std::string caFile;              // roots that client certificates must chain to (needed unless kNone)
  ClientCertMode clientCerts = ClientCertMode::kNone;
  // A DER OCSP response stapled to every handshake whose client asks for one; empty staples nothing.
  std::string ocspResponseDER;
};

class TLSServerContext {
 public:
  // Loads the configuration; a file that cannot be read or a key that does not match its certificate is an
  // error naming the file.
  static Result<std::shared_ptr<const TLSServerContext>> Make(const TLSServerConfig& config);
  ~TLSServerContext();
  TLSServerContext(const TLSServerContext&) = delete;
  TLSServerContext& operator=(const TLSServerContext&) = delete;

 private:
  friend class TLSConn;
  TLSServerContext(ssl_ctx_st* ctx, std::string staple) : ctx_(ctx), staple_(std::move(staple)) {}
  ssl_ctx_st* ctx_;
  std::string staple_;
};

// A client configuration made from a TLSConfig: its roots (none: the system's), its client certificates (the
// first is presented), and whether the server's chain and name are checked. The name is checked by default.
class TLSClientContext {
 public:
  static Result<std::shared_ptr<const TLSClientContext>> Make(const TLSConfig& config);
  ~TLSClientContext();
  TLSClientContext(const TLSClientContext&) = delete;
  TLSClientContext& operator=(const TLSClientContext&) = delete;

 private:
  friend class TLSConn;
  TLSClientContext(ssl_ctx_st* ctx, bool verify) : ctx_(ctx), verify_(verify) {}
  ssl_ctx_st* ctx_;
  bool verify_;
};

// A TLS connection over a Conn it owns.
class TLSConn final : public Stream {
 public:
  // Runs the server side of the handshake within ctx. On failure the connection is closed.
  static Result<std::unique_ptr<TLSConn>> Server(const Context& ctx, std::unique_ptr<Conn> conn,
                                                 std::shared_ptr<const TLSServerContext> tls);
  // Runs the client side within ctx, checking the server's certificate against serverName (a host name or a
  // numeric address) unless the context skips verification. A stapled OCSP response is asked for.
  static Result<std::unique_ptr<TLSConn>> Client(const Context& ctx, std::unique_ptr<Conn> conn,
                                                 std::shared_ptr<const TLSClientContext> tls,
                                                 std::string_view serverName);
  ~TLSConn() override;

  IOResult Read(const Context& ctx, std::span<uint8_t> p) override;
  IOResult Write(const Context& ctx, ByteView p) override;
  // Closes the socket without a close-notify: every message on these connections carries its own length, so
  // an unannounced end cannot be mistaken for a complete one.
  void Close() override;
  std::string RemoteAddress() const override { return conn_->RemoteAddress(); }

  // The peer's certificate chain in DER, leaf first; empty when the peer sent none. On the server side only
  // certificates that passed verification are kept (an optional certificate that fails ends the handshake).
  const std::vector<std::string>& PeerCertificatesDER() const { return peerChain_; }
  // The OCSP response the server stapled (client side), DER; empty when none came.
  const std::string& StapledOCSPResponse() const { return staple_; }

 private:
  TLSConn(std::unique_ptr<Conn> conn, ssl_st* ssl, std::shared_ptr<const void> keep);
  Error handshake(const Context& ctx);
  // Runs one OpenSSL call under the lock, waiting on the socket as it asks, until it succeeds or fails.
  template <typename F>
  int drive(const Context& ctx, const char* op, F&& call, Error& err);

  std::unique_ptr<Conn> conn_;
  std::shared_ptr<const void> keep_;  // the context the SSL object was made from
  Mutex mu_;
  ssl_st* ssl_ PT_GUARDED_BY(mu_);
  std::atomic<bool> closed_{false};
  std::vector<std::string> peerChain_;
  std::string staple_;
};

}  // namespace base::net
