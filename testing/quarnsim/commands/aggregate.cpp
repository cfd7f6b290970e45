// aggregate: pipelines over a collection, and change streams ($changeStream first) over the replicated log,
// whose cursors getMore continues here.
#include <algorithm>
#include <chrono>

#include "testing/quarnsim/commands/args.h"
#include "testing/quarnsim/commands/batches.h"
#include "testing/quarnsim/commands/catalog_stages.h"
#include "testing/quarnsim/commands/collection_uuid.h"
#include "testing/quarnsim/commands/commands.h"
#include "testing/quarnsim/commands/search_index.h"
#include "testing/quarnsim/commands/select.h"
#include "testing/quarnsim/commands/views.h"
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
using storage::Type;
using storage::Value;
namespace code = server::code;

namespace {

// How long a change stream's getMore waits for events when the client names no maxTimeMS.
constexpr std::chrono::milliseconds kDefaultAwait{1000};

// Makes the callback that fetches the document an event refers to as it stands now, not as it
// stood at the event. It takes the _id from the event's after image and does a new engine read per
// call. nullopt comes back when the image has no _id, or when the collection or document is gone.
// b is captured by reference and must outlive the callback.
repl::DocumentLookup lookupIn(Backend& b) {
  return [&b](const storage::ChangeEvent& c) -> std::optional<Value> {
    Value after = storage::Tree(c.after);
    const Value* id = after.get("_id");
    if (id == nullptr) return std::nullopt;
    return b.engine.Read([&](const storage::Catalog& cat) -> std::optional<Value> {
      const storage::Collection* coll = cat.find(c.db, c.coll);
      if (coll == nullptr) return std::nullopt;
      // Record id 0 means that no document has this _id, so records.at is reached only for an
      // existing one.
      int64_t rid = coll->findById(*id);
      if (rid == 0) return std::nullopt;
      return storage::Tree(coll->records.at(rid));
    });
  };
}

// Builds one change stream reply, both for the opening command and for getMore. It owns c: after
// an error or an invalidation the cursor is destroyed on return, otherwise it is handed to
// b.cursors and its id is sent to the client.
base::Result<CommandReply> streamBatch(Backend& b, CommandContext& ctx, std::unique_ptr<Cursor> c, int64_t batchSize,
                                       std::chrono::steady_clock::time_point deadline, bool first) {
  // A first batch of size 0 holds no event, and its token passes none (a getMore's 0 means no limit).
  auto batch = first && batchSize == 0
                   ? base::Result<repl::ChangeStream::Batch>(c->stream->Empty())
                   : c->stream->Next(b.log, batchSize < 0 ? 0 : static_cast<size_t>(batchSize), MaxReplyBytes(ctx),
                                     deadline, lookupIn(b), [&ctx] { return ctx.server.stopping(); });
  if (!batch.ok()) return batch.error();
  // The resume token goes out with empty batches too, so a client can resume even where there was
  // no event to show.
  base::Buffer pbrt = storage::EncodeDocument(batch->postBatchResumeToken);
  // An id of 0 tells the client that the cursor is closed; it stays 0 when the stream was
  // invalidated.
  int64_t id = 0;
  // Copied now because c is moved away below, while the reply still needs the namespace.
  std::string ns = c->ns;
  if (!batch->invalidated) {
    if (first) {
      id = b.cursors.Open(std::move(c));
    } else {
      // The cursor keeps the id it was opened with, which has to be read before the move.
      id = c->id;
      b.cursors.Return(std::move(c));
    }
  }
  return CommandReply::Success(
      CursorReplyBytes(first ? "firstBatch" : "nextBatch", batch->events, batch->events.size(), id, ns, &pbrt));
}

// Checks a $changeStream request, works out its scope, opens the stream and sends the first batch.
// The caller must have verified that the pipeline is not empty and that its stages are one-field
// documents, since front() is used here without a check.
base::Result<CommandReply> openChangeStream(Backend& b, CommandContext& ctx, const CommandRequest& req,
                                            const Value& target, const Value& pipeline, int64_t batchSize) {
  if (req.command.size() > static_cast<size_t>(ctx.server.options().maxBsonObjectSize)) {
    return Fail(code::kBSONObjectTooLarge, "BSONObj size: " + std::to_string(req.command.size()) +
                                               " is invalid. Size must be between 0 and " +
                                               std::to_string(ctx.server.options().maxBsonObjectSize) + "(16MB)");
  }
  const Value& stageArg = pipeline.elems.front().fields.front().value;
  if (stageArg.isDoc()) {
    // The expanded events came with 6.0; older servers do not know the options that ask for them.
    Args stageArgs(stageArg, "$changeStream");
    for (const char* newer : {"showExpandedEvents", "showSystemEvents"}) {
      KL_RETURN_IF_ERROR(FieldSince(stageArgs, newer, ctx, 6, 0));
    }
  }
  bool cluster = false;
  if (stageArg.isDoc()) {
    // Only a boolean true selects the whole cluster; a value of another type, such as 1, leaves
    // cluster false.
    if (const Value* all = stageArg.get("allChangesForCluster")) cluster = all->type == Type::kBool && all->b;
  }
  repl::StreamTarget t;
  t.db = req.db;
  // A collection name selects one collection. With {aggregate: 1}, database "shop" gives the
  // database scope, "admin" with allChangesForCluster gives the cluster scope, and "admin" without
  // it is refused.
  if (target.type == Type::kString) {
    if (cluster) {
      return Fail(code::kInvalidOptions,
                  "A $changeStream with 'allChangesForCluster:true' may only be opened on "
                  "the 'admin' database, and with no collection name");
    }
    t.scope = repl::Scope::kCollection;
    t.coll = target.s;
  } else if (cluster) {
    if (req.db != "admin") {
      return Fail(code::kInvalidOptions,
                  "A $changeStream with 'allChangesForCluster:true' may only be opened on "
                  "the 'admin' database, and with no collection name");
    }
    t.scope = repl::Scope::kCluster;
  } else {
    if (req.db == "admin" || req.db == "config" || req.db == "local") {
      return Fail(code::kInvalidNamespace, "$changeStream may not be opened on the internal " + req.db + " database");
    }
    t.scope = repl::Scope::kDatabase;
  }
  // The stages after $changeStream are handed to the stream when it is opened, instead of going
  // through query::Pipeline as they do for a collection.
  std::vector<Value> rest(pipeline.elems.begin() + 1, pipeline.elems.end());
  repl::StreamOptions so;
  const bool from70 = !VersionBefore(ctx, 7, 0);
  so.tokenVersion = from70 ? 2 : 1;
  so.splitStageKnown = from70;
  const int32_t maxEvent = ctx.server.options().maxChangeEventBytes;
  // Zero or a negative limit falls back to maxBsonObjectSize. The test precedes the cast, which
  // would turn a negative number into a huge size.
  so.maxEventBytes = static_cast<size_t>(maxEvent > 0 ? maxEvent : ctx.server.options().maxBsonObjectSize);
  so.shardKeyOf = [&b](std::string_view db, std::string_view coll) { return b.ShardKeyOf(db, coll); };
  KL_ASSIGN_OR_RETURN(auto stream, repl::ChangeStream::Open(b.log, t, stageArg, rest, so));
  auto c = std::make_unique<Cursor>();
  c->db = req.db;
  // A stream on collection "orders" of "shop" reports "shop.orders"; database and cluster streams
  // have no collection and report, for example, "shop.$cmd.aggregate".
  c->ns = t.scope == repl::Scope::kCollection ? req.db + "." + t.coll : req.db + ".$cmd.aggregate";
  c->stream = std::move(stream);
  // The first batch never waits: a client opening a stream expects an answer at once.
  return streamBatch(b, ctx, std::move(c), batchSize, std::chrono::steady_clock::now(), true);
}

// The key pattern of the index a hint names, read under the catalog lock.
base::Result<std::optional<Value>> hintedIndexKey(Backend& b, const std::string& db, const std::string& coll,
                                                  const Value& hint) {
  // A missing collection reaches HintedIndexKey as a null pointer.
  return b.engine.Read([&](const storage::Catalog& cat) { return HintedIndexKey(cat.find(db, coll), hint); });
}

// How a pipeline's input may be read through the _id index: direction 0 when it may not.
struct IdOrderRead {
  // Positive walks the index forwards, negative backwards.
  int direction = 0;
  size_t limit = 0;  // 0: every document
};

// A pipeline over a collection whose first stage is {$sort: {_id: 1 | -1}}, optionally followed by a $limit.
IdOrderRead idOrderRead(const std::vector<Value>& stages, bool notFromCollection) {
  // [{$sort: {_id: -1}}, {$limit: 5}] gives a negative direction and limit 5. A first stage other
  // than $sort, or a sort on other fields, leaves direction 0.
  IdOrderRead r;
  if (notFromCollection || stages.empty() || stages[0].fields.front().name != "$sort") return r;
  auto sort = query::Sort::Parse(stages[0].fields.front().value);
  if (!sort.ok() || sort->idOnly() == 0) return r;
  r.direction = sort->idOnly();
  if (stages.size() > 1 && stages[1].fields.front().name == "$limit") {
    const Value& n = stages[1].fields.front().value;
    // Only a positive integer bounds the read. A $limit of 5.0 leaves limit at 0 and every
    // document is read; the result is still right because the $limit stage stays in the pipeline.
    if ((n.type == Type::kInt32 || n.type == Type::kInt64) && n.i > 0) r.limit = static_cast<size_t>(n.i);
  }
  return r;
}

// Validates the arguments and stages, hands a change stream over to openChangeStream, and
// otherwise gathers input documents, runs the pipeline on them in memory and splits the encoded
// results into a first batch and a cursor. The checks come first so that a bad request fails
// before any document is read. The full result exists before the reply is sent, so the cursor
// holds finished documents that later writes do not change.
base::Result<CommandReply> aggregate(Backend& b, CommandContext& ctx, const CommandRequest& req) {
  KL_ASSIGN_OR_RETURN(Value cmd, DecodeCommand(req));
  Args args(cmd, "aggregate");
  KL_ASSIGN_OR_RETURN(const Value* target,
                      args.Get("aggregate", {Type::kString, Type::kInt32, Type::kInt64, Type::kDouble}, true));
  KL_ASSIGN_OR_RETURN(const Value* pipeline, args.Get("pipeline", {Type::kArray}, true));
  KL_ASSIGN_OR_RETURN(const Value* cursor, args.Get("cursor", {Type::kDocument}));
  KL_ASSIGN_OR_RETURN(auto explain, args.Bool("explain"));
  if (cursor == nullptr && !explain.value_or(false)) {
    return Fail(code::kFailedToParse,
                "The 'cursor' option is required, except for aggregate with the explain argument");
  }
  // Used when the client names no batchSize. A given 0 is kept as it is and leads to an empty
  // first batch.
  int64_t batchSize = 101;
  if (cursor != nullptr) {
    Args cargs(*cursor, "aggregate.cursor");
    KL_ASSIGN_OR_RETURN(auto bs, cargs.Int("batchSize", true));
    if (bs) batchSize = *bs;
  }
  if (target->type != Type::kString) {
    int64_t one = 0;
    if (!storage::AsInt64(*target, &one) || one != 1) {
      return Fail(code::kFailedToParse,
                  "Invalid command format: the 'aggregate' field must specify a collection "
                  "name or 1");
    }
  } else {
    KL_RETURN_IF_ERROR(CheckCollectionName(req.db, target->s));
  }
  for (size_t k = 0; k < pipeline->elems.size(); ++k) {
    const Value& st = pipeline->elems[k];
    // Later code calls fields.front() on the stages without looking, so this check has to come
    // before all of it.
    if (!st.isDoc() || st.fields.size() != 1) {
      return Fail(40323, "A pipeline stage specification object must contain exactly one field.");
    }
    const storage::Field& stage = st.fields.front();
    if (stage.name == "$changeStream" && k != 0) {
      return Fail(40602, "$changeStream is only valid as the first stage in a pipeline");
    }
    // What older servers do not know yet.
    if (stage.name == "$listCatalog" && VersionBefore(ctx, 6, 0)) {
      return Fail(40324, "Unrecognized pipeline stage name: '$listCatalog'");
    }
    if (stage.name == "$match" && stage.value.isDoc() && stage.value.get("$sampleRate") != nullptr &&
        VersionBefore(ctx, 4, 4)) {
      return Fail(code::kBadValue,
                  "unknown top level operator: $sampleRate. If you have a field name that starts "
                  "with a '$' symbol, consider using $getField or $setField.");
    }
  }
  // The loop above has made sure that $changeStream can stand only at index 0, so testing the
  // first stage is enough.
  if (!pipeline->elems.empty() && pipeline->elems.front().fields.front().name == "$changeStream") {
    return openChangeStream(b, ctx, req, *target, *pipeline, batchSize);
  }
  // Stages that make the pipeline's input in place of a collection's documents; each is valid only first.
  static constexpr std::string_view kSourceStages[] = {"$listSearchIndexes", "$listCatalog", "$collStats",
                                                       "$indexStats"};
  auto isSource = [](std::string_view n) {
    return std::find(std::begin(kSourceStages), std::end(kSourceStages), n) != std::end(kSourceStages);
  };
  // An empty pipeline gives an empty name, which matches no source stage, so the collection itself
  // is the input.
  const std::string first = pipeline->elems.empty() ? "" : pipeline->elems.front().fields.front().name;
  const bool fromSource = isSource(first);
  for (size_t k = 1; k < pipeline->elems.size(); ++k) {
    const std::string& name = pipeline->elems[k].fields.front().name;
    if (isSource(name)) return Fail(40602, name + " is only valid as the first stage in a pipeline");
  }
  if (target->type != Type::kString) {
    if (first != "$listCatalog") {
      return Fail(code::kInvalidNamespace,
                  "{aggregate: 1} is not valid for '" + first + "'; a collection is required.");
    }
    if (req.db != "admin") {
      return Fail(code::kInvalidNamespace, "$listCatalog must be run against the 'admin' database with {aggregate: 1}");
    }
  }
  // coll is empty only for $listCatalog, because {aggregate: 1} with any other first stage was
  // refused above. The places below that dereference coll rely on this.
  std::optional<std::string> coll;
  if (target->type == Type::kString) coll = target->s;
  KL_ASSIGN_OR_RETURN(auto uuid, CollectionUUIDArg(args, ctx));
  KL_RETURN_IF_ERROR(args.Bool("allowDiskUse"));
  KL_RETURN_IF_ERROR(CollationArg(args));
  // A source stage is cut off here because its documents are produced separately; stages holds
  // only what runs on them.
  std::vector<Value> stages(pipeline->elems.begin() + (fromSource ? 1 : 0), pipeline->elems.end());
  KL_ASSIGN_OR_RETURN(const Value* hint, args.Get("hint", {Type::kString, Type::kDocument}));
  std::optional<Value> indexKey;
  if (hint != nullptr && !fromSource) {
    KL_ASSIGN_OR_RETURN(indexKey, hintedIndexKey(b, req.db, *coll, *hint));
  }
  // Parsed in full even when afterSort may run instead. This way an error in the leading $sort is
  // still reported, and p is ready if the read turns out not to use the _id index.
  KL_ASSIGN_OR_RETURN(query::Pipeline p, query::Pipeline::Parse(stages, false, indexKey ? &*indexKey : nullptr));
  // A pipeline that starts by sorting on _id alone reads the _id index in order instead, and when a $limit
  // follows, only that many documents: the pipeline then runs from the stage after the $sort.
  const IdOrderRead byId = idOrderRead(stages, !coll || fromSource || (req.db == "admin" && *coll == "system.version"));
  std::optional<query::Pipeline> afterSort;
  if (byId.direction != 0) {
    KL_ASSIGN_OR_RETURN(afterSort, query::Pipeline::Parse(std::vector<Value>(stages.begin() + 1, stages.end()), false,
                                                          indexKey ? &*indexKey : nullptr));
  }
  // byId says only that the pipeline allows an ordered read. Whether the name is a view or a
  // missing collection is learned during the read, which sets this flag when the documents really
  // come in _id order.
  bool readById = false;
  std::vector<Value> docs;
  // With Value() as the other branch the conditional yields a temporary, whose lifetime the
  // reference extends to the end of the function.
  const Value& sourceArg = fromSource ? pipeline->elems.front().fields.front().value : Value();
  if (first == "$listSearchIndexes") {
    KL_ASSIGN_OR_RETURN(docs, ListSearchIndexes(b, req.db, *coll, sourceArg));
  } else if (first == "$listCatalog") {
    KL_ASSIGN_OR_RETURN(docs, ListCatalog(b, req.db, coll, sourceArg, uuid));
  } else if (first == "$collStats") {
    KL_ASSIGN_OR_RETURN(docs, CollStats(b, ctx, req.db, *coll, sourceArg, uuid));
  } else if (first == "$indexStats") {
    KL_ASSIGN_OR_RETURN(docs, IndexStats(b, ctx, req.db, *coll, sourceArg, uuid));
  } else {
    // The UUID check, the view lookup and the document scan share one Read call, so they see the
    // same catalog state.
    KL_ASSIGN_OR_RETURN(docs, b.engine.Read([&](const storage::Catalog& cat) -> base::Result<std::vector<Value>> {
      KL_RETURN_IF_ERROR(CheckCollectionUUID(cat, req.db, *coll, uuid));
      KL_ASSIGN_OR_RETURN(auto viewDocs, ViewDocuments(cat, req.db, *coll));
      // Leaves readById false, so a view's documents go through p, which still contains the $sort.
      if (viewDocs) return std::move(*viewDocs);
      std::vector<Value> out;
      const storage::Collection* c = cat.find(req.db, *coll);
      if (c != nullptr && byId.direction != 0) {
        // The first index is the one on _id; its entries lead from key to record id, which is why
        // it->second indexes records.
        const storage::IndexEntries& ids = c->indexes.front().entries;
        auto take = [&](auto it, auto end) {
          // With limit 5 the walk stops after five documents, however large the collection; limit
          // 0 walks to the end.
          for (; it != end && (byId.limit == 0 || out.size() < byId.limit); ++it) {
            out.push_back(storage::Tree(c->records.at(it->second)));
          }
        };
        if (byId.direction > 0) {
          take(ids.begin(), ids.end());
        } else {
          take(ids.rbegin(), ids.rend());
        }
        readById = true;
        return out;
      }
      if (c != nullptr) {
        out.reserve(c->records.size());
        ForEachRecord(*c, 1, [&](int64_t, const storage::OwnedDocument& doc) {
          out.push_back(storage::Tree(doc));
          return true;
        });
      }
      if (req.db == "admin" && *coll == "system.version") {
        Value fcv = FeatureCompatibilityDocument(b, ctx);
        // A stored document with this _id takes precedence. The built one is added only when there
        // is none, which includes the case of no collection at all.
        if (c == nullptr || c->findById(*fcv.get("_id")) == 0) out.push_back(std::move(fcv));
      }
      return out;
    }));
  }
  // readById is set only when direction is nonzero, the same condition that fills afterSort, so
  // the dereference always finds a value.
  KL_ASSIGN_OR_RETURN(docs, readById ? afterSort->Apply(std::move(docs)) : p.Apply(std::move(docs)));
  std::deque<storage::OwnedDocument> results;
  for (const Value& d : docs) {
    // Results are encoded once and each is measured in that form; a single oversized one fails the
    // whole command, even if it would have belonged to a later batch.
    results.push_back(storage::OwnedDocument::Adopt(storage::EncodeDocument(d)));
    KL_RETURN_IF_ERROR(CheckResultSize(ctx, results.back()));
  }
  std::string ns = coll ? req.db + "." + *coll : req.db + ".$cmd.aggregate";
  size_t n = BatchLength(results, batchSize, MaxReplyBytes(ctx));
  // Overrides BatchLength, so that with batchSize 0 every result is left for the cursor.
  if (batchSize == 0) n = 0;
  int64_t id = 0;
  // With 250 results and n at 101, the remaining 149 wait in a new cursor. When everything fits,
  // no cursor is opened and id 0 tells the client that it has all of it.
  if (n < results.size()) {
    auto c = std::make_unique<Cursor>();
    c->db = req.db;
    c->ns = ns;
    c->pending.assign(results.begin() + static_cast<std::ptrdiff_t>(n), results.end());
    id = b.cursors.Open(std::move(c));
  }
  return CommandReply::Success(CursorReplyBytes("firstBatch", results, n, id, ns));
}

}  // namespace

// Continues an open change stream and takes ownership of its cursor, which streamBatch gives back
// to b.cursors unless the stream fails or is invalidated. The wait becomes a fixed deadline
// measured from now. A missing batchSize turns into 0, which here means no limit on the number of
// events.
base::Result<CommandReply> ChangeStreamGetMore(Backend& b, CommandContext& ctx, std::unique_ptr<Cursor> c,
                                               std::optional<int64_t> batchSize, std::optional<int64_t> maxTimeMS) {
  auto wait = maxTimeMS ? server::ClientWait(*maxTimeMS) : kDefaultAwait;
  return streamBatch(b, ctx, std::move(c), batchSize.value_or(0), std::chrono::steady_clock::now() + wait, false);
}

void RegisterAggregateCommands(server::CommandTable& table, const std::shared_ptr<Backend>& backend) {
  table.Register({.name = "aggregate", .handler = Wrap(backend, aggregate), .access = server::Access::kRead});
}

}  // namespace quarnsim::commands
