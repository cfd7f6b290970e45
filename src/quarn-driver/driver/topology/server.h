#pragma once
// One monitored server of a deployment: its connection pool, the monitor thread that keeps a heartbeat
// connection and turns each hello reply or failure into a new server description, its round-trip-time
// statistics, the processing of operation errors that may mark it unknown and clear its pool, and the
// subscriptions that receive its descriptions.
//
// Thread safety: every public operation may be called from any thread. Lock order: processErrorLock_, then
// (through the update callback) the topology's locks, then subLock_, then descMu_; processErrorLock_ before
// heartbeatLock_; the pool's locks last. A Server is connected once in its life.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/thread.h"
#include "quarn-driver/bson/primitive/objectid.h"
#include "quarn-driver/description/server.h"
#include "quarn-driver/description/topology.h"
#include "quarn-driver/driver/driver.h"
#include "quarn-driver/driver/session/cluster_clock.h"
#include "quarn-driver/driver/topology/connection.h"
#include "quarn-driver/driver/topology/pool.h"
#include "quarn-driver/driver/topology/rtt_monitor.h"
#include "quarn-driver/event/pool.h"
#include "quarn-driver/event/server.h"
#include "quarn-driver/internal/driverutil/client_metadata.h"
#include "quarn-driver/internal/logger/logger.h"

namespace quarn::driver::operation {
class Hello;
}

namespace quarn::driver::topology {

using ObjectID = bson::primitive::ObjectID;

// Given by the topology: takes a new description and returns the one it keeps (which may be another).
using updateTopologyCallback = std::function<description::Server(description::Server)>;

inline constexpr int64_t serverDisconnected = 0;
inline constexpr int64_t serverDisconnecting = 1;
inline constexpr int64_t serverConnected = 2;

inline constexpr nanoseconds minHeartbeatInterval = std::chrono::milliseconds(500);

// "server is closed"
const base::Error& ErrServerClosed();
// "server is connected"
const base::Error& ErrServerConnected();
// "cannot subscribe after closeConnection"
const base::Error& ErrSubscribeAfterClosed();
// "server check cancelled": a heartbeat cut short; never leaves the monitor.
const base::Error& errCheckCancelled();
// "heartbeat interval must be greater than 0"
const base::Error& errHeartbeatIntervalNotPositive();
// A description with every field empty.
const description::Server& emptyDescription();

struct serverConfig {
  std::shared_ptr<session::ClusterClock> clock;  // the cluster clock given to every heartbeat
  std::vector<std::string> compressionOpts;
  std::vector<ConnectionOption> connectionOpts;
  std::string appname;
  nanoseconds heartbeatInterval = std::chrono::seconds(10);
  nanoseconds heartbeatTimeout = std::chrono::seconds(10);
  std::string serverMonitoringMode;  // "poll", "stream", anything else: automatic
  std::shared_ptr<const event::ServerMonitor> serverMonitor;
  bool monitoringDisabled = false;
  std::optional<ServerAPIOptions> serverAPI;
  bool loadBalanced = false;
  uint64_t maxConns = 0;
  uint64_t minConns = 0;
  uint64_t maxConnecting = 0;
  std::shared_ptr<const event::PoolMonitor> poolMonitor;
  std::shared_ptr<internal::logger::Logger> logger;
  nanoseconds poolMaxIdleTime{0};
  nanoseconds poolMaintainInterval{0};
  // Steady time for the tickers, heartbeat durations and round-trip samples; tests substitute a fake.
  base::Clock* timeClock = &base::SystemClock();
  // Where the serverless-host detection looks; none: the process's environment.
  const internal::driverutil::Environment* environment = nullptr;
};

using ServerOption = std::function<void(serverConfig&)>;

// The defaults with the options applied in order (an absent option is skipped). Fails when the heartbeat
// interval is 0 or negative.
base::Result<serverConfig> newServerConfig(const std::vector<ServerOption>& opts);

ServerOption WithClock(std::shared_ptr<session::ClusterClock> clock);
// Appends to the compressor names the heartbeat connection offers.
ServerOption WithCompressionOptions(std::vector<std::string> names);
// Replaces the options every connection of this server is made with (handshaker, TLS, revocation check,
// dialer, timeouts, ...).
ServerOption WithConnectionOptions(std::vector<ConnectionOption> opts);
ServerOption WithServerAppName(std::string name);
ServerOption WithHeartbeatInterval(nanoseconds d);
ServerOption WithHeartbeatTimeout(nanoseconds d);
ServerOption withServerMonitoringMode(std::string mode);
ServerOption WithServerMonitor(std::shared_ptr<const event::ServerMonitor> m);
ServerOption WithMonitoringDisabled(bool disabled);
ServerOption WithServerAPI(std::optional<ServerAPIOptions> api);
ServerOption WithServerLoadBalanced(bool lb);
ServerOption WithMaxConnections(uint64_t n);
ServerOption WithMinConnections(uint64_t n);
ServerOption WithMaxConnecting(uint64_t n);
ServerOption WithConnectionPoolMonitor(std::shared_ptr<const event::PoolMonitor> m);
ServerOption withLogger(std::shared_ptr<internal::logger::Logger> logger);
ServerOption WithConnectionPoolMaxIdleTime(nanoseconds d);
ServerOption WithConnectionPoolMaintainInterval(nanoseconds d);
ServerOption WithTimeClock(base::Clock* clock);
ServerOption WithEnvironment(const internal::driverutil::Environment* env);

class Server;

// A subscription to a server's descriptions: C holds at most one, the latest published.
struct ServerSubscription {
  std::shared_ptr<base::Chan<description::Server>> C;
  std::weak_ptr<Server> s;
  uint64_t id = 0;

  // Ends the subscription; always succeeds.
  base::Status Unsubscribe();
};

class Server final : public driver::Server, public driver::ErrorProcessor, public std::enable_shared_from_this<Server> {
 public:
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  base::Status Connect(updateTopologyCallback callback);
  base::Status Disconnect(const base::Context& ctx);

  // Checks a connection out of the pool; the handle lowers OperationCount when it goes back.
  base::Result<std::shared_ptr<driver::Connection>> Connection(const base::Context& ctx) override;
  driver::RTTMonitor& RTTMonitor() override { return *rttMonitor_; }
  int64_t OperationCount() const { return operationCount_.load(); }

  description::Server Description() const;
  description::SelectedServer SelectedDescription() const;

  base::Result<std::shared_ptr<ServerSubscription>> Subscribe();
  // Asks for a heartbeat now; requests that arrive while one is pending collapse into it.
  void RequestImmediateCheck();

  ProcessErrorResult ProcessError(const base::Error& err, driver::Connection& conn) override;
  void ProcessHandshakeError(const base::Error& err, uint64_t startingGenerationNumber,
                             const std::optional<ObjectID>& serviceID);

  // "Addr: …, Type: …, State: …[, Tag sets: …][, Average RTT: …, Min RTT: …][, Last error: …]"
  std::string String() const;

  const address::Address& Address() const { return address_; }
  pool& Pool() { return *pool_; }
  const serverConfig& config() const { return cfg_; }
  int64_t state() const { return state_.load(); }

  // Stores a new description: hands it to the topology's callback, keeps what that returns and publishes it
  // to the subscribers. Does nothing in a load-balanced deployment.
  void updateDescription(description::Server desc);

 private:
  friend base::Result<std::shared_ptr<Server>> NewServer(address::Address addr, ObjectID topologyID,
                                                         std::vector<ServerOption> opts);
  friend struct ServerSubscription;
  Server(address::Address addr, ObjectID topologyID, serverConfig cfg);

  void unsubscribe(uint64_t id);
  void storeDescription(description::Server desc);

  // The monitor (heartbeats).
  struct monitorWake;
  enum class woke { tick, checkNow, done };
  void update();
  void monitorLoop();
  std::pair<description::Server, base::Error> check();
  base::Status setupHeartbeatConnection(const std::shared_ptr<connection>& conn);
  void cancelCheck();
  std::shared_ptr<connection> createConnection() const;
  std::shared_ptr<operation::Hello> createBaseOperation(driver::Connection& conn) const;
  bool isStreamingEnabled() const;
  bool isStreamable() const;
  // Waits until done, a pending immediate-check request (when takeCheckNow) or the schedule's tick.
  woke waitFor(tickSchedule& ticks, bool takeCheckNow);

  // Events and log lines.
  bool mustLogServerMessage() const;
  void logServerMessage(const char* message, internal::logger::KeyValues kv) const;
  void publishServerOpeningEvent(const address::Address& addr) const;
  void publishServerHeartbeatStartedEvent(const std::string& connectionID, bool awaited) const;
  void publishServerHeartbeatSucceededEvent(const std::string& connectionID, nanoseconds duration,
                                            const description::Server& desc, bool awaited) const;
  void publishServerHeartbeatFailedEvent(const std::string& connectionID, nanoseconds duration, const base::Error& err,
                                         bool awaited) const;

  // Error processing.
  ProcessErrorResult processStateChange(const base::Error& err,
                                        const std::optional<description::TopologyVersion>& errTV, bool shuttingDown,
                                        const std::optional<description::TopologyVersion>& known,
                                        const std::optional<description::VersionRange>& wireVersion,
                                        const std::optional<ObjectID>& serviceID) REQUIRES(processErrorLock_);

  std::atomic<int64_t> state_{serverDisconnected};
  std::atomic<int64_t> operationCount_{0};
  const serverConfig cfg_;
  const address::Address address_;
  std::shared_ptr<pool> pool_;
  std::shared_ptr<monitorWake> wake_;
  base::Thread monitorThread_;  // started by Connect, joined by Disconnect

  mutable base::Mutex descMu_;
  std::shared_ptr<const description::Server> desc_ GUARDED_BY(descMu_);
  updateTopologyCallback callback_ GUARDED_BY(descMu_);

  const ObjectID topologyID_;

  base::Mutex subLock_;
  std::map<uint64_t, std::shared_ptr<base::Chan<description::Server>>> subscribers_ GUARDED_BY(subLock_);
  uint64_t currentSubscriberID_ GUARDED_BY(subLock_) = 0;
  bool subscriptionsClosed_ GUARDED_BY(subLock_) = false;

  base::Mutex heartbeatLock_;
  // Replaced by the monitor thread alone, under heartbeatLock_; the monitor reads it without the lock.
  std::shared_ptr<connection> conn_;
  base::CancelableContext globalCtx_;
  std::optional<base::CancelableContext> heartbeatCtx_ GUARDED_BY(heartbeatLock_);

  base::Mutex processErrorLock_;
  std::unique_ptr<rttMonitor> rttMonitor_;
  bool rttStarted_ = false;  // the monitor thread's own
  int timeoutCnt_ = 0;       // the monitor thread's own
};

// A new server in state serverDisconnected. Fails when the options are refused (newServerConfig).
base::Result<std::shared_ptr<Server>> NewServer(address::Address addr, ObjectID topologyID,
                                                std::vector<ServerOption> opts);
// NewServer, then Connect.
base::Result<std::shared_ptr<Server>> ConnectServer(address::Address addr, updateTopologyCallback callback,
                                                    ObjectID topologyID, std::vector<ServerOption> opts);

// The topology's view of a running server together with the kind of the topology it was selected from.
class SelectedServer final : public driver::Server, public driver::ErrorProcessor {
 public:
  SelectedServer(std::shared_ptr<topology::Server> s, description::TopologyKind kind)
      : Server(std::move(s)), Kind(kind) {}
  base::Result<std::shared_ptr<driver::Connection>> Connection(const base::Context& ctx) override {
    return Server->Connection(ctx);
  }
  driver::RTTMonitor& RTTMonitor() override { return Server->RTTMonitor(); }
  ProcessErrorResult ProcessError(const base::Error& err, driver::Connection& conn) override {
    return Server->ProcessError(err, conn);
  }
  // The server's current description with this record's topology kind.
  description::SelectedServer Description() const { return {Server->Description(), Kind}; }

  std::shared_ptr<topology::Server> Server;
  description::TopologyKind Kind;
};

// The inner error of a connection error, or of a command error labelled "NetworkError" that wraps one; none
// for anything else.
base::Error unwrapConnectionError(const base::Error& err);
// The topology version an error names: a command error's, or a write-command error's write-concern error's
// (after unwrapping a connection error).
std::optional<description::TopologyVersion> extractTopologyVersion(const base::Error& err);

// Catches what escapes a background task's body and logs it at info level under the topology component:
// "<message>: <failure>".
void logUnexpectedFailure(const std::shared_ptr<internal::logger::Logger>& logger, std::string_view message,
                          std::string_view failure);

}  // namespace quarn::driver::topology
