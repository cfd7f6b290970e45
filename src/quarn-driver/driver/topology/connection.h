#pragma once
// One network connection from the driver to one server: dial, handshake, compressor choice, and whole wire
// messages in both directions under the caller's context and the connection's read and write timeouts; the
// checked-out handle that returns it to its pool and pins it to cursors and transactions; and the view the
// handshake and the heartbeat use.
//
// Thread safety: `state` changes atomically, so close may come from any thread; one read and one write at a
// time otherwise (the pool hands a connection to one holder). The handle's mutex serialises release and
// pinning against reads, writes and the informational operations.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/net/net.h"
#include "base/signal.h"
#include "base/tls_config.h"
#include "quarn-driver/description/server.h"
#include "quarn-driver/driver/driver.h"
#include "quarn-driver/driver/wiremessage/compression.h"
#include "quarn-driver/event/monitoring.h"

namespace base::net {
class TLSClientContext;
}

namespace quarn::driver::topology {

using std::chrono::nanoseconds;

inline constexpr int32_t defaultMaxMessageSize = 48000000;

// "length of read message too large"
const base::Error& errResponseTooLarge();
// "driver attempted to initialize in load balancing mode, but the server does not support this mode"
const base::Error& errLoadBalancedStateMismatch();

struct connectionConfig {
  nanoseconds connectTimeout = std::chrono::seconds(30);
  std::shared_ptr<base::net::Dialer> dialer;  // none: the process's TCP dialer
  std::shared_ptr<Handshaker> handshaker;     // none: no handshake
  // Makes one handshaker per connection; when set it is used instead of `handshaker`.
  std::function<std::shared_ptr<Handshaker>()> newHandshaker;
  nanoseconds idleTimeout{0};
  // Absent: plain TCP or Unix-domain stream. Made once from the TLS settings and shared by the connections.
  std::shared_ptr<const base::net::TLSClientContext> tlsContext;
  base::Error tlsConfigError;  // the TLS settings could not be loaded; every connect fails with it
  bool tlsSkipVerify = false;
  // The revocation check of a verified server chain (leaf first, DER) and the response it stapled, if any.
  // Absent while TLS verifies: the connect fails, since the chain's revocation cannot be checked.
  std::function<base::Status(const base::Context&, const std::vector<std::string>& chainDER,
                             const std::string& stapledDER)>
      ocspVerify;
  std::shared_ptr<const event::CommandMonitor> cmdMonitor;
  nanoseconds readTimeout{0};
  nanoseconds writeTimeout{0};
  std::vector<std::string> compressors;
  std::optional<int> zlibLevel;
  std::optional<int> zstdLevel;
  bool loadBalanced = false;
  std::function<uint64_t(const std::optional<bson::primitive::ObjectID>&)> getGenerationFn;
  base::Clock* clock = &base::SystemClock();  // for the idle deadline
};

using ConnectionOption = std::function<void(connectionConfig&)>;
ConnectionOption WithCompressors(std::vector<std::string> names);
ConnectionOption WithZlibLevel(std::optional<int> level);
ConnectionOption WithZstdLevel(std::optional<int> level);
ConnectionOption WithHandshaker(std::shared_ptr<Handshaker> h);
ConnectionOption WithHandshakerFn(std::function<std::shared_ptr<Handshaker>()> fn);
ConnectionOption WithTLSConfig(const base::TLSConfig& cfg);
ConnectionOption WithOCSPVerifier(decltype(connectionConfig::ocspVerify) verify);
ConnectionOption WithConnectTimeout(nanoseconds d);
ConnectionOption WithDialer(std::shared_ptr<base::net::Dialer> d);
ConnectionOption WithMonitor(std::shared_ptr<const event::CommandMonitor> m);
ConnectionOption WithReadTimeout(nanoseconds d);
ConnectionOption WithWriteTimeout(nanoseconds d);
ConnectionOption WithIdleTimeout(nanoseconds d);
ConnectionOption WithConnectionLoadBalanced(bool lb);
ConnectionOption WithClock(base::Clock* clock);

connectionConfig newConnectionConfig(const std::vector<ConnectionOption>& opts);

class connection;
class pool;

// What a handle needs of the pool that lent its connection.
class connectionPool {
 public:
  virtual ~connectionPool() = default;
  virtual base::Status checkIn(std::shared_ptr<connection> conn) = 0;
  virtual void pinConnectionToCursor() = 0;
  virtual void unpinConnectionFromCursor() = 0;
  virtual void pinConnectionToTransaction() = 0;
  virtual void unpinConnectionFromTransaction() = 0;
  virtual bool stale(const connection& conn) const = 0;
};

enum connState : int64_t { connDisconnected = 0, connConnected = 1, connInitialized = 2 };

class connection : public std::enable_shared_from_this<connection> {
 public:
  static std::shared_ptr<connection> newConnection(address::Address addr, const std::vector<ConnectionOption>& opts);

  base::Status connect(const base::Context& ctx);
  base::Status writeWireMessage(const base::Context& ctx, base::ByteView msg);
  // One message given in pieces, the header at the start of the first, written one piece after another.
  base::Status writeWireMessagePieces(const base::Context& ctx, std::span<const base::ByteView> pieces);
  base::Result<base::Buffer> readWireMessage(const base::Context& ctx);
  // Closing the socket cannot fail; a second call, or one before connect, does nothing.
  void close();
  // Ends a connect that is still dialling or handshaking. Waits until that connect has made its context: call
  // it only for a connection whose connect has been or will be started.
  void closeConnectContext();
  // Waits until the first connect has returned.
  void wait() const { (void)connectDone_.Wait(base::Context::Background()); }  // Background never ends
  bool closed() const { return state_.load() == connDisconnected; }
  bool idleTimeoutExpired() const;
  void bumpIdleDeadline();

  const std::string& ID() const { return id_; }
  const address::Address& addr() const { return addr_; }
  const description::Server& desc() const { return desc_; }
  nanoseconds helloRTT() const { return helloRTT_; }
  nanoseconds connectTimeout() const { return config_.connectTimeout; }
  wiremessage::CompressorID compressor() const { return compressor_; }
  int zliblevel() const { return zliblevel_; }
  int zstdLevel() const { return zstdLevel_; }
  std::optional<int64_t> serverConnectionID() const { return serverConnectionID_; }
  std::optional<int32_t> awaitRemainingBytes() const { return awaitRemainingBytes_; }
  void setSocketTimeout(nanoseconds d) {
    readTimeout_ = d;
    writeTimeout_ = d;
  }
  void setCanStream(bool b) { canStream_ = b; }
  bool canStream() const { return canStream_; }
  void setStreaming(bool b) { currentlyStreaming_ = b; }
  bool getCurrentlyStreaming() const { return currentlyStreaming_; }
  bool hasGenerationNumber() const;
  void setGenerationNumber();
  uint64_t generation() const { return generation_; }
  connState state() const { return static_cast<connState>(state_.load()); }
  // Fires when a connect that began has ended, whatever its outcome.
  const base::Signal& connectDone() const { return connectDone_; }
  // The length of a message from its first four bytes, checked against the server's maximum message size.
  base::Result<int32_t> parseWmSizeBytes(const uint8_t sizeBytes[4]) const;

  connectionPool* pool = nullptr;  // set by the pool; none for monitor connections
  uint64_t driverConnectionID = 0;
  std::atomic<uint64_t> oidcTokenGenID{0};

 private:
  // The pool drains replies abandoned by a timed-out read straight off the stream.
  friend class pool;
  connection(address::Address addr, connectionConfig cfg);
  // The context bounding one read or write, and whether it is the caller's deadline that bounds it.
  struct Bounded {
    base::Context ctx;
    base::CancelFunc cancel;
    bool contextDeadlineUsed = false;
  };
  Bounded bound(const base::Context& ctx, nanoseconds timeout) const;
  base::Error transformNetworkError(const base::Context& ctx, base::Error err, bool contextDeadlineUsed) const;
  base::Error connError(base::Error wrapped, std::string message) const;
  // Wraps the dialled stream in TLS and checks the server chain's revocation unless verification is off.
  base::Result<std::unique_ptr<base::net::Stream>> configureTLS(const base::Context& ctx);

  std::atomic<int64_t> state_{connInitialized};
  std::string id_;
  std::unique_ptr<base::net::Stream> nc_;
  address::Address addr_;
  nanoseconds idleTimeout_;
  std::atomic<int64_t> idleDeadline_{0};  // steady-clock nanoseconds; 0: unset
  nanoseconds readTimeout_, writeTimeout_;
  description::Server desc_;
  nanoseconds helloRTT_{0};
  wiremessage::CompressorID compressor_ = wiremessage::CompressorID::CompressorNoOp;
  int zliblevel_ = wiremessage::DefaultZlibLevel;
  int zstdLevel_ = wiremessage::DefaultZstdLevel;
  connectionConfig config_;
  base::Signal connectDone_;
  base::Signal connectContextMade_;
  base::Mutex connectContextMutex_;
  std::optional<base::CancelFunc> cancelConnectContext_ GUARDED_BY(connectContextMutex_);
  bool canStream_ = false;
  std::atomic<bool> currentlyStreaming_{false};
  std::optional<int64_t> serverConnectionID_;
  uint64_t generation_ = 0;
  std::optional<int32_t> awaitRemainingBytes_;
  // What the next reply may answer: the last message written; and, while the server streams replies on its
  // own (the last reply carried MoreToCome), the last reply read.
  std::atomic<int32_t> lastRequestID_{0};
  std::atomic<int32_t> lastStreamedReplyID_{0};
  std::atomic<bool> streamedReply_{false};
};

// The handshake-time and heartbeat view: reads and writes through the connection, never closes it.
class initConnection final : public StreamerConnection {
 public:
  explicit initConnection(connection* c) : c_(c) {}
  address::Address Address() const override { return c_->addr(); }
  base::Status Close() override { return nullptr; }
  description::Server Description() const override { return c_->desc(); }
  uint64_t DriverConnectionID() const override { return c_->driverConnectionID; }
  std::string ID() const override { return c_->ID(); }
  uint64_t OIDCTokenGenID() const override { return c_->oidcTokenGenID.load(); }
  base::Result<bsoncore::Buffer> ReadWireMessage(const base::Context& ctx) override { return c_->readWireMessage(ctx); }
  std::optional<int64_t> ServerConnectionID() const override { return c_->serverConnectionID(); }
  void SetOIDCTokenGenID(uint64_t v) override { c_->oidcTokenGenID.store(v); }
  bool Stale() const override { return false; }
  base::Status WriteWireMessage(const base::Context& ctx, bsoncore::ByteView wm) override {
    return c_->writeWireMessage(ctx, wm);
  }
  bool CurrentlyStreaming() const override { return c_->getCurrentlyStreaming(); }
  void SetStreaming(bool s) override { c_->setStreaming(s); }
  bool SupportsStreaming() const override { return c_->canStream(); }
  std::string LocalAddress() const { return "0.0.0.0"; }

 private:
  connection* c_;
};

// "connection(<closed>) connection is closed"
const base::Error& ErrConnectionClosed();

// The handle a server gives out for a checked-out connection.
class Connection final : public PinnedConnection {
 public:
  Connection(std::shared_ptr<connection> c, std::function<void()> cleanupServerFn)
      : connection_(std::move(c)), cleanupServerFn_(std::move(cleanupServerFn)) {}

  address::Address Address() const override;
  base::Status Close() override;
  description::Server Description() const override;
  uint64_t DriverConnectionID() const override;
  std::string ID() const override;
  uint64_t OIDCTokenGenID() const override { return oidcTokenGenID_.load(); }
  base::Result<bsoncore::Buffer> ReadWireMessage(const base::Context& ctx) override;
  std::optional<int64_t> ServerConnectionID() const override;
  void SetOIDCTokenGenID(uint64_t v) override { oidcTokenGenID_.store(v); }
  bool Stale() const override;
  base::Status WriteWireMessage(const base::Context& ctx, bsoncore::ByteView wm) override;
  base::Status PinToCursor() override;
  base::Status PinToTransaction() override;
  base::Status UnpinFromCursor() override;
  base::Status UnpinFromTransaction() override;
  base::Result<bsoncore::Buffer> CompressWireMessage(bsoncore::ByteView src, bsoncore::Buffer dst) override;
  base::Status WriteWireMessagePieces(const base::Context& ctx, std::span<const bsoncore::ByteView> pieces) override;
  base::Result<bool> CompressWireMessagePieces(std::span<const bsoncore::ByteView> pieces,
                                               bsoncore::Buffer& dst) override;

  // Closes the connection and releases the handle whatever its pins.
  base::Status Expire() override;
  bool Alive() const { return alive_.load(); }
  std::string LocalAddress() const { return "0.0.0.0"; }

 private:
  base::Status cleanupReferences() REQUIRES(mu_);
  base::Status pin(const char* reason, void (connectionPool::*update)(), void (connectionPool::*cleanup)());
  base::Status unpin(const char* reason);

  // Readers hold it across a read or a write on the connection; release and pinning take it alone.
  mutable base::SharedMutex mu_;
  std::shared_ptr<connection> connection_ GUARDED_BY(mu_);
  std::atomic<bool> alive_{true};
  int refCount_ GUARDED_BY(mu_) = 0;
  std::function<void()> cleanupPoolFn_ GUARDED_BY(mu_);
  std::atomic<uint64_t> oidcTokenGenID_{0};
  std::function<void()> cleanupServerFn_ GUARDED_BY(mu_);
};

}  // namespace quarn::driver::topology
