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
    PinnedConnection* pinnable = conn->Pinnable();
    if (!pinnable) {
      const driver::Connection& plain = *conn;
      std::string typeName = base::DemangledName(typeid(plain));
      (void)conn->Close();
      return base::NewError(fmt::format(
          "expected Connection used to start a transaction to be a PinnedConnection, but got {}", typeName));
    }
    std::shared_ptr<PinnedConnection> pinned(conn, pinnable);  // shares the handle's ownership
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

bsoncore::OwnedDocument Operation::monitoredCommand(const startedInformation& info) const {
  bsoncore::Buffer cmd(info.cmd.bytes().begin(), info.cmd.bytes().end());
  if (info.documentSequenceIncluded) {
    cmd.pop_back();
    addBatchArray(cmd);
    cmd.push_back(0);
    base::StoreLE<int32_t>(cmd.data(), static_cast<int32_t>(cmd.size()));
  }
  return bsoncore::OwnedDocument::Adopt(std::move(cmd));
}

void Operation::publishStartedEvent(const base::Context& ctx, const startedInformation& info) const {
  bool logging = commandLogEnabled(*this);
  bool monitoring = CommandMonitor && CommandMonitor->Started;
  if (!logging && !monitoring) return;
  // The command as monitored: none when redacted; documents sent as a sequence (a batch, or the caller's raw
  // bytes) shown as an array at the end. Copying them costs as much as the batch, so the copy is made for the
  // log line, or else only when the monitor reads the command.
  event::MonitoredCommand monitored;
  if (!info.redacted) {
    if (logging) {
      monitored = monitoredCommand(info);
    } else {
      monitored = event::MonitoredCommand::Deferred([this, &info] { return monitoredCommand(info); });
    }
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

// One call of Execute. The call's own state (retry budget, earlier errors, batches sent, connections taken)
// lives across attempts; each attempt fills an Attempt record on its way through kSteps, in order. A step lets
// the attempt go on, starts the next attempt (a retry, or the next batch of a multi-document write) or ends
// the call with its outcome in result_.
class Operation::Executor {
 public:
  Executor(const Operation& op, const base::Context& callerCtx);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  base::Status Run();

 private:
  enum class Flow { kGoOn, kNextAttempt, kFinish };

  // What became of an attempt, as far as what happens next depends on it.
  enum class Outcome {
    kSucceeded,     // no error
    kWriteErrors,   // accepted (ok: 1) with write or write-concern errors
    kCommandError,  // refused by the server, or a transport failure (labelled a network error)
    kFinal,         // anything else (an unreadable reply, the caller's context done): the call ends with it
  };

  enum class RetryDecision { kRetry, kSwapped, kNoRetry };

  // What one attempt learns on its way through the steps.
  struct Attempt {
    int32_t requestID = 0;
    description::SelectedServer desc;
    const RTTMonitor* rtt = nullptr;
    int64_t maxTimeMS = 0;
    bool moreToCome = false;
    // The raw sequence's bytes that follow the built message on the wire; empty once compressed with it.
    bsoncore::ByteView tail;
    finishedInformation report;  // filled from the start report on, sent as the end report
    base::Error err;             // as classified: labelled, or swapped for an earlier attempt's error
    Outcome outcome = Outcome::kSucceeded;
    bool swapped = false;  // an earlier indefinite error already stood in for this attempt's error
  };

  using Step = Flow (Executor::*)(Attempt&);

  // The steps of an attempt, in order.
  Flow stopAfterContextError(Attempt& a);
  Flow selectAndCheckOut(Attempt& a);
  Flow prepare(Attempt& a);
  Flow assemble(Attempt& a);
  Flow roundTrip(Attempt& a);
  Flow classify(Attempt& a);

  // The rules of each outcome.
  static Outcome outcomeOf(const base::Error& err);
  Flow onSucceeded(Attempt& a);
  Flow onWriteErrors(Attempt& a, const WriteCommandError& wce);
  Flow onCommandError(Attempt& a, const Error& de);
  Flow onFinal(Attempt& a);
  RetryDecision decideRetry(Attempt& a, bool retryableErr, bool noWritesPerformed);
  std::optional<Flow> retryOrReclassify(Attempt& a, bool retryableErr, bool noWritesPerformed);
  Flow retryNow(const base::Error& err);
  Flow nextBatchOrFinish();

  void dropForRetry(const base::Error& err);
  void refreshCommitWriteConcern();
  ResponseInfo responseInfo(const description::Server& desc) const;
  Flow finish(base::Status st) {
    result_ = std::move(st);
    return Flow::kFinish;
  }

  Operation op_;  // Name and WriteConcern change on this copy only
  base::Context ctx_;
  base::CancelFunc cancelTimeout_;
  session::Client* client_ = nullptr;
  int retries_ = 0;  // -1: as many as the context allows
  bool retryEnabled_ = false;
  bool batching_ = false;
  bool first_ = true;
  bool retrySupported_ = false;
  bool reauthenticated_ = false;
  int64_t currIndex_ = 0;  // documents sent in earlier batches
  std::shared_ptr<Server> srvr_;
  std::shared_ptr<driver::Connection> conn_;
  // Every connection obtained in the call, closed when it returns (most calls take one).
  std::shared_ptr<driver::Connection> firstObtained_;
  std::vector<std::shared_ptr<driver::Connection>> obtained_;
  base::Error prevErr_, prevIndefiniteErr_;
  std::vector<description::Server> deprioritized_;
  std::shared_ptr<WriteCommandError> operationErr_;  // the write errors of all batches so far
  bsoncore::OwnedDocument lastReply_;
  std::unique_ptr<bsoncore::Buffer> wmBuf_;
  base::Status result_;
};

base::Status Operation::Execute(const base::Context& callerCtx) const {
  KL_RETURN_IF_ERROR(Validate());
  Executor executor(*this, callerCtx);
  return executor.Run();
}

Operation::Executor::Executor(const Operation& op, const base::Context& callerCtx)
    : op_(op), ctx_(callerCtx), client_(op_.Client.get()), batching_(Valid(op_.Batches.get())) {
  if (op_.Timeout && !internal::csot::IsTimeoutContext(ctx_)) {
    internal::csot::MadeTimeoutContext made = internal::csot::MakeTimeoutContext(ctx_, *op_.Timeout);
    ctx_ = made.ctx;
    cancelTimeout_ = made.cancel;
  }
  if (op_.RetryMode) {
    int budget = 0;
    if (*op_.RetryMode == RetryMode::RetryOnce || *op_.RetryMode == RetryMode::RetryOncePerCommand) budget = 1;
    if (*op_.RetryMode == RetryMode::RetryContext) budget = -1;
    if (op_.Type == driver::Type::Read || (op_.Type == driver::Type::Write && client_)) retries_ = budget;
  }
  retryEnabled_ = op_.RetryMode && Enabled(*op_.RetryMode);
  if (internal::csot::IsTimeoutContext(ctx_) && retryEnabled_) retries_ = -1;
  wmBuf_ = memoryPool().Get();
}

Operation::Executor::~Executor() {
  // Handing connections back on the way out: the call's own outcome is the answer.
  for (auto it = obtained_.rbegin(); it != obtained_.rend(); ++it) (void)(*it)->Close();
  if (firstObtained_) (void)firstObtained_->Close();
  returnBuffer(std::move(wmBuf_), true);
  cancelTimeout_();
}

base::Status Operation::Executor::Run() {
  if (client_) KL_RETURN_IF_ERROR(client_->StartCommand());
  static constexpr Step kSteps[] = {&Executor::stopAfterContextError, &Executor::selectAndCheckOut,
                                    &Executor::prepare,               &Executor::assemble,
                                    &Executor::roundTrip,             &Executor::classify};
  for (;;) {
    Attempt a;
    for (Step step : kSteps) {
      Flow flow = (this->*step)(a);
      if (flow == Flow::kFinish) return std::move(result_);
      if (flow == Flow::kNextAttempt) break;
    }
  }
}

// ---- The steps of an attempt --------------------------------------------------------------------------

// A retry goes no further once the caller's context is done: the error that ended the attempt before is the
// answer.
Operation::Executor::Flow Operation::Executor::stopAfterContextError(Attempt&) {
  if (prevErr_ && (base::Is(prevErr_, base::ContextCanceled()) || base::Is(prevErr_, base::DeadlineExceeded()))) {
    return finish(prevErr_);
  }
  return Flow::kGoOn;
}

// Selects a server and checks a connection out, unless the attempt keeps the last one (the next batch of a
// write). A pool failure that may be retried starts the next attempt while the budget lasts; any other failure
// ends the call with the error of the attempt before, when there was one.
Operation::Executor::Flow Operation::Executor::selectAndCheckOut(Attempt& a) {
  a.requestID = wm::NextRequestID();
  if (!srvr_ || !conn_) {
    base::Result<ServerAndConnection> sc = op_.getServerAndConnection(ctx_, a.requestID, deprioritized_);
    if (!sc.ok()) {
      const RetryablePoolError* rpe = dynamic_cast<const RetryablePoolError*>(sc.error().get());
      if (rpe && rpe->Retryable() && retries_ != 0) {
        dropForRetry(sc.error());
        return Flow::kNextAttempt;
      }
      return finish(prevErr_ ? prevErr_ : sc.error());
    }
    srvr_ = sc->server;
    conn_ = sc->conn;
    if (!firstObtained_) {
      firstObtained_ = conn_;
    } else {
      obtained_.push_back(conn_);
    }
    if (client_ && client_->IsImplicit && !client_->Server) {
      if (client_->Terminated) return finish(base::NewError("unexpected nil session for a terminated implicit session"));
      if (base::Status st = client_->SetServer(); !st.ok()) return finish(std::move(st));
    }
  }
  a.desc = description::SelectedServer(conn_->Description(), op_.Deployment->Kind());
  return Flow::kGoOn;
}

// On the first attempt: whether the command may be retried at all, and a retryable write's transaction number.
// On every attempt: its maxTimeMS and, for a multi-document write, the batch it sends.
Operation::Executor::Flow Operation::Executor::prepare(Attempt& a) {
  const description::Server& connDesc = a.desc;
  if (first_) {
    retrySupported_ = op_.retryable(connDesc);
    if (retrySupported_ && op_.RetryMode && op_.Type == driver::Type::Write && client_) {
      client_->RetryWrite = false;
      if (Enabled(*op_.RetryMode)) {
        client_->RetryWrite = true;
        if (!client_->Committing && !client_->Aborting) client_->IncrementTxnNumber();
      }
    }
  }
  a.rtt = &srvr_->RTTMonitor();
  base::Result<int64_t> maxTimeMS = op_.calculateMaxTimeMS(ctx_, *a.rtt);
  if (!maxTimeMS.ok()) return finish(maxTimeMS.error());
  a.maxTimeMS = connDesc.IsCryptd ? 0 : *maxTimeMS;
  if (batching_) {
    int target = static_cast<int>(a.desc.MaxDocumentSize);
    if (op_.Crypt && !op_.Crypt->BypassAutoEncryption()) target = cryptMaxBsonObjectSize;
    if (base::Status st = AdvanceBatch(*op_.Batches, static_cast<int>(a.desc.MaxBatchCount), target,
                                       static_cast<int>(a.desc.MaxDocumentSize));
        !st.ok()) {
      return finish(std::move(st));
    }
  }
  return Flow::kGoOn;
}

// Builds the message, reports the command's start, and compresses the message when the command may be
// compressed (the connection decides whether it compresses at all).
Operation::Executor::Flow Operation::Executor::assemble(Attempt& a) {
  startedInformation started;
  if (base::Status st = op_.createWireMessage(ctx_, a.maxTimeMS, *wmBuf_, *conn_, a.requestID, a.desc, started);
      !st.ok()) {
    return finish(std::move(st));
  }
  // The command's name is its body's first key.
  if (base::Result<bsoncore::Element> firstElem = started.cmd.IndexErr(0); firstElem.ok()) {
    if (base::Result<std::string> key = firstElem->KeyErr(); key.ok()) started.cmdName = std::move(*key);
  }
  if (started.cmdName != op_.Name) op_.Name = started.cmdName;
  const description::Server& connDesc = a.desc;
  bool reporting = op_.CommandMonitor || commandLogEnabled(op_);
  if (reporting) started.connID = conn_->ID();
  started.driverConnectionID = conn_->DriverConnectionID();
  started.redacted = redactCommand(started.cmdName, started.cmd);
  started.serviceID = connDesc.ServiceID;
  started.serverConnID = conn_->ServerConnectionID();
  started.serverAddress = connDesc.Addr;
  op_.publishStartedEvent(ctx_, started);

  a.moreToCome = wm::IsMsgMoreToCome(*wmBuf_);
  a.tail = started.documentSequenceIncluded && op_.Sequence ? op_.Sequence->Documents : bsoncore::ByteView();
  // started.cmd views the message buffer: from here on only what the end report needs is kept.
  static_cast<commandInformation&>(a.report) = std::move(started);

  if (wm::CanCompressCommand(a.report.cmdName)) {
    std::unique_ptr<bsoncore::Buffer> out = memoryPool().Get();
    out->clear();
    const bsoncore::ByteView pieces[] = {*wmBuf_, a.tail};
    base::Result<bool> compressed =
        conn_->CompressWireMessagePieces(std::span(pieces, a.tail.empty() ? 1 : 2), *out);
    if (!compressed.ok()) return finish(compressed.error());
    if (*compressed) {
      // A message that grew large is not kept by the pool once sent compressed.
      returnBuffer(std::move(wmBuf_), true);
      wmBuf_ = std::move(out);
      a.tail = {};
    } else {
      returnBuffer(std::move(out), true);
    }
  }
  return Flow::kGoOn;
}

// Sends the message and reads the reply, unless the caller's context is done or its deadline would pass before
// a reply could come; lets the server learn from the outcome, and reports the command's end.
Operation::Executor::Flow Operation::Executor::roundTrip(Attempt& a) {
  base::Clock& clock = ctx_.GetClock();
  base::TimePoint start = clock.Now();
  const RTTMonitor& rtt = *a.rtt;

  Reply reply;
  std::optional<base::TimePoint> deadline = ctx_.Deadline();
  if (base::Error done = ctx_.Err()) {
    reply.err = done;
  } else if (deadline && internal::csot::IsTimeoutContext(ctx_) && start + rtt.P90() > *deadline) {
    reply.err = base::WrapWithText(
        fmt::format("remaining time {} until context deadline is less than 90th percentile network round-trip "
                    "time: {}\n{}",
                    base::FormatDuration(*deadline - start), ErrDeadlineWouldBeExceeded().Message(), rtt.Stats()),
        {ErrDeadlineWouldBeExceeded()});
  } else if (deadline && start + rtt.Min() > *deadline) {
    reply.err = base::DeadlineExceeded();
  } else {
    if (a.tail.empty()) {
      reply = a.moreToCome ? op_.moreToComeRoundTrip(ctx_, *conn_, *wmBuf_) : op_.roundTrip(ctx_, *conn_, *wmBuf_);
    } else {
      const bsoncore::ByteView pieces[] = {*wmBuf_, a.tail};
      reply = a.moreToCome ? op_.moreToComeRoundTrip(ctx_, *conn_, pieces) : op_.roundTrip(ctx_, *conn_, pieces);
    }
    // What the server made of the outcome (marked unknown, pool cleared) changes nothing for this call.
    (void)srvr_->ProcessError(reply.err, *conn_);
  }
  lastReply_ = reply.doc;

  a.report.response = std::move(reply.doc);
  a.report.cmdErr = reply.err;
  a.report.duration = clock.Now() - start;
  op_.publishFinishedEvent(ctx_, a.report);
  a.err = std::move(reply.err);
  return Flow::kGoOn;
}

// Sorts the attempt's error into an outcome and applies that outcome's rules.
Operation::Executor::Flow Operation::Executor::classify(Attempt& a) {
  a.outcome = outcomeOf(a.err);
  base::Error err = a.err;  // held: the rules replace a.err with a labelled copy
  switch (a.outcome) {
    case Outcome::kSucceeded:
      return onSucceeded(a);
    case Outcome::kWriteErrors:
      return onWriteErrors(a, static_cast<const WriteCommandError&>(*err.get()));
    case Outcome::kCommandError:
      return onCommandError(a, static_cast<const Error&>(*err.get()));
    case Outcome::kFinal:
      break;
  }
  return onFinal(a);
}

// ---- The rules of each outcome ------------------------------------------------------------------------

Operation::Executor::Outcome Operation::Executor::outcomeOf(const base::Error& err) {
  if (!err) return Outcome::kSucceeded;
  // Only the error itself counts, not one it wraps.
  if (base::As<WriteCommandError>(err) == err.get()) return Outcome::kWriteErrors;
  if (base::As<Error>(err) == err.get()) return Outcome::kCommandError;
  return Outcome::kFinal;
}

// An unacknowledged write ends here; otherwise the reader takes the reply and the next batch, if any, goes out.
Operation::Executor::Flow Operation::Executor::onSucceeded(Attempt& a) {
  if (a.moreToCome) return finish(ErrUnacknowledgedWrite());
  if (op_.ProcessResponseFn) {
    if (base::Status st = op_.ProcessResponseFn(responseInfo(a.desc)); !st.ok()) return finish(std::move(st));
  }
  return nextBatchOrFinish();
}

// A write the server accepted with errors: labelled, retried when it may be, otherwise gathered with those of
// earlier batches; an ordered write stops at its first failed statement.
Operation::Executor::Flow Operation::Executor::onWriteErrors(Attempt& a, const WriteCommandError& wce) {
  const description::Server& connDesc = a.desc;
  if (retrySupported_ && op_.Type == driver::Type::Write && wce.UnsupportedStorageEngine()) {
    return finish(ErrUnsupportedStorageEngine());
  }
  const description::VersionRange* wv = connDesc.WireVersion ? &*connDesc.WireVersion : nullptr;
  bool retryableErr = wce.Retryable(wv);
  bool preRetryWriteLabelVersion = wv && wv->Max < kRetryableWriteLabelWireVersion;
  auto labelled = std::make_shared<WriteCommandError>(wce);
  if (retryableErr && preRetryWriteLabelVersion && retryEnabled_ && !inTransaction(client_)) {
    addLabel(labelled->Labels, RetryableWriteError);
  }
  a.err = base::Error(labelled);
  if (std::optional<Flow> next = retryOrReclassify(a, retryableErr, labelled->HasErrorLabel(NoWritesPerformed))) {
    return *next;
  }
  // Indexes count from the call's first document, also in the error a malformed reply carries.
  if (batching_ && currIndex_ > 0) {
    for (WriteError& we : labelled->WriteErrors) we.Index += currIndex_;
  }
  // The reply was accepted (ok: 1): its counts say how much of the write happened. When they cannot be
  // read the caller would get a partial result it must not trust, so the reply is a malformed one.
  if (op_.ProcessResponseFn) {
    if (base::Status read = op_.ProcessResponseFn(responseInfo(connDesc)); !read.ok()) {
      auto re = std::make_shared<ResponseError>(
          fmt::format("malformed server reply to a write that reported {} write error(s){}",
                      labelled->WriteErrors.size(), labelled->WriteConcernError ? " and a write concern error" : ""),
          read.error());
      // The server's own errors, with those of earlier batches of the call, stay reachable: a caller
      // still sees which statements failed and why.
      if (operationErr_) {
        auto all = std::make_shared<WriteCommandError>(*labelled);
        all->WriteErrors = operationErr_->WriteErrors;
        all->WriteErrors.insert(all->WriteErrors.end(), labelled->WriteErrors.begin(), labelled->WriteErrors.end());
        if (!all->WriteConcernError) all->WriteConcernError = operationErr_->WriteConcernError;
        re->ServerErr = base::Error(std::move(all));
      } else {
        re->ServerErr = a.err;
      }
      return finish(base::Error(std::move(re)));
    }
  }
  if (batching_ && op_.Batches->Ordered.value_or(true) && !labelled->WriteErrors.empty()) return finish(a.err);
  if (client_ && client_->Committing && labelled->WriteConcernError) {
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
    if (retryableErr && retryEnabled_) addLabel(e->Labels, RetryableWriteError);
    return finish(base::Error(std::move(e)));
  }
  if (!operationErr_) operationErr_ = std::make_shared<WriteCommandError>();
  if (labelled->WriteConcernError) operationErr_->WriteConcernError = labelled->WriteConcernError;
  operationErr_->WriteErrors.insert(operationErr_->WriteErrors.end(), labelled->WriteErrors.begin(),
                                    labelled->WriteErrors.end());
  operationErr_->Labels = labelled->Labels;
  operationErr_->Raw = labelled->Raw;
  return nextBatchOrFinish();
}

// A refusal or a transport failure: one re-authentication when the server asks for it, transaction resources
// let go when the transaction cannot go on, labelled and retried when it may be; otherwise the call's error.
Operation::Executor::Flow Operation::Executor::onCommandError(Attempt& a, const Error& de) {
  const description::Server& connDesc = a.desc;
  // One re-authentication per call: a server that keeps answering 391 must not hold the call in a loop.
  if (de.Code == 391 && op_.Authenticator && !reauthenticated_) {
    reauthenticated_ = true;
    AuthConfig cfg;
    cfg.Description = connDesc;
    cfg.Connection = conn_.get();
    cfg.ClusterClock = op_.Clock;
    cfg.ServerAPI = op_.ServerAPI;
    if (base::Status st = op_.Authenticator->Reauth(ctx_, cfg); !st.ok()) {
      return finish(base::WrapWithText("error reauthenticating: " + st.error().Message(), {st.error()}));
    }
    return retryNow(a.err);
  }
  if (de.HasErrorLabel(TransientTransactionError) || de.HasErrorLabel(UnknownTransactionCommitResult)) {
    if (client_) {
      if (base::Status st = client_->ClearPinnedResources(); !st.ok()) return finish(std::move(st));
    }
  }
  if (retrySupported_ && op_.Type == driver::Type::Write && de.UnsupportedStorageEngine()) {
    return finish(ErrUnsupportedStorageEngine());
  }
  const description::VersionRange* wv = connDesc.WireVersion ? &*connDesc.WireVersion : nullptr;
  bool retryableErr;
  auto labelled = std::make_shared<Error>(de);
  if (op_.Type == driver::Type::Write) {
    retryableErr = de.RetryableWrite(wv);
    if (retryEnabled_ && !inTransaction(client_) &&
        (de.HasErrorLabel(NetworkError) || (retryableErr && wv && wv->Max < kRetryableWriteLabelWireVersion))) {
      addLabel(labelled->Labels, RetryableWriteError);
    }
  } else {
    retryableErr = de.RetryableRead();
  }
  a.err = base::Error(labelled);
  if (std::optional<Flow> next = retryOrReclassify(a, retryableErr, labelled->HasErrorLabel(NoWritesPerformed))) {
    return *next;
  }
  // A refusal need not carry the fields the reader looks for; what it stores is a partial result at
  // best, and the call fails with the server's error whatever the reader says.
  if (op_.ProcessResponseFn) (void)op_.ProcessResponseFn(responseInfo(connDesc));
  if (client_ && client_->Committing && (retryableErr || labelled->Code == kMaxTimeMSExpiredCode)) {
    addLabel(labelled->Labels, UnknownTransactionCommitResult);
  }
  return finish(a.err);
}

// The error is what the caller must see, and whatever reply there is cannot turn it into anything else.
Operation::Executor::Flow Operation::Executor::onFinal(Attempt& a) {
  if (op_.ProcessResponseFn) (void)op_.ProcessResponseFn(responseInfo(a.desc));
  return finish(a.err);
}

// Retry when the command, the error and the budget allow it. Otherwise an error saying that nothing was
// written gives way, once per attempt, to the indefinite error of an earlier attempt, which is then
// classified in its place: the caller must not read "nothing happened" when an earlier attempt may have
// written.
Operation::Executor::RetryDecision Operation::Executor::decideRetry(Attempt& a, bool retryableErr,
                                                                    bool noWritesPerformed) {
  if (retrySupported_ && retryableErr && retries_ != 0) return RetryDecision::kRetry;
  if (noWritesPerformed && !a.swapped) {
    a.swapped = true;
    if (prevIndefiniteErr_) {
      a.err = prevIndefiniteErr_;
      return RetryDecision::kSwapped;
    }
  }
  return RetryDecision::kNoRetry;
}

// Acts on decideRetry: the next attempt, or the stand-in error classified; nothing when neither applies.
std::optional<Operation::Executor::Flow> Operation::Executor::retryOrReclassify(Attempt& a, bool retryableErr,
                                                                                bool noWritesPerformed) {
  switch (decideRetry(a, retryableErr, noWritesPerformed)) {
    case RetryDecision::kRetry:
      return retryNow(a.err);
    case RetryDecision::kSwapped:
      return classify(a);
    case RetryDecision::kNoRetry:
      break;
  }
  return std::nullopt;
}

Operation::Executor::Flow Operation::Executor::retryNow(const base::Error& err) {
  refreshCommitWriteConcern();
  dropForRetry(err);
  first_ = false;
  return Flow::kNextAttempt;
}

// After a batch went through: the call's result when no documents are left; otherwise the next batch goes out
// on the same connection, with its own transaction number and, per batch, a fresh retry.
Operation::Executor::Flow Operation::Executor::nextBatchOrFinish() {
  if (!batching_ || op_.Batches->Documents.empty()) {
    if (operationErr_ && (!operationErr_->WriteErrors.empty() || operationErr_->WriteConcernError)) {
      return finish(base::Error(operationErr_));
    }
    return finish(base::Status());
  }
  if (retrySupported_ && client_ && op_.RetryMode) {
    if (Enabled(*op_.RetryMode)) client_->IncrementTxnNumber();
    if (*op_.RetryMode == RetryMode::RetryOncePerCommand && !internal::csot::IsTimeoutContext(ctx_)) retries_ = 1;
  }
  currIndex_ += static_cast<int64_t>(op_.Batches->Current.size());
  ClearBatch(*op_.Batches);
  first_ = false;
  return Flow::kNextAttempt;
}

// Counts the retry, keeps the error (and the last indefinite one), and gives the connection back; a sharded
// deployment steers the retry away from the server that failed.
void Operation::Executor::dropForRetry(const base::Error& err) {
  if (retries_ > 0) --retries_;
  prevErr_ = err;
  const labeledError* le = dynamic_cast<const labeledError*>(err.get());
  if (le) {
    if (!prevIndefiniteErr_) {
      prevIndefiniteErr_ = err;
    } else if (!le->HasErrorLabel(NoWritesPerformed) && le->HasErrorLabel(RetryableWriteError)) {
      prevIndefiniteErr_ = err;
    }
  }
  if (conn_) {
    if (op_.Deployment->Kind() == description::TopologyKind::Sharded) deprioritized_ = {conn_->Description()};
    (void)conn_->Close();  // dropped for the retry; the failure that caused it is what is kept
  }
  srvr_.reset();
  conn_.reset();
}

// A commit that is retried goes with the write concern a retried commit must carry.
void Operation::Executor::refreshCommitWriteConcern() {
  if (client_ && client_->Committing) {
    client_->UpdateCommitTransactionWriteConcern();
    op_.WriteConcern = client_->CurrentWc;
  }
}

ResponseInfo Operation::Executor::responseInfo(const description::Server& desc) const {
  ResponseInfo info;
  info.ServerResponse = lastReply_.View();
  info.ServerResponseOwner = lastReply_;
  info.Server = srvr_;
  info.Connection = conn_.get();
  info.SharedConnection = conn_;
  info.ConnectionDescription = desc;
  info.CurrentIndex = currIndex_;
  return info;
}

}  // namespace quarn::driver
