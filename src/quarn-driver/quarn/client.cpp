#include "quarn-driver/quarn/client.h"

#include "quarn-driver/driver/auth/auth.h"
#include "quarn-driver/driver/operation/command.h"
#include "quarn-driver/driver/operation/list_databases.h"
#include "quarn-driver/driver/topology/topology.h"
#include "quarn-driver/driver/topology/topology_options.h"
#include "quarn-driver/internal/httputil/httputil.h"
#include "quarn-driver/internal/logger/logger.h"
#include "quarn-driver/quarn/collection.h"
#include "quarn-driver/quarn/database.h"
#include "quarn-driver/quarn/error_mapping.h"
#include "quarn-driver/quarn/statements.h"

namespace quarn {

namespace {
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

base::Result<std::shared_ptr<Client>> Client::NewClient(
    const std::vector<std::shared_ptr<const options::ClientOptions>>& opts) {
  std::shared_ptr<options::ClientOptions> merged = options::MergeClientOptions(opts);
  std::shared_ptr<Client> c(new Client());
  KL_ASSIGN_OR_RETURN(c->id_, internal::uuid::New());
  c->clock_ = std::make_shared<driver::session::ClusterClock>();
  if (merged->LocalThreshold) c->localThreshold_ = *merged->LocalThreshold;
  c->monitor_ = merged->Monitor;
  c->serverMonitor_ = merged->ServerMonitor;
  c->readConcern_ = merged->ReadConcern ? merged->ReadConcern : std::make_shared<const readconcern::ReadConcern>();
  c->readPreference_ = merged->ReadPreference ? merged->ReadPreference : readpref::Primary();
  c->bsonOpts_ = merged->BSONOptions;
  c->registry_ = merged->Registry ? merged->Registry
                                  : std::shared_ptr<const bson::Registry>(std::shared_ptr<const bson::Registry>(),
                                                                          &bson::DefaultRegistry());
  c->retryWrites_ = merged->RetryWrites.value_or(true);
  c->retryReads_ = merged->RetryReads.value_or(true);
  c->timeout_ = merged->Timeout;
  c->httpClient_ = merged->HTTPClient;
  c->writeConcern_ = merged->WriteConcern;
  if (merged->AutoEncryptionOptions) {
    // This build has no encryption library: automatic encryption is refused whatever its settings.
    return base::NewError("client-side encryption not enabled. add the cse build tag to support");
  }
  c->cryptFLE_ = merged->Crypt;
  c->deployment_ = merged->Deployment;
  if (!merged->MaxPoolSize) merged->MaxPoolSize = 100;
  if (merged->Auth) {
    std::optional<driver::auth::Cred> cred = driver::topology::ConvertCreds(merged->Auth);
    base::Result<std::shared_ptr<driver::Authenticator>> a =
        driver::auth::CreateAuthenticator(merged->Auth->AuthMechanism, *cred, merged->HTTPClient);
    if (!a.ok()) return base::Wrap(a.error(), "error creating authenticator");
    c->authenticator_ = *a;
  }
  // Validates the options: a connection-string failure they recorded, else the rules, unchanged.
  KL_ASSIGN_OR_RETURN(std::shared_ptr<driver::topology::Config> cfg,
                      driver::topology::NewConfigWithAuthenticator(*merged, c->clock_, c->authenticator_));
  if (merged->ServerAPIOptions) c->serverAPI_ = *merged->ServerAPIOptions;
  if (!c->deployment_) {
    base::Result<std::shared_ptr<driver::topology::Topology>> topo = driver::topology::New(cfg);
    if (!topo.ok()) return replaceErrors(topo.error());
    c->deployment_ = *topo;
  }
  base::Result<std::shared_ptr<internal::logger::Logger>> logger = newLogger(merged->LoggerOptions.get());
  if (!logger.ok()) return base::Wrap(logger.error(), "invalid logger options");
  c->logger_ = *logger;
  return c;
}

base::Result<std::shared_ptr<Client>> Connect(const base::Context& ctx,
                                              const std::vector<std::shared_ptr<const options::ClientOptions>>& opts) {
  KL_ASSIGN_OR_RETURN(std::shared_ptr<Client> c, Client::NewClient(opts));
  KL_RETURN_IF_ERROR(c->Connect(ctx));
  return c;
}

base::Status Client::Connect(const base::Context&) {
  if (auto* conn = dynamic_cast<driver::Connector*>(deployment_.get())) {
    if (base::Status st = conn->Connect(); !st.ok()) return replaceErrors(st.error());
  }
  std::shared_ptr<base::Chan<description::Topology>> updates;
  if (auto* sub = dynamic_cast<driver::Subscriber*>(deployment_.get())) {
    base::Result<std::shared_ptr<driver::Subscription>> s = sub->Subscribe();
    if (!s.ok()) return replaceErrors(s.error());
    updates = (*s)->Updates;
  }
  sessionPool_ = std::make_shared<driver::session::Pool>(std::move(updates));
  return nullptr;
}

void Client::endSessions(const base::Context& ctx) {
  if (!sessionPool_) return;
  std::vector<bsoncore::OwnedDocument> ids = sessionPool_->IDSlice();
  const auto send = [&](size_t from, size_t to) {
    bsoncore::Buffer cmd;
    int32_t start = bsoncore::AppendDocumentStart(cmd);
    int32_t arr = bsoncore::AppendArrayElementStart(cmd, "endSessions");
    for (size_t i = from; i < to; ++i) bsoncore::AppendDocumentElement(cmd, std::to_string(i - from), ids[i].bytes());
    bsoncore::CloseArray(cmd, arr);
    bsoncore::CloseDocument(cmd, start);
    auto op = driver::operation::Command::NewCommand(std::move(cmd));
    op.ClusterClock(clock_)
        .Deployment(deployment_)
        .ServerSelector(description::ReadPrefSelector(readpref::New(readpref::Mode::PrimaryPreferred, {}).value()))
        .CommandMonitor(monitor_)
        .Database("admin")
        .Crypt(cryptFLE_)
        .ServerAPI(serverAPI_);
    (void)op.Execute(ctx);  // ending sessions is best effort: the servers expire them anyway
  };
  for (size_t from = 0; from < ids.size(); from += endSessionsBatchSize) {
    send(from, std::min(ids.size(), from + endSessionsBatchSize));
  }
}

base::Status Client::Disconnect(const base::Context& ctx) {
  endSessions(ctx);
  if (cryptFLE_) cryptFLE_->Close();
  base::Status st;
  if (auto* d = dynamic_cast<driver::Disconnector*>(deployment_.get())) {
    if (base::Status stopped = d->Disconnect(ctx); !stopped.ok()) st = replaceErrors(stopped.error());
  }
  // Only the shared client's idle connections are this client's to close; a caller's client is its own.
  if (httpClient_ && httpClient_ == internal::httputil::DefaultHTTPClient()) {
    internal::httputil::CloseIdleHTTPConnections(*httpClient_);
  }
  if (logger_) {
    // A log file that could not be closed may have lost its last lines: said when nothing else went wrong.
    if (base::Status closed = logger_->Close(); !closed.ok() && st.ok()) {
      return base::WrapWithText("error closing the log file: " + closed.error().Message(), {closed.error()});
    }
  }
  return st;
}

base::Status Client::Ping(const base::Context& ctx, std::shared_ptr<const readpref::ReadPref> rp) const {
  if (!rp) rp = readPreference_;
  options::RunCmdOptions o;
  o.ReadPreference = std::move(rp);
  bson::D cmd{{"ping", int32_t(1)}};
  SingleResult r = Database("admin").RunCommand(ctx, cmd, {o});
  return replaceErrors(r.Err());
}

quarn::Database Client::Database(std::string name, const std::vector<options::DatabaseOptions>& opts) const {
  return quarn::Database(shared_from_this(), std::move(name), opts);
}

int64_t Client::NumberSessionsInProgress() const { return sessionPool_ ? sessionPool_->CheckedOut() : 0; }

driver::CursorOptions Client::createBaseCursorOptions() const {
  driver::CursorOptions o;
  o.CommandMonitor = monitor_;
  o.Crypt = cryptFLE_;
  o.ServerAPI = serverAPI_;
  return o;
}

base::Status Client::validSession(const driver::session::Client* sess) const {
  if (sess != nullptr && sess->ClientID != id_) return ErrWrongClient();
  return nullptr;
}

base::Result<std::shared_ptr<driver::session::Client>> Client::operationSession(const base::Context& ctx) const {
  std::shared_ptr<driver::session::Client> sess = sessionFromContext(ctx);
  if (sess) {
    KL_RETURN_IF_ERROR(validSession(sess.get()));
    return sess;
  }
  if (!sessionPool_) return sess;
  KL_ASSIGN_OR_RETURN(sess, driver::session::NewClientSession(sessionPool_, id_));
  sess->IsImplicit = true;
  return sess;
}

void closeImplicitSession(const std::shared_ptr<driver::session::Client>& sess) {
  if (sess && sess->IsImplicit) sess->EndSession();
}

std::pair<std::string, std::string> splitNamespace(std::string_view ns) {
  size_t dot = ns.find('.');
  if (dot == std::string_view::npos) return {"", std::string(ns)};
  return {std::string(ns.substr(0, dot)), std::string(ns.substr(dot + 1))};
}

base::Result<ListDatabasesResult> Client::ListDatabases(const base::Context& ctx, Encodable filter,
                                                        const std::vector<options::ListDatabasesOptions>& opts) const {
  KL_ASSIGN_OR_RETURN(std::shared_ptr<driver::session::Client> sess, operationSession(ctx));
  implicitSessionGuard guard{sess};
  KL_ASSIGN_OR_RETURN(bsoncore::Buffer f, marshalDocument(filter, quarn::encodeContext(bsonOpts_.get(), *registry_)));
  description::SelectorPtr selector =
      makeReadPrefSelector(sess,
                           description::CompositeSelector({description::ReadPrefSelector(readpref::Primary()),
                                                           description::LatencySelector(localThreshold_)}),
                           localThreshold_);
  options::ListDatabasesOptions o = options::MergeListDatabasesOptions(opts);
  auto op = driver::operation::ListDatabases::NewListDatabases(std::move(f));
  op.Session(sess)
      .ReadPreference(readPreference_)
      .CommandMonitor(monitor_)
      .ServerSelector(selector)
      .ClusterClock(clock_)
      .Database("admin")
      .Deployment(deployment_)
      .Crypt(cryptFLE_)
      .ServerAPI(serverAPI_)
      .Authenticator(authenticator_);
  if (o.NameOnly) op.NameOnly(*o.NameOnly);
  if (o.AuthorizedDatabases) op.AuthorizedDatabases(*o.AuthorizedDatabases);
  if (retryReads_) op.Retry(driver::RetryMode::RetryOncePerCommand);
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
