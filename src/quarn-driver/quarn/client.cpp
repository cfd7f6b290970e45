/*
 * Builds a client from merged options, connects and disconnects its deployment, and supplies the
 * sessions and cursor settings that operations such as ChangeStream start from. NewClient only
 * assembles and checks state; Connect then starts the deployment and creates the session pool,
 * whose presence marks the client as connected. Operations obtain a session through
 * operationSession and give an implicit one back through closeImplicitSession. Disconnect ends the
 * pooled sessions while the deployment can still carry the command, and then shuts the rest down.
 */
#include "quarn-driver/quarn/client.h"

#include "quarn-driver/quarn/client_internal.h"

#include "quarn-driver/driver/auth/auth.h"
#include "quarn-driver/driver/operation/command.h"
#include "quarn-driver/driver/operation/list_databases.h"
#include "quarn-driver/driver/topology/topology.h"
#include "quarn-driver/driver/topology/topology_options.h"
#include "quarn-driver/internal/httputil/httputil.h"
#include "quarn-driver/internal/logger/logger.h"
#include "quarn-driver/quarn/collection.h"
#include "quarn-driver/quarn/collection_internal.h"
#include "quarn-driver/quarn/database.h"
#include "quarn-driver/quarn/error_mapping.h"
#include "quarn-driver/quarn/statements.h"

namespace quarn {

namespace {
// Returns a null logger, and no error, when neither the options nor the environment set a
// component level. Users of the logger therefore have to test it for null. Null options are
// treated as empty ones.
base::Result<std::shared_ptr<internal::logger::Logger>> newLogger(const options::LoggerOptions* lo) {
  options::LoggerOptions empty;
  if (lo == nullptr) lo = &empty;
  if (lo->ComponentLevels.empty() && !internal::logger::EnvHasComponentVariables()) {
    return std::shared_ptr<internal::logger::Logger>();
  }
  KL_ASSIGN_OR_RETURN(std::unique_ptr<internal::logger::Logger> l,
                      internal::logger::New(lo->Sink, lo->MaxDocumentLength, lo->ComponentLevelNumbers()));
  return std::shared_ptr<internal::logger::Logger>(std::move(l));
}
}  // namespace

// Fills the internals from the merged options without connecting. An error on the way discards the
// half-built client.
base::Result<std::shared_ptr<Client>> Client::NewClient(
    const std::vector<std::shared_ptr<const options::ClientOptions>>& opts) {
  std::shared_ptr<options::ClientOptions> merged = options::MergeClientOptions(opts);
  std::shared_ptr<Client> c(new Client());
  KL_ASSIGN_OR_RETURN(c->in_->id, internal::uuid::New());
  // One clock is shared by the topology configuration below and the operations run later, so both
  // work with the same cluster time.
  c->in_->clock = std::make_shared<driver::session::ClusterClock>();
  if (merged->LocalThreshold) c->in_->localThreshold = *merged->LocalThreshold;
  c->in_->monitor = merged->Monitor;
  c->in_->serverMonitor = merged->ServerMonitor;
  // Read concern and read preference get defaults here, so later code can use them without testing
  // for null. A missing write concern stays null.
  c->in_->readConcern = merged->ReadConcern ? merged->ReadConcern : std::make_shared<const readconcern::ReadConcern>();
  c->in_->readPreference = merged->ReadPreference ? merged->ReadPreference : readpref::Primary();
  c->in_->bsonOpts = merged->BSONOptions;
  c->in_->registry = merged->Registry ? merged->Registry
                                      : std::shared_ptr<const bson::Registry>(std::shared_ptr<const bson::Registry>(),
                                                                              &bson::DefaultRegistry());
  // Retries are on unless the options turn them off.
  c->in_->retryWrites = merged->RetryWrites.value_or(true);
  c->in_->retryReads = merged->RetryReads.value_or(true);
  c->in_->timeout = merged->Timeout;
  c->in_->httpClient = merged->HTTPClient;
  c->in_->writeConcern = merged->WriteConcern;
  if (merged->AutoEncryptionOptions) {
    // This build has no encryption library: automatic encryption is refused whatever its settings.
    return base::NewError("client-side encryption not enabled. add the cse build tag to support");
  }
  c->in_->crypt = merged->Crypt;
  c->in_->deployment = merged->Deployment;
  // Written into the merged options, so it has to happen before the topology configuration is made
  // from them below.
  if (!merged->MaxPoolSize) merged->MaxPoolSize = 100;
  if (merged->Auth) {
    std::optional<driver::auth::Cred> cred = driver::topology::ConvertCreds(merged->Auth);
    base::Result<std::shared_ptr<driver::Authenticator>> a =
        driver::auth::CreateAuthenticator(merged->Auth->AuthMechanism, *cred, merged->HTTPClient);
    // The authenticator is created before the configuration because that takes it as an argument.
    if (!a.ok()) return base::Wrap(a.error(), "error creating authenticator");
    c->in_->authenticator = *a;
  }
  // Validates the options: a connection-string failure they recorded, else the rules, unchanged.
  KL_ASSIGN_OR_RETURN(std::shared_ptr<driver::topology::Config> cfg,
                      driver::topology::NewConfigWithAuthenticator(*merged, c->in_->clock, c->in_->authenticator));
  if (merged->ServerAPIOptions) c->in_->serverAPI = *merged->ServerAPIOptions;
  // A deployment given in the options is used as it is, and the configuration above has then
  // served only to check the options.
  if (!c->in_->deployment) {
    base::Result<std::shared_ptr<driver::topology::Topology>> topo = driver::topology::New(cfg);
    if (!topo.ok()) return replaceErrors(topo.error());
    c->in_->deployment = *topo;
  }
  base::Result<std::shared_ptr<internal::logger::Logger>> logger = newLogger(merged->LoggerOptions.get());
  if (!logger.ok()) return base::Wrap(logger.error(), "invalid logger options");
  c->in_->logger = *logger;
  return c;
}

base::Result<std::shared_ptr<Client>> Connect(const base::Context& ctx,
                                              const std::vector<std::shared_ptr<const options::ClientOptions>>& opts) {
  KL_ASSIGN_OR_RETURN(std::shared_ptr<Client> c, Client::NewClient(opts));
  KL_RETURN_IF_ERROR(c->Connect(ctx));
  return c;
}

// Connecting and subscribing are optional abilities of a deployment, found by dynamic_cast; one
// that lacks them is used without that step. If either step fails, no session pool is created and
// the client still counts as not connected.
base::Status Client::Connect(const base::Context&) {
  if (auto* conn = dynamic_cast<driver::Connector*>(in_->deployment.get())) {
    if (base::Status st = conn->Connect(); !st.ok()) return replaceErrors(st.error());
  }
  std::shared_ptr<base::Chan<description::Topology>> updates;
  if (auto* sub = dynamic_cast<driver::Subscriber*>(in_->deployment.get())) {
    base::Result<std::shared_ptr<driver::Subscription>> s = sub->Subscribe();
    if (!s.ok()) return replaceErrors(s.error());
    updates = (*s)->Updates;
  }
  // Without a subscription, updates is null and the pool is created without a source of topology
  // changes.
  in_->sessionPool = std::make_shared<driver::session::Pool>(std::move(updates));
  return nullptr;
}

// Sends the ids of the pooled sessions to the admin database in batches. A client that never
// connected has no pool and sends nothing.
void Client::endSessions(const base::Context& ctx) {
  if (!in_->sessionPool) return;
  std::vector<bsoncore::OwnedDocument> ids = in_->sessionPool->IDSlice();
  const auto send = [&](size_t from, size_t to) {
    bsoncore::Buffer cmd;
    int32_t start = bsoncore::AppendDocumentStart(cmd);
    int32_t arr = bsoncore::AppendArrayElementStart(cmd, "endSessions");
    // Array keys start again at "0" in each batch, hence i - from rather than i.
    for (size_t i = from; i < to; ++i) bsoncore::AppendDocumentElement(cmd, std::to_string(i - from), ids[i].bytes());
    bsoncore::CloseArray(cmd, arr);
    bsoncore::CloseDocument(cmd, start);
    auto op = driver::operation::Command::NewCommand(std::move(cmd));
    op.ClusterClock(in_->clock)
        .Deployment(in_->deployment)
        .ServerSelector(description::ReadPrefSelector(readpref::New(readpref::Mode::PrimaryPreferred, {}).value()))
        .CommandMonitor(in_->monitor)
        .Database("admin")
        .Crypt(in_->crypt)
        .ServerAPI(in_->serverAPI);
    (void)op.Execute(ctx);  // ending sessions is best effort: the servers expire them anyway
  };
  for (size_t from = 0; from < ids.size(); from += endSessionsBatchSize) {
    // The upper end is cut to the number of ids. With 5 ids and a batch size of 2, the ranges
    // would be 0 to 2, 2 to 4 and 4 to 5, the end being excluded.
    send(from, std::min(ids.size(), from + endSessionsBatchSize));
  }
}

// Goes through every step even if disconnecting the deployment fails, and returns that error at
// the end. The sessions must be ended first, since their command is sent through the deployment.
base::Status Client::Disconnect(const base::Context& ctx) {
  endSessions(ctx);
  if (in_->crypt) in_->crypt->Close();
  base::Status st;
  if (auto* d = dynamic_cast<driver::Disconnector*>(in_->deployment.get())) {
    if (base::Status stopped = d->Disconnect(ctx); !stopped.ok()) st = replaceErrors(stopped.error());
  }
  // Only the shared client's idle connections are this client's to close; a caller's client is its own.
  if (in_->httpClient && in_->httpClient == internal::httputil::DefaultHTTPClient()) {
    internal::httputil::CloseIdleHTTPConnections(*in_->httpClient);
  }
  if (in_->logger) {
    // A log file that could not be closed may have lost its last lines: said when nothing else went wrong.
    if (base::Status closed = in_->logger->Close(); !closed.ok() && st.ok()) {
      return base::WrapWithText("error closing the log file: " + closed.error().Message(), {closed.error()});
    }
  }
  return st;
}

// A null read preference falls back to the client's. The command goes through the ordinary
// RunCommand path on the admin database, so its result shows whether a matching server answers.
base::Status Client::Ping(const base::Context& ctx, std::shared_ptr<const readpref::ReadPref> rp) const {
  if (!rp) rp = in_->readPreference;
  options::RunCmdOptions o;
  o.ReadPreference = std::move(rp);
  bson::D cmd{{"ping", int32_t(1)}};
  SingleResult r = Database("admin").RunCommand(ctx, cmd, {o});
  return replaceErrors(r.Err());
}

quarn::Database Client::Database(std::string name, const std::vector<options::DatabaseOptions>& opts) const {
  // shared_from_this needs a client owned by a shared_ptr, as NewClient returns it; on any other
  // object it would throw.
  return quarn::Database(shared_from_this(), std::move(name), opts);
}

Client::Client() : in_(std::make_unique<clientInternals>()) {}
// Defined here, where clientInternals is a complete type, as deleting an object through unique_ptr
// requires.
Client::~Client() = default;

std::optional<options::Duration> Client::Timeout() const { return in_->timeout; }

// Gives 0 before Connect, when there is no pool to ask.
int64_t Client::NumberSessionsInProgress() const { return in_->sessionPool ? in_->sessionPool->CheckedOut() : 0; }

// Holds only what every cursor of this client shares. Callers add their own settings, as
// newChangeStream does with comment, batch size and wait time.
driver::CursorOptions clientInternals::createBaseCursorOptions() const {
  driver::CursorOptions o;
  o.CommandMonitor = monitor;
  o.Crypt = crypt;
  o.ServerAPI = serverAPI;
  return o;
}

// Compares the id NewClient generated for this client with the one stored in the session, so a
// session started by another client is refused. A null session passes.
base::Status clientInternals::validSession(const driver::session::Client* sess) const {
  if (sess != nullptr && sess->ClientID != id) return ErrWrongClient();
  return nullptr;
}

// Prefers the session the caller placed in the context, after checking that it belongs to this
// client. Otherwise it starts one from the pool. Before Connect it succeeds with a null session,
// so callers must be ready for null.
base::Result<std::shared_ptr<driver::session::Client>> clientInternals::operationSession(
    const base::Context& ctx) const {
  std::shared_ptr<driver::session::Client> sess = sessionFromContext(ctx);
  if (sess) {
    KL_RETURN_IF_ERROR(validSession(sess.get()));
    return sess;
  }
  if (!sessionPool) return sess;
  KL_ASSIGN_OR_RETURN(sess, driver::session::NewClientSession(sessionPool, id));
  // This mark is what lets closeImplicitSession tell a session the driver started from one the
  // caller must end.
  sess->IsImplicit = true;
  return sess;
}

void closeImplicitSession(const std::shared_ptr<driver::session::Client>& sess) {
  if (sess && sess->IsImplicit) sess->EndSession();
}

// Splits at the first dot only, because collection names may contain dots themselves:
// "app.logs.old" gives "app" and "logs.old". Without a dot, the whole text is returned as the
// second part and the first is empty.
std::pair<std::string, std::string> splitNamespace(std::string_view ns) {
  size_t dot = ns.find('.');
  if (dot == std::string_view::npos) return {"", std::string(ns)};
  return {std::string(ns.substr(0, dot)), std::string(ns.substr(dot + 1))};
}

base::Result<ListDatabasesResult> Client::ListDatabases(const base::Context& ctx, Encodable filter,
                                                        const std::vector<options::ListDatabasesOptions>& opts) const {
  KL_ASSIGN_OR_RETURN(std::shared_ptr<driver::session::Client> sess, in_->operationSession(ctx));
  // Placed before the filter is encoded, so that a failure there is covered as well.
  implicitSessionGuard guard{sess};
  KL_ASSIGN_OR_RETURN(bsoncore::Buffer f,
                      marshalDocument(filter, quarn::encodeContext(in_->bsonOpts.get(), *in_->registry)));
  // Built from the primary read preference, not from the client's, which is set separately on the
  // operation below.
  description::SelectorPtr selector =
      makeReadPrefSelector(sess,
                           description::CompositeSelector({description::ReadPrefSelector(readpref::Primary()),
                                                           description::LatencySelector(in_->localThreshold)}),
                           in_->localThreshold);
  options::ListDatabasesOptions o = options::MergeListDatabasesOptions(opts);
  auto op = driver::operation::ListDatabases::NewListDatabases(std::move(f));
  op.Session(sess)
      .ReadPreference(in_->readPreference)
      .CommandMonitor(in_->monitor)
      .ServerSelector(selector)
      .ClusterClock(in_->clock)
      .Database("admin")
      .Deployment(in_->deployment)
      .Crypt(in_->crypt)
      .ServerAPI(in_->serverAPI)
      .Authenticator(in_->authenticator);
  // Both flags are sent only if the caller set them, so an unset one leaves the choice to the
  // server.
  if (o.NameOnly) op.NameOnly(*o.NameOnly);
  if (o.AuthorizedDatabases) op.AuthorizedDatabases(*o.AuthorizedDatabases);
  // Allows a single retry of the command. ChangeStream does not use this setting and counts its
  // retries in a loop of its own.
  if (in_->retryReads) op.Retry(driver::RetryMode::RetryOncePerCommand);
  if (base::Status st = op.Execute(ctx); !st.ok()) return replaceErrors(st.error());
  driver::operation::ListDatabasesResult r = op.Result();
  ListDatabasesResult out;
  out.TotalSize = r.TotalSize;
  for (const auto& d : r.Databases) {
    DatabaseSpecification spec;
    spec.Name = d.Name;
    spec.SizeOnDisk = d.SizeOnDisk;
    spec.Empty = d.Empty;
    out.Databases.push_back(std::move(spec));
  }
  return out;
}

// Runs ListDatabases and keeps only the names. Its own NameOnly option is appended to a copy of
// the caller's list, so it is the last one merged, and the caller's vector stays unchanged.
base::Result<std::vector<std::string>> Client::ListDatabaseNames(
    const base::Context& ctx, Encodable filter, const std::vector<options::ListDatabasesOptions>& opts) const {
  std::vector<options::ListDatabasesOptions> all = opts;
  options::ListDatabasesOptions nameOnly;
  nameOnly.NameOnly = true;
  all.push_back(nameOnly);
  KL_ASSIGN_OR_RETURN(ListDatabasesResult r, ListDatabases(ctx, filter, all));
  std::vector<std::string> names;
  for (const DatabaseSpecification& d : r.Databases) names.push_back(d.Name);
  return names;
}

}  // namespace quarn
