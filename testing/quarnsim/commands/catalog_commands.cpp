// listDatabases, listCollections, listIndexes, create, drop, dropDatabase, createIndexes, dropIndexes and
// renameCollection.
#include <algorithm>
#include <functional>
#include <set>

#include "testing/quarnsim/commands/args.h"
#include "testing/quarnsim/commands/batches.h"
#include "testing/quarnsim/commands/catalog_stages.h"
#include "testing/quarnsim/commands/collection_uuid.h"
#include "testing/quarnsim/commands/commands.h"
#include "testing/quarnsim/commands/rename_across.h"
#include "testing/quarnsim/commands/select.h"
#include "testing/quarnsim/commands/views.h"
#include "testing/quarnsim/query/filter.h"
#include "testing/quarnsim/query/pipeline.h"
#include "testing/quarnsim/server/error_codes.h"
#include "testing/quarnsim/server/server_state.h"
#include "testing/quarnsim/storage/codec.h"
#include "testing/quarnsim/storage/compare.h"
#include "testing/quarnsim/storage/errors.h"

namespace quarnsim::commands {

using server::CommandContext;
using server::CommandReply;
using server::CommandRequest;
using storage::Fail;
using storage::Field;
using storage::Type;
using storage::Value;
namespace code = server::code;

namespace {

constexpr int32_t kInvalidIndexSpecificationOption = 197;
constexpr int32_t kCannotConvertIndexToUnique = 359;
constexpr int32_t kOptionNotSupportedOnView = 167;

// Fields every command may carry that say nothing about the command itself.
bool isGenericField(std::string_view name) {
  // create and createView skip these names. One missing from the set would be stored as a
  // collection option by create and refused by createView. The transparent comparator lets a
  // string_view be looked up without building a string.
  static const std::set<std::string, std::less<>> kGeneric = {"$db",
                                                              "lsid",
                                                              "txnNumber",
                                                              "$clusterTime",
                                                              "writeConcern",
                                                              "readConcern",
                                                              "$readPreference",
                                                              "comment",
                                                              "maxTimeMS",
                                                              "apiVersion",
                                                              "apiStrict",
                                                              "apiDeprecationErrors",
                                                              "autocommit",
                                                              "startTransaction",
                                                              "$audit",
                                                              "$client",
                                                              "mayBypassWriteBlocking",
                                                              "collectionUUID"};
  return kGeneric.count(name) != 0;
}

// Encodes a listing entry into the stored-bytes form that listingReply batches and cursors hold.
storage::OwnedDocument stored(Value doc) { return storage::OwnedDocument::Adopt(storage::EncodeDocument(doc)); }

// The cursor sub-document's batchSize ({cursor: {batchSize: n}}), 0 for none.
base::Result<int64_t> cursorBatchSize(const Args& args) {
  // An absent cursor document reads as an empty one, so both {} and no cursor at all end in the
  // fallback below.
  KL_ASSIGN_OR_RETURN(Value cursor, args.Document("cursor"));
  Args inner(cursor, args.name() + ".cursor");
  KL_ASSIGN_OR_RETURN(auto n, inner.Int("batchSize", true));
  // The fallback is -1, not 0, because listingReply takes an explicit 0 as a request for an empty
  // first batch.
  return n.value_or(kNoBatchLimit);
}

// Sends the first batch and parks the rest in a cursor. With 5 entries and a batchSize of 2, n is
// 2, the cursor keeps 3 and the reply carries its id. With no batchSize, only the byte budget
// splits the listing.
CommandReply listingReply(Backend& b, CommandContext& ctx, const std::string& db, const std::string& ns,
                          std::deque<storage::OwnedDocument> docs, int64_t batchSize) {
  size_t n = BatchLength(docs, batchSize, MaxReplyBytes(ctx));
  // BatchLength reads 0 as no count limit, so the empty first batch has to be forced here. The
  // entries then all wait in the cursor.
  if (batchSize == 0) n = 0;
  int64_t id = 0;
  // A cursor is opened only when something is left over; otherwise the id stays 0, which tells the
  // client that the listing is complete.
  if (n < docs.size()) {
    auto c = std::make_unique<Cursor>();
    c->db = db;
    c->ns = ns;
    // The remainder is copied, not moved, and `docs` stays whole for CursorReplyBytes, which reads
    // its first n entries.
    c->pending.assign(docs.begin() + static_cast<std::ptrdiff_t>(n), docs.end());
    id = b.cursors.Open(std::move(c));
  }
  return CommandReply::Success(CursorReplyBytes("firstBatch", docs, n, id, ns));
}

base::Result<CommandReply> listDatabases(Backend& b, CommandContext&, const CommandRequest& req) {
  KL_ASSIGN_OR_RETURN(Value cmd, DecodeCommand(req));
  Args args(cmd, "listDatabases");
  KL_ASSIGN_OR_RETURN(Value filterDoc, args.Document("filter"));
  KL_ASSIGN_OR_RETURN(auto nameOnly, args.Bool("nameOnly"));
  // The filter is parsed before the engine is entered, so a bad filter fails without reading the
  // catalog.
  KL_ASSIGN_OR_RETURN(query::Filter filter, query::Filter::Parse(filterDoc));
  bool namesOnly = nameOnly.value_or(false);
  int64_t total = 0;
  Value dbs = b.engine.Read([&](const storage::Catalog& cat) {
    Value out = Value::OfType(Type::kArray);
    for (const auto& [name, db] : cat.databases) {
      // The size is the sum of the encoded lengths of the documents in all collections of the
      // database. Indexes add nothing, so a database whose collections hold no documents counts as
      // empty.
      int64_t size = 0;
      for (const auto& [cname, c] : db.collections) {
        for (const auto& [rid, d] : c->records) size += static_cast<int64_t>(d.size());
      }
      Value entry = Value::Doc({{"name", Value::String(name)}});
      if (!namesOnly) {
        entry.append("sizeOnDisk", Value::Int64(size));
        entry.append("empty", Value::Bool(size == 0));
      }
      // The filter sees the entry as it will be sent. With nameOnly it therefore has only `name`
      // to match on, and a condition on sizeOnDisk meets a missing field.
      if (!filter.Matches(entry)) continue;
      // Added after the filter, so totalSize covers only the databases listed.
      total += size;
      out.elems.push_back(std::move(entry));
    }
    return out;
  });
  Value reply = Value::Doc({{"databases", std::move(dbs)}});
  if (!namesOnly) {
    reply.append("totalSize", Value::Int64(total));
    // Integer division rounds down: 1500000 bytes are reported as 1.
    reply.append("totalSizeMb", Value::Int64(total / (1024 * 1024)));
  }
  return Reply(reply);
}

base::Result<CommandReply> listCollections(Backend& b, CommandContext& ctx, const CommandRequest& req) {
  KL_ASSIGN_OR_RETURN(Value cmd, DecodeCommand(req));
  Args args(cmd, "listCollections");
  KL_RETURN_IF_ERROR(CheckDbName(req.db));
  KL_ASSIGN_OR_RETURN(Value filterDoc, args.Document("filter"));
  KL_ASSIGN_OR_RETURN(auto nameOnly, args.Bool("nameOnly"));
  KL_ASSIGN_OR_RETURN(int64_t batchSize, cursorBatchSize(args));
  KL_ASSIGN_OR_RETURN(query::Filter filter, query::Filter::Parse(filterDoc));
  // Entries are built and encoded inside the read, so the reply made afterwards holds no reference
  // into the catalog.
  std::deque<storage::OwnedDocument> entries = b.engine.Read([&](const storage::Catalog& cat) {
    std::deque<storage::OwnedDocument> out;
    auto d = cat.databases.find(req.db);
    // An unknown database gives an empty listing and not an error, unlike listIndexes on an
    // unknown collection.
    if (d == cat.databases.end()) return out;
    for (const auto& [name, c] : d->second.collections) {
      Value entry = Value::Doc({{"name", Value::String(name)}, {"type", Value::String(CollectionType(*c))}});
      // A view's entry has neither a uuid nor an idIndex, and its info says readOnly. With
      // nameOnly neither branch runs, and the entry stays at name and type.
      if (!nameOnly.value_or(false) && IsView(*c)) {
        entry.append("options", c->options);
        entry.append("info", Value::Doc({{"readOnly", Value::Bool(true)}}));
      } else if (!nameOnly.value_or(false)) {
        entry.append("options", c->options);
        entry.append("info", Value::Doc({{"readOnly", Value::Bool(false)}, {"uuid", storage::UuidValue(c->uuid)}}));
        // The first index is taken to be the one on _id. create depends on the same position for
        // clustered collections, and dropIndexes for "*".
        entry.append("idIndex", c->indexes.front().spec.entry);
      }
      // Filtering comes after the entry is complete, so a filter may use options or info, but only
      // when nameOnly is off.
      if (filter.Matches(entry)) out.push_back(stored(std::move(entry)));
    }
    return out;
  });
  return listingReply(b, ctx, req.db, req.db + ".$cmd.listCollections", std::move(entries), batchSize);
}

base::Result<CommandReply> listIndexes(Backend& b, CommandContext& ctx, const CommandRequest& req) {
  KL_ASSIGN_OR_RETURN(Value cmd, DecodeCommand(req));
  Args args(cmd, "listIndexes");
  KL_ASSIGN_OR_RETURN(std::string coll, CheckedCollectionArg(args, req.db));
  KL_ASSIGN_OR_RETURN(int64_t batchSize, cursorBatchSize(args));
  std::string ns = req.db + "." + coll;
  // The return type is spelled out because the lambda returns errors as well as the deque, which
  // deduction could not unite.
  auto entries = b.engine.Read([&](const storage::Catalog& cat) -> base::Result<std::deque<storage::OwnedDocument>> {
    const storage::Collection* c = cat.find(req.db, coll);
    // Existence is checked before the view check, so a missing name is reported as a missing
    // namespace.
    if (c == nullptr) return Fail(code::kNamespaceNotFound, "ns does not exist: " + ns);
    KL_RETURN_IF_ERROR(CheckNotView(cat, req.db, coll));
    std::deque<storage::OwnedDocument> out;
    for (const storage::Index& ix : c->indexes) out.push_back(stored(ix.spec.entry));
    return out;
  });
  if (!entries.ok()) return entries.error();
  return listingReply(b, ctx, req.db, ns, std::move(entries).value(), batchSize);
}

// Call this only after the engine write has returned: the clock is read here, so an earlier call
// would report a time from before the change.
CommandReply wrote(CommandContext& ctx, const Value& fields) {
  CommandReply r = Reply(fields);
  // The replicated log gave each change its time; the reply reports the time reached.
  r.operationTime = ctx.server.clock().Now();
  return r;
}

// changeStreamPreAndPostImages as create and collMod take it: {enabled: <bool>}.
base::Status checkPreAndPostImages(const Args& args) {
  KL_ASSIGN_OR_RETURN(const Value* v, args.Get("changeStreamPreAndPostImages", {Type::kDocument}));
  if (v == nullptr) return nullptr;
  Args inner(*v, args.name() + ".changeStreamPreAndPostImages");
  // Only the error matters here. On success it is null, which is an ok status; a document without
  // `enabled`, such as {}, fails as a missing required field.
  return inner.Get("enabled", {Type::kBool}, true).error();
}

// What create and collMod check alike: the collection's name, the pre-image option.
base::Result<std::string> collectionOptionsArgs(const Args& args, std::string_view db) {
  // The name is checked before the option, so a request with both wrong is refused for its name.
  KL_ASSIGN_OR_RETURN(std::string coll, CheckedCollectionArg(args, db));
  KL_RETURN_IF_ERROR(checkPreAndPostImages(args));
  return coll;
}

// A view's definition as create and collMod take it: `viewOn` a collection name, `pipeline` an array of stages
// that a read through the view can run.
base::Status checkViewDefinition(const Args& args, bool viewOnRequired) {
  // create passes true for viewOnRequired. collMod passes false, since it may change the pipeline
  // alone or touch no view field at all.
  KL_ASSIGN_OR_RETURN(auto viewOn, args.String("viewOn", viewOnRequired));
  if (viewOn && viewOn->empty()) return Fail(code::kBadValue, "'viewOn' cannot be empty");
  KL_ASSIGN_OR_RETURN(const Value* pipeline, args.Get("pipeline", {Type::kArray}));
  if (pipeline != nullptr) {
    // Each stage has to be a document before the list reaches the pipeline parser.
    for (const Value& st : pipeline->elems) {
      if (!st.isDoc()) return Fail(code::kTypeMismatch, "'pipeline' must be an array of objects");
    }
    // The parsed pipeline is thrown away: parsing only serves to refuse a bad definition now
    // rather than at the first read. What gets stored is the array as the client sent it.
    KL_RETURN_IF_ERROR(query::Pipeline::Parse(pipeline->elems, false));
  }
  return nullptr;
}

// create {viewOn, pipeline?, collation?}: a view takes no collection option.
base::Result<CommandReply> createView(Backend& b, CommandContext& ctx, const CommandRequest& req, const Value& cmd,
                                      const Args& args, const std::string& view) {
  // create comes here when either viewOn or pipeline is present, so a missing viewOn means that
  // pipeline was given alone.
  if (cmd.get("viewOn") == nullptr) {
    return Fail(code::kBadValue, "'pipeline' requires 'viewOn' to also be specified");
  }
  KL_RETURN_IF_ERROR(checkViewDefinition(args, true));
  KL_ASSIGN_OR_RETURN(auto collation, CollationArg(args));
  // Field 0 is the command name with the view's name as its value, so the options start at 1. With
  // {create: "v", viewOn: "c", size: 5} the loop passes viewOn and refuses size.
  for (size_t k = 1; k < cmd.fields.size(); ++k) {
    const std::string& name = cmd.fields[k].name;
    if (isGenericField(name) || name == "viewOn" || name == "pipeline" || name == "collation") continue;
    return Fail(kOptionNotSupportedOnView, "option not supported on a view: " + name);
  }
  Value options = Value::Doc({{"viewOn", *cmd.get("viewOn")}});
  // An absent pipeline is stored as an empty array, so a new view's options hold one either way.
  options.append("pipeline", cmd.get("pipeline") ? *cmd.get("pipeline") : Value::OfType(Type::kArray));
  // A simple collation is left out, the same rule create applies to collections.
  if (collation && !IsSimpleCollation(*collation)) options.append("collation", *cmd.get("collation"));
  // error() drops the created collection's pointer and turns the result into the status this write
  // returns.
  KL_RETURN_IF_ERROR(b.engine.Write(
      [&](storage::Writer& w) -> base::Status { return w.CreateCollection(req.db, view, options, true).error(); }));
  return wrote(ctx, Value::OfType(Type::kDocument));
}

// A clustered collection's index as the catalog keeps it: {v: 2, key: {_id: 1}, name, unique: true}, from the
// create option {key: {_id: 1}, unique: true, name?, v?}.
base::Result<Value> clusteredIndexOption(const Value& arg) {
  // The type is checked by hand because create passes the raw field value and not one read through
  // Args::Get.
  if (!arg.isDoc()) {
    return Fail(kTypeMismatch, "BSON field 'create.clusteredIndex' is the wrong type '" +
                                   std::string(storage::TypeAlias(arg.type)) + "', expected type 'object'");
  }
  Args args(arg, "create.clusteredIndex");
  // Unknown fields are refused before the required ones are looked for, so {foo: 1} is reported
  // for foo and not for its missing key.
  for (const Field& f : arg.fields) {
    if (f.name != "key" && f.name != "unique" && f.name != "name" && f.name != "v") {
      return Fail(kUnknownField, "BSON field 'create.clusteredIndex." + f.name + "' is an unknown field.");
    }
  }
  KL_ASSIGN_OR_RETURN(const Value* key, args.Get("key", {Type::kDocument}, true));
  KL_ASSIGN_OR_RETURN(const Value* unique, args.Get("unique", {Type::kBool}, true));
  KL_ASSIGN_OR_RETURN(auto name, args.String("name"));
  KL_ASSIGN_OR_RETURN(auto v, args.Int("v", false));
  // The size test comes first, so front() is not reached for an empty key document.
  if (key->fields.size() != 1 || key->fields.front().name != "_id" ||
      storage::Compare(key->fields.front().value, Value::Int32(1)) != 0) {
    return Fail(code::kBadValue, "The clusteredIndex option is only supported for key: {_id: 1}");
  }
  if (!unique->b) return Fail(code::kBadValue, "The clusteredIndex option requires unique: true");
  // A missing version is accepted, and a given one has to be 2.
  if (v && *v != 2) return Fail(code::kBadValue, "Invalid clusteredIndex version: " + std::to_string(*v));
  // The entry is rebuilt and not copied, so its fields have one order and one set of types however
  // the client wrote them. Without a name it becomes "_id_"; create relies on the name being
  // there.
  return Value::Doc({{"v", Value::Int32(2)},
                     {"key", Value::Doc({{"_id", Value::Int32(1)}})},
                     {"name", Value::String(name.value_or("_id_"))},
                     {"unique", Value::Bool(true)}});
}

// The timeseries option as the catalog keeps it: {timeField, metaField?, granularity, bucketMaxSpanSeconds}, the
// granularity "seconds" unless given and the span following from it.
base::Result<Value> timeseriesOption(const Value& arg) {
  if (!arg.isDoc()) {
    return Fail(kTypeMismatch, "BSON field 'create.timeseries' is the wrong type '" +
                                   std::string(storage::TypeAlias(arg.type)) + "', expected type 'object'");
  }
  Args args(arg, "create.timeseries");
  // As with clusteredIndex, unknown fields are reported before a missing timeField.
  // bucketMaxSpanSeconds is not in the list, so a client cannot set it: it is derived below.
  for (const Field& f : arg.fields) {
    if (f.name != "timeField" && f.name != "metaField" && f.name != "granularity") {
      return Fail(kUnknownField, "BSON field 'create.timeseries." + f.name + "' is an unknown field.");
    }
  }
  KL_ASSIGN_OR_RETURN(auto timeField, args.String("timeField", true));
  KL_ASSIGN_OR_RETURN(auto metaField, args.String("metaField"));
  KL_ASSIGN_OR_RETURN(auto granularity, args.String("granularity"));
  // Maps each granularity to the span it implies, in seconds: one hour, one day and thirty days.
  static const std::pair<const char*, int32_t> kSpans[] = {{"seconds", 3600}, {"minutes", 86400}, {"hours", 2592000}};
  const std::string unit = granularity.value_or("seconds");
  const auto span = std::find_if(std::begin(kSpans), std::end(kSpans), [&](const auto& g) { return unit == g.first; });
  if (span == std::end(kSpans)) return Fail(code::kBadValue, "Unknown granularity '" + unit + "'");
  // The fields get a fixed order whatever order the client used. {timeField: "t"} becomes
  // {timeField: "t", granularity: "seconds", bucketMaxSpanSeconds: 3600}, with no metaField.
  Value out = Value::Doc({{"timeField", Value::String(*timeField)}});
  if (metaField) out.append("metaField", Value::String(*metaField));
  out.append("granularity", Value::String(unit));
  out.append("bucketMaxSpanSeconds", Value::Int32(span->second));
  return out;
}

base::Result<CommandReply> create(Backend& b, CommandContext& ctx, const CommandRequest& req) {
  KL_ASSIGN_OR_RETURN(Value cmd, DecodeCommand(req));
  Args args(cmd, "create");
  KL_ASSIGN_OR_RETURN(std::string coll, collectionOptionsArgs(args, req.db));
  // Either view field alone sends the request to createView. This comes before the collection
  // options are read, so options such as capped are refused there as not supported on a view.
  if (cmd.get("viewOn") != nullptr || cmd.get("pipeline") != nullptr) return createView(b, ctx, req, cmd, args, coll);
  // Checks only that the value can be read as a boolean; the option itself is copied from the
  // command below.
  KL_RETURN_IF_ERROR(args.Bool("capped"));
  KL_ASSIGN_OR_RETURN(auto collation, CollationArg(args));
  std::optional<Value> clustered;
  // Both structured options are validated and put in their catalog form before the write starts,
  // so a bad one leaves the catalog untouched.
  if (const Value* c = cmd.get("clusteredIndex")) {
    KL_ASSIGN_OR_RETURN(clustered, clusteredIndexOption(*c));
  }
  std::optional<Value> timeseries;
  if (const Value* t = cmd.get("timeseries")) {
    KL_ASSIGN_OR_RETURN(timeseries, timeseriesOption(*t));
  }
  Value options = Value::OfType(Type::kDocument);
  // Starts at 1 to pass over the command's own name. The collected options keep the client's
  // order.
  for (size_t k = 1; k < cmd.fields.size(); ++k) {
    const Field& f = cmd.fields[k];
    if (isGenericField(f.name)) continue;
    // The simple collation is the default: a collection created with it keeps none.
    if (f.name == "collation" && IsSimpleCollation(*collation)) continue;
    if (f.name == "clusteredIndex") {
      // The catalog gets the normalised form with its defaults filled in, not the client's text.
      options.append(f.name, *clustered);
      continue;
    }
    if (f.name == "timeseries") {
      options.append(f.name, *timeseries);
      continue;
    }
    // Any other field is kept exactly as given.
    options.fields.push_back(f);
  }
  KL_RETURN_IF_ERROR(b.engine.Write([&](storage::Writer& w) -> base::Status {
    KL_ASSIGN_OR_RETURN(storage::Collection * c, w.CreateCollection(req.db, coll, options, true));
    if (clustered) {
      // The documents are kept in _id order by the clustered index itself: it stands where the _id index is.
      storage::IndexSpec& id = c->indexes.front().spec;
      // The name is present, as clusteredIndexOption fills in a default. The changes here fall in
      // the same write that creates the collection.
      id.name = clustered->get("name")->s;
      id.unique = true;
      // This entry is what listIndexes returns and listCollections shows as idIndex. The
      // `clustered` mark is added to this copy alone, so the clusteredIndex option stored with the
      // collection does not carry it.
      id.entry = *clustered;
      id.entry.append("clustered", Value::Bool(true));
    }
    return nullptr;
  }));
  return wrote(ctx, Value::OfType(Type::kDocument));
}

base::Result<CommandReply> drop(Backend& b, CommandContext& ctx, const CommandRequest& req) {
  KL_ASSIGN_OR_RETURN(Value cmd, DecodeCommand(req));
  Args args(cmd, "drop");
  KL_ASSIGN_OR_RETURN(std::string coll, CheckedCollectionArg(args, req.db));
  KL_ASSIGN_OR_RETURN(auto uuid, CollectionUUIDArg(args, ctx));
  KL_ASSIGN_OR_RETURN(int n, b.engine.Write([&](storage::Writer& w) -> base::Result<int> {
    // The UUID is checked inside the write, against the same catalog the drop then works on. The
    // number returned by the drop is sent back as nIndexesWas.
    KL_RETURN_IF_ERROR(CheckCollectionUUID(w.catalog(), req.db, coll, uuid));
    return w.DropCollection(req.db, coll);
  }));
  return wrote(ctx, Value::Doc({{"nIndexesWas", Value::Int32(n)}, {"ns", Value::String(req.db + "." + coll)}}));
}

// convertToCapped {size, max?}: the documents are copied into a new capped collection under a temporary name,
// tmp<5 random characters>.convertToCapped.<coll>, which then replaces the collection by a rename with
// dropTarget. Its creation, copies and rename are changes of their own, as streams see them.
base::Result<CommandReply> convertToCapped(Backend& b, CommandContext& ctx, const CommandRequest& req) {
  KL_ASSIGN_OR_RETURN(Value cmd, DecodeCommand(req));
  Args args(cmd, "convertToCapped");
  KL_ASSIGN_OR_RETURN(std::string coll, CheckedCollectionArg(args, req.db));
  // Decimal values are not accepted for size, though Args::Int would take them for max.
  KL_ASSIGN_OR_RETURN(const Value* size, args.Get("size", {Type::kInt32, Type::kInt64, Type::kDouble}, true));
  int64_t bytes = 0;
  // A number that does not convert to int64_t gets the same error as zero or a negative one.
  if (!storage::AsInt64(*size, &bytes) || bytes <= 0) {
    return Fail(code::kInvalidOptions, "capped size must be greater than zero");
  }
  KL_ASSIGN_OR_RETURN(auto max, args.Int("max", false));
  // Creation, copies and rename all run in this one write. The new collection gets only the
  // options built here, so the source's other options and its secondary indexes are not carried
  // over.
  KL_RETURN_IF_ERROR(b.engine.Write([&](storage::Writer& w) -> base::Status {
    const std::string tmp = TemporaryCollectionName(w.catalog(), req.db, ".convertToCapped." + coll);
    KL_RETURN_IF_ERROR(CheckNotView(w.catalog(), req.db, coll));
    const storage::Collection* source = w.find(req.db, coll);
    if (source == nullptr) {
      return Fail(code::kNamespaceNotFound, "source collection " + req.db + "." + coll + " does not exist");
    }
    // The documents are gathered before the catalog is changed, so `source` is no longer used once
    // the temporary collection is created.
    std::vector<Value> docs;
    ForEachRecord(*source, 1, [&](int64_t, const storage::OwnedDocument& d) {
      docs.push_back(storage::Tree(d));
      return true;
    });
    Value options = Value::Doc({{"capped", Value::Bool(true)}, {"size", Value::Int64(bytes)}});
    // A max of zero or less is dropped, which leaves the size as the only limit.
    if (max && *max > 0) options.append("max", Value::Int64(*max));
    KL_RETURN_IF_ERROR(w.CreateCollection(req.db, tmp, std::move(options), true));
    for (Value& d : docs) KL_RETURN_IF_ERROR(w.Insert(req.db, tmp, std::move(d)));
    // This runs last, so the original stays in place until each document has been inserted into
    // the temporary collection.
    return w.Rename(req.db, tmp, req.db, coll, true);
  }));
  return wrote(ctx, Value::OfType(Type::kDocument));
}

base::Result<CommandReply> dropDatabase(Backend& b, CommandContext& ctx, const CommandRequest& req) {
  KL_ASSIGN_OR_RETURN(Value cmd, DecodeCommand(req));
  KL_RETURN_IF_ERROR(CheckDbName(req.db));
  // Dropping a database that does not exist succeeds; the only difference is that the reply then
  // lacks `dropped`.
  bool existed = b.engine.Write([&](storage::Writer& w) { return w.DropDatabase(req.db); });
  Value fields = Value::OfType(Type::kDocument);
  if (existed) fields.append("dropped", Value::String(req.db));
  return wrote(ctx, fields);
}

// The options of an index entry (everything but v, key, name), for comparing two specs.
Value optionsOf(const Value& entry) {
  Value out = Value::OfType(Type::kDocument);
  for (const Field& f : entry.fields) {
    // Leaving the name out lets buildIndexes recognise the same index requested under another
    // name.
    if (f.name != "v" && f.name != "key" && f.name != "name") out.fields.push_back(f);
  }
  return out;
}

// The options an index specification may carry besides v, key and name; others are refused, or dropped when the
// client asks for that (ignoreUnknownIndexOptions).
bool knownIndexOption(std::string_view name) {
  static const std::set<std::string, std::less<>> kKnown = {"ns",
                                                            "background",
                                                            "unique",
                                                            "hidden",
                                                            "sparse",
                                                            "expireAfterSeconds",
                                                            "partialFilterExpression",
                                                            "storageEngine",
                                                            "weights",
                                                            "default_language",
                                                            "language_override",
                                                            "textIndexVersion",
                                                            "2dsphereIndexVersion",
                                                            "bits",
                                                            "min",
                                                            "max",
                                                            "bucketSize",
                                                            "collation",
                                                            "wildcardProjection",
                                                            "coarsestIndexedLevel",
                                                            "finestIndexedLevel",
                                                            "dropDups",
                                                            "prepareUnique",
                                                            "clustered"};
  return kKnown.count(name) != 0;
}

// Whether a boolean index option is on; numbers count as booleans, other types are refused.
base::Result<bool> flagOption(const Value& spec, std::string_view name,
                              const std::function<base::Error(const std::string&)>& specError) {
  const Value* v = spec.get(name);
  if (v == nullptr) return false;
  if (v->type == Type::kBool) return v->b;
  if (v->isNumber()) return storage::Compare(*v, Value::Int32(0)) != 0;
  return specError("The field '" + std::string(name) + "' must be a boolean");
}

// The options that make two indexes on one key different indexes rather than one index in two forms.
Value identifyingOptionsOf(const Value& entry) {
  Value out = Value::OfType(Type::kDocument);
  // The options are copied in this fixed order, so two entries that list them in different orders
  // still compare as equal.
  for (const char* name : {"collation", "partialFilterExpression", "wildcardProjection"}) {
    if (const Value* v = entry.get(name)) out.append(name, *v);
  }
  return out;
}

// Validates one element of `indexes` and splits it in two: the fields of IndexSpec that hold name,
// key and flags, and `entry`, the document that listIndexes returns. It does not look at the
// collection, so conflicts with existing indexes are left to buildIndexes.
base::Result<storage::IndexSpec> parseIndexSpec(const Value& spec, size_t position, bool ignoreUnknownOptions) {
  if (!spec.isDoc()) {
    return Fail(kTypeMismatch, "BSON field 'createIndexes.indexes." + std::to_string(position) +
                                   "' is the wrong type '" + std::string(storage::TypeAlias(spec.type)) +
                                   "', expected type 'object'");
  }
  // Holds `spec` by reference, so it must not outlive this call. It is a std::function because
  // flagOption takes it as one.
  std::function<base::Error(const std::string&)> specError = [&](const std::string& why) {
    return Fail(code::kFailedToParse, "Error in specification " + storage::Render(spec) + " :: caused by :: " + why);
  };
  const Value* key = spec.get("key");
  const Value* name = spec.get("name");
  if (key == nullptr) return specError("The 'key' field is a required property of an index specification");
  if (!key->isDoc())
    return specError("The field 'key' must be an object, but got " + std::string(storage::TypeAlias(key->type)));
  if (name == nullptr) return specError("The 'name' field is a required property of an index specification");
  if (name->type != Type::kString) {
    return specError("The field 'name' must be a string, but got " + std::string(storage::TypeAlias(name->type)));
  }
  if (name->s.empty())
    return Fail(67, "Error in specification " + storage::Render(spec) + " :: caused by :: index name cannot be empty");
  if (key->fields.empty())
    return Fail(67, "Error in specification " + storage::Render(spec) + " :: caused by :: Index keys cannot be empty.");
  for (const Field& f : key->fields) {
    if (f.name.empty())
      return Fail(67, "Error in specification " + storage::Render(spec) +
                          " :: caused by :: Index key contains an illegal field name: field name cannot be empty");
    // Any number but zero is a valid direction, so 1, -1 and 2.5 pass and 0 is refused.
    if (f.value.isNumber()) {
      if (storage::Compare(f.value, Value::Int32(0)) == 0) {
        return Fail(67, "Error in specification " + storage::Render(spec) +
                            " :: caused by :: Values in the index key pattern can't be all zeros");
      }
      continue;
    }
    // "hashed" is the only string taken as a key value; any other string, and any other type, ends
    // in the unknown plugin error.
    if (f.value.type == Type::kString && f.value.s == "hashed") continue;
    return Fail(67, "Error in specification " + storage::Render(spec) + " :: caused by :: Unknown index plugin '" +
                        (f.value.type == Type::kString ? f.value.s : storage::Render(f.value)) + "'");
  }
  for (const Field& f : spec.fields) {
    // With ignoreUnknownOptions set, unknown names only pass this check. The loop that fills
    // `entry` below is what drops them.
    if (f.name == "v" || f.name == "key" || f.name == "name" || knownIndexOption(f.name) || ignoreUnknownOptions) {
      continue;
    }
    return Fail(
        kInvalidIndexSpecificationOption,
        "The field '" + f.name + "' is not valid for an index specification. Specification: " + storage::Render(spec));
  }
  Args args(spec, "createIndexes.indexes");
  KL_ASSIGN_OR_RETURN(auto collation, CollationArg(args));
  storage::IndexSpec out;
  out.name = name->s;
  out.key = *key;
  // The flags are turned into real booleans here, while `entry` keeps the value as the client
  // wrote it: {unique: 1} sets out.unique to true and stays 1 in the entry.
  KL_ASSIGN_OR_RETURN(out.unique, flagOption(spec, "unique", specError));
  KL_ASSIGN_OR_RETURN(out.sparse, flagOption(spec, "sparse", specError));
  KL_ASSIGN_OR_RETURN(out.prepareUnique, flagOption(spec, "prepareUnique", specError));
  KL_ASSIGN_OR_RETURN(bool hidden, flagOption(spec, "hidden", specError));
  if (hidden && out.name == "_id_") return Fail(code::kBadValue, "can't hide _id index");
  // The version is written as 2 whatever the client sent, and v, key and name come first in each
  // entry.
  out.entry = Value::Doc({{"v", Value::Int32(2)}, {"key", *key}, {"name", *name}});
  for (const Field& f : spec.fields) {
    // `ns` is accepted from clients but not kept. The test for unknown names matters only when
    // they were let through above.
    if (f.name == "v" || f.name == "key" || f.name == "name" || f.name == "ns" || !knownIndexOption(f.name)) continue;
    // The simple collation is every collection's default here, so an index keeps none, as a server does for a
    // collation equal to its collection's.
    if (f.name == "collation" && collation && IsSimpleCollation(*collation)) continue;
    out.entry.fields.push_back(f);
  }
  return out;
}

// Checks every spec against the existing indexes and each other, then builds the new ones; returns the
// number of indexes before.
base::Result<int> buildIndexes(storage::Writer& w, storage::Collection& coll,
                               const std::vector<storage::IndexSpec>& specs) {
  storage::Collection* c = &coll;
  int before = static_cast<int>(c->indexes.size());
  std::vector<storage::IndexSpec> toBuild;
  for (const storage::IndexSpec& s : specs) {
    bool exists = false;
    // Rebuilt for each spec because the pointers lead into `toBuild`, whose push_back below may
    // move its elements.
    std::vector<const storage::IndexSpec*> known;
    for (const storage::Index& ix : c->indexes) known.push_back(&ix.spec);
    for (const storage::IndexSpec& t : toBuild) known.push_back(&t);
    for (const storage::IndexSpec* have : known) {
      bool sameName = have->name == s.name;
      // Indexes on one key may stand side by side when the options that tell them apart differ.
      bool sameKey = storage::Equal(have->key, s.key) &&
                     storage::Equal(identifyingOptionsOf(have->entry), identifyingOptionsOf(s.entry));
      bool sameOptions = storage::Equal(optionsOf(have->entry), optionsOf(s.entry));
      // Same name, key and options is a repeat and is skipped silently. Suppose {a: 1} exists as
      // "a_1" without options: asking for "a_1" with unique: true is an options conflict, "a_1" on
      // {b: 1} is a key conflict, and "x" on {a: 1} fails for the different name.
      if (sameName && sameKey && sameOptions) {
        exists = true;
        break;
      }
      if (sameName && sameKey) {
        return Fail(code::kIndexOptionsConflict,
                    "An equivalent index already exists with the same name but different options. Requested "
                    "index: " +
                        storage::Render(s.entry) + ", existing index: " + storage::Render(have->entry));
      }
      if (sameName) {
        return Fail(code::kIndexKeySpecsConflict,
                    "An existing index has the same name as the requested index. When index names are not "
                    "specified, they are auto generated and can cause conflicts. Please refer to our "
                    "documentation. Requested index: " +
                        storage::Render(s.entry) + ", existing index: " + storage::Render(have->entry));
      }
      // The names differ on this path, so what remains is one index asked for twice under two
      // names, with equal or with different options.
      if (sameKey) {
        if (sameOptions) {
          return Fail(code::kIndexOptionsConflict, "Index already exists with a different name: " + have->name);
        }
        return Fail(code::kIndexOptionsConflict,
                    "An equivalent index already exists with a different name and options. Requested index: " +
                        storage::Render(s.entry) + ", existing index: " + storage::Render(have->entry));
      }
    }
    // Specs chosen earlier in this request count as known, so the same index listed twice is built
    // once.
    if (!exists) toBuild.push_back(s);
  }
  std::vector<std::string> built;
  for (storage::IndexSpec& s : toBuild) {
    // The name is copied first because the spec is moved into CreateIndex, and a later failure
    // needs it to undo this index.
    std::string name = s.name;
    base::Status st = w.CreateIndex(*c, std::move(s));
    if (!st.ok()) {
      // All or nothing: the indexes this request built so far go again.
      for (const std::string& n : built) w.DropIndex(*c, n);
      return st.error();
    }
    built.push_back(std::move(name));
  }
  return before;
}

// commitQuorum: "majority", "votingMembers" or a number of members, which the set must have. A server that is no
// replica set member takes none, nor does one older than 6.0.
base::Status checkCommitQuorum(const Args& args, const CommandContext& ctx) {
  // The version check leads, so an older server calls the field unknown whether or not it belongs
  // to a replica set.
  KL_RETURN_IF_ERROR(FieldSince(args, "commitQuorum", ctx, 6, 0));
  const Value* q = args.doc().get("commitQuorum");
  if (q == nullptr) return nullptr;
  server::ReplicaSet* rs = ctx.server.replicaSet();
  if (rs == nullptr) return Fail(code::kBadValue, "Standalones can't specify commitQuorum");
  if (q->type == Type::kString) {
    if (q->s == "majority" || q->s == "votingMembers") return nullptr;
    return Fail(code::kUnknownReplWriteConcern,
                "No write concern mode named '" + q->s + "' found in replica set configuration");
  }
  int64_t n = 0;
  // A number that does not convert to int64_t and a negative one share this error with the wrong
  // types. Zero passes.
  if (!q->isNumber() || !storage::AsInt64(*q, &n) || n < 0) {
    return Fail(code::kFailedToParse,
                "commitQuorum must be a whole number of members or a string: " + storage::Render(*q));
  }
  // In a set of three members, 3 is accepted and 4 is refused.
  if (n > static_cast<int64_t>(rs->memberCount())) {
    return Fail(code::kUnsatisfiableWriteConcern, "Not enough data-bearing nodes");
  }
  return nullptr;
}

base::Result<CommandReply> createIndexes(Backend& b, CommandContext& ctx, const CommandRequest& req) {
  KL_ASSIGN_OR_RETURN(Value cmd, DecodeCommand(req));
  Args args(cmd, "createIndexes");
  KL_ASSIGN_OR_RETURN(std::string coll, CheckedCollectionArg(args, req.db));
  KL_ASSIGN_OR_RETURN(const Value* indexes, args.Get("indexes", {Type::kArray}, true));
  // An empty list is an error, so the write below always has at least one spec.
  if (indexes->elems.empty()) return Fail(code::kBadValue, "Must specify at least one index to create");
  KL_ASSIGN_OR_RETURN(auto ignoreUnknown, args.Bool("ignoreUnknownIndexOptions"));
  KL_RETURN_IF_ERROR(checkCommitQuorum(args, ctx));
  // All specifications are parsed before the write starts, so a malformed one anywhere in the list
  // means that nothing is created, not even the collection.
  std::vector<storage::IndexSpec> specs;
  for (size_t k = 0; k < indexes->elems.size(); ++k) {
    KL_ASSIGN_OR_RETURN(storage::IndexSpec s, parseIndexSpec(indexes->elems[k], k, ignoreUnknown.value_or(false)));
    specs.push_back(std::move(s));
  }
  KL_ASSIGN_OR_RETURN(auto uuid, CollectionUUIDArg(args, ctx));
  // Carries the results out of the write. The counts have to be taken inside it, while the
  // collection pointer is in use.
  struct Outcome {
    int before = 0, after = 0;
    bool createdCollection = false;
  };
  auto outcome = b.engine.Write([&](storage::Writer& w) -> base::Result<Outcome> {
    Outcome o;
    // A pinned collection that is missing is a mismatch, not one to create.
    KL_RETURN_IF_ERROR(CheckCollectionUUID(w.catalog(), req.db, coll, uuid));
    KL_RETURN_IF_ERROR(CheckNotView(w.catalog(), req.db, coll));
    storage::Collection* c = w.find(req.db, coll);
    if (c == nullptr) {
      // The missing collection is created with no options, so there is no default collation for
      // the specs to take below.
      KL_ASSIGN_OR_RETURN(c, w.CreateCollection(req.db, coll, Value::OfType(Type::kDocument), false));
      o.createdCollection = true;
    }
    // An index made without a collation takes its collection's.
    std::vector<storage::IndexSpec> own = specs;
    if (const Value* dflt = c->options.get("collation")) {
      for (storage::IndexSpec& s : own) {
        // Added before buildIndexes compares, so repeating the request matches the stored entry,
        // which already carries the collection's collation.
        if (s.entry.get("collation") == nullptr) s.entry.append("collation", *dflt);
      }
    }
    auto built = buildIndexes(w, *c, own);
    if (!built.ok()) {
      // A collection made only for these indexes does not outlive their failure (it exists: the drop cannot fail).
      if (o.createdCollection) (void)w.DropCollection(req.db, coll);
      return built.error();
    }
    o.before = *built;
    o.after = static_cast<int>(c->indexes.size());
    return o;
  });
  if (!outcome.ok()) return outcome.error();
  Value fields = Value::Doc({{"indexesBefore", Value::Int32(outcome->before)},
                             {"indexesAfter", Value::Int32(outcome->after)},
                             {"createdCollectionAutomatically", Value::Bool(outcome->createdCollection)}});
  // On success buildIndexes only adds indexes, so equal counts mean that each requested one was
  // there already.
  if (outcome->before == outcome->after) fields.append("note", Value::String("all indexes already exist"));
  return wrote(ctx, fields);
}

base::Result<CommandReply> dropIndexes(Backend& b, CommandContext& ctx, const CommandRequest& req) {
  KL_ASSIGN_OR_RETURN(Value cmd, DecodeCommand(req));
  Args args(cmd, "dropIndexes");
  KL_ASSIGN_OR_RETURN(std::string coll, CheckedCollectionArg(args, req.db));
  // A string names one index or, as "*", all but the first; a document is a key pattern; an array
  // is a list of names.
  KL_ASSIGN_OR_RETURN(const Value* index, args.Get("index", {Type::kString, Type::kDocument, Type::kArray}, true));
  KL_ASSIGN_OR_RETURN(auto uuid, CollectionUUIDArg(args, ctx));
  auto n = b.engine.Write([&](storage::Writer& w) -> base::Result<int> {
    KL_RETURN_IF_ERROR(CheckCollectionUUID(w.catalog(), req.db, coll, uuid));
    KL_RETURN_IF_ERROR(CheckNotView(w.catalog(), req.db, coll));
    storage::Collection* c = w.find(req.db, coll);
    if (c == nullptr) return Fail(code::kNamespaceNotFound, "ns not found " + req.db + "." + coll);
    int before = static_cast<int>(c->indexes.size());
    // Names are collected as copies and dropped at the end. Dropping while walking c->indexes
    // would change the list under the loop.
    std::vector<std::string> names;
    if (index->type == Type::kString && index->s == "*") {
      // Starts at 1 to leave the _id index, which stands first, in place.
      for (size_t k = 1; k < c->indexes.size(); ++k) names.push_back(c->indexes[k].spec.name);
    } else if (index->type == Type::kDocument) {
      const storage::Index* found = nullptr;
      for (const storage::Index& ix : c->indexes) {
        if (storage::Equal(ix.spec.key, *index)) found = &ix;
      }
      if (found == nullptr) {
        return Fail(code::kIndexNotFound, "can't find index with key: " + storage::Render(*index));
      }
      names.push_back(found->spec.name);
    } else {
      // A single name is treated as a list of one, so both forms share the checks below.
      std::vector<const Value*> wanted;
      if (index->type == Type::kString) {
        wanted.push_back(index);
      } else {
        for (const Value& e : index->elems) wanted.push_back(&e);
      }
      for (const Value* v : wanted) {
        if (v->type != Type::kString) {
          return Fail(kTypeMismatch,
                      "dropIndexes index names must be strings, found " + std::string(storage::TypeAlias(v->type)));
        }
        if (c->findIndex(v->s) == nullptr) {
          return Fail(code::kIndexNotFound, "index not found with name [" + v->s + "]");
        }
        names.push_back(v->s);
      }
    }
    // Checked for all names before the first drop: ["a_1", "_id_"] fails and "a_1" stays.
    for (const std::string& name : names) {
      if (name == "_id_") return Fail(code::kInvalidOptions, "cannot drop _id index");
    }
    for (const std::string& name : names) w.DropIndex(*c, name);
    return before;
  });
  if (!n.ok()) return n.error();
  return wrote(ctx, Value::Doc({{"nIndexesWas", Value::Int32(*n)}}));
}

// A rename within one database moves the collection (UUID, documents and indexes kept); one into another
// database is made of steps that change streams see one by one (rename_across.h).
base::Result<CommandReply> renameCollection(Backend& b, CommandContext& ctx, const CommandRequest& req) {
  KL_ASSIGN_OR_RETURN(Value cmd, DecodeCommand(req));
  KL_ASSIGN_OR_RETURN(RenameArgs args, ParseRenameArgs(cmd, ctx));
  KL_RETURN_IF_ERROR(b.engine.Write([&](storage::Writer& w) -> base::Status {
    KL_RETURN_IF_ERROR(CheckRenameSource(w.catalog(), args));
    // Both ways refuse an existing target without dropTarget (48) before they change anything.
    if (args.from.db == args.to.db) {
      // Nothing is copied on this path, so it needs none of the steps below.
      return w.Rename(args.from.db, args.from.coll, args.to.db, args.to.coll, args.dropTarget);
    }
    // The source is read into a value before anything is written. Dereferencing the find depends
    // on CheckRenameSource having refused a missing source.
    KL_RETURN_IF_ERROR(
        CopyIntoDatabase(w, ReadRenameSource(*w.find(args.from.db, args.from.coll)), args.to, args.dropTarget));
    // The source goes only after the copy has succeeded, so a failed copy leaves it in place.
    return w.DropCollection(args.from.db, args.from.coll).error();
  }));
  return wrote(ctx, Value::OfType(Type::kDocument));
}

base::Status checkEnum(const Args& args, std::string_view field, std::initializer_list<std::string_view> values) {
  KL_ASSIGN_OR_RETURN(auto v, args.String(field));
  // An absent field passes, and testing that first keeps the optional from being dereferenced
  // while empty.
  if (!v || std::find(values.begin(), values.end(), *v) != values.end()) return nullptr;
  return Fail(code::kBadValue, "Enumeration value '" + *v + "' for field '" + args.name() + "." + std::string(field) +
                                   "' is not a valid value.");
}

// The index a collMod names by `name` or `keyPattern`, and the index options it changes.
struct IndexMod {
  // The index's position in the collection's list; 0 is the _id index.
  size_t at = 0;
  Value entry;        // the new listIndexes entry
  Value description;  // {name, <changed options>}
  Value before;       // the changed options' previous values
  Value reply;        // <option>_old / <option>_new
};

// Works out the change without making it: the collection is const, and the result goes back to
// collMod, which applies it. Requests that contradict themselves are refused before the index is
// looked up, so those errors come even when the index does not exist.
base::Result<IndexMod> modifyIndex(const storage::Collection& c, const Value& spec) {
  Args args(spec, "collMod.index");
  KL_ASSIGN_OR_RETURN(auto name, args.String("name"));
  KL_ASSIGN_OR_RETURN(const Value* keyPattern, args.Get("keyPattern", {Type::kDocument}));
  // The two sides are equal when both selectors are given or when neither is, and both cases are
  // refused.
  if (name.has_value() == (keyPattern != nullptr)) {
    return Fail(code::kInvalidOptions, "Must specify exactly one of 'name' or 'keyPattern' in 'index'");
  }
  KL_ASSIGN_OR_RETURN(auto hidden, args.Bool("hidden"));
  KL_ASSIGN_OR_RETURN(auto expireAfterSeconds, args.Int("expireAfterSeconds", true));
  KL_ASSIGN_OR_RETURN(auto prepareUnique, args.Bool("prepareUnique"));
  KL_ASSIGN_OR_RETURN(auto unique, args.Bool("unique"));
  KL_ASSIGN_OR_RETURN(auto forceNonUnique, args.Bool("forceNonUnique"));
  if (unique && !*unique) return Fail(code::kBadValue, "collMod can only change 'unique' to true");
  if (forceNonUnique && !*forceNonUnique) {
    return Fail(code::kBadValue, "collMod can only change 'forceNonUnique' to true");
  }
  if (unique && forceNonUnique) {
    return Fail(code::kInvalidOptions,
                "collMod does not support converting an index to 'unique' and "
                "'forceNonUnique' at the same time");
  }
  // unique and forceNonUnique can only be true by now, while hidden: false or prepareUnique: false
  // is a real request and counts as a change.
  if (!hidden && !expireAfterSeconds && !prepareUnique && !unique && !forceNonUnique) {
    return Fail(code::kInvalidOptions, "no expireAfterSeconds, hidden, prepareUnique, unique or forceNonUnique field");
  }
  IndexMod m;
  const storage::Index* found = nullptr;
  // The loop ends at the first match, so when several indexes share a key pattern the earliest one
  // is changed.
  for (size_t k = 0; k < c.indexes.size() && found == nullptr; ++k) {
    const storage::IndexSpec& ix = c.indexes[k].spec;
    if (name ? ix.name == *name : storage::Compare(ix.key, *keyPattern) == 0) {
      found = &c.indexes[k];
      m.at = k;
    }
  }
  if (found == nullptr) {
    return Fail(code::kIndexNotFound,
                "cannot find index " + (name ? *name : storage::Render(*keyPattern)) + " for ns " + c.ns());
  }
  // Refused for false as well as for true: the _id index takes no hidden option at all.
  if (m.at == 0 && hidden.has_value()) return Fail(code::kBadValue, "can't hide _id index");
  m.entry = found->spec.entry;
  m.description = Value::Doc({{"name", Value::String(found->spec.name)}});
  m.before = Value::OfType(Type::kDocument);
  m.reply = Value::OfType(Type::kDocument);
  // Records one option in the reply, the previous values, the description and the new entry
  // together. `unset` is reported as the old value when the entry lacks the option: turning on
  // hidden for the first time gives hidden_old: false and hidden_new: true. Both values are moved
  // only at their last use.
  auto change = [&](const std::string& field, Value now, Value unset) {
    const Value* old = found->spec.entry.get(field);
    Value was = old != nullptr ? Value(*old) : std::move(unset);
    m.reply.append(field + "_old", was);
    m.reply.append(field + "_new", now);
    m.before.append(field, std::move(was));
    m.description.append(field, now);
    m.entry.set(field, std::move(now));
  };
  if (hidden) change("hidden", Value::Bool(*hidden), Value::Bool(false));
  if (expireAfterSeconds) {
    // collMod can change an expiry but not add one, so an index without the option is refused.
    if (found->spec.entry.get("expireAfterSeconds") == nullptr) {
      return Fail(code::kInvalidOptions, "no expireAfterSeconds field to update");
    }
    change("expireAfterSeconds", Value::Int64(*expireAfterSeconds), Value::Null());
  }
  // Reads the entry as stored, not the one being built. Sending prepareUnique: true and unique:
  // true together therefore does not satisfy the check below; the first has to be applied by an
  // earlier command.
  auto isOn = [&](std::string_view option) {
    const Value* v = found->spec.entry.get(option);
    return v != nullptr &&
           ((v->type == Type::kBool && v->b) || (v->isNumber() && storage::Compare(*v, Value::Int32(0)) != 0));
  };
  // Asking for the state the index is already in changes nothing and adds nothing to the reply.
  if (prepareUnique && *prepareUnique != isOn("prepareUnique")) {
    change("prepareUnique", Value::Bool(*prepareUnique), Value::Bool(false));
  }
  if (unique && !isOn("unique")) {
    // An index turns unique only after prepareUnique has kept new duplicates out, and only when none is left.
    if (!isOn("prepareUnique")) {
      return Fail(code::kInvalidOptions,
                  "Cannot make index unique with 'prepareUnique=false'. Run 'collMod' to set it first.");
    }
    Value violations = Value::OfType(Type::kArray);
    // Walks the entries in runs of equal keys: upper_bound jumps past the current key, so a run
    // longer than one is a set of duplicates. With keys 5, 5, 7 the first run gives one violation
    // with two ids and the second gives none.
    for (auto it = found->entries.begin(); it != found->entries.end();) {
      auto next = found->entries.upper_bound(it->first);
      if (std::distance(it, next) > 1) {
        Value ids = Value::OfType(Type::kArray);
        for (auto d = it; d != next; ++d) {
          // An index entry holds only the record's id, so the document is decoded to get its _id.
          Value doc = storage::Tree(c.records.at(d->second));
          ids.elems.push_back(*doc.get("_id"));
        }
        violations.elems.push_back(Value::Doc({{"ids", std::move(ids)}}));
      }
      it = next;
    }
    if (!violations.elems.empty()) {
      // The conflicting ids travel in the error's extra fields, which ErrorReply encodes beside
      // the code and message.
      return base::MakeError<storage::CodedError>(
          kCannotConvertIndexToUnique,
          "Cannot convert the index to unique. Please resolve conflicting documents before running collMod again.",
          Value::Doc({{"violations", std::move(violations)}}));
    }
    change("unique", Value::Bool(true), Value::Bool(false));
    // Uniqueness takes the place of its preparation: the index spec keeps "unique" alone.
    m.entry.remove("prepareUnique");
  }
  if (forceNonUnique) {
    // The index gives its uniqueness up, and with it the step towards it: duplicates are taken again.
    if (!isOn("unique") && !isOn("prepareUnique")) {
      return Fail(code::kInvalidOptions, "collMod forceNonUnique can only be applied to a unique index");
    }
    // Written out here instead of through change(), because the description names forceNonUnique
    // while the reply names unique, and the entry loses the option rather than storing false.
    m.reply.append("unique_old", Value::Bool(isOn("unique")));
    m.reply.append("unique_new", Value::Bool(false));
    m.before.append("unique", Value::Bool(isOn("unique")));
    m.description.append("forceNonUnique", Value::Bool(true));
    m.entry.remove("unique");
    m.entry.remove("prepareUnique");
  }
  return m;
}

// Works in three stages: check the arguments, sort the fields into collection and view changes,
// then compute and apply everything in one write. Modify is the only call that changes anything,
// and it comes after the last check.
base::Result<CommandReply> collMod(Backend& b, CommandContext& ctx, const CommandRequest& req) {
  KL_ASSIGN_OR_RETURN(Value cmd, DecodeCommand(req));
  Args args(cmd, "collMod");
  KL_ASSIGN_OR_RETURN(std::string coll, collectionOptionsArgs(args, req.db));
  // Here and in the next checks only the error is used; the values are picked up from the command
  // by the loop below.
  KL_RETURN_IF_ERROR(args.Get("validator", {Type::kDocument}));
  KL_RETURN_IF_ERROR(checkEnum(args, "validationLevel", {"off", "strict", "moderate"}));
  KL_RETURN_IF_ERROR(checkEnum(args, "validationAction", {"error", "warn"}));
  for (std::string_view f : {"cappedSize", "cappedMax"}) KL_RETURN_IF_ERROR(args.Int(f, true));
  KL_ASSIGN_OR_RETURN(const Value* index, args.Get("index", {Type::kDocument}));
  KL_RETURN_IF_ERROR(checkViewDefinition(args, false));
  // Collection options the command sets, in the order given.
  Value changes = Value::OfType(Type::kDocument);
  // An index change counts as a collection change from the start, which is how it comes to be
  // refused on a view.
  bool viewChange = false, collectionChange = index != nullptr;
  // Fields in neither group, such as the command name, are passed over. `index` is handled apart,
  // through modifyIndex.
  for (const Field& f : cmd.fields) {
    if (f.name == "changeStreamPreAndPostImages" || f.name == "validator" || f.name == "validationLevel" ||
        f.name == "validationAction" || f.name == "cappedSize" || f.name == "cappedMax") {
      changes.fields.push_back(f);
      collectionChange = true;
    } else if (f.name == "viewOn" || f.name == "pipeline") {
      changes.fields.push_back(f);
      viewChange = true;
    }
  }
  KL_ASSIGN_OR_RETURN(auto uuid, CollectionUUIDArg(args, ctx));
  KL_ASSIGN_OR_RETURN(Value reply, b.engine.Write([&](storage::Writer& w) -> base::Result<Value> {
    KL_RETURN_IF_ERROR(CheckCollectionUUID(w.catalog(), req.db, coll, uuid));
    storage::Collection* c = w.find(req.db, coll);
    if (c == nullptr) return Fail(code::kNamespaceNotFound, "ns does not exist: " + req.db + "." + coll);
    if (IsView(*c) && collectionChange) {
      return Fail(kOptionNotSupportedOnView, "option not supported on a view: " + c->ns());
    }
    // Both tests are needed: a request that mixes view and collection fields fails on either kind,
    // each with its own error.
    if (!IsView(*c) && viewChange) {
      return Fail(code::kInvalidOptions, "ns " + c->ns() + " is a collection, not a view");
    }
    // A copy is edited, so an error in a later field leaves the stored options as they were.
    Value options = c->options;
    for (const Field& f : changes.fields) {
      if (f.name != "cappedSize" && f.name != "cappedMax") {
        options.set(f.name, f.value);
        continue;
      }
      // New limits of a capped collection: its size and max options change; the event names them as given.
      const Value* capped = c->options.get("capped");
      if (capped == nullptr || capped->type != Type::kBool || !capped->b) {
        return Fail(code::kInvalidOptions, "ns: " + c->ns() + " is not a capped collection");
      }
      // cappedSize: 4096 ends up as the option size: 4096, and cappedMax as max.
      options.set(f.name == "cappedSize" ? "size" : "max", f.value);
    }
    Value description = changes;
    Value stateBefore = Value::Doc({{"collectionOptions", c->options}});
    Value out = Value::OfType(Type::kDocument);
    // Stays empty when the command names no index, so Modify then receives options alone.
    std::optional<std::pair<size_t, Value>> entry;
    if (index != nullptr) {
      // A failure here returns before Modify, so option changes sent in the same command are not
      // applied either.
      KL_ASSIGN_OR_RETURN(IndexMod m, modifyIndex(*c, *index));
      entry.emplace(m.at, std::move(m.entry));
      description.append("index", std::move(m.description));
      stateBefore.append("indexOptions", std::move(m.before));
      out = std::move(m.reply);
    }
    w.Modify(*c, std::move(options), std::move(entry), std::move(description), std::move(stateBefore));
    return out;
  }));
  // Only index changes put fields in the reply; a command that sets options alone answers with no
  // fields of its own.
  return wrote(ctx, reply);
}

// A no-op entry in the replicated log, which moves the cluster time on. With maxClusterTime, a log that
// already reached it fails with StaleClusterTime; that reply still carries the operation time.
base::Result<CommandReply> appendOplogNote(Backend& b, CommandContext& ctx, const CommandRequest& req) {
  KL_ASSIGN_OR_RETURN(Value cmd, DecodeCommand(req));
  Args args(cmd, "appendOplogNote");
  // `data` has to be a document, but its content is not used.
  KL_RETURN_IF_ERROR(args.Get("data", {Type::kDocument}, true));
  KL_ASSIGN_OR_RETURN(const Value* max, args.Get("maxClusterTime", {Type::kTimestamp}));
  if (max != nullptr) {
    server::Timestamp now = ctx.server.clock().Now();
    // Seconds go in the high 32 bits and the increment in the low 32, the layout of a BSON
    // timestamp, so one integer comparison orders by time and then by increment. Second 1 with
    // increment 2 becomes 4294967298.
    if ((uint64_t(now.t) << 32 | now.i) >= max->ts) {
      // Returned as a reply and not as an error, because only a reply has the operationTime field
      // to fill.
      CommandReply r = CommandReply::Failure(code::kStaleClusterTime,
                                             "We have written an oplog entry with a timestamp greater than or equal "
                                             "to the maxClusterTime");
      r.operationTime = now;
      return r;
    }
  }
  // The note is written only when the limit, if there was one, had not been reached; wrote() then
  // reads the clock after it.
  b.engine.Write([](storage::Writer& w) { w.Note(); });
  return wrote(ctx, Value::OfType(Type::kDocument));
}

}  // namespace

// Ties each handler to the shared backend. Handlers that change user data go through
// WrapUserWrite, the listings and appendOplogNote through Wrap; a new command that changes
// collections belongs with the first group.
void RegisterCatalogCommands(server::CommandTable& table, const std::shared_ptr<Backend>& backend) {
  table.Register({.name = "listDatabases", .handler = Wrap(backend, listDatabases), .adminOnly = true});
  table.Register(
      {.name = "listCollections", .handler = Wrap(backend, listCollections), .access = server::Access::kRead});
  table.Register({.name = "listIndexes", .handler = Wrap(backend, listIndexes), .access = server::Access::kRead});
  table.Register({.name = "create", .handler = WrapUserWrite(backend, create), .access = server::Access::kWrite});
  table.Register({.name = "drop", .handler = WrapUserWrite(backend, drop), .access = server::Access::kWrite});
  table.Register(
      {.name = "dropDatabase", .handler = WrapUserWrite(backend, dropDatabase), .access = server::Access::kWrite});
  table.Register(
      {.name = "createIndexes", .handler = WrapUserWrite(backend, createIndexes), .access = server::Access::kWrite});
  // Under its alias the command runs the same handler. CollectionArg takes the first field
  // whatever its name, so the collection is found either way, though argument errors still say
  // dropIndexes.
  table.Register({.name = "dropIndexes",
                  .handler = WrapUserWrite(backend, dropIndexes),
                  .aliases = {"deleteIndexes"},
                  .access = server::Access::kWrite});
  table.Register({.name = "renameCollection",
                  .handler = WrapUserWrite(backend, renameCollection),
                  .adminOnly = true,
                  .access = server::Access::kWrite});
  table.Register({.name = "collMod", .handler = WrapUserWrite(backend, collMod), .access = server::Access::kWrite});
  table.Register({.name = "convertToCapped",
                  .handler = WrapUserWrite(backend, convertToCapped),
                  .access = server::Access::kWrite});
  table.Register({.name = "appendOplogNote",
                  .handler = Wrap(backend, appendOplogNote),
                  .adminOnly = true,
                  .access = server::Access::kWrite});
}

}  // namespace quarnsim::commands
