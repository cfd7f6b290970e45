/*
 * Watches one server and lends out connections from its pool. A monitor thread checks the server
 * by hello, by polling or by streamed replies, and passes each resulting description through the
 * topology's callback to the stored copy and the subscribers. Errors met by operations and
 * handshakes take the same path, and may also clear the pool and cut the running check short.
 * processErrorLock_ keeps a description change and its pool clearing together, whichever thread
 * brings them. Connect starts the pool and the monitor; Disconnect cancels the waits before it
 * joins the thread.
 */
#include "quarn-driver/driver/topology/server.h"

#include <fmt/format.h>

#include <exception>

#include "base/error.h"
#include "base/format.h"
#include "base/hostport.h"
#include "base/net_error.h"
#include "quarn-driver/driver/errors.h"
#include "quarn-driver/driver/operation.h"
#include "quarn-driver/driver/operation/hello.h"
#include "quarn-driver/driver/topology/errors.h"
#include "quarn-driver/internal/logger/serialize.h"

namespace quarn::driver::topology {

namespace lg = internal::logger;
using description::ServerKind;

// These errors are compared by identity. errCheckCancelled stays within the monitor: check returns
// it beside an empty description, and monitorLoop skips that round without publishing anything.
KL_FIXED_ERROR(ErrServerClosed, "server is closed")
KL_FIXED_ERROR(ErrServerConnected, "server is connected")
KL_FIXED_ERROR(ErrSubscribeAfterClosed, "cannot subscribe after closeConnection")
KL_FIXED_ERROR(errCheckCancelled, "server check cancelled")
KL_FIXED_ERROR(errHeartbeatIntervalNotPositive, "heartbeat interval must be greater than 0")

const description::Server& emptyDescription() {
  static const description::Server d;
  return d;
}

// ---- Options ------------------------------------------------------------------------------------------------

base::Result<serverConfig> newServerConfig(const std::vector<ServerOption>& opts) {
  // Options run in the order given, so a later one overrides an earlier one for the same field,
  // except for compressors, which add up. Empty options are skipped.
  serverConfig cfg;
  for (const ServerOption& o : opts) {
    if (o) o(cfg);
  }
  // The interval paces the heartbeats and sizes the round-trip window: a zero or negative one is a
  // configuration error, reported to whoever built the settings.
  if (cfg.heartbeatInterval <= nanoseconds(0)) return errHeartbeatIntervalNotPositive();
  // A null clock from WithTimeClock falls back to the system clock, so the rest of the server can
  // dereference timeClock without a check.
  if (cfg.timeClock == nullptr) cfg.timeClock = &base::SystemClock();
  return cfg;
}

ServerOption WithClock(std::shared_ptr<session::ClusterClock> clock) {
  return [clock = std::move(clock)](serverConfig& c) { c.clock = clock; };
}
ServerOption WithCompressionOptions(std::vector<std::string> names) {
  return [names = std::move(names)](serverConfig& c) {
    // Names are appended: two such options with one name each leave both in the list.
    // WithConnectionOptions, by contrast, replaces the whole list.
    c.compressionOpts.insert(c.compressionOpts.end(), names.begin(), names.end());
  };
}
ServerOption WithConnectionOptions(std::vector<ConnectionOption> opts) {
  return [opts = std::move(opts)](serverConfig& c) { c.connectionOpts = opts; };
}
ServerOption WithServerAppName(std::string name) {
  return [name = std::move(name)](serverConfig& c) { c.appname = name; };
}
ServerOption WithHeartbeatInterval(nanoseconds d) {
  return [d](serverConfig& c) { c.heartbeatInterval = d; };
}
ServerOption WithHeartbeatTimeout(nanoseconds d) {
  // Zero stands for no limit, so check adds no heartbeat interval to it when it prepares an
  // awaited hello.
  return [d](serverConfig& c) { c.heartbeatTimeout = d; };
}
ServerOption withServerMonitoringMode(std::string mode) {
  // Only "poll" and "stream" force a mode; with any other text isStreamingEnabled decides by the
  // environment.
  return [mode = std::move(mode)](serverConfig& c) { c.serverMonitoringMode = mode; };
}
ServerOption WithServerMonitor(std::shared_ptr<const event::ServerMonitor> m) {
  return [m = std::move(m)](serverConfig& c) { c.serverMonitor = m; };
}
ServerOption WithMonitoringDisabled(bool disabled) {
  // With monitoring disabled Connect starts no monitor thread, so the description changes only
  // through errors that operations or handshakes report.
  return [disabled](serverConfig& c) { c.monitoringDisabled = disabled; };
}
ServerOption WithServerAPI(std::optional<ServerAPIOptions> api) {
  return [api = std::move(api)](serverConfig& c) { c.serverAPI = api; };
}
ServerOption WithServerLoadBalanced(bool lb) {
  return [lb](serverConfig& c) { c.loadBalanced = lb; };
}
ServerOption WithMaxConnections(uint64_t n) {
  return [n](serverConfig& c) { c.maxConns = n; };
}
ServerOption WithMinConnections(uint64_t n) {
  return [n](serverConfig& c) { c.minConns = n; };
}
ServerOption WithMaxConnecting(uint64_t n) {
  return [n](serverConfig& c) { c.maxConnecting = n; };
}
ServerOption WithConnectionPoolMonitor(std::shared_ptr<const event::PoolMonitor> m) {
  return [m = std::move(m)](serverConfig& c) { c.poolMonitor = m; };
}
ServerOption withLogger(std::shared_ptr<lg::Logger> logger) {
  return [logger = std::move(logger)](serverConfig& c) { c.logger = logger; };
}
ServerOption WithConnectionPoolMaxIdleTime(nanoseconds d) {
  return [d](serverConfig& c) { c.poolMaxIdleTime = d; };
}
ServerOption WithConnectionPoolMaintainInterval(nanoseconds d) {
  return [d](serverConfig& c) { c.poolMaintainInterval = d; };
}
ServerOption WithTimeClock(base::Clock* clock) {
  // The clock is borrowed, not owned, and has to outlive the server, whose timers, contexts and
  // round-trip monitor all use it.
  return [clock](serverConfig& c) { c.timeClock = clock; };
}
ServerOption WithEnvironment(const internal::driverutil::Environment* env) {
  // Also a borrowed pointer. Null makes isStreamingEnabled look at the process environment and
  // leaves the handshake hello without an explicit one.
  return [env](serverConfig& c) { c.environment = env; };
}

// ---- Errors -------------------------------------------------------------------------------------------------

namespace {

// A time-out reported by the socket layer itself, not by something it wraps.
bool isNetTimeout(const base::Error& err) {
  const auto* ne = dynamic_cast<const base::NetError*>(err.get());
  return ne != nullptr && ne->Timeout();
}

bool isContextError(const base::Error& err) {
  return base::Is(err, base::ContextCanceled()) || base::Is(err, base::DeadlineExceeded());
}

// A write-command error (found along the chain) whose write-concern error says the node is recovering or not
// primary.
std::shared_ptr<const WriteConcernError> getWriteConcernErrorForProcessing(const base::Error& err) {
  // base::As searches the chain, so a wrapped write error is found too. Write-concern errors that
  // say nothing about the node's state give null, and ProcessError goes on to its network test.
  const auto* wce = base::As<WriteCommandError>(err);
  if (wce == nullptr || !wce->WriteConcernError) return nullptr;
  if (!wce->WriteConcernError->NodeIsRecovering() && !wce->WriteConcernError->NotPrimary()) return nullptr;
  return wce->WriteConcernError;
}

void appendStrings(bsoncore::Buffer& dst, std::string_view key, const std::vector<std::string>& values) {
  int32_t arr = bsoncore::AppendArrayElementStart(dst, key);
  // A BSON array is a document whose keys are the decimal indexes, hence "0", "1" and so on.
  for (size_t i = 0; i < values.size(); ++i) bsoncore::AppendStringElement(dst, std::to_string(i), values[i]);
  bsoncore::CloseArray(dst, arr);
}

void appendNull(bsoncore::Buffer& dst, std::string_view key) { bsoncore::AppendHeader(dst, bsoncore::Type::Null, key); }

void appendTime(bsoncore::Buffer& dst, std::string_view key, description::WallTime t) {
  bsoncore::AppendHeader(dst, bsoncore::Type::DateTime, key);
  // BSON dates count milliseconds since the Unix epoch, so any finer part of the time is cut off.
  bsoncore::AppendDateTime(dst, std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

// The succeeded log line's "reply": the description as one document, every field at the top level under its
// lower-cased name, then "ok" (1 without a last error). An error goes in as its text.
std::string replyText(const description::Server& d) {
  bsoncore::Buffer dst;
  // The returned index marks where the document's length goes once it is known. Each nested array
  // or document must be closed with its own index before the enclosing one ends.
  int32_t doc = bsoncore::AppendDocumentStart(dst);
  bsoncore::AppendStringElement(dst, "addr", d.Addr.Text());
  appendStrings(dst, "arbiters", d.Arbiters);
  bsoncore::AppendInt64Element(dst, "averagertt", d.AverageRTT.count());
  bsoncore::AppendBooleanElement(dst, "averagerttset", d.AverageRTTSet);
  appendStrings(dst, "compression", d.Compression);
  bsoncore::AppendStringElement(dst, "canonicaladdr", d.CanonicalAddr.Text());
  bsoncore::AppendObjectIDElement(dst, "electionid", d.ElectionID);
  bsoncore::AppendInt64Element(dst, "heartbeatinterval", d.HeartbeatInterval.count());
  bsoncore::AppendBooleanElement(dst, "hellook", d.HelloOK);
  appendStrings(dst, "hosts", d.Hosts);
  bsoncore::AppendBooleanElement(dst, "iscryptd", d.IsCryptd);
  if (d.LastError) {
    bsoncore::AppendStringElement(dst, "lasterror", d.LastError.Message());
  } else {
    appendNull(dst, "lasterror");
  }
  appendTime(dst, "lastupdatetime", d.LastUpdateTime);
  appendTime(dst, "lastwritetime", d.LastWriteTime);
  bsoncore::AppendInt64Element(dst, "maxbatchcount", d.MaxBatchCount);
  bsoncore::AppendInt64Element(dst, "maxdocumentsize", d.MaxDocumentSize);
  bsoncore::AppendInt64Element(dst, "maxmessagesize", d.MaxMessageSize);
  std::vector<std::string> members;
  for (const address::Address& a : d.Members) members.push_back(a.Text());
  appendStrings(dst, "members", members);
  appendStrings(dst, "passives", d.Passives);
  bsoncore::AppendBooleanElement(dst, "passive", d.Passive);
  bsoncore::AppendStringElement(dst, "primary", d.Primary.Text());
  bsoncore::AppendBooleanElement(dst, "readonly", d.ReadOnly);
  if (d.ServiceID) {
    bsoncore::AppendObjectIDElement(dst, "serviceid", *d.ServiceID);
  } else {
    appendNull(dst, "serviceid");
  }
  bsoncore::AppendInt64Element(dst, "sessiontimeoutminutes", d.SessionTimeoutMinutes);
  if (d.SessionTimeoutMinutesPtr) {
    bsoncore::AppendInt64Element(dst, "sessiontimeoutminutesptr", *d.SessionTimeoutMinutesPtr);
  } else {
    appendNull(dst, "sessiontimeoutminutesptr");
  }
  bsoncore::AppendStringElement(dst, "setname", d.SetName);
  bsoncore::AppendInt64Element(dst, "setversion", d.SetVersion);
  int32_t tags = bsoncore::AppendArrayElementStart(dst, "tags");
  for (size_t i = 0; i < d.Tags.size(); ++i) {
    int32_t t = bsoncore::AppendDocumentElementStart(dst, std::to_string(i));
    bsoncore::AppendStringElement(dst, "name", d.Tags[i].Name);
    bsoncore::AppendStringElement(dst, "value", d.Tags[i].Value);
    bsoncore::CloseDocument(dst, t);
  }
  bsoncore::CloseArray(dst, tags);
  if (d.TopologyVersion) {
    int32_t tv = bsoncore::AppendDocumentElementStart(dst, "topologyversion");
    bsoncore::AppendObjectIDElement(dst, "processid", d.TopologyVersion->ProcessID);
    bsoncore::AppendInt64Element(dst, "counter", d.TopologyVersion->Counter);
    bsoncore::CloseDocument(dst, tv);
  } else {
    appendNull(dst, "topologyversion");
  }
  bsoncore::AppendInt64Element(dst, "kind", static_cast<int64_t>(d.Kind));
  if (d.WireVersion) {
    int32_t wv = bsoncore::AppendDocumentElementStart(dst, "wireversion");
    bsoncore::AppendInt32Element(dst, "min", d.WireVersion->Min);
    bsoncore::AppendInt32Element(dst, "max", d.WireVersion->Max);
    bsoncore::CloseDocument(dst, wv);
  } else {
    appendNull(dst, "wireversion");
  }
  bsoncore::AppendInt32Element(dst, "ok", d.LastError ? 0 : 1);
  // A document that cannot be completed gives an empty reply text, so the heartbeat's log line is
  // still written.
  if (!bsoncore::AppendDocumentEnd(dst, doc).ok()) return std::string();
  return bsoncore::Document(dst).String();
}

}  // namespace

// Looks only at the outermost error, plus one step into a driver error that is marked as a network
// error. Null means that this was no connection failure, and callers rely on that: ProcessError
// then reports no change, and ProcessHandshakeError returns. A null error also gives null, so
// monitorLoop can pass a description's last error without testing it first.
base::Error unwrapConnectionError(const base::Error& err) {
  if (const auto* ce = dynamic_cast<const ConnectionError*>(err.get())) return ce->Wrapped;
  if (const auto* de = dynamic_cast<const driver::Error*>(err.get()); de != nullptr && de->NetworkError()) {
    if (const auto* ce = dynamic_cast<const ConnectionError*>(de->Wrapped.get())) return ce->Wrapped;
  }
  return nullptr;
}

std::optional<description::TopologyVersion> extractTopologyVersion(const base::Error& err) {
  base::Error e = err;
  // At most one connection error is peeled off before the type is tested. A driver error ends the
  // search even when it carries no version.
  if (const auto* ce = dynamic_cast<const ConnectionError*>(e.get())) e = ce->Wrapped;
  if (const auto* de = dynamic_cast<const driver::Error*>(e.get())) return de->TopologyVersion;
  if (const auto* wce = dynamic_cast<const WriteCommandError*>(e.get()); wce != nullptr && wce->WriteConcernError) {
    return wce->WriteConcernError->TopologyVersion;
  }
  return std::nullopt;
}

void logUnexpectedFailure(const std::shared_ptr<lg::Logger>& logger, std::string_view message,
                          std::string_view failure) {
  // A missing logger is accepted, because the exception handlers that call this have no other way
  // to report.
  if (!logger || !logger->LevelComponentEnabled(lg::LevelInfo, lg::ComponentTopology)) return;
  logger->Print(lg::LevelInfo, lg::ComponentTopology, fmt::format("{}: {}", message, failure), {});
}

// ---- Server -------------------------------------------------------------------------------------------------

// What the monitor thread waits on besides its tickers.
struct Server::monitorWake {
  base::Mutex mu;
  base::CondVar cv;
  // A flag rather than a bare notification, so a request made while a check is running is still
  // there at the next wait. Several requests before that wait count as one.
  bool checkNow GUARDED_BY(mu) = false;
  // Set by Disconnect and not cleared again. waitFor tests it before anything else, so neither a
  // pending request nor a due tick can delay the end of the loop.
  bool done GUARDED_BY(mu) = false;
};

Server::Server(address::Address addr, ObjectID topologyID, serverConfig cfg)
    : cfg_(std::move(cfg)),
      address_(std::move(addr)),
      wake_(std::make_shared<monitorWake>()),
      topologyID_(topologyID),
      globalCtx_(base::WithCancel(base::Context::Background(*cfg_.timeClock))) {
  base::MutexLock l(descMu_);
  // Stored from the start, so Description can dereference desc_ even before Connect.
  desc_ = std::make_shared<const description::Server>(description::NewDefaultServer(address_));
}

base::Result<std::shared_ptr<Server>> NewServer(address::Address addr, ObjectID topologyID,
                                                std::vector<ServerOption> opts) {
  KL_ASSIGN_OR_RETURN(serverConfig cfg, newServerConfig(opts));
  std::shared_ptr<Server> s(new Server(std::move(addr), topologyID, std::move(cfg)));
  // The callbacks below hold a plain pointer, since a shared one would make the server own itself
  // through its pool and round-trip monitor. This is sound because the destructor stops both of
  // them before the members are destroyed.
  Server* raw = s.get();

  rttConfig rc;
  rc.interval = s->cfg_.heartbeatInterval;
  // Zero makes the round-trip monitor use its connection's connect timeout, which createConnection
  // sets to the heartbeat timeout.
  rc.timeout = nanoseconds(0);
  // Together with the heartbeat interval this sizes the sample ring: 10 seconds gives 30 slots.
  rc.minRTTWindow = std::chrono::minutes(5);
  rc.createConnectionFn = [raw] { return raw->createConnection(); };
  rc.createOperationFn = [raw](const base::Context& ctx, driver::Connection& conn) {
    return raw->createBaseOperation(conn)->Execute(ctx);
  };
  rc.clock = s->cfg_.timeClock;
  KL_ASSIGN_OR_RETURN(s->rttMonitor_, rttMonitor::newRTTMonitor(std::move(rc)));

  poolConfig pc;
  pc.Address = s->address_;
  pc.MinPoolSize = s->cfg_.minConns;
  pc.MaxPoolSize = s->cfg_.maxConns;
  pc.MaxConnecting = s->cfg_.maxConnecting;
  pc.MaxIdleTime = s->cfg_.poolMaxIdleTime;
  pc.MaintainInterval = s->cfg_.poolMaintainInterval;
  pc.LoadBalanced = s->cfg_.loadBalanced;
  pc.PoolMonitor = s->cfg_.poolMonitor;
  pc.Logger = s->cfg_.logger;
  pc.Clock = s->cfg_.timeClock;
  pc.handshakeErrFn = [raw](const base::Error& err, uint64_t generation, const std::optional<ObjectID>& serviceID) {
    raw->ProcessHandshakeError(err, generation, serviceID);
  };
  s->pool_ = pool::newPool(std::move(pc), s->cfg_.connectionOpts);

  // The opening event goes out at construction, before Connect, and so precedes every heartbeat
  // event of this server.
  s->publishServerOpeningEvent(s->address_);
  return s;
}

base::Result<std::shared_ptr<Server>> ConnectServer(address::Address addr, updateTopologyCallback callback,
                                                    ObjectID topologyID, std::vector<ServerOption> opts) {
  KL_ASSIGN_OR_RETURN(std::shared_ptr<Server> s, NewServer(std::move(addr), topologyID, std::move(opts)));
  KL_RETURN_IF_ERROR(s->Connect(std::move(callback)));
  return s;
}

// Disconnects a server still connected, then stops the pool and the round-trip monitor again for
// one that never was. The null tests cover a server that NewServer gave up on before both members
// were built.
Server::~Server() {
  // Refused only for a server already disconnected, which the state rules out.
  if (state_.load() == serverConnected) (void)Disconnect(base::Context::Background());
  // The pool's creator threads report handshake failures here: they stop before the members go.
  if (pool_) pool_->close();
  if (rttMonitor_) rttMonitor_->disconnect();
}

base::Status Server::Connect(updateTopologyCallback callback) {
  int64_t expected = serverDisconnected;
  // The exchange lets exactly one of several concurrent callers through; the others get
  // ErrServerConnected and change nothing.
  if (!state_.compare_exchange_strong(expected, serverConnected)) return ErrServerConnected();

  description::Server desc = description::NewDefaultServer(address_);
  // No monitor runs in load-balanced mode and updateDescription returns at once, so this kind
  // stays for as long as the server is connected.
  if (cfg_.loadBalanced) desc.Kind = ServerKind::LoadBalancer;
  {
    base::MutexLock l(descMu_);
    desc_ = std::make_shared<const description::Server>(std::move(desc));
    callback_ = std::move(callback);
  }
  // The thread starts only after the description and the callback are in place, because its first
  // check publishes through both.
  if (!cfg_.monitoringDisabled && !cfg_.loadBalanced) {
    monitorThread_ = base::Thread("srv-monitor", [this] { update(); });
  }
  return pool_->ready();
}

base::Status Server::Disconnect(const base::Context& ctx) {
  int64_t expected = serverConnected;
  // The intermediate state makes Connection and Subscribe refuse new callers while the steps below
  // are still running, and makes a second Disconnect fail.
  if (!state_.compare_exchange_strong(expected, serverDisconnecting)) return ErrServerClosed();

  {
    base::MutexLock l(descMu_);
    // Cleared first, so an update that has not yet fetched the callback stores its description
    // without calling into the topology.
    callback_ = nullptr;
  }
  // Each heartbeat context derives from this one, so a check that sets up its connection after
  // this point starts with a context already cancelled.
  globalCtx_.cancel();
  {
    base::MutexLock l(wake_->mu);
    wake_->done = true;
    wake_->cv.NotifyAll();
  }
  // Ends a hello or connect in progress; without it the join below could last as long as the
  // heartbeat timeout, or without end when that is zero.
  cancelCheck();

  pool_->close(ctx);
  // The monitor thread is joined before the round-trip monitor is stopped, because its loop is
  // what starts that monitor and adds samples to it.
  monitorThread_.Join();
  rttMonitor_->disconnect();
  state_.store(serverDisconnected);
  return nullptr;
}

base::Result<std::shared_ptr<driver::Connection>> Server::Connection(const base::Context& ctx) {
  if (state_.load() != serverConnected) return ErrServerClosed();
  // Counted before the check-out, so operations still waiting for a connection add to the load
  // that server selection compares. A failed check-out takes the count back here; otherwise the
  // handle's callback does.
  operationCount_.fetch_add(1);
  base::Result<std::shared_ptr<connection>> conn = pool_->checkOut(ctx);
  if (!conn.ok()) {
    operationCount_.fetch_sub(1);
    return conn.error();
  }
  // The handle keeps the server, and so its pool, alive until the connection is back.
  std::shared_ptr<Server> self = shared_from_this();
  return std::shared_ptr<driver::Connection>(
      std::make_shared<topology::Connection>(std::move(conn).value(), [self] { self->operationCount_.fetch_sub(1); }));
}

description::Server Server::Description() const {
  base::MutexLock l(descMu_);
  return *desc_;
}

description::SelectedServer Server::SelectedDescription() const {
  return {Description(), description::TopologyKind::Single};
}

void Server::storeDescription(description::Server desc) {
  auto d = std::make_shared<const description::Server>(std::move(desc));
  base::MutexLock l(descMu_);
  desc_ = std::move(d);
}

base::Result<std::shared_ptr<ServerSubscription>> Server::Subscribe() {
  if (state_.load() != serverConnected) return ErrSubscribeAfterClosed();
  // One slot is enough, since a subscriber needs only the latest description and updateDescription
  // replaces one that was not read.
  auto ch = std::make_shared<base::Chan<description::Server>>(1);
  base::MutexLock l(subLock_);
  // Tested again under the lock, because the monitor loop may have closed the subscriptions after
  // the state was read. A channel registered after that would not be closed by anyone.
  if (subscriptionsClosed_) return ErrSubscribeAfterClosed();
  // Read under subLock_: an update stored before registration would otherwise reach neither the channel
  // (it is not registered yet) nor this first send (which read the description before it). A new one-slot
  // channel has room for it.
  (void)ch->TrySend(Description());
  auto sub = std::make_shared<ServerSubscription>();
  sub->C = ch;
  sub->s = weak_from_this();
  sub->id = currentSubscriberID_++;
  subscribers_[sub->id] = std::move(ch);
  return sub;
}

base::Status ServerSubscription::Unsubscribe() {
  // The subscription holds the server weakly. If the server is already gone there is nothing to
  // remove, and the call still succeeds.
  if (std::shared_ptr<Server> server = s.lock()) server->unsubscribe(id);
  return nullptr;
}

void Server::unsubscribe(uint64_t id) {
  base::MutexLock l(subLock_);
  // The monitor loop has closed and dropped every channel by then, so there is nothing left to
  // close.
  if (subscriptionsClosed_) return;
  auto it = subscribers_.find(id);
  if (it == subscribers_.end()) return;
  it->second->Close();
  subscribers_.erase(it);
}

void Server::RequestImmediateCheck() {
  base::MutexLock l(wake_->mu);
  // Only records the request and wakes the monitor; the caller does not wait for the check. The
  // rate limit still applies, as pause waits for its tick after taking the request.
  wake_->checkNow = true;
  wake_->cv.NotifyAll();
}

// Publishes one description: it readies the pool, asks the topology, stores the answer and hands
// it to the subscribers. Its callers hold processErrorLock_, which keeps descriptions in the same
// order in the store and in the channels.
void Server::updateDescription(description::Server desc) {
  if (cfg_.loadBalanced) return;
  try {
    // Refused only once the pool is closed, when the server is going away and the description no longer matters.
    if (desc.Kind != ServerKind::Unknown) (void)pool_->ready();
    updateTopologyCallback callback;
    {
      base::MutexLock l(descMu_);
      // Copied out so that the callback runs without descMu_. It can then read this server's
      // description without deadlock, and Disconnect can clear the member meanwhile.
      callback = callback_;
    }
    // The callback's return value replaces the description, so what is stored and sent is the
    // topology's version of it, not the raw result of the check.
    if (callback) desc = callback(std::move(desc));
    storeDescription(desc);
    // Taken only after descMu_ is released. Subscribe holds subLock_ while it reads the
    // description, so nesting the two the other way round could deadlock.
    base::MutexLock l(subLock_);
    for (auto& [id, ch] : subscribers_) {
      // One-slot channels that hold the latest description: the stale one is dropped to make room.
      (void)ch->TryRecv();
      (void)ch->TrySend(desc);
    }
  } catch (const std::exception& e) {
    logUnexpectedFailure(cfg_.logger, "Encountered unexpected failure updating server description", e.what());
  }
}

std::string Server::String() const {
  description::Server desc = Description();
  int64_t state = state_.load();
  std::string_view stateName;
  switch (state) {
    case serverDisconnected:
      stateName = "Disconnected";
      break;
    case serverDisconnecting:
      stateName = "Disconnecting";
      break;
    case serverConnected:
      stateName = "Connected";
      break;
    default:
      break;
  }
  std::string s =
      fmt::format("Addr: {}, Type: {}, State: {}", address_.Text(), description::String(desc.Kind), stateName);
  if (!desc.Tags.empty()) s += fmt::format(", Tag sets: {}", desc.Tags.String());
  // Round-trip figures appear only while connected. The average comes from the last description
  // and the minimum straight from the monitor, so the two may belong to different samples.
  if (state == serverConnected) {
    s += fmt::format(", Average RTT: {}, Min RTT: {}", base::FormatDuration(desc.AverageRTT),
                     base::FormatDuration(rttMonitor_->Min()));
  }
  if (desc.LastError) s += fmt::format(", Last error: {}", desc.LastError.Message());
  return s;
}

// ---- Error processing ---------------------------------------------------------------------------------------

ProcessErrorResult Server::ProcessError(const base::Error& err, driver::Connection& conn) {
  // A stale connection was made before the pool was last cleared, or its pool is disconnected, so
  // its failure says nothing new about the server.
  if (!err || conn.Stale()) return ProcessErrorResult::NoChange;
  // Errors are handled one at a time. When many connections fail together, each later one is
  // compared with the description the earlier ones left behind.
  base::MutexLock l(processErrorLock_);

  description::Server connDesc = conn.Description();
  const std::optional<description::TopologyVersion>& ctv = connDesc.TopologyVersion;
  std::optional<description::TopologyVersion> stv = Description().TopologyVersion;
  // The connection may have seen a newer version of the same process than the server's description.
  std::optional<description::TopologyVersion> known = stv;
  // Suppose the server's description has counter 5 and the connection has 7 for the same process:
  // known becomes 7, and an error with counter 6 is then dropped as stale. A different process id
  // also favours the connection's version.
  if (ctv && (!stv || stv->ProcessID != ctv->ProcessID || stv->Counter < ctv->Counter)) known = ctv;

  if (const auto* ce = dynamic_cast<const driver::Error*>(err.get());
      ce != nullptr && (ce->NodeIsRecovering() || ce->NotPrimary())) {
    return processStateChange(err, ce->TopologyVersion, ce->NodeIsShuttingDown(), known, connDesc.WireVersion,
                              connDesc.ServiceID);
  }
  // The write itself may have reached the node while its write concern failed; the state named
  // there is treated like one in a direct command error.
  if (std::shared_ptr<const WriteConcernError> wce = getWriteConcernErrorForProcessing(err)) {
    return processStateChange(err, wce->TopologyVersion, wce->NodeIsShuttingDown(), known, connDesc.WireVersion,
                              connDesc.ServiceID);
  }

  // Anything that is not a connection failure, such as an ordinary command error, gives null here
  // and leaves both description and pool alone.
  base::Error inner = unwrapConnectionError(err);
  // Time-outs and cancellations say nothing about the server's health.
  if (!inner || isNetTimeout(inner) || isContextError(inner)) return ProcessErrorResult::NoChange;
  updateDescription(description::NewServerFromError(address_, err, std::nullopt));
  // The service id limits the clearing to one back end in load-balanced mode; elsewhere it is
  // empty and covers the pool's single entry.
  pool_->clear(err, connDesc.ServiceID);
  // The monitor's own connection leads to the same failed server. Once its context is cancelled,
  // check reports errCheckCancelled and the loop waits for a tick or a request before it connects
  // anew.
  cancelCheck();
  return ProcessErrorResult::ConnectionPoolCleared;
}

ProcessErrorResult Server::processStateChange(const base::Error& err,
                                              const std::optional<description::TopologyVersion>& errTV,
                                              bool shuttingDown,
                                              const std::optional<description::TopologyVersion>& known,
                                              const std::optional<description::VersionRange>& wireVersion,
                                              const std::optional<ObjectID>& serviceID) {
  // Equal counters count as stale too: known 7 and error 7 change nothing, while error 8 goes
  // through. Versions of different processes cannot be ordered, so such an error is acted on, as
  // is one without a version.
  if (known && errTV && known->ProcessID == errTV->ProcessID && errTV->Counter <= known->Counter) {
    return ProcessErrorResult::NoChange;  // stale: the server has been heard from since
  }
  updateDescription(description::NewServerFromError(address_, err, errTV));
  // The request is left for the monitor's next wait, so a new primary or a recovered node is
  // noticed before the regular heartbeat is due.
  RequestImmediateCheck();
  // Before wire version 8 a server closes its connections when it steps down.
  constexpr int32_t wireVersion42 = 8;
  // A maximum of 7 clears the pool and a maximum of 8 keeps it, unless the node is shutting down.
  // With no wire version known the pool is cleared as well.
  if (shuttingDown || !wireVersion || wireVersion->Max < wireVersion42) {
    pool_->clear(err, serviceID);
    return ProcessErrorResult::ConnectionPoolCleared;
  }
  return ProcessErrorResult::ServerMarkedUnknown;
}

void Server::ProcessHandshakeError(const base::Error& err, uint64_t startingGenerationNumber,
                                   const std::optional<ObjectID>& serviceID) {
  if (!err) return;
  // Behind a load balancer a failure before the service id is known cannot be tied to one back
  // end, so there is no generation to compare or clear.
  if (cfg_.loadBalanced && !serviceID) return;
  // An attempt that began in generation 2 and fails when the entry is at 3 has been dealt with by
  // the clear in between. An id without an entry reads as generation 0, which is not above any
  // starting number.
  if (pool_->generation().getGeneration(serviceID).first > startingGenerationNumber) return;
  base::Error inner = unwrapConnectionError(err);
  if (!inner) return;
  base::MutexLock l(processErrorLock_);
  // The description records the inner cause, while the pool receives the whole connection error.
  updateDescription(description::NewServerFromError(address_, inner, std::nullopt));
  pool_->clear(err, serviceID);
  cancelCheck();
}

// ---- Monitor ------------------------------------------------------------------------------------------------

std::shared_ptr<connection> Server::createConnection() const {
  // The server's own options are copied and the monitor's are added behind them, so that the later
  // ones win when they are applied in order.
  std::vector<ConnectionOption> opts = cfg_.connectionOpts;
  opts.push_back(WithConnectTimeout(cfg_.heartbeatTimeout));
  opts.push_back(WithReadTimeout(cfg_.heartbeatTimeout));
  opts.push_back(WithWriteTimeout(cfg_.heartbeatTimeout));
  auto hello = std::make_shared<operation::Hello>();
  hello->AppName(cfg_.appname).Compressors(cfg_.compressionOpts).ServerAPI(cfg_.serverAPI);
  // Without an environment of its own the hello keeps its default.
  if (cfg_.environment != nullptr) hello->Environment(cfg_.environment);
  // Monitoring connections never authenticate: whatever handshaker (or handshaker factory) the options set
  // gives way to the plain hello.
  opts.push_back([hello](connectionConfig& c) {
    c.newHandshaker = nullptr;
    c.handshaker = hello;
  });
  // Removes any command monitor the copied options carried, so heartbeats do not show up among the
  // application's commands.
  opts.push_back(WithMonitor(nullptr));
  return connection::newConnection(address_, opts);
}

namespace {
// The heartbeat runs on a connection the monitor owns: the deployment lends it without taking it.
std::shared_ptr<driver::Connection> lend(driver::Connection& conn) {
  // The deleter does nothing, so ownership stays with the caller. The connection must therefore
  // outlive the operation built on it.
  return std::shared_ptr<driver::Connection>(&conn, [](driver::Connection*) {});
}
}  // namespace

std::shared_ptr<operation::Hello> Server::createBaseOperation(driver::Connection& conn) const {
  // A plain hello for a connection whose handshake is done, so it carries no application name or
  // compressors. The heartbeat and the round-trip monitor both use it.
  auto hello = std::make_shared<operation::Hello>();
  hello->ClusterClock(cfg_.clock)
      .Deployment(std::make_shared<SingleConnectionDeployment>(lend(conn)))
      .ServerAPI(cfg_.serverAPI);
  return hello;
}

bool Server::isStreamingEnabled() const {
  if (cfg_.serverMonitoringMode == "poll") return false;
  if (cfg_.serverMonitoringMode == "stream") return true;
  const internal::driverutil::Environment& env =
      cfg_.environment != nullptr ? *cfg_.environment : internal::driverutil::ProcessEnvironment();
  // Without a forced mode, streaming is on only when no function-as-a-service environment is
  // detected.
  return internal::driverutil::GetFaasEnvName(env).empty();
}

bool Server::isStreamable() const {
  description::Server desc = Description();
  // An awaited hello asks for changes since a known topology version, so without one the server
  // has to be polled.
  return desc.Kind != ServerKind::Unknown && desc.TopologyVersion.has_value();
}

base::Status Server::setupHeartbeatConnection(const std::shared_ptr<connection>& conn) {
  base::Context ctx;
  {
    base::MutexLock l(heartbeatLock_);
    // The previous check's context ends before it is replaced, so nothing goes on waiting under
    // it.
    if (heartbeatCtx_) heartbeatCtx_->cancel();
    heartbeatCtx_ = base::WithCancel(globalCtx_.ctx);
    // Stored before connecting, so that cancelCheck on another thread can reach a connection that
    // is still being set up.
    conn_ = conn;
    ctx = heartbeatCtx_->ctx;
  }
  // Connects outside the lock; holding it would block cancelCheck for the whole attempt, which is
  // just when it is needed.
  return conn->connect(ctx);
}

// Interrupts the running check from any thread. It cancels the heartbeat context and then takes
// the connection down outside the lock, since waiting for a connect to finish may take time and
// the monitor thread needs the same lock.
void Server::cancelCheck() {
  std::shared_ptr<connection> conn;
  {
    base::MutexLock l(heartbeatLock_);
    if (heartbeatCtx_) heartbeatCtx_->cancel();
    conn = conn_;
  }
  if (!conn) return;
  // Ending the connect attempt first keeps the wait that follows short, and only then is the
  // connection closed.
  conn->closeConnectContext();
  conn->wait();
  conn->close();
}

// Runs one heartbeat and returns its description. A server failure is not an error of this method:
// it comes back as a description that carries the failure. The error half is set only when the
// check was cancelled. Runs on the monitor thread, the one place where conn_ is replaced, and so
// reads conn_ without the lock.
std::pair<description::Server, base::Error> Server::check() {
  base::Clock& clock = *cfg_.timeClock;
  base::TimePoint start = clock.Now();
  base::Context hbCtx;
  // Stays true when no heartbeat context exists yet, which sends the first check down the
  // connecting path.
  bool cancelled = true;
  {
    base::MutexLock l(heartbeatLock_);
    if (heartbeatCtx_) {
      hbCtx = heartbeatCtx_->ctx;
      cancelled = hbCtx.Err() != nullptr;
    }
  }

  description::Server desc;
  base::Error failure;
  std::shared_ptr<connection> conn = conn_;
  // A new connection is needed on the first check, after a failed one closed it, and after
  // cancelCheck ended the context.
  if (!conn || conn->closed() || cancelled) {
    // The new connection does not exist yet, so the event names the previous one, or "0" when
    // there was none.
    publishServerHeartbeatStartedEvent(conn ? conn->ID() : "0", false);
    std::shared_ptr<connection> fresh = createConnection();
    base::Status st = setupHeartbeatConnection(fresh);
    nanoseconds duration = clock.Now() - start;
    {
      base::MutexLock l(heartbeatLock_);
      // Setting up the connection replaced the context, so it is read again. The cancellation test
      // further down must look at this attempt's context, not the former one.
      hbCtx = heartbeatCtx_->ctx;
    }
    if (!st.ok()) {
      // Connect failures come as connection errors; what they wrap is what the description reports.
      failure = unwrapConnectionError(st.error());
      if (!failure) failure = st.error();
      publishServerHeartbeatFailedEvent(fresh->ID(), duration, failure, false);
    } else {
      // The handshake already contains a hello, so it serves as this check: its time is the sample
      // and its description the result.
      rttMonitor_->addSample(fresh->helloRTT());
      desc = fresh->desc();
      publishServerHeartbeatSucceededEvent(fresh->ID(), duration, desc, false);
    }
  } else {
    initConnection view(conn.get());
    std::shared_ptr<operation::Hello> hello = createBaseOperation(view);
    description::Server prev = Description();
    bool streamable = isStreamingEnabled() && isStreamable();
    // A connection already streaming counts as awaited even if the description has become
    // unsuitable for starting a new stream.
    bool awaited = streamable || conn->getCurrentlyStreaming();
    publishServerHeartbeatStartedEvent(conn->ID(), awaited);

    base::Status st;
    if (conn->getCurrentlyStreaming()) {
      // The server is already sending replies on its own, so the next one is only read and no new
      // request goes out.
      st = hello->StreamResponse(hbCtx, view);
    } else if (streamable) {
      // The server holds an awaited hello for up to one interval before it answers.
      nanoseconds limit = cfg_.heartbeatTimeout;
      // With a timeout and an interval of 10 seconds each, the socket limit is 20 seconds. A
      // timeout of zero must stay zero, since adding the interval would turn no limit into a
      // limit.
      if (limit != nanoseconds(0)) limit += cfg_.heartbeatInterval;
      conn->setSocketTimeout(limit);
      hello->TopologyVersion(prev.TopologyVersion)
          .MaxAwaitTimeMS(std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.heartbeatInterval).count());
      // Lets the server answer this one hello with a series of replies; once it does, later checks
      // take the streaming branch.
      conn->setCanStream(true);
      st = hello->Execute(hbCtx);
    } else {
      conn->setSocketTimeout(cfg_.heartbeatTimeout);
      st = hello->Execute(hbCtx);
    }
    nanoseconds duration = clock.Now() - start;
    // An awaited hello includes the time the server held it back, so its duration would spoil the
    // round-trip figures. The round-trip monitor's own connection supplies them in that case.
    if (!streamable) rttMonitor_->addSample(duration);
    if (!st.ok()) {
      // A closed connection makes the next check start with a fresh one.
      conn->close();
      failure = st.error();
      publishServerHeartbeatFailedEvent(conn->ID(), duration, failure, awaited);
    } else {
      desc = hello->Result(address_);
      publishServerHeartbeatSucceededEvent(conn->ID(), duration, desc, awaited);
    }
  }

  if (failure) {
    // A failure after cancellation was caused by this side, so it must not mark the server as
    // failed or wipe the statistics.
    if (hbCtx.Err()) return {emptyDescription(), errCheckCancelled()};
    std::optional<description::TopologyVersion> tv = extractTopologyVersion(failure);
    // Samples from before a failure no longer describe the server, so the average starts again
    // with the next success.
    rttMonitor_->reset();
    return {description::NewServerFromError(address_, failure, tv), nullptr};
  }
  // The average is read after this check's sample was added, and so already includes it.
  desc.AverageRTT = rttMonitor_->EWMA();
  desc.AverageRTTSet = true;
  desc.HeartbeatInterval = cfg_.heartbeatInterval;
  return {std::move(desc), nullptr};
}

// Sleeps until the server is done, an immediate check is requested or the schedule's tick is due,
// in that order of precedence. With takeCheckNow false a request does not end the wait and stays
// pending for a later call.
Server::woke Server::waitFor(tickSchedule& ticks, bool takeCheckNow) {
  base::Clock& clock = *cfg_.timeClock;
  std::shared_ptr<monitorWake> wake = wake_;
  std::unique_ptr<base::Timer> timer;
  woke result;
  {
    base::MutexLock l(wake->mu);
    for (;;) {
      if (wake->done) {
        result = woke::done;
        break;
      }
      if (takeCheckNow && wake->checkNow) {
        // Taking the request clears it, so one request leads to one early check.
        wake->checkNow = false;
        result = woke::checkNow;
        break;
      }
      base::TimePoint now = clock.Now();
      // A tick that fell due while a check was running is found here at once, with no sleep.
      // Taking it moves the schedule to the first tick after now, so several missed ticks do not
      // cause a burst of checks.
      if (ticks.pending(now)) {
        ticks.take(now);
        result = woke::tick;
        break;
      }
      if (!timer) {
        // The timer's function refers to the wake state weakly, so one that fires late finds
        // either a live object or nothing, and does not touch the server itself.
        std::weak_ptr<monitorWake> weak = wake;
        timer = clock.AfterFunc(ticks.next(), [weak] {
          if (std::shared_ptr<monitorWake> w = weak.lock()) {
            // Taking the mutex means the notification cannot fall between the tests above and the
            // wait below, where it would be lost.
            base::MutexLock tl(w->mu);
            w->cv.NotifyAll();
          }
        });
        // Look again before sleeping: a clock that moved past the tick while the timer was being armed may
        // not fire a timer set for a moment already gone.
        continue;
      }
      // A wake-up says nothing about its cause, and may have none, so each condition is tested
      // again from the top.
      wake->cv.Wait(wake->mu);
    }
  }
  // Outside the lock: stopping may wait for the timer's function, which takes it.
  if (timer) timer->Stop();
  return result;
}

void Server::update() {
  // An exception that left a thread's function would end the process, so everything stops here and
  // is logged. The monitor does not start again afterwards.
  try {
    monitorLoop();
  } catch (const std::exception& e) {
    logUnexpectedFailure(cfg_.logger, "Encountered unexpected failure updating server", e.what());
  } catch (...) {
    logUnexpectedFailure(cfg_.logger, "Encountered unexpected failure updating server", "unknown failure");
  }
}

void Server::monitorLoop() {
  base::Clock& clock = *cfg_.timeClock;
  // The first check runs at once, ahead of this schedule, whose first tick lies one interval
  // later.
  tickSchedule heartbeat(clock.Now(), cfg_.heartbeatInterval);
  // The first rate-limit tick is due at once, so the first streamed check follows the handshake directly.
  tickSchedule rateLimit(clock.Now() - minHeartbeatInterval, minHeartbeatInterval);
  timeoutCnt_ = 0;
  auto isDone = [this] {
    base::MutexLock l(wake_->mu);
    return wake_->done;
  };
  // The waits between checks: the next heartbeat tick or an immediate-check request, then no sooner than
  // the rate limit allows. False once the server is disconnected.
  auto pause = [&] {
    // Two waits in a row: the first gives the reason for a check and the second keeps the minimum
    // distance between checks, even when requests arrive in quick succession.
    if (waitFor(heartbeat, true) == woke::done) return false;
    return waitFor(rateLimit, false) != woke::done;
  };

  while (!isDone()) {
    // Remembered from before the check, so that a change from a known kind to a failure can be
    // recognised below.
    description::Server prev = Description();
    auto [desc, err] = check();
    if (err == errCheckCancelled()) {
      // A cancelled check while still connected means that an error elsewhere interrupted it, so
      // the loop pauses before reconnecting. When the server is disconnecting the pause is skipped
      // and the loop condition ends it.
      if (state_.load() == serverConnected && !pause()) break;
      continue;
    }

    bool retryTimeout = false;
    {
      // Held over the update and the clearing, so that ProcessError sees either both or neither.
      base::MutexLock l(processErrorLock_);
      updateDescription(desc);
      base::Error inner = unwrapConnectionError(desc.LastError);
      // Take two time-outs in a row: the first sets the count to 1 and is retried; the second
      // finds it at 1, clears the pool through clearAll and sets it back to 0. A third would then
      // be tolerated again.
      if (inner && timeoutCnt_ == 0 && (isContextError(inner) || isNetTimeout(inner))) {
        // One time-out in a row is tolerated: checked again at once, the pool kept.
        ++timeoutCnt_;
        retryTimeout = true;
      } else {
        if (desc.LastError) {
          if (timeoutCnt_ > 0) {
            // Chosen over a plain clear when the failure follows a tolerated time-out.
            pool_->clearAll(desc.LastError, std::nullopt);
          } else {
            pool_->clear(desc.LastError, std::nullopt);
          }
        }
        timeoutCnt_ = 0;
      }
    }
    // Goes straight to the next check, without waiting for the heartbeat or the rate limit.
    if (retryTimeout) continue;

    bool streamingConn = conn_ && conn_->getCurrentlyStreaming();
    // True when a server of known kind has just failed with a connection error. Such a server is
    // checked again at once, in case only the connection was lost; on the next failure the
    // previous kind is already unknown and the normal pause applies.
    bool transitioned = unwrapConnectionError(desc.LastError) && prev.Kind != ServerKind::Unknown;
    bool streamingEnabled = isStreamingEnabled();
    bool streamable = isStreamable();
    // The separate round-trip thread starts with the first streamable description and only once,
    // as polled checks supply their own samples until then.
    if (streamingEnabled && streamable && !rttStarted_) {
      rttStarted_ = true;
      rttMonitor_->connect();
    }
    if (streamingEnabled && (streamable || streamingConn)) {
      // A server answering awaited hellos at once would otherwise be asked again without pause: at most one
      // streamed check per rate-limit tick (a streamed reply that takes longer finds its tick waiting).
      if (waitFor(rateLimit, false) == woke::done) break;
      continue;
    }
    if (transitioned) continue;
    if (!pause()) break;
  }

  {
    base::MutexLock l(subLock_);
    // Closing the channels tells their readers that no more descriptions will come. The flag is
    // set under the same lock, so Subscribe cannot add a channel in between.
    for (auto& [id, ch] : subscribers_) ch->Close();
    subscribers_.clear();
    subscriptionsClosed_ = true;
  }
  if (conn_) conn_->close();
}

// ---- Events and log lines -----------------------------------------------------------------------------------

bool Server::mustLogServerMessage() const {
  return cfg_.logger && cfg_.logger->LevelComponentEnabled(lg::LevelDebug, lg::ComponentTopology);
}

// Callers must test mustLogServerMessage first, as the logger is used here without a check.
void Server::logServerMessage(const char* message, lg::KeyValues kv) const {
  lg::Server srv;
  const std::string& text = address_.Text();
  if (auto hp = base::SplitHostPort(text); hp.ok()) {
    srv.ServerHost = hp->first;
    srv.ServerPort = hp->second;
  } else {
    // An address that does not split into host and port, such as a Unix socket path, is logged
    // whole as the host.
    srv.ServerHost = text;
  }
  // The opening message comes before any connection exists, so it carries no connection ids.
  if (conn_) {
    srv.DriverConnectionID = conn_->driverConnectionID;
    srv.ServerConnectionID = conn_->serverConnectionID();
  }
  srv.TopologyID = topologyID_;
  srv.Message = message;
  cfg_.logger->Print(lg::LevelDebug, lg::ComponentTopology, message, lg::SerializeServer(srv, kv));
}

void Server::publishServerOpeningEvent(const address::Address& addr) const {
  // A monitor may set only some of its callbacks, so each is tested before the call.
  if (cfg_.serverMonitor && cfg_.serverMonitor->ServerOpening) {
    cfg_.serverMonitor->ServerOpening(event::ServerOpeningEvent{addr, topologyID_});
  }
  if (mustLogServerMessage()) logServerMessage("Starting server monitoring", {});
}

void Server::publishServerHeartbeatStartedEvent(const std::string& connectionID, bool awaited) const {
  if (cfg_.serverMonitor && cfg_.serverMonitor->ServerHeartbeatStarted) {
    cfg_.serverMonitor->ServerHeartbeatStarted(event::ServerHeartbeatStartedEvent{connectionID, awaited});
  }
  if (mustLogServerMessage()) logServerMessage("Server heartbeat started", {{"awaited", awaited}});
}

namespace {
// The fields a finished heartbeat's event carries whatever its outcome.
template <typename Event>
Event finishedEvent(const std::string& connectionID, nanoseconds duration, bool awaited) {
  Event ev;
  ev.DurationNanos = duration.count();
  ev.Duration = duration;
  ev.ConnectionID = connectionID;
  ev.Awaited = awaited;
  return ev;
}
}  // namespace

void Server::publishServerHeartbeatSucceededEvent(const std::string& connectionID, nanoseconds duration,
                                                  const description::Server& desc, bool awaited) const {
  if (cfg_.serverMonitor && cfg_.serverMonitor->ServerHeartbeatSucceeded) {
    auto ev = finishedEvent<event::ServerHeartbeatSucceededEvent>(connectionID, duration, awaited);
    ev.Reply = desc;
    cfg_.serverMonitor->ServerHeartbeatSucceeded(ev);
  }
  // The reply text is built only when the line will be written, since it encodes the whole
  // description.
  if (mustLogServerMessage()) {
    logServerMessage("Server heartbeat succeeded",
                     {{"awaited", awaited}, {"durationMS", lg::DurationMS(duration)}, {"reply", replyText(desc)}});
  }
}

void Server::publishServerHeartbeatFailedEvent(const std::string& connectionID, nanoseconds duration,
                                               const base::Error& err, bool awaited) const {
  if (cfg_.serverMonitor && cfg_.serverMonitor->ServerHeartbeatFailed) {
    auto ev = finishedEvent<event::ServerHeartbeatFailedEvent>(connectionID, duration, awaited);
    ev.Failure = err;
    cfg_.serverMonitor->ServerHeartbeatFailed(ev);
  }
  // Events and log lines are independent: either may be enabled without the other.
  if (mustLogServerMessage()) {
    logServerMessage("Server heartbeat failed", {{"awaited", awaited},
                                                 {"durationMS", lg::DurationMS(duration)},
                                                 {"failure", err ? err.Message() : std::string()}});
  }
}

}  // namespace quarn::driver::topology
