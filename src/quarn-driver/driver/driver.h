#pragma once
// The seam between command execution and the cluster: the interfaces through which the executor sees
// deployments, servers and connections, and the small value types that travel through them. The interfaces
// promise nothing about locking; each implementation's header says what it locks. A Connection obtained from
// a Server belongs to one caller until Close.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/result.h"
#include "quarn-driver/address/address.h"
#include "quarn-driver/bsoncore/bsoncore.h"
#include "quarn-driver/description/selector.h"
#include "quarn-driver/description/server.h"
#include "quarn-driver/description/topology.h"
#include "quarn-driver/driver/rtt_monitor.h"

namespace quarn::driver {

namespace session {
class ClusterClock;
}

class Connection;
class PinnedConnection;

enum class ProcessErrorResult : int {
  NoChange = 0,
  ServerMarkedUnknown = 1,
  ConnectionPoolCleared = 2,
};

class Server {
 public:
  virtual ~Server() = default;
  // Checks a connection out.
  virtual base::Result<std::shared_ptr<driver::Connection>> Connection(const base::Context& ctx) = 0;
  virtual driver::RTTMonitor& RTTMonitor() = 0;
  // Learns from the outcome of a command on one of its connections (err null: it went through); what it did
  // is for its own state, not for the command. The default learns nothing.
  virtual ProcessErrorResult ProcessError(const base::Error& /*err*/, driver::Connection& /*conn*/) {
    return ProcessErrorResult::NoChange;
  }
};

class Deployment {
 public:
  virtual ~Deployment() = default;
  virtual description::TopologyKind Kind() const = 0;
  virtual base::Result<std::shared_ptr<driver::Server>> SelectServer(const base::Context& ctx,
                                                                     const description::ServerSelector& selector) = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;
  virtual address::Address Address() const = 0;
  // Gives the connection back.
  virtual base::Status Close() = 0;
  virtual description::Server Description() const = 0;
  virtual uint64_t DriverConnectionID() const = 0;
  virtual std::string ID() const = 0;
  virtual uint64_t OIDCTokenGenID() const = 0;
  virtual base::Result<bsoncore::Buffer> ReadWireMessage(const base::Context& ctx) = 0;
  virtual std::optional<int64_t> ServerConnectionID() const = 0;
  virtual void SetOIDCTokenGenID(uint64_t id) = 0;
  virtual bool Stale() const = 0;
  virtual base::Status WriteWireMessage(const base::Context& ctx, bsoncore::ByteView wm) = 0;

  // ---- Abilities a connection may lack: the defaults are those of a connection without them ----------------
  // Streaming: the server may send replies without being asked (the exhaust flag). The executor sets the flag
  // when SupportsStreaming and records after each read whether the server goes on streaming.
  virtual bool SupportsStreaming() const { return false; }
  virtual bool CurrentlyStreaming() const { return false; }
  virtual void SetStreaming(bool /*streaming*/) {}
  // The source message compressed into dst (appended), or the source unchanged (appended) when this connection
  // does not compress or the message may not be compressed.
  virtual base::Result<bsoncore::Buffer> CompressWireMessage(bsoncore::ByteView src, bsoncore::Buffer dst) {
    dst.insert(dst.end(), src.begin(), src.end());
    return dst;
  }
  // A message given in pieces (the built message, then bytes it is followed by), written as one message without
  // joining them. The default joins them.
  virtual base::Status WriteWireMessagePieces(const base::Context& ctx, std::span<const bsoncore::ByteView> pieces) {
    bsoncore::Buffer joined;
    for (bsoncore::ByteView p : pieces) joined.insert(joined.end(), p.begin(), p.end());
    return WriteWireMessage(ctx, joined);
  }
  // A message given in pieces, compressed into dst (appended): true; false, dst unchanged, when this connection
  // sends it as it is (no compressor, or a payload that does not fit the bounded compression area). The default
  // joins the pieces and compresses them with CompressWireMessage.
  virtual base::Result<bool> CompressWireMessagePieces(std::span<const bsoncore::ByteView> pieces,
                                                       bsoncore::Buffer& dst) {
    bsoncore::Buffer joined;
    for (bsoncore::ByteView p : pieces) joined.insert(joined.end(), p.begin(), p.end());
    base::Result<bsoncore::Buffer> out = CompressWireMessage(joined, std::move(dst));
    if (!out.ok()) return out.error();
    dst = std::move(out).value();
    return true;
  }
  // Takes the connection out of service at once (closed and released), for a peer whose replies cannot be
  // read: nothing later on that stream can be trusted. A connection that cannot goes back as usual on Close.
  virtual base::Status Expire() { return nullptr; }
  // This connection as one that can be pinned to a cursor or a transaction; null when it cannot be.
  virtual PinnedConnection* Pinnable() { return nullptr; }
};

class PinnedConnection : public virtual Connection {
 public:
  virtual base::Status PinToCursor() = 0;
  virtual base::Status PinToTransaction() = 0;
  virtual base::Status UnpinFromCursor() = 0;
  virtual base::Status UnpinFromTransaction() = 0;
  PinnedConnection* Pinnable() override { return this; }
};

// A connection that streams, as exhaust reads need one: it answers the three streaming calls itself.
class StreamerConnection : public virtual Connection {
 public:
  bool CurrentlyStreaming() const override = 0;
  void SetStreaming(bool streaming) override = 0;
  bool SupportsStreaming() const override = 0;
};

// Server::ProcessError for a holder that keeps only this (a pinned cursor's own deployment).
class ErrorProcessor {
 public:
  virtual ~ErrorProcessor() = default;
  virtual ProcessErrorResult ProcessError(const base::Error& err, driver::Connection& conn) = 0;
};

// The declared server API.
struct ServerAPIOptions {
  std::string ServerAPIVersion;
  std::optional<bool> Strict;
  std::optional<bool> DeprecationErrors;

  ServerAPIOptions& SetStrict(bool v) {
    Strict = v;
    return *this;
  }
  ServerAPIOptions& SetDeprecationErrors(bool v) {
    DeprecationErrors = v;
    return *this;
  }
};

struct HandshakeInformation {
  description::Server Description;
  bsoncore::Buffer SpeculativeAuthenticate;  // the reply's speculative authentication result; empty when none
  std::optional<int64_t> ServerConnectionID;
  std::vector<std::string> SaslSupportedMechs;
};

class Handshaker {
 public:
  virtual ~Handshaker() = default;
  virtual base::Status FinishHandshake(const base::Context& ctx, driver::Connection& conn) = 0;
  virtual base::Result<HandshakeInformation> GetHandshakeInformation(const base::Context& ctx,
                                                                     const address::Address& addr,
                                                                     driver::Connection& conn) = 0;
};

struct AuthConfig {
  description::Server Description;
  driver::Connection* Connection = nullptr;
  std::shared_ptr<session::ClusterClock> ClusterClock;  // may be null
  HandshakeInformation HandshakeInfo;
  std::optional<ServerAPIOptions> ServerAPI;
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual base::Status Auth(const base::Context& ctx, AuthConfig& cfg) = 0;
  virtual base::Status Reauth(const base::Context& ctx, AuthConfig& cfg) = 0;
};

// The topology's publications: each subscriber receives new topology descriptions on its own queue.
struct Subscription {
  std::shared_ptr<base::Chan<description::Topology>> Updates;
  uint64_t ID = 0;
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual base::Result<std::shared_ptr<Subscription>> Subscribe() = 0;
  virtual base::Status Unsubscribe(const std::shared_ptr<Subscription>& sub) = 0;
};

class Connector {
 public:
  virtual ~Connector() = default;
  virtual base::Status Connect() = 0;
};

class Disconnector {
 public:
  virtual ~Disconnector() = default;
  virtual base::Status Disconnect(const base::Context& ctx) = 0;
};

// Client-side encryption hooks; none is built here, the executor only passes one through.
class Crypt {
 public:
  virtual ~Crypt() = default;
  virtual bool BypassAutoEncryption() const = 0;
  virtual void Close() = 0;
  virtual base::Result<bsoncore::Buffer> Decrypt(const base::Context& ctx, const bsoncore::Document& doc) = 0;
  virtual base::Result<bsoncore::Buffer> Encrypt(const base::Context& ctx, std::string_view db,
                                                 const bsoncore::Document& doc) = 0;
};

}  // namespace quarn::driver
