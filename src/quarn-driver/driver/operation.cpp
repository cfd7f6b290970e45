// The operation executor: validation, selection, the attempt loop with its retry and batch rules, and the
// command monitoring reports around each round trip.
#include "quarn-driver/driver/operation.h"

#include <fmt/format.h>

#include "base/format.h"
#include "base/object_pool.h"
#include "quarn-driver/driver/errors.h"
#include "quarn-driver/driver/session/client_session.h"
#include "quarn-driver/driver/wiremessage/compression.h"
#include "quarn-driver/internal/csot/csot.h"
#include "quarn-driver/internal/logger/logger.h"
#include "quarn-driver/internal/logger/serialize.h"

namespace quarn::driver {

namespace wm = wiremessage;

namespace {

using session::TransactionState;

constexpr size_t kPooledBufferSize = 1024;

base::ObjectPool<bsoncore::Buffer>& memoryPool() {
  static base::ObjectPool<bsoncore::Buffer> pool([] {
    auto b = std::make_unique<bsoncore::Buffer>();
    b->reserve(kPooledBufferSize);
    return b;
  });
  return pool;
}

constexpr size_t kMaxPooledBuffer = 16 * 1024 * 1024;

// A large buffer, or one that grew for a big message and is now mostly empty, is not kept: one big message
// must not pin its memory. A buffer still of the pool's own size pins nothing and is always kept.
void returnBuffer(std::unique_ptr<bsoncore::Buffer> b, bool checkSize) {
  if (!b) return;
  if (checkSize && b->capacity() > kPooledBufferSize &&
      (b->capacity() >= kMaxPooledBuffer || b->size() <= b->capacity() / 2)) {
    return;
  }
  memoryPool().Put(std::move(b));
}

bool inTransaction(const session::Client* c) {
  return c && !c->Committing && !c->Aborting && session::TransactionRunning(c);
}

// Steers a retry away from the servers that just failed, unless nothing else is suitable.
class opServerSelector final : public description::ServerSelector {
 public:
  opServerSelector(description::SelectorPtr selector, const std::vector<description::Server>& deprioritized)
      : selector_(std::move(selector)), deprioritized_(deprioritized) {}

  base::Result<description::ServerList> SelectServer(const description::Topology& topo,
                                                     const description::ServerList& candidates) const override {
    KL_ASSIGN_OR_RETURN(description::ServerList selected, selector_->SelectServer(topo, candidates));
    if (deprioritized_.empty()) return selected;
    description::ServerList kept;
    for (const description::Server* s : selected) {
      bool excluded = false;
      for (const description::Server& d : deprioritized_) {
        if (d.Addr.String() == s->Addr.String() && d.Equal(*s)) excluded = true;
      }
      if (!excluded) kept.push_back(s);
    }
    return kept.empty() ? selected : kept;
  }

  std::optional<description::serverSelectorInfo> info() const override { return selector_->info(); }

 private:
  description::SelectorPtr selector_;
  const std::vector<description::Server>& deprioritized_;
};

// A label is added once, however often an error passes through the classification.
void addLabel(std::vector<std::string>& labels, std::string_view label) {
  if (!ContainsLabel(labels, label)) labels.emplace_back(label);
}

std::optional<int32_t> toInt32(std::optional<int64_t> v) {
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(*v);
}

}  // namespace

// ---- Batches ----------------------------------------------------------------------------------------------

base::Status AdvanceBatch(Batches& b, int maxCount, int targetBatchSize, int maxDocSize) {
  if (!b.Current.empty()) return nullptr;
  if (maxCount <= 0) maxCount = 1;
  size_t taken = 0;
  int64_t total = 0;
  for (const bsoncore::Document& d : b.Documents) {
    if (taken == static_cast<size_t>(maxCount)) break;
    int64_t size = static_cast<int64_t>(d.size());
    if (size > maxDocSize) return ErrDocumentTooLarge();
    if (total + size > targetBatchSize && taken > 0) break;
    total += size;
    ++taken;
  }
  b.Current = b.Documents.first(taken);
  b.Documents = b.Documents.subspan(taken);
  return nullptr;
}

// ---- Validation and selection ---------------------------------------------------------------------------

base::Status Operation::Validate() const {
  if (!CommandFn) return base::MakeError<InvalidOperationError>("CommandFn");
  if (!Deployment) return base::MakeError<InvalidOperationError>("Deployment");
  if (Database.empty()) return errDatabaseNameEmpty();
  if (Client && !writeconcern::Acknowledged(WriteConcern.get())) {
    return base::NewError("session provided for an unacknowledged write");
  }
  return nullptr;
}

base::Result<std::shared_ptr<Server>> Operation::selectServer(
    const base::Context& ctx, int32_t requestID, const std::vector<description::Server>& deprioritized) const {
  KL_RETURN_IF_ERROR(Validate());
  description::SelectorPtr selector = Selector;
  if (!selector) {
    std::shared_ptr<const readpref::ReadPref> rp = ReadPreference ? ReadPreference : readpref::Primary();
    selector = description::CompositeSelector(
        {description::ReadPrefSelector(rp), description::LatencySelector(defaultLocalThreshold)});
  }
  opServerSelector wrapped(std::move(selector), deprioritized);
  // The selection log names the operation it selects for; nothing is added when nothing would be logged.
  if (Logger &&
      Logger->LevelComponentEnabled(internal::logger::LevelDebug, internal::logger::ComponentServerSelection)) {
    base::Context selectCtx =
        internal::logger::WithOperationID(internal::logger::WithOperationName(ctx, Name), requestID);
    return Deployment->SelectServer(selectCtx, wrapped);
  }
  return Deployment->SelectServer(ctx, wrapped);
}

base::Result<Operation::ServerAndConnection> Operation::getServerAndConnection(
    const base::Context& ctx, int32_t requestID, const std::vector<description::Server>& deprioritized) const {
  base::Result<std::shared_ptr<Server>> server = selectServer(ctx, requestID, deprioritized);
  if (!server.ok()) {
    if (inTransaction(Client.get())) {
      auto e = std::make_shared<Error>();
      e->Msg = server.error().Message();
      e->Labels = {std::string(TransientTransactionError)};
      e->Wrapped = server.error();
      return base::Error(std::move(e));
    }
    return server.error();
  }
  if (Client && Client->PinnedConnection) return ServerAndConnection{*server, Client->PinnedConnection};
  KL_ASSIGN_OR_RETURN(std::shared_ptr<driver::Connection> conn, (*server)->Connection(ctx));
  description::Server cd = conn->Description();
  if ((cd.Kind == description::ServerKind::LoadBalancer || cd.ServiceID) && Client && Client->TransactionStarting()) {
    auto pinned = std::dynamic_pointer_cast<PinnedConnection>(conn);
    if (!pinned) {
      const driver::Connection& plain = *conn;
      std::string typeName = base::DemangledName(typeid(plain));
      (void)conn->Close();
      return base::NewError(fmt::format(
          "expected Connection used to start a transaction to be a PinnedConnection, but got {}", typeName));
    }
    if (base::Status st = pinned->PinToTransaction(); !st.ok()) {
      (void)conn->Close();
      return base::WrapWithText(
          "error incrementing connection reference count when starting a transaction: " + st.error().Message(),
          {st.error()});
    }
    Client->PinnedConnection = pinned;
  }
  return ServerAndConnection{*server, std::move(conn)};
}

base::Result<std::shared_ptr<Server>> SingleConnectionDeployment::SelectServer(const base::Context&,
                                                                               const description::ServerSelector&) {
  return std::shared_ptr<Server>(shared_from_this());
}

RTTMonitor& SingleConnectionDeployment::RTTMonitor() {
  static internal::csot::ZeroRTTMonitor zero;
  return zero;
}

bool Operation::retryable(const description::Server& desc) const {
  session::Client* c = Client.get();
  switch (Type) {
    case driver::Type::Write: {
      if (c && (c->Committing || c->Aborting)) return true;
      bool retryWritesSupported = desc.SessionTimeoutMinutesPtr && desc.Kind != description::ServerKind::Standalone;
      return retryWritesSupported && c && !session::TransactionRunning(c) &&
             writeconcern::Acknowledged(WriteConcern.get());
    }
    case driver::Type::Read:
      if (!c || c->Committing || c->Aborting) return true;
      return !session::TransactionRunning(c);
    default:
      return false;
  }
}

// ---- Command monitoring ---------------------------------------------------------------------------------

bool redactCommand(std::string_view name, const bsoncore::Document& cmd) {
  std::string lower(name);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Compared without letter case: a credential must not reach a log because of how its command is spelled.
  static constexpr std::string_view kSecure[] = {"authenticate",   "saslstart",       "saslcontinue",
                                                 "getnonce",       "createuser",      "updateuser",
                                                 "copydbgetnonce", "copydbsaslstart", "copydb"};
  for (std::string_view s : kSecure) {
    if (lower == s) return true;
  }
  if (lower == "ismaster" || name == "hello") return cmd.LookupErr("speculativeAuthenticate").ok();
  return false;
}

namespace {

// Host and port of an address text, split at its port separator; an address that cannot be split gives an
// empty host and no port.
std::pair<std::string, std::string> HostPort(const address::Address& addr) {
  const std::string& text = addr.Text();
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return {};
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, text.substr(colon + 1)};
}

internal::logger::Command CommandRecord(const Operation& op, const commandInformation& info, std::string message) {
  auto [host, port] = HostPort(info.serverAddress);
  internal::logger::Command rec;
  rec.DriverConnectionID = info.driverConnectionID;
  rec.Name = info.cmdName;
  rec.DatabaseName = op.Database;
  rec.Message = std::move(message);
  rec.OperationID = 0;
  rec.RequestID = info.requestID;
  rec.ServerConnectionID = info.serverConnID;
  rec.ServerHost = std::move(host);
  rec.ServerPort = std::move(port);
  rec.ServiceID = info.serviceID;
  return rec;
}

bool commandLogEnabled(const Operation& op) {
  return op.Logger &&
         op.Logger->LevelComponentEnabled(internal::logger::LevelDebug, internal::logger::ComponentCommand);
}

}  // namespace

void Operation::publishStartedEvent(const base::Context& ctx, const startedInformation& info) const {
  bool logging = commandLogEnabled(*this);
  bool monitoring = CommandMonitor && CommandMonitor->Started;
  if (!logging && !monitoring) return;
  // The command as monitored: none when redacted; a batch sent as a sequence shown as an array at the end.
  bsoncore::OwnedDocument monitored;
  if (!info.redacted) {
    bsoncore::Buffer cmd(info.cmd.bytes().begin(), info.cmd.bytes().end());
    if (info.documentSequenceIncluded && Batches) {
      cmd.pop_back();
      addBatchArray(cmd);
      cmd.push_back(0);
      base::StoreLE<int32_t>(cmd.data(), static_cast<int32_t>(cmd.size()));
    }
    monitored = bsoncore::OwnedDocument::Adopt(std::move(cmd));
  }
  if (logging) {
    std::string text = monitored.empty() ? "" : monitored.View().String();
    Logger->Print(internal::logger::LevelDebug, internal::logger::ComponentCommand, "Command started",
                  internal::logger::SerializeCommand(
                      CommandRecord(*this, info, "Command started"),
                      {{"command", internal::logger::FormatMessage(text, Logger->MaxDocumentLength)}}));
  }
  if (!monitoring) return;
  event::CommandStartedEvent ev;
  ev.Command = std::move(monitored);
  ev.DatabaseName = Database;
  ev.CommandName = info.cmdName;
  ev.RequestID = info.requestID;
  ev.ConnectionID = info.connID;
  ev.ServerConnectionID = toInt32(info.serverConnID);
  ev.ServerConnectionID64 = info.serverConnID;
  ev.ServiceID = info.serviceID;
  CommandMonitor->Started(ctx, ev);
}

void Operation::publishFinishedEvent(const base::Context& ctx, const finishedInformation& info) const {
  bool success = !info.cmdErr || base::As<WriteCommandError>(info.cmdErr) == info.cmdErr.get();
  if (commandLogEnabled(*this)) {
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(info.duration).count();
    if (success) {
      std::string reply = info.redacted || info.response.empty() ? "" : info.response.View().String();
      Logger->Print(
          internal::logger::LevelDebug, internal::logger::ComponentCommand, "Command succeeded",
          internal::logger::SerializeCommand(
              CommandRecord(*this, info, "Command succeeded"),
              {{"durationMS", ms}, {"reply", internal::logger::FormatMessage(reply, Logger->MaxDocumentLength)}}));
    } else {
      Logger->Print(
          internal::logger::LevelDebug, internal::logger::ComponentCommand, "Command failed",
          internal::logger::SerializeCommand(
              CommandRecord(*this, info, "Command failed"),
              {{"durationMS", ms},
               {"failure", internal::logger::FormatMessage(info.cmdErr.Message(), Logger->MaxDocumentLength)}}));
    }
  }
  if (!CommandMonitor) return;
  auto fill = [&](event::CommandFinishedEvent& ev) {
    ev.CommandName = info.cmdName;
    ev.DatabaseName = Database;
    ev.RequestID = info.requestID;
    ev.ConnectionID = info.connID;
    ev.Duration = info.duration;
    ev.DurationNanos = info.duration.count();
    ev.ServerConnectionID = toInt32(info.serverConnID);
    ev.ServerConnectionID64 = info.serverConnID;
    ev.ServiceID = info.serviceID;
  };
  if (success) {
    if (!CommandMonitor->Succeeded) return;
    event::CommandSucceededEvent ev;
    fill(ev);
    if (!info.redacted) ev.Reply = info.response;
    CommandMonitor->Succeeded(ctx, ev);
  } else {
    if (!CommandMonitor->Failed) return;
    event::CommandFailedEvent ev;
    fill(ev);
    ev.Failure = info.cmdErr.Message();
    CommandMonitor->Failed(ctx, ev);
  }
}

// ---- Execute --------------------------------------------------------------------------------------------

base::Status Operation::Execute(const base::Context& callerCtx) const {
  KL_RETURN_IF_ERROR(Validate());
  Operation op = *this;  // Name and WriteConcern change on this copy only

  base::Context ctx = callerCtx;
  base::CancelFunc cancelTimeout;
  if (op.Timeout && !internal::csot::IsTimeoutContext(ctx)) {
    internal::csot::MadeTimeoutContext made = internal::csot::MakeTimeoutContext(ctx, *op.Timeout);
    ctx = made.ctx;
    cancelTimeout = made.cancel;
  }
  // Runs its function when the call returns, whichever way.
  auto onReturn = [](auto fn) {
    struct Guard {
      decltype(fn) f;
      ~Guard() { f(); }
    };
    return Guard{std::move(fn)};
  };

  session::Client* client = op.Client.get();
  if (client) KL_RETURN_IF_ERROR(client->StartCommand());

  int retries = 0;
  if (op.RetryMode) {
    int budget = 0;
    if (*op.RetryMode == RetryMode::RetryOnce || *op.RetryMode == RetryMode::RetryOncePerCommand) budget = 1;
    if (*op.RetryMode == RetryMode::RetryContext) budget = -1;
    if (op.Type == driver::Type::Read || (op.Type == driver::Type::Write && client)) retries = budget;
  }
  bool retryEnabled = op.RetryMode && Enabled(*op.RetryMode);
  if (internal::csot::IsTimeoutContext(ctx) && retryEnabled) retries = -1;

  std::shared_ptr<Server> srvr;
  std::shared_ptr<driver::Connection> conn;
  // Every connection obtained in the call, closed when it returns (most calls take one).
  std::vector<std::shared_ptr<driver::Connection>> obtained;
  std::shared_ptr<driver::Connection> firstObtained;
  base::Error prevErr, prevIndefiniteErr;
  std::vector<description::Server> deprioritizedServers;
  std::shared_ptr<WriteCommandError> operationErr;
  bool batching = Valid(op.Batches.get());
  bool first = true;
  int64_t currIndex = 0;
  bool retrySupported = false;
  bool reauthenticated = false;
  bsoncore::OwnedDocument lastReply;
  std::unique_ptr<bsoncore::Buffer> wmBuf = memoryPool().Get();

  auto cleanup = onReturn([&] {
    // Handing connections back on the way out: the call's own outcome is the answer.
    for (auto it = obtained.rbegin(); it != obtained.rend(); ++it) (void)(*it)->Close();
    if (firstObtained) (void)firstObtained->Close();
    returnBuffer(std::move(wmBuf), true);
    cancelTimeout();
  });

  auto resetForRetry = [&](const base::Error& err) {
    if (retries > 0) --retries;
    prevErr = err;
    const labeledError* le = dynamic_cast<const labeledError*>(err.get());
    if (le) {
      if (!prevIndefiniteErr) {
        prevIndefiniteErr = err;
      } else if (!le->HasErrorLabel(NoWritesPerformed) && le->HasErrorLabel(RetryableWriteError)) {
        prevIndefiniteErr = err;
      }
    }
    if (conn) {
      if (op.Deployment->Kind() == description::TopologyKind::Sharded) deprioritizedServers = {conn->Description()};
      (void)conn->Close();  // dropped for the retry; the failure that caused it is what is kept
    }
    srvr.reset();
    conn.reset();
  };
  auto commitStep = [&] {
    if (client && client->Committing) {
      client->UpdateCommitTransactionWriteConcern();
      op.WriteConcern = client->CurrentWc;
    }
  };
  auto responseInfo = [&](const description::Server& desc) {
    ResponseInfo info;
    info.ServerResponse = lastReply.View();
    info.ServerResponseOwner = lastReply;
    info.Server = srvr;
    info.Connection = conn.get();
    info.SharedConnection = conn;
    info.ConnectionDescription = desc;
    info.CurrentIndex = currIndex;
    return info;
  };
  // The outcome after a batch went through; nullopt means "send the next batch".
  auto batchContinuation = [&]() -> std::optional<base::Status> {
    if (!batching || op.Batches->Documents.empty()) {
      if (operationErr && (!operationErr->WriteErrors.empty() || operationErr->WriteConcernError)) {
        return base::Status(base::Error(operationErr));
      }
      return base::Status();
    }
    if (retrySupported && client && op.RetryMode) {
      if (Enabled(*op.RetryMode)) client->IncrementTxnNumber();
      if (*op.RetryMode == RetryMode::RetryOncePerCommand && !internal::csot::IsTimeoutContext(ctx)) retries = 1;
    }
    currIndex += static_cast<int64_t>(op.Batches->Current.size());
    ClearBatch(*op.Batches);
    first = false;
    return std::nullopt;
  };

  for (;;) {
    if (prevErr && (base::Is(prevErr, base::ContextCanceled()) || base::Is(prevErr, base::DeadlineExceeded()))) {
      return prevErr;
    }
    int32_t requestID = wm::NextRequestID();

    if (!srvr || !conn) {
      base::Result<ServerAndConnection> sc = op.getServerAndConnection(ctx, requestID, deprioritizedServers);
      if (!sc.ok()) {
        const RetryablePoolError* rpe = dynamic_cast<const RetryablePoolError*>(sc.error().get());
        if (rpe && rpe->Retryable() && retries != 0) {
          resetForRetry(sc.error());
          continue;
        }
        return prevErr ? prevErr : sc.error();
      }
      srvr = sc->server;
      conn = sc->conn;
      if (!firstObtained) {
        firstObtained = conn;
      } else {
        obtained.push_back(conn);
      }
      if (client && client->IsImplicit && !client->Server) {
        if (client->Terminated) return base::NewError("unexpected nil session for a terminated implicit session");
        KL_RETURN_IF_ERROR(client->SetServer());
      }
    }

    description::SelectedServer desc(conn->Description(), op.Deployment->Kind());
    const description::Server& connDesc = desc;
    if (first) {
      retrySupported = op.retryable(connDesc);
      if (retrySupported && op.RetryMode && op.Type == driver::Type::Write && client) {
        client->RetryWrite = false;
        if (Enabled(*op.RetryMode)) {
          client->RetryWrite = true;
          if (!client->Committing && !client->Aborting) client->IncrementTxnNumber();
        }
      }
    }

    const RTTMonitor& rtt = srvr->RTTMonitor();
    KL_ASSIGN_OR_RETURN(int64_t maxTimeMS, op.calculateMaxTimeMS(ctx, rtt));
    if (connDesc.IsCryptd) maxTimeMS = 0;

    if (batching) {
      int target = static_cast<int>(desc.MaxDocumentSize);
      if (op.Crypt && !op.Crypt->BypassAutoEncryption()) target = cryptMaxBsonObjectSize;
      KL_RETURN_IF_ERROR(AdvanceBatch(*op.Batches, static_cast<int>(desc.MaxBatchCount), target,
                                      static_cast<int>(desc.MaxDocumentSize)));
    }

    startedInformation started;
    KL_RETURN_IF_ERROR(op.createWireMessage(ctx, maxTimeMS, *wmBuf, *conn, requestID, desc, started));

    // The command's name is its body's first key.
    if (base::Result<bsoncore::Element> firstElem = started.cmd.IndexErr(0); firstElem.ok()) {
      if (base::Result<std::string> key = firstElem->KeyErr(); key.ok()) started.cmdName = std::move(*key);
    }
    if (started.cmdName != op.Name) op.Name = started.cmdName;
    bool reporting = op.CommandMonitor || commandLogEnabled(op);
    if (reporting) started.connID = conn->ID();
    started.driverConnectionID = conn->DriverConnectionID();
    started.redacted = redactCommand(started.cmdName, started.cmd);
    started.serviceID = connDesc.ServiceID;
    started.serverConnID = conn->ServerConnectionID();
    started.serverAddress = connDesc.Addr;
    op.publishStartedEvent(ctx, started);

    bool moreToCome = wm::IsMsgMoreToCome(*wmBuf);

    if (auto* compressor = dynamic_cast<Compressor*>(conn.get());
        compressor && wm::CanCompressCommand(started.cmdName)) {
      std::unique_ptr<bsoncore::Buffer> out = memoryPool().Get();
      out->clear();
      KL_ASSIGN_OR_RETURN(*out, compressor->CompressWireMessage(*wmBuf, std::move(*out)));
      returnBuffer(std::move(wmBuf), false);
      wmBuf = std::move(out);
    }

    finishedInformation finished;
    static_cast<commandInformation&>(finished) = std::move(started);
    finished.serverAddress = desc.Addr;
    base::Clock& clock = ctx.GetClock();
    base::TimePoint start = clock.Now();

    Reply reply;
    std::optional<base::TimePoint> deadline = ctx.Deadline();
    if (base::Error done = ctx.Err()) {
      reply.err = done;
    } else if (deadline && internal::csot::IsTimeoutContext(ctx) && start + rtt.P90() > *deadline) {
      reply.err = base::WrapWithText(
          fmt::format("remaining time {} until context deadline is less than 90th percentile network round-trip "
                      "time: {}\n{}",
                      base::FormatDuration(*deadline - start), ErrDeadlineWouldBeExceeded().Message(), rtt.Stats()),
          {ErrDeadlineWouldBeExceeded()});
    } else if (deadline && start + rtt.Min() > *deadline) {
      reply.err = base::DeadlineExceeded();
    } else {
      reply = moreToCome ? op.moreToComeRoundTrip(ctx, *conn, *wmBuf) : op.roundTrip(ctx, *conn, *wmBuf);
      // What the server made of the outcome (marked unknown, pool cleared) changes nothing for this call.
      if (auto* ep = dynamic_cast<ErrorProcessor*>(srvr.get())) (void)ep->ProcessError(reply.err, *conn);
    }
    lastReply = reply.doc;

    finished.response = reply.doc;
    finished.cmdErr = reply.err;
    finished.duration = clock.Now() - start;
    op.publishFinishedEvent(ctx, finished);

    base::Error err = reply.err;
    bool prevIndefiniteErrIsSet = false;
    // After a failed attempt: retry when allowed; otherwise an error saying that nothing was written gives way
    // (once) to the indefinite error of an earlier attempt, which is classified in its place.
    enum class Next { kRetry, kSwapped, kGoOn };
    auto retryOrSwap = [&](bool retryableErr, bool noWritesPerformed) {
      if (retrySupported && retryableErr && retries != 0) {
        commitStep();
        resetForRetry(err);
        first = false;
        return Next::kRetry;
      }
      if (noWritesPerformed && !prevIndefiniteErrIsSet) {
        prevIndefiniteErrIsSet = true;
        if (prevIndefiniteErr) {
          err = prevIndefiniteErr;
          return Next::kSwapped;
        }
      }
      return Next::kGoOn;
    };
    for (;;) {  // classification; the swap re-enters it
      if (!err) {
        if (moreToCome) return ErrUnacknowledgedWrite();
        if (op.ProcessResponseFn) KL_RETURN_IF_ERROR(op.ProcessResponseFn(responseInfo(connDesc)));
        if (auto done = batchContinuation()) return *done;
        break;
      }
      if (auto wce = base::AsShared<WriteCommandError>(err); wce && wce.get() == err.get()) {
        if (retrySupported && op.Type == driver::Type::Write && wce->UnsupportedStorageEngine()) {
          return ErrUnsupportedStorageEngine();
        }
        const description::VersionRange* wv = connDesc.WireVersion ? &*connDesc.WireVersion : nullptr;
        bool retryableErr = wce->Retryable(wv);
        bool preRetryWriteLabelVersion = wv && wv->Max < kRetryableWriteLabelWireVersion;
        auto labelled = std::make_shared<WriteCommandError>(*wce);
        if (retryableErr && preRetryWriteLabelVersion && retryEnabled && !inTransaction(client)) {
          addLabel(labelled->Labels, RetryableWriteError);
        }
        err = base::Error(labelled);
        if (Next n = retryOrSwap(retryableErr, labelled->HasErrorLabel(NoWritesPerformed)); n == Next::kRetry) {
          goto nextPass;
        } else if (n == Next::kSwapped) {
          continue;
        }
        // Indexes count from the call's first document, also in the error a malformed reply carries.
        if (batching && currIndex > 0) {
          for (WriteError& we : labelled->WriteErrors) we.Index += currIndex;
        }
        // The reply was accepted (ok: 1): its counts say how much of the write happened. When they cannot be
        // read the caller would get a partial result it must not trust, so the reply is a malformed one.
        if (op.ProcessResponseFn) {
          if (base::Status read = op.ProcessResponseFn(responseInfo(connDesc)); !read.ok()) {
            auto re = std::make_shared<ResponseError>(
                fmt::format("malformed server reply to a write that reported {} write error(s){}",
                            labelled->WriteErrors.size(),
                            labelled->WriteConcernError ? " and a write concern error" : ""),
                read.error());
            // The server's own errors, with those of earlier batches of the call, stay reachable: a caller
            // still sees which statements failed and why.
            if (operationErr) {
              auto all = std::make_shared<WriteCommandError>(*labelled);
              all->WriteErrors = operationErr->WriteErrors;
              all->WriteErrors.insert(all->WriteErrors.end(), labelled->WriteErrors.begin(),
                                      labelled->WriteErrors.end());
              if (!all->WriteConcernError) all->WriteConcernError = operationErr->WriteConcernError;
              re->ServerErr = base::Error(std::move(all));
            } else {
              re->ServerErr = err;
            }
            return base::Error(std::move(re));
          }
        }
        if (batching && op.Batches->Ordered.value_or(true) && !labelled->WriteErrors.empty()) return err;
        if (client && client->Committing && labelled->WriteConcernError) {
          const WriteConcernError& c = *labelled->WriteConcernError;
          auto e = std::make_shared<Error>();
          e->Name = c.Name;
          e->Code = static_cast<int32_t>(c.Code);
          e->Msg = c.Msg;
          e->Labels = labelled->Labels;
          e->Raw = labelled->Raw;
          if (c.Code != unknownReplWriteConcernCode && c.Code != unsatisfiableWriteConcernCode) {
            addLabel(e->Labels, UnknownTransactionCommitResult);
          }
          if (retryableErr && retryEnabled) addLabel(e->Labels, RetryableWriteError);
          return base::Error(std::move(e));
        }
        if (!operationErr) operationErr = std::make_shared<WriteCommandError>();
        if (labelled->WriteConcernError) operationErr->WriteConcernError = labelled->WriteConcernError;
        operationErr->WriteErrors.insert(operationErr->WriteErrors.end(), labelled->WriteErrors.begin(),
                                         labelled->WriteErrors.end());
        operationErr->Labels = labelled->Labels;
        operationErr->Raw = labelled->Raw;
        if (auto done = batchContinuation()) return *done;
        break;
      }
      if (auto de = base::AsShared<Error>(err); de && de.get() == err.get()) {
        // One re-authentication per call: a server that keeps answering 391 must not hold the call in a loop.
        if (de->Code == 391 && op.Authenticator && !reauthenticated) {
          reauthenticated = true;
          AuthConfig cfg;
          cfg.Description = connDesc;
          cfg.Connection = conn.get();
          cfg.ClusterClock = op.Clock;
          cfg.ServerAPI = op.ServerAPI;
          if (base::Status st = op.Authenticator->Reauth(ctx, cfg); !st.ok()) {
            return base::WrapWithText("error reauthenticating: " + st.error().Message(), {st.error()});
          }
          commitStep();
          resetForRetry(err);
          first = false;
          goto nextPass;
        }
        if (de->HasErrorLabel(TransientTransactionError) || de->HasErrorLabel(UnknownTransactionCommitResult)) {
          if (client) KL_RETURN_IF_ERROR(client->ClearPinnedResources());
        }
        if (retrySupported && op.Type == driver::Type::Write && de->UnsupportedStorageEngine()) {
          return ErrUnsupportedStorageEngine();
        }
        const description::VersionRange* wv = connDesc.WireVersion ? &*connDesc.WireVersion : nullptr;
        bool retryableErr;
        auto labelled = std::make_shared<Error>(*de);
        if (op.Type == driver::Type::Write) {
          retryableErr = de->RetryableWrite(wv);
          if (retryEnabled && !inTransaction(client) &&
              (de->HasErrorLabel(NetworkError) || (retryableErr && wv && wv->Max < kRetryableWriteLabelWireVersion))) {
            addLabel(labelled->Labels, RetryableWriteError);
          }
        } else {
          retryableErr = de->RetryableRead();
        }
        err = base::Error(labelled);
        if (Next n = retryOrSwap(retryableErr, labelled->HasErrorLabel(NoWritesPerformed)); n == Next::kRetry) {
          goto nextPass;
        } else if (n == Next::kSwapped) {
          continue;
        }
        // A refusal need not carry the fields the reader looks for; what it stores is a partial result at
        // best, and the call fails with the server's error whatever the reader says.
        if (op.ProcessResponseFn) (void)op.ProcessResponseFn(responseInfo(connDesc));
        if (client && client->Committing && (retryableErr || labelled->Code == kMaxTimeMSExpiredCode)) {
          addLabel(labelled->Labels, UnknownTransactionCommitResult);
        }
        return err;
      }
      // A transport failure, a reply that could not be read or decrypted, a time-out: err is what the caller
      // must see, and whatever reply there is cannot turn it into anything else.
      if (op.ProcessResponseFn) (void)op.ProcessResponseFn(responseInfo(connDesc));
      return err;
    }
  nextPass:;
  }
}

}  // namespace quarn::driver
