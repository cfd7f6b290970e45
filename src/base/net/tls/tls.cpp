/*
 * Runs OpenSSL over a socket that stays owned by a Conn. The Make functions turn a configuration
 * into an SSL_CTX; Server and Client create an SSL object from it, attach the descriptor through a
 * custom BIO and finish the handshake before handing out the TLSConn. Handshake, reads and writes
 * go through drive, which makes an OpenSSL call under mu_ and, when OpenSSL needs the socket,
 * waits in the Conn's Await with the lock released. The closed_ flag ties the threads together: it
 * is set once, and drive consults it to tell a local close from a peer's failure.
 */
#include "base/net/tls/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cstring>

#include "base/errno_text.h"

namespace base::net {

namespace {

// The text of the first queued OpenSSL error (the outermost is usually last and least specific), clearing the
// queue; `fallback` when nothing was queued.
std::string takeSslError(const char* fallback) {
  unsigned long first = ERR_get_error();
  std::string text = fallback;
  if (first != 0) {
    const char* reason = ERR_reason_error_string(first);
    // OpenSSL has no reason text for some codes, so those show their number instead of a null
    // string.
    text = reason != nullptr ? reason : "error " + std::to_string(first);
  }
  // SSL_get_error also looks at this thread's queue, so an entry left here could make a later,
  // unrelated call look failed.
  ERR_clear_error();
  return text;
}

Error fileError(const std::string& what, const std::string& file) {
  return NewError(what + " " + file + ": " + takeSslError("unreadable"));
}

// The closing false says "not a time-out"; where a context ended the call, the same argument
// carries Is(e, DeadlineExceeded()).
Error sslOpError(const std::string& op, const std::string& address, std::string text) {
  return MakeError<OpError>(op, address, NewError(std::move(text)), false);
}

bool isNumericAddress(std::string_view host) {
  std::string h(host);
  in6_addr a6{};
  in_addr a4{};
  return ::inet_pton(AF_INET, h.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

// Encodes in two passes: the first, with a null output, only measures. The second advances the
// pointer it is given, hence the separate p. An encoding failure gives an empty string.
std::string toDER(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  std::string der(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &p);
  return der;
}

// The caller owns the result, which is null when the bytes do not parse.
X509* fromDER(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// Both sides: TLS 1.2 at least, and a peer that closes without a close-notify reads as the end of the stream
// (messages carry their own lengths).
SSL_CTX* newCtx(const SSL_METHOD* method) {
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // A write that must be retried may come back with the same bytes at another address; without
  // this mode OpenSSL rejects it as a bad retry.
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

// Frees the half-configured context on every early error return of Make. After release() it holds
// null, so its destructor leaves the context to the new owner.
struct CtxGuard {
  SSL_CTX* ctx;
  ~CtxGuard() {
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
  SSL_CTX* release() { return std::exchange(ctx, nullptr); }
};

// Staples the server context's response to a handshake whose client asked for one.
int stapleCallback(SSL* ssl, void* arg) {
  const auto* staple = static_cast<const std::string*>(arg);
  // NOACK lets the handshake go on without a staple, so neither a missing response nor a failed
  // allocation costs the connection.
  if (staple->empty()) return SSL_TLSEXT_ERR_NOACK;
  // OpenSSL takes ownership of the buffer and frees it with OPENSSL_free, so it needs its own copy
  // from OPENSSL_malloc. It is freed here only when the handover fails.
  auto* copy = static_cast<unsigned char*>(OPENSSL_malloc(staple->size()));
  if (copy == nullptr) return SSL_TLSEXT_ERR_NOACK;
  std::memcpy(copy, staple->data(), staple->size());
  if (SSL_set_tlsext_status_ocsp_resp(ssl, copy, static_cast<long>(staple->size())) != 1) {
    OPENSSL_free(copy);
    return SSL_TLSEXT_ERR_NOACK;
  }
  return SSL_TLSEXT_ERR_OK;
}

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE when the peer has gone; this one sends
// with MSG_NOSIGNAL so that a vanished peer is an error, not the end of the process.
int bioFd(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

// The errno values after which the same call may be repeated. Setting the BIO's retry flag for
// them makes SSL_get_error answer WANT_READ or WANT_WRITE, which sends drive to Await; without the
// flag they would end the connection as a system error.
bool retryable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int bioWrite(BIO* b, const char* data, int n) {
  // A retry flag left from the previous call would make a hard failure look like a reason to wait.
  BIO_clear_retry_flags(b);
  ssize_t r = ::send(bioFd(b), data, static_cast<size_t>(n), MSG_NOSIGNAL);
  if (r < 0 && retryable(errno)) BIO_set_retry_write(b);
  return static_cast<int>(r);
}

int bioRead(BIO* b, char* data, int n) {
  BIO_clear_retry_flags(b);
  ssize_t r = ::recv(bioFd(b), data, static_cast<size_t>(n), 0);
  if (r < 0 && retryable(errno)) BIO_set_retry_read(b);
  // Remembers the end for bioCtrl's EOF query. With n == 0 a zero result says nothing about the
  // peer, so the flag is left alone.
  if (r == 0 && n > 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  return static_cast<int>(r);
}

// The end of the stream must be visible to OpenSSL, which otherwise reports a peer's close without a
// close-notify as a protocol error.
long bioCtrl(BIO* b, int cmd, long, void*) {
  // Nothing is buffered here, but OpenSSL flushes after handshake messages and takes any other
  // answer as a failed write.
  if (cmd == BIO_CTRL_FLUSH) return 1;
  if (cmd == BIO_CTRL_EOF) return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
  return 0;
}

const BIO_METHOD* socketMethod() {
  // Built once, on first use, under the language's guard for local statics, then shared by every
  // connection and never freed.
  static const BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "kelvane socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    return m;
  }();
  return method;
}

// Attaches the socket to ssl through that BIO.
bool attach(SSL* ssl, int fd) {
  BIO* bio = BIO_new(socketMethod());
  if (bio == nullptr) return false;
  // The descriptor's number itself is stored in the data pointer, and bioFd converts it back. The
  // method has no destroy hook, so freeing the BIO does not close the socket.
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  // OpenSSL refuses to read or write through a BIO that is not marked initialised.
  BIO_set_init(bio, 1);
  // One BIO serves both directions; ssl takes over the single reference, and SSL_free releases it.
  SSL_set_bio(ssl, bio, bio);
  return true;
}

}  // namespace

// ---- contexts ---------------------------------------------------------------------------------------------

Result<std::shared_ptr<const TLSServerContext>> TLSServerContext::Make(const TLSServerConfig& config) {
  // takeSslError reports the oldest entry, so leftovers from earlier work on this thread must go
  // first.
  ERR_clear_error();
  CtxGuard g{newCtx(TLS_server_method())};
  if (g.ctx == nullptr) return NewError("tls: " + takeSslError("cannot make a server context"));
  const std::string& kf = config.certificateKeyFile;
  if (SSL_CTX_use_certificate_chain_file(g.ctx, kf.c_str()) != 1) return fileError("tls: certificate", kf);
  if (SSL_CTX_use_PrivateKey_file(g.ctx, kf.c_str(), SSL_FILETYPE_PEM) != 1) return fileError("tls: key", kf);
  if (SSL_CTX_check_private_key(g.ctx) != 1) return fileError("tls: key does not match the certificate in", kf);
  if (config.clientCerts != ClientCertMode::kNone) {
    const std::string& ca = config.caFile;
    if (ca.empty()) return NewError("tls: client certificates need a CA file");
    if (SSL_CTX_load_verify_locations(g.ctx, ca.c_str(), nullptr) != 1) return fileError("tls: CA file", ca);
    // The roots loaded above do the checking; this list holds only the names sent to clients to
    // help them choose a certificate, so failing to build it is tolerated. The context takes
    // ownership of the list.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca.c_str());
    if (names != nullptr) SSL_CTX_set_client_CA_list(g.ctx, names);
    int mode = SSL_VERIFY_PEER;
    if (config.clientCerts == ClientCertMode::kRequired) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(g.ctx, mode, nullptr);
  }
  std::shared_ptr<TLSServerContext> out(new TLSServerContext(g.release(), config.ocspResponseDER));
  SSL_CTX_set_tlsext_status_cb(out->ctx_, stapleCallback);
  // The callback keeps the address of staple_, so it is set only once the object is at its final
  // place on the heap. Connections must keep that object alive, which is what keep_ does.
  SSL_CTX_set_tlsext_status_arg(out->ctx_, const_cast<std::string*>(&out->staple_));
  return std::shared_ptr<const TLSServerContext>(std::move(out));
}

TLSServerContext::~TLSServerContext() { SSL_CTX_free(ctx_); }

Result<std::shared_ptr<const TLSClientContext>> TLSClientContext::Make(const TLSConfig& config) {
  ERR_clear_error();
  CtxGuard g{newCtx(TLS_client_method())};
  if (g.ctx == nullptr) return NewError("tls: " + takeSslError("cannot make a client context"));
  const bool verify = !config.InsecureSkipVerify;
  SSL_CTX_set_verify(g.ctx, verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  // Given roots replace the system's rather than add to them; a set but empty pool therefore
  // trusts no one.
  if (config.RootCAs != nullptr) {
    X509_STORE* store = SSL_CTX_get_cert_store(g.ctx);
    for (const std::string& der : config.RootCAs->DER) {
      X509* cert = fromDER(der);
      if (cert == nullptr) return NewError("tls: a root certificate is not valid DER");
      int ok = X509_STORE_add_cert(store, cert);
      // The store holds its own reference, so ours is dropped whether or not the addition worked.
      X509_free(cert);
      if (ok != 1) return NewError("tls: cannot add a root certificate: " + takeSslError("refused"));
    }
  } else if (SSL_CTX_set_default_verify_paths(g.ctx) != 1) {
    return NewError("tls: cannot load the system's roots: " + takeSslError("unavailable"));
  }
  if (!config.Certificates.empty()) {
    const TLSCertificate& c = config.Certificates.front();
    if (c.ChainDER.empty()) return NewError("tls: a client certificate without a certificate");
    X509* leaf = fromDER(c.ChainDER.front());
    if (leaf == nullptr) return NewError("tls: the client certificate is not valid DER");
    int ok = SSL_CTX_use_certificate(g.ctx, leaf);
    X509_free(leaf);
    if (ok != 1) return NewError("tls: client certificate refused: " + takeSslError("refused"));
    for (size_t i = 1; i < c.ChainDER.size(); ++i) {
      X509* link = fromDER(c.ChainDER[i]);
      // Unlike the leaf's call, add0 takes over our reference on success, so link is freed only on
      // failure. X509_free accepts the null of a failed parse.
      if (link == nullptr || SSL_CTX_add0_chain_cert(g.ctx, link) != 1) {
        X509_free(link);
        return NewError("tls: a certificate of the client chain is not valid");
      }
    }
    // The key's bytes are never quoted in an error.
    const auto* p = reinterpret_cast<const unsigned char*>(c.PrivateKeyDER.data());
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(c.PrivateKeyDER.size()));
    EVP_PKEY* key = info != nullptr ? EVP_PKCS82PKEY(info) : nullptr;
    PKCS8_PRIV_KEY_INFO_free(info);
    if (key == nullptr) {
      ERR_clear_error();
      return NewError("tls: the client key is not an unencrypted PKCS #8 key");
    }
    ok = SSL_CTX_use_PrivateKey(g.ctx, key);
    EVP_PKEY_free(key);
    if (ok != 1 || SSL_CTX_check_private_key(g.ctx) != 1) {
      ERR_clear_error();
      return NewError("tls: the client key does not match its certificate");
    }
  }
  return std::shared_ptr<const TLSClientContext>(new TLSClientContext(g.release(), verify));
}

TLSClientContext::~TLSClientContext() { SSL_CTX_free(ctx_); }

// ---- connection -------------------------------------------------------------------------------------------

TLSConn::TLSConn(std::unique_ptr<Conn> conn, ssl_st* ssl, std::shared_ptr<const void> keep)
    : conn_(std::move(conn)), keep_(std::move(keep)), ssl_(ssl) {}

// SSL_free frees the BIO but not the socket, which belongs to conn_. The members outlive this
// body, so the context behind keep_ is still there.
TLSConn::~TLSConn() {
  MutexLock l(mu_);
  SSL_free(ssl_);
}

// Returns a positive value on success, 0 when the stream has ended and -1 on failure; err is set
// in both of the last two. The call may run several times, so it must be repeatable with the same
// arguments.
template <typename F>
int TLSConn::drive(const Context& ctx, const char* op, F&& call, Error& err) {
  while (true) {
    if (closed_.load()) {
      err = MakeError<OpError>(op, conn_->RemoteAddress(), ErrClosed(), false);
      return -1;
    }
    int r = 0;
    int code = 0;
    long verify = X509_V_OK;
    std::string text;
    {
      MutexLock l(mu_);
      // SSL_get_error judges by the error queue as well as by r, and the system-error branch reads
      // errno, so both must start clean for this call.
      ERR_clear_error();
      errno = 0;
      r = call(ssl_);
      if (r > 0) return r;
      // Has to follow the call on the same thread and under the same lock, before another SSL
      // operation changes the state it reads.
      code = SSL_get_error(ssl_, r);
      if (code == SSL_ERROR_SSL) {
        text = takeSslError("protocol error");
        verify = SSL_get_verify_result(ssl_);
      } else if (code == SSL_ERROR_SYSCALL) {
        text = errno != 0 ? ErrnoText(errno) : takeSslError("connection reset");
      }
    }
    switch (code) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        // The direction comes from OpenSSL, not from op: a read may need to send first and a write
        // to receive. The lock is free here, so the other direction can go on meanwhile.
        if (Error w = conn_->Await(ctx, code == SSL_ERROR_WANT_READ ? Ready::kRead : Ready::kWrite, op)) {
          Close();  // the Conn is shut down already; later calls must say so
          err = w;
          return -1;
        }
        continue;
      case SSL_ERROR_ZERO_RETURN:
        // Our own shutdown reads as end of stream too; it is a closed connection, not the peer's end.
        err = closed_.load() ? MakeError<OpError>(op, conn_->RemoteAddress(), ErrClosed(), false) : ErrEOF();
        return 0;
      default:
        // A Close from another thread can make the call fail with some socket error; the caller is
        // told of the close instead.
        if (closed_.load()) {
          err = MakeError<OpError>(op, conn_->RemoteAddress(), ErrClosed(), false);
          return -1;
        }
        // Adds the cause to the general text, as in "certificate verify failed: unable to get
        // local issuer certificate".
        if (verify != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(verify);
        Close();
        err = sslOpError(op, conn_->RemoteAddress(), std::move(text));
        return -1;
    }
  }
}

Error TLSConn::handshake(const Context& ctx) {
  // A handshake that never has to wait would not reach Await, so an ended context is caught here.
  if (Error e = ctx.Err()) {
    Close();
    return MakeError<OpError>("handshake", conn_->RemoteAddress(), e, Is(e, DeadlineExceeded()));
  }
  Error err;
  if (drive(
          ctx, "handshake", [](SSL* s) { return SSL_do_handshake(s); }, err) <= 0)
    return err;
  MutexLock l(mu_);
  const bool server = SSL_is_server(ssl_) == 1;
  // The verified chain may include a root the peer never sent; without one, the certificates are
  // taken as the peer sent them.
  STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl_);
  if (chain == nullptr) chain = SSL_get_peer_cert_chain(ssl_);
  if (server && SSL_get0_verified_chain(ssl_) == nullptr) {
    // Without verification the server's peer chain leaves the leaf out.
    if (X509* leaf = SSL_get0_peer_certificate(ssl_)) peerChain_.push_back(toDER(leaf));
  }
  // The certificates are borrowed from ssl_, so they are stored as DER copies. peerChain_ and
  // staple_ are filled before the caller receives the object, which lets their getters work
  // without the lock.
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) peerChain_.push_back(toDER(sk_X509_value(chain, i)));
  if (!server) {
    const unsigned char* resp = nullptr;
    long n = SSL_get_tlsext_status_ocsp_resp(ssl_, &resp);
    if (resp != nullptr && n > 0) staple_.assign(reinterpret_cast<const char*>(resp), static_cast<size_t>(n));
  }
  return nullptr;
}

Result<std::unique_ptr<TLSConn>> TLSConn::Server(const Context& ctx, std::unique_ptr<Conn> conn,
                                                 std::shared_ptr<const TLSServerContext> tls) {
  SSL* ssl = SSL_new(tls->ctx_);
  if (ssl == nullptr || !attach(ssl, conn->NativeHandle())) {
    // No TLSConn owns anything yet, so both parts are cleaned up by hand; SSL_free accepts null.
    // After construction, drive and the destructor do this.
    SSL_free(ssl);
    conn->Close();
    return sslOpError("handshake", conn->RemoteAddress(), takeSslError("cannot start TLS"));
  }
  SSL_set_accept_state(ssl);
  std::unique_ptr<TLSConn> out(new TLSConn(std::move(conn), ssl, std::move(tls)));
  if (Error err = out->handshake(ctx)) return err;
  return out;
}

Result<std::unique_ptr<TLSConn>> TLSConn::Client(const Context& ctx, std::unique_ptr<Conn> conn,
                                                 std::shared_ptr<const TLSClientContext> tls,
                                                 std::string_view serverName) {
  SSL* ssl = SSL_new(tls->ctx_);
  bool ok = ssl != nullptr && attach(ssl, conn->NativeHandle());
  const std::string name(serverName);
  const bool numeric = isNumericAddress(serverName);
  // Server name indication carries host names only, never addresses.
  if (ok && !numeric && !name.empty()) ok = SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
  // Registers the expected name with OpenSSL, so that a mismatch fails the handshake itself.
  // Addresses go in separately because certificates list them apart from host names.
  if (ok && tls->verify_) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    ok = numeric ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1
                 : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1;
  }
  // The request travels in the client's first message, so it must be set before the handshake.
  if (ok) ok = SSL_set_tlsext_status_type(ssl, TLSEXT_STATUSTYPE_ocsp) == 1;
  if (!ok) {
    SSL_free(ssl);
    conn->Close();
    return sslOpError("handshake", conn->RemoteAddress(), takeSslError("cannot start TLS"));
  }
  SSL_set_connect_state(ssl);
  std::unique_ptr<TLSConn> out(new TLSConn(std::move(conn), ssl, std::move(tls)));
  if (Error err = out->handshake(ctx)) return err;
  return out;
}

IOResult TLSConn::Read(const Context& ctx, std::span<uint8_t> p) {
  // An empty read succeeds even on a closed connection, whereas Write looks at closed_ first.
  if (p.empty()) return {};
  if (closed_.load()) return {0, MakeError<OpError>("read", conn_->RemoteAddress(), ErrClosed(), false)};
  if (Error e = ctx.Err()) {
    Close();
    return {0, MakeError<OpError>("read", conn_->RemoteAddress(), e, Is(e, DeadlineExceeded()))};
  }
  size_t got = 0;
  Error err;
  // SSL_read_ex returns only success or failure; the count arrives in got and may be less than the
  // buffer's size.
  int r = drive(
      ctx, "read", [&](SSL* s) { return SSL_read_ex(s, p.data(), p.size(), &got); }, err);
  if (r <= 0) return {0, err};
  return {got, nullptr};
}

IOResult TLSConn::Write(const Context& ctx, ByteView p) {
  if (closed_.load()) return {0, MakeError<OpError>("write", conn_->RemoteAddress(), ErrClosed(), false)};
  if (Error e = ctx.Err()) {
    Close();
    return {0, MakeError<OpError>("write", conn_->RemoteAddress(), e, Is(e, DeadlineExceeded()))};
  }
  if (p.empty()) return {};
  size_t sent = 0;
  Error err;
  // Partial writes are not enabled in newCtx, so success means that all of p was taken.
  int r = drive(
      ctx, "write", [&](SSL* s) { return SSL_write_ex(s, p.data(), p.size(), &sent); }, err);
  if (r <= 0) return {0, err};
  return {sent, nullptr};
}

void TLSConn::Close() {
  // The exchange lets one caller through, so repeated closes do nothing. It does not take mu_, so
  // it need not wait for a call in progress.
  if (!closed_.exchange(true)) conn_->Close();
}

}  // namespace base::net
