/*
 * Builds the result documents of three aggregation stages out of catalog metadata and record
 * sizes. Each stage function checks its argument first, so a malformed stage is refused before the
 * catalog is looked at. The rest runs inside one engine Read callback, which keeps the UUID check,
 * the lookup and the output on the same catalog. A pinned UUID is checked before a missing
 * collection is handled, so that case ends in a UUID mismatch rather than in the stage's usual
 * answer for a missing collection.
 */
#include "testing/quarnsim/commands/catalog_stages.h"

#include <algorithm>
#include <chrono>

#include "testing/quarnsim/commands/args.h"
#include "testing/quarnsim/commands/collection_uuid.h"
#include "testing/quarnsim/commands/views.h"
#include "testing/quarnsim/server/error_codes.h"
#include "testing/quarnsim/server/server_state.h"
#include "testing/quarnsim/storage/errors.h"

namespace quarnsim::commands {

using storage::Fail;
using storage::Type;
using storage::Value;
namespace code = server::code;

namespace {

// What an index entry is taken to cost in the statistics: the server's own figure depends on its storage, ours
// only has to grow with the index.
constexpr int64_t kBytesPerIndexEntry = 16;
constexpr int32_t kCollStatsCannotGiveStorageStats = 40280;

// Builds one listing entry in either of two shapes. A view has its creation options directly at
// the top level, while other collections nest theirs under md.options, after the UUID.
Value catalogEntry(const storage::Collection& c) {
  if (IsView(c)) {
    // A view's entry is its definition: no metadata, no UUID, no indexes.
    Value entry = Value::Doc({{"db", Value::String(c.db)},
                              {"name", Value::String(c.name)},
                              {"type", Value::String("view")},
                              {"ns", Value::String(c.ns())}});
    for (const storage::Field& f : c.options.fields) entry.append(f.name, f.value);
    return entry;
  }
  // The uuid goes in before the creation options, so it is the first field of md.options whatever
  // options the collection has.
  Value options = Value::Doc({{"uuid", storage::UuidValue(c.uuid)}});
  for (const storage::Field& f : c.options.fields) options.append(f.name, f.value);
  Value indexes = Value::OfType(Type::kArray);
  for (const storage::Index& ix : c.indexes) {
    // Each index is reported ready, because an index in the catalog is already complete: none is
    // built in the background.
    indexes.elems.push_back(Value::Doc({{"spec", ix.spec.entry}, {"ready", Value::Bool(true)}}));
  }
  return Value::Doc(
      {{"db", Value::String(c.db)},
       {"name", Value::String(c.name)},
       {"type", Value::String(CollectionType(c))},
       {"md", Value::Doc(
                  {{"ns", Value::String(c.ns())}, {"options", std::move(options)}, {"indexes", std::move(indexes)}})}});
}

// Accepts a stage argument that is a document whose fields are all in `allowed` and are themselves
// documents; a null status means it passed. An empty `allowed` list therefore admits only {},
// which is how ListCatalog uses it. What lies inside the nested documents is left to the caller.
base::Status checkSubDocuments(const Value& arg, std::string_view stage,
                               std::initializer_list<std::string_view> allowed) {
  if (!arg.isDoc()) {
    return Fail(code::kFailedToParse,
                std::string(stage) + " must take a nested object but found: " + storage::Render(arg));
  }
  for (const storage::Field& f : arg.fields) {
    // The name is tested before the type, so {foo: 1} is reported as an unknown field and not as a
    // wrong type.
    if (std::find(allowed.begin(), allowed.end(), f.name) == allowed.end()) {
      return Fail(kUnknownField, "BSON field '" + std::string(stage) + "." + f.name + "' is an unknown field.");
    }
    if (!f.value.isDoc()) {
      return Fail(code::kTypeMismatch, "BSON field '" + std::string(stage) + "." + f.name + "' is the wrong type '" +
                                           std::string(storage::TypeAlias(f.value.type)) + "', expected type 'object'");
    }
  }
  return nullptr;
}

// Wall-clock milliseconds since the Unix epoch, the unit a kDateTime value keeps in its `i`
// member.
int64_t millisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string CollectionType(const storage::Collection& c) {
  // A view is recognised before its options are looked at. After that the mere presence of the
  // timeseries option decides, not its value.
  if (IsView(c)) return "view";
  return c.options.get("timeseries") != nullptr ? "timeseries" : "collection";
}

base::Result<std::vector<Value>> ListCatalog(Backend& b, const std::string& db, const std::optional<std::string>& coll,
                                             const Value& stageArg, const std::optional<storage::Uuid>& uuid) {
  KL_RETURN_IF_ERROR(checkSubDocuments(stageArg, "$listCatalog", {}));
  return b.engine.Read([&](const storage::Catalog& cat) -> base::Result<std::vector<Value>> {
    std::vector<Value> out;
    if (coll) {
      // With a UUID given, a collection that does not exist fails here; without one it falls
      // through to the empty list.
      KL_RETURN_IF_ERROR(CheckCollectionUUID(cat, db, *coll, uuid));
      if (const storage::Collection* c = cat.find(db, *coll)) out.push_back(catalogEntry(*c));
      return out;
    }
    for (const auto& [dbName, d] : cat.databases) {
      for (const auto& [name, c] : d.collections) out.push_back(catalogEntry(*c));
    }
    return out;
  });
}

// Produces a single document whose optional parts follow the argument: storageStats and count each
// appear only when the stage names them. A plain {} gives just ns, host and localTime, and is the
// one form that also works on a view.
base::Result<std::vector<Value>> CollStats(Backend& b, server::CommandContext& ctx, const std::string& db,
                                           const std::string& coll, const Value& stageArg,
                                           const std::optional<storage::Uuid>& uuid) {
  KL_RETURN_IF_ERROR(checkSubDocuments(stageArg, "$collStats", {"storageStats", "count"}));
  int64_t scale = 1;
  const Value* storageStats = stageArg.get("storageStats");
  if (storageStats != nullptr) {
    Args args(*storageStats, "$collStats.storageStats");
    KL_ASSIGN_OR_RETURN(auto s, args.Int("scale", false));
    // The scale is a divisor further down, so zero must not get through; an absent scale becomes
    // 1, meaning plain bytes.
    if (s && *s < 1)
      return Fail(51024, "BSON field 'scale' value must be >= 1, actual value '" + std::to_string(*s) + "'");
    scale = s.value_or(1);
  }
  std::string ns = db + "." + coll;
  return b.engine.Read([&](const storage::Catalog& cat) -> base::Result<std::vector<Value>> {
    KL_RETURN_IF_ERROR(CheckCollectionUUID(cat, db, coll, uuid));
    const storage::Collection* c = cat.find(db, coll);
    if (c == nullptr) {
      return Fail(code::kNamespaceNotFound,
                  "Unable to retrieve storageStats in $collStats stage :: caused by :: "
                  "Collection [" +
                      ns + "] not found.");
    }
    // A view holds no records of its own, so both sections that would be computed from records are
    // refused for it.
    if (IsView(*c) && (storageStats != nullptr || stageArg.get("count") != nullptr)) {
      return Fail(kCollStatsCannotGiveStorageStats,
                  "Unable to retrieve storageStats in $collStats stage :: caused by :: Namespace " + ns +
                      " is a view, not a collection");
    }
    Value date = Value::OfType(Type::kDateTime);
    date.i = millisNow();
    Value out = Value::Doc(
        {{"ns", Value::String(ns)}, {"host", Value::String(ctx.server.address())}, {"localTime", std::move(date)}});
    const int64_t count = static_cast<int64_t>(c->records.size());
    if (storageStats != nullptr) {
      int64_t size = 0;
      // Sums the size of every record on each request, so the cost grows with the collection. The
      // sum stays in bytes, and scaling happens only on output.
      for (const auto& [rid, d] : c->records) size += static_cast<int64_t>(d.size());
      Value indexSizes = Value::OfType(Type::kDocument);
      int64_t indexTotal = 0;
      for (const storage::Index& ix : c->indexes) {
        // An index with 100 entries counts as 1600 bytes; at scale 1024 it is listed as 1, since
        // the division drops the remainder. The unscaled figure goes into indexTotal, so these
        // losses do not add up.
        int64_t bytes = static_cast<int64_t>(ix.entries.size()) * kBytesPerIndexEntry;
        indexTotal += bytes;
        indexSizes.append(ix.spec.name, Value::Int64(bytes / scale));
      }
      const Value* capped = c->options.get("capped");
      // Sums are divided once, after adding: with size 1000, indexTotal 1600 and scale 1024, size
      // shows 0 and totalIndexSize 1, yet totalSize is 2600 / 1024 = 2. avgObjSize is in bytes
      // whatever the scale, and its test for a zero count avoids dividing by zero on an empty
      // collection.
      out.append("storageStats",
                 Value::Doc({{"size", Value::Int64(size / scale)},
                             {"count", Value::Int64(count)},
                             {"avgObjSize", Value::Int64(count == 0 ? 0 : size / count)},
                             {"storageSize", Value::Int64(size / scale)},
                             {"freeStorageSize", Value::Int64(0)},
                             {"capped", Value::Bool(capped != nullptr && capped->type == Type::kBool && capped->b)},
                             {"nindexes", Value::Int64(static_cast<int64_t>(c->indexes.size()))},
                             {"indexBuilds", Value::OfType(Type::kArray)},
                             {"totalIndexSize", Value::Int64(indexTotal / scale)},
                             {"totalSize", Value::Int64((size + indexTotal) / scale)},
                             {"indexSizes", std::move(indexSizes)},
                             {"scaleFactor", Value::Int64(scale)}}));
    }
    // This count sits at the top level, apart from the one inside storageStats; asking for both
    // sections returns the number twice.
    if (stageArg.get("count") != nullptr) out.append("count", Value::Int64(count));
    return std::vector<Value>{std::move(out)};
  });
}

// Describes the indexes the catalog holds for one collection. Unlike CollStats, it treats a
// missing collection as an empty result.
base::Result<std::vector<Value>> IndexStats(Backend& b, server::CommandContext& ctx, const std::string& db,
                                            const std::string& coll, const Value& stageArg,
                                            const std::optional<storage::Uuid>& uuid) {
  if (!stageArg.isDoc() || !stageArg.fields.empty()) {
    return Fail(28803, "The $indexStats stage specification must be an empty object");
  }
  // Usage is counted from the server's start: indexes are not timed here, and no read counts as a use.
  const auto uptime = std::chrono::steady_clock::now() - ctx.server.startedAt();
  Value since = Value::OfType(Type::kDateTime);
  // Start time is derived as now minus uptime: at wall clock 1,000,000 ms with 40,000 ms of
  // uptime, `since` is 960,000. The uptime comes from the steady clock, which has no calendar date
  // of its own.
  since.i = millisNow() - std::chrono::duration_cast<std::chrono::milliseconds>(uptime).count();
  return b.engine.Read([&](const storage::Catalog& cat) -> base::Result<std::vector<Value>> {
    KL_RETURN_IF_ERROR(CheckCollectionUUID(cat, db, coll, uuid));
    // Must come before the lookup below, which would find the view and list its indexes as if it
    // were a collection.
    KL_RETURN_IF_ERROR(CheckNotView(cat, db, coll));
    std::vector<Value> out;
    const storage::Collection* c = cat.find(db, coll);
    if (c == nullptr) return out;
    for (const storage::Index& ix : c->indexes) {
      out.push_back(Value::Doc({{"name", Value::String(ix.spec.name)},
                                {"key", ix.spec.key},
                                {"host", Value::String(ctx.server.address())},
                                {"accesses", Value::Doc({{"ops", Value::Int64(0)}, {"since", since}})},
                                {"spec", ix.spec.entry}}));
    }
    return out;
  });
}

}  // namespace quarnsim::commands
