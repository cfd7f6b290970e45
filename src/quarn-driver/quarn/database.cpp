/*
 * Turns calls on a database handle into driver operations: settings are resolved once at
 * construction, then read by the methods that build and execute each operation. Commands and
 * listings take a session from the client and keep it in a guard while they work; when the result
 * is a Cursor, the session is released to it, and the Cursor ends an implicit one. Drops and
 * creates go through one shared helper that chooses session and write concern, and plain
 * collections, views and encrypted collections meet in the same create step. Listing names or
 * specifications is built on the general listing and reads its Cursor to the end.
 */
#include "quarn-driver/quarn/database.h"

#include "quarn-driver/driver/errors.h"
#include "quarn-driver/driver/operation/command.h"
#include "quarn-driver/driver/operation/create.h"
#include "quarn-driver/driver/operation/drop.h"
#include "quarn-driver/driver/operation/list_collections.h"
#include "quarn-driver/quarn/client.h"
#include "quarn-driver/quarn/collection.h"
#include "quarn-driver/quarn/collection_internal.h"
#include "quarn-driver/quarn/error_mapping.h"
#include "quarn-driver/quarn/index_view.h"
#include "quarn-driver/quarn/statements.h"

namespace quarn {

// The client must not be null: its settings and latency threshold are read here without a check.
// An option left unset falls back to the client's value. The parameter has already been moved from
// when the body runs, so the body has to read client_.
Database::Database(std::shared_ptr<const quarn::Client> client, std::string name,
                   const std::vector<options::DatabaseOptions>& opts)
    : client_(std::move(client)), name_(std::move(name)) {
  options::DatabaseOptions o = options::MergeDatabaseOptions(opts);
  readConcern_ = o.ReadConcern ? o.ReadConcern : client_->internals().readConcern;
  writeConcern_ = o.WriteConcern ? o.WriteConcern : client_->internals().writeConcern;
  readPreference_ = o.ReadPreference ? o.ReadPreference : client_->internals().readPreference;
  bsonOpts_ = o.BSONOptions ? o.BSONOptions : client_->internals().bsonOpts;
  registry_ = o.Registry ? o.Registry : client_->internals().registry;
  // Both selectors share one latency rule built from the client's threshold. readPreference_ has
  // to be settled before this point, because the read selector is built from it once and not
  // refreshed later.
  description::SelectorPtr latency = description::LatencySelector(client_->internals().localThreshold);
  readSelector_ = description::CompositeSelector({description::ReadPrefSelector(readPreference_), latency});
  writeSelector_ = description::CompositeSelector({description::WriteSelector(), latency});
}

// The return type is written with its namespace because inside Database the plain name Collection
// means this method, not the class.
quarn::Collection Database::Collection(std::string name, const std::vector<options::CollectionOptions>& opts) const {
  return quarn::Collection(*this, std::move(name), opts);
}

// Gathers the handle's settings and leaves the work to aggregate. Both selectors and both concerns
// go along because the choice between reading and writing is not made here, and opts are handed
// over unmerged.
base::Result<std::unique_ptr<Cursor>> Database::Aggregate(const base::Context& ctx, Encodable pipeline,
                                                          const std::vector<options::AggregateOptions>& opts) const {
  aggregateParams a;
  a.ctx = ctx;
  a.pipeline = pipeline;
  a.client = client_;
  a.registry = registry_;
  a.readConcern = readConcern_;
  a.writeConcern = writeConcern_;
  a.retryRead = client_->internals().retryReads;
  a.db = name_;
  a.readSelector = readSelector_;
  a.writeSelector = writeSelector_;
  a.readPreference = readPreference_;
  a.opts = opts;
  return aggregate(a);
}

// Carries a built command and its session from processRunCommand to the caller that executes it.
// The session arrives released from its guard, so the receiver must put it under a guard of its
// own before doing anything that can return early.
struct Database::runCommandPrep {
  driver::operation::Command op;
  std::shared_ptr<driver::session::Client> sess;
};

// Builds a command without executing it; cursor chooses between the form that yields a batch
// cursor and the one that yields a single reply. Errors come back unmapped, and the guard covers
// the session on each early return until the last line releases it.
base::Result<Database::runCommandPrep> Database::processRunCommand(
    const base::Context& ctx, Encodable cmd, bool cursor, const std::vector<options::RunCmdOptions>& opts) const {
  KL_ASSIGN_OR_RETURN(std::shared_ptr<driver::session::Client> sess, client_->internals().operationSession(ctx));
  implicitSessionGuard guard{sess};
  // The primary default stands first in the list and the caller's options follow, so a read
  // preference given by the caller takes precedence in the merge. The handle's own readPreference_
  // is not consulted for commands.
  options::RunCmdOptions def;
  def.ReadPreference = readpref::Primary();
  std::vector<options::RunCmdOptions> all{def};
  all.insert(all.end(), opts.begin(), opts.end());
  options::RunCmdOptions o = options::MergeRunCmdOptions(all);
  // With no read preference given, the primary default passes this check. A caller who asks for a
  // secondary while a transaction is running gets the error before the command is encoded.
  if (transactionRunning(sess) && o.ReadPreference && o.ReadPreference->Mode() != readpref::Mode::Primary) {
    return base::NewError("read preference in a transaction must be primary");
  }
  // Key order matters in a command document and an unordered map cannot promise one, so such a map
  // is refused instead of being encoded in an arbitrary order.
  if (cmd.isUnorderedMap()) return base::MakeError<ErrMapForOrderedArgument>("cmd");
  KL_ASSIGN_OR_RETURN(bsoncore::Buffer doc, marshalDocument(cmd, quarn::encodeContext(bsonOpts_.get(), *registry_)));
  description::SelectorPtr selector =
      description::CompositeSelector({description::ReadPrefSelector(o.ReadPreference),
                                      description::LatencySelector(client_->internals().localThreshold)});
  // A session pinned to a server must keep using it, so the selector is wrapped only in that case;
  // without a pin the read preference and latency rules decide alone.
  if (sess && sess->PinnedServer) selector = makePinnedSelector(sess, selector);
  // Just one branch of the conditional is evaluated, so doc is moved once. The cursor form also
  // needs the client's base cursor options, which govern the batch cursor made from the reply.
  driver::operation::Command op = cursor ? driver::operation::Command::NewCursorCommand(
                                               std::move(doc), client_->internals().createBaseCursorOptions())
                                         : driver::operation::Command::NewCommand(std::move(doc));
  op.Session(sess)
      .CommandMonitor(client_->internals().monitor)
      .ServerSelector(selector)
      .ClusterClock(client_->internals().clock)
      .Database(name_)
      .Deployment(client_->internals().deployment)
      .Crypt(client_->internals().crypt)
      .ReadPreference(o.ReadPreference)
      .ServerAPI(client_->internals().serverAPI)
      .Timeout(client_->Timeout())
      .Logger(client_->internals().logger)
      .Authenticator(client_->internals().authenticator);
  if (o.DocumentSequence) {
    op.Sequence(driver::RawSequence{o.DocumentSequence->Identifier, o.DocumentSequence->Documents});
  }
  // The release comes last: until here a failure leaves the session with the guard, and from here
  // on it belongs to the caller.
  return runCommandPrep{std::move(op), guard.release()};
}

// Failures travel inside the SingleResult, since there is no separate status to return. The
// session needs to last only until this method returns, because no further batches are fetched for
// a single reply.
SingleResult Database::RunCommand(const base::Context& ctx, Encodable cmd,
                                  const std::vector<options::RunCmdOptions>& opts) const {
  base::Result<runCommandPrep> prep = processRunCommand(ctx, cmd, false, opts);
  if (!prep.ok()) return SingleResult(prep.error());
  implicitSessionGuard guard{prep->sess};
  base::Status st = prep->op.Execute(ctx);
  // The reply is passed on together with the error, so a failed command still hands over whatever
  // Result holds. An empty base::Error stands for success.
  base::Error err = st.ok() ? base::Error() : processWriteError(st.error()).err;
  return SingleResult(ctx, prep->op.Result(), err, bsonOpts_, registry_);
}

// Like RunCommand up to execution, but the session outlives the call: later batches are fetched
// under it, so it goes to the Cursor. On the error returns before that, the guard still holds it.
base::Result<std::unique_ptr<Cursor>> Database::RunCommandCursor(
    const base::Context& ctx, Encodable cmd, const std::vector<options::RunCmdOptions>& opts) const {
  base::Result<runCommandPrep> prep = processRunCommand(ctx, cmd, true, opts);
  if (!prep.ok()) return replaceErrors(prep.error());
  implicitSessionGuard guard{prep->sess};
  if (base::Status st = prep->op.Execute(ctx); !st.ok()) {
    // This case is tested before the general mapping so that a command whose reply has no cursor,
    // which is a matter of calling the wrong method, gets a message naming the right one.
    if (base::Is(st.error(), driver::ErrNoCursor())) {
      return base::NewError("database response does not contain a cursor; try using RunCommand instead");
    }
    return replaceErrors(st.error());
  }
  base::Result<std::unique_ptr<driver::BatchCursor>> bc = prep->op.ResultCursor();
  if (!bc.ok()) return replaceErrors(bc.error());
  return Cursor::newCursorWithSession(wrapBatchCursor(std::move(*bc)), bsonOpts_, registry_, guard.release());
}

namespace {
// Runs a database-level write (dropDatabase, create) under the operation's session and the handle's write
// concern (none inside a transaction; no session for an unacknowledged one).
template <typename Op>
base::Status runDatabaseWrite(const base::Context& ctx, const Client& client, const std::string& db,
                              const std::shared_ptr<const writeconcern::WriteConcern>& handleWC,
                              const description::SelectorPtr& writeSelector, Op& op) {
  // Errors are returned as the driver gave them, and callers map them. Drop depends on this,
  // because it inspects the driver's error type before mapping.
  KL_ASSIGN_OR_RETURN(std::shared_ptr<driver::session::Client> sess, client.internals().operationSession(ctx));
  implicitSessionGuard guard{sess};
  // The acknowledgement test must use the concern that will really be sent. Inside a transaction
  // that is null, so an unacknowledged concern on the handle does not decide whether the
  // transaction's session is kept.
  std::shared_ptr<const writeconcern::WriteConcern> wc = transactionRunning(sess) ? nullptr : handleWC;
  // opSess may be null while the guard still holds sess, so an implicit session that the operation
  // does not use is nevertheless looked after. The server selector below is built from opSess too,
  // keeping it in step with the session sent.
  std::shared_ptr<driver::session::Client> opSess = ackWrite(wc) ? sess : nullptr;
  op.Session(opSess)
      .WriteConcern(wc)
      .CommandMonitor(client.internals().monitor)
      .ServerSelector(makePinnedSelector(opSess, writeSelector))
      .ClusterClock(client.internals().clock)
      .Database(db)
      .Deployment(client.internals().deployment)
      .Crypt(client.internals().crypt)
      .ServerAPI(client.internals().serverAPI)
      .Authenticator(client.internals().authenticator);
  return op.Execute(ctx);
}
}  // namespace

// Dropping a database that does not exist counts as success, so a repeated drop is harmless to the
// caller. The cast yields null for errors of another type, and these fall through to the mapping.
base::Status Database::Drop(const base::Context& ctx) const {
  auto op = driver::operation::DropDatabase::NewDropDatabase();
  base::Status st = runDatabaseWrite(ctx, *client_, name_, writeConcern_, writeSelector_, op);
  if (st.ok()) return nullptr;
  if (const auto* de = dynamic_cast<const driver::Error*>(st.error().get()); de != nullptr && de->NamespaceNotFound()) {
    return nullptr;  // the database did not exist
  }
  return replaceErrors(st.error());
}

base::Result<std::unique_ptr<Cursor>> Database::ListCollections(
    const base::Context& ctx, Encodable filter, const std::vector<options::ListCollectionsOptions>& opts) const {
  // The filter is encoded before a session is requested, so a filter that cannot be encoded fails
  // without taking one.
  KL_ASSIGN_OR_RETURN(bsoncore::Buffer f, marshalDocument(filter, quarn::encodeContext(bsonOpts_.get(), *registry_)));
  KL_ASSIGN_OR_RETURN(std::shared_ptr<driver::session::Client> sess, client_->internals().operationSession(ctx));
  implicitSessionGuard guard{sess};
  description::SelectorPtr selector = makeReadPrefSelector(
      sess,
      description::CompositeSelector({description::ReadPrefSelector(readpref::Primary()),
                                      description::LatencySelector(client_->internals().localThreshold)}),
      client_->internals().localThreshold);
  options::ListCollectionsOptions o = options::MergeListCollectionsOptions(opts);
  auto op = driver::operation::ListCollections::NewListCollections(std::move(f));
  op.Session(sess)
      .ReadPreference(readPreference_)
      .CommandMonitor(client_->internals().monitor)
      .ServerSelector(selector)
      .ClusterClock(client_->internals().clock)
      .Database(name_)
      .Deployment(client_->internals().deployment)
      .Crypt(client_->internals().crypt)
      .ServerAPI(client_->internals().serverAPI)
      .Timeout(client_->Timeout())
      .Authenticator(client_->internals().authenticator);
  // The batch size is set in two places: on the operation, for the listing command itself, and in
  // the cursor options, for the batch cursor built from its reply. Setting just one would let the
  // two differ.
  driver::CursorOptions cursorOpts = client_->internals().createBaseCursorOptions();
  if (o.NameOnly) op.NameOnly(*o.NameOnly);
  if (o.BatchSize) {
    op.BatchSize(*o.BatchSize);
    cursorOpts.BatchSize = *o.BatchSize;
  }
  if (o.AuthorizedCollections) op.AuthorizedCollections(*o.AuthorizedCollections);
  // When the client has retryable reads switched off, the retry mode is not touched and the
  // operation keeps its own default.
  if (client_->internals().retryReads) op.Retry(driver::RetryMode::RetryOncePerCommand);
  if (base::Status st = op.Execute(ctx); !st.ok()) return replaceErrors(st.error());
  base::Result<std::unique_ptr<driver::BatchCursor>> bc = op.Result(cursorOpts);
  if (!bc.ok()) return replaceErrors(bc.error());
  // The session passes to the Cursor together with the batch cursor. If the first batch already
  // held the whole listing, the server cursor's ID is 0 and the Cursor ends an implicit session at
  // once; otherwise it does so when exhausted or closed.
  return Cursor::newCursorWithSession(wrapBatchCursor(std::move(*bc)), bsonOpts_, registry_, guard.release());
}

base::Result<std::vector<std::string>> Database::ListCollectionNames(
    const base::Context& ctx, Encodable filter, const std::vector<options::ListCollectionsOptions>& opts) const {
  // opts is const, so a copy is extended. The name-only entry is appended last to take precedence
  // in the merge, even over a caller's explicit false.
  std::vector<options::ListCollectionsOptions> all = opts;
  options::ListCollectionsOptions nameOnly;
  nameOnly.NameOnly = true;
  all.push_back(nameOnly);
  KL_ASSIGN_OR_RETURN(std::unique_ptr<Cursor> cur, ListCollections(ctx, filter, all));
  // Declared after cur and therefore destroyed before it, so the raw pointer is still valid when
  // Close runs. This covers the early returns inside the loop as well as the normal end.
  struct closer {
    Cursor* c;
    // After a full read the server cursor is gone; on any other way out the reading error is the answer.
    ~closer() { (void)c->Close(base::Context::Background()); }
  } closeOnReturn{cur.get()};
  std::vector<std::string> names;
  while (cur->Next(ctx)) {
    // Current is a view into the cursor's batch, so the name is taken out as an owned string
    // before the next call to Next. One entry with a missing or non-string name fails the whole
    // call, and the names collected so far are discarded.
    KL_ASSIGN_OR_RETURN(bson::RawValue v, cur->Current.LookupErr("name"));
    std::optional<std::string> name = v.StringValueOK();
    if (!name) {
      return base::NewError("incorrect type for 'name'. got " + bson::bsontype::String(v.Type) + ". want " +
                            bson::bsontype::String(bson::bsontype::Type::String));
    }
    names.push_back(std::move(*name));
  }
  // Next returns false both at the end of the listing and on a failure; without this check a
  // listing cut short would look complete.
  if (cur->Err()) return cur->Err();
  return names;
}

base::Result<std::vector<CollectionSpecification>> Database::ListCollectionSpecifications(
    const base::Context& ctx, Encodable filter, const std::vector<options::ListCollectionsOptions>& opts) const {
  KL_ASSIGN_OR_RETURN(std::unique_ptr<Cursor> cur, ListCollections(ctx, filter, opts));
  std::vector<CollectionSpecification> specs;
  // All closes the cursor on each way out, so no closer is needed here, unlike in
  // ListCollectionNames.
  KL_RETURN_IF_ERROR(cur->All(ctx, &specs));
  for (CollectionSpecification& s : specs) {
    // Fills in the full namespace where the listing left it empty: in database shop, the index of
    // collection orders gets shop.orders. A namespace already present is kept, and a collection
    // without an ID index is passed over.
    if (s.IDIndex && s.IDIndex->Namespace.empty()) s.IDIndex->Namespace = name_ + "." + s.Name;
  }
  return specs;
}

base::Status Database::CreateCollection(const base::Context& ctx, const std::string& name,
                                        const std::vector<options::CreateCollectionOptions>& opts) const {
  options::CreateCollectionOptions o = options::MergeCreateCollectionOptions(opts);
  // The client refuses automatic encryption, so its map of encrypted fields is always empty: only the
  // options can name encrypted fields.
  if (!o.EncryptedFields.IsEmpty()) return createEncryptedCollection(ctx, name, o);
  KL_ASSIGN_OR_RETURN(driver::operation::Create op, createCollectionOperation(name, o));
  return executeCreate(ctx, op);
}

// Translates the options into a create operation without contacting the server. An option that was
// not set is not passed on, so the operation can tell unset from an explicit zero or false.
// Encrypted fields are not handled here; createEncryptedCollection adds them afterwards.
base::Result<driver::operation::Create> Database::createCollectionOperation(
    const std::string& name, const options::CreateCollectionOptions& o) const {
  bson::EncodeContext ec = quarn::encodeContext(bsonOpts_.get(), *registry_);
  auto op = driver::operation::Create::NewCreate(name);
  // Captures ec by reference, so the lambda must not outlive this function.
  const auto doc = [&](const bson::primitive::Any& v) { return marshalDocument(encodableOf(v), ec); };
  if (o.Capped) op.Capped(*o.Capped);
  if (!o.ChangeStreamPreAndPostImages.IsEmpty()) {
    KL_ASSIGN_OR_RETURN(bsoncore::Buffer d, doc(o.ChangeStreamPreAndPostImages));
    op.ChangeStreamPreAndPostImages(std::move(d));
  }
  if (o.Collation) op.Collation(collationBytes(*o.Collation));
  // Setting DefaultIndexOptions without a storage engine still sends a document, an empty one. The
  // offset kept in start lets AppendDocumentEnd go back and write the length that a BSON document
  // begins with.
  if (o.DefaultIndexOptions) {
    bsoncore::Buffer idx;
    int32_t start = bsoncore::AppendDocumentStart(idx);
    if (!o.DefaultIndexOptions->StorageEngine.IsEmpty()) {
      KL_ASSIGN_OR_RETURN(bsoncore::Buffer se, doc(o.DefaultIndexOptions->StorageEngine));
      bsoncore::AppendDocumentElement(idx, "storageEngine", bsoncore::ByteView(se.data(), se.size()));
    }
    KL_RETURN_IF_ERROR(bsoncore::AppendDocumentEnd(idx, start));
    op.IndexOptionDefaults(std::move(idx));
  }
  if (o.MaxDocuments) op.Max(*o.MaxDocuments);
  if (o.SizeInBytes) op.Size(*o.SizeInBytes);
  if (!o.StorageEngine.IsEmpty()) {
    KL_ASSIGN_OR_RETURN(bsoncore::Buffer d, doc(o.StorageEngine));
    op.StorageEngine(std::move(d));
  }
  if (o.ValidationAction) op.ValidationAction(*o.ValidationAction);
  if (o.ValidationLevel) op.ValidationLevel(*o.ValidationLevel);
  if (!o.Validator.IsEmpty()) {
    KL_ASSIGN_OR_RETURN(bsoncore::Buffer d, doc(o.Validator));
    op.Validator(std::move(d));
  }
  if (o.ExpireAfterSeconds) op.ExpireAfterSeconds(*o.ExpireAfterSeconds);
  if (o.TimeSeriesOptions) {
    const options::TimeSeriesOptions& ts = *o.TimeSeriesOptions;
    bsoncore::Buffer t;
    int32_t start = bsoncore::AppendDocumentStart(t);
    bsoncore::AppendStringElement(t, "timeField", ts.TimeField);
    if (ts.MetaField) bsoncore::AppendStringElement(t, "metaField", *ts.MetaField);
    if (ts.Granularity) bsoncore::AppendStringElement(t, "granularity", *ts.Granularity);
    // duration_cast cuts fractions toward zero: 90 seconds is sent as 90, while 1900 milliseconds
    // becomes 1.
    const auto seconds = [](options::Duration d) {
      return std::chrono::duration_cast<std::chrono::seconds>(d).count();
    };
    if (ts.BucketMaxSpan) bsoncore::AppendInt64Element(t, "bucketMaxSpanSeconds", seconds(*ts.BucketMaxSpan));
    if (ts.BucketRounding) bsoncore::AppendInt64Element(t, "bucketRoundingSeconds", seconds(*ts.BucketRounding));
    KL_RETURN_IF_ERROR(bsoncore::AppendDocumentEnd(t, start));
    op.TimeSeries(std::move(t));
  }
  if (!o.ClusteredIndex.IsEmpty()) {
    KL_ASSIGN_OR_RETURN(bsoncore::Buffer d, doc(o.ClusteredIndex));
    op.ClusteredIndex(std::move(d));
  }
  return op;
}

// Finds the name of a state collection for an encrypted one. With suffix esc the field looked up
// is escCollection; if it is absent, data collection patients gives enxcol_.patients.esc. Only
// absence leads to this default: a failed lookup of another kind or a value that is not a string
// is an error.
base::Result<std::string> GetEncryptedStateCollectionName(bsoncore::Document efDoc, const std::string& dataCollection,
                                                          const std::string& suffix) {
  const std::string field = suffix + "Collection";
  base::Result<bsoncore::Value> v = efDoc.LookupErr(field);
  if (!v.ok()) {
    if (base::Is(v.error(), bsoncore::ErrElementNotFound())) return "enxcol_." + dataCollection + "." + suffix;
    return v.error();
  }
  std::optional<std::string> name = v->StringValueOK();
  if (!name) return base::NewError("expected string for '" + field + "', got: " + bson::bsontype::String(v->Type));
  return *name;
}

// Works in a fixed order: encode the fields, check the server, create the state collections, then
// the data collection, then its index. The first failure ends the call, and whatever was created
// before it stays.
base::Status Database::createEncryptedCollection(const base::Context& ctx, const std::string& name,
                                                 const options::CreateCollectionOptions& o) const {
  bson::EncodeContext ec = quarn::encodeContext(bsonOpts_.get(), *registry_);
  base::Result<bsoncore::Buffer> ef = marshalDocument(encodableOf(o.EncryptedFields), ec);
  if (!ef.ok()) return base::Wrap(ef.error(), "error transforming document");
  // efDoc is a view into the buffer held by ef, so that buffer must stay in place until the state
  // names have been looked up.
  bsoncore::Document efDoc(bsoncore::ByteView(ef->data(), ef->size()));
  {
    base::Result<std::shared_ptr<driver::Server>> server =
        client_->internals().deployment->SelectServer(ctx, *description::WriteSelector());
    if (!server.ok()) return base::Wrap(server.error(), "error selecting server to check maxWireVersion");
    base::Result<std::shared_ptr<driver::Connection>> conn = (*server)->Connection(ctx);
    if (!conn.ok()) return base::Wrap(conn.error(), "error getting connection to check maxWireVersion");
    // The version range is copied out of the description, so it can still be read after the
    // connection is closed on the next line.
    const std::optional<description::VersionRange> wv = (*conn)->Description().WireVersion;
    (void)(*conn)->Close();  // only its description was read: handing it back to the pool decides nothing
    constexpr int32_t kMinWireVersion = 21;
    // A server that reports no version range counts as 0 and is refused. A maximum of 20 fails the
    // check and 21 passes. The check comes before the first create, so a refused server is left
    // unchanged.
    const int32_t max = wv ? wv->Max : 0;
    if (max < kMinWireVersion) {
      return base::NewError(
          "Driver support of Umbrafield is incompatible with server. Upgrade server to use Umbrafield. Got "
          "maxWireVersion " +
          std::to_string(max) + " but need maxWireVersion >= " + std::to_string(kMinWireVersion));
    }
  }
  for (const char* suffix : {"esc", "ecoc"}) {
    KL_ASSIGN_OR_RETURN(std::string stateName, GetEncryptedStateCollectionName(efDoc, name, suffix));
    options::CreateCollectionOptions state;
    // State collections are clustered on _id with a unique key, and nothing else from the caller's
    // options is applied to them.
    state.ClusteredIndex = bson::primitive::D{{"key", bson::primitive::D{{"_id", int32_t(1)}}}, {"unique", true}};
    KL_ASSIGN_OR_RETURN(driver::operation::Create op, createCollectionOperation(stateName, state));
    KL_RETURN_IF_ERROR(executeCreate(ctx, op));
  }
  KL_ASSIGN_OR_RETURN(driver::operation::Create op, createCollectionOperation(name, o));
  // The buffer is given away only now, after the last use of efDoc, whose bytes it holds.
  op.EncryptedFields(std::move(*ef));
  KL_RETURN_IF_ERROR(executeCreate(ctx, op));
  IndexModel safeContent;
  safeContent.Keys = bson::primitive::D{{"__safeContent__", int32_t(1)}};
  // The index is created through an ordinary collection handle from this database, so it inherits
  // the database's settings; it comes last because it belongs to the collection just created.
  base::Result<std::string> idx = Collection(name).Indexes().CreateOne(ctx, safeContent);
  if (!idx.ok()) return base::Wrap(idx.error(), "error creating safeContent index");
  return nullptr;
}

// A view is made by the same create operation as a collection, with its source and pipeline set.
// The pipeline is encoded first, so one that cannot be encoded fails before an operation exists.
base::Status Database::CreateView(const base::Context& ctx, const std::string& viewName, const std::string& viewOn,
                                  Encodable pipeline, const std::vector<options::CreateViewOptions>& opts) const {
  KL_ASSIGN_OR_RETURN(encodedPipeline p,
                      marshalAggregatePipeline(pipeline, quarn::encodeContext(bsonOpts_.get(), *registry_)));
  auto op = driver::operation::Create::NewCreate(viewName);
  op.ViewOn(viewOn).Pipeline(std::move(p.array));
  options::CreateViewOptions o = options::MergeCreateViewOptions(opts);
  if (o.Collation) op.Collation(collationBytes(*o.Collation));
  return executeCreate(ctx, op);
}

// The common last step of the create methods: runs the operation under the handle's write concern
// and write selector, and maps a driver error once, so callers return its status as it is.
base::Status Database::executeCreate(const base::Context& ctx, driver::operation::Create& op) const {
  base::Status st = runDatabaseWrite(ctx, *client_, name_, writeConcern_, writeSelector_, op);
  if (!st.ok()) return replaceErrors(st.error());
  return nullptr;
}

}  // namespace quarn
