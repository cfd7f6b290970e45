/*
 * Checks the sharding options of a request and gathers names and totals from the clusters. The
 * text helpers serve only the error messages, printing request values in their decoded form.
 * Sharding entries are checked in order, each key by the shard key parser, and the first problem
 * ends the work. The functions that query a cluster return either a complete result or an error,
 * never a partial total.
 */
#include "kelvane/prep/estimates/estimates.h"

#include <fmt/format.h>

#include <map>

#include "base/error.h"
#include "kelvane/access/collections/stats.h"
#include "kelvane/config/constants/constants.h"
#include "kelvane/core/errors/webapi_errors.h"
#include "kelvane/prep/indexes/index_reader.h"
#include "kelvane/prep/source_catalog/list_catalog.h"
#include "kelvane/state/metadata_gate/metadata_gate.h"

namespace kelvane::prep::estimates {

using labelederror::LabeledError;
using quarn::bson::primitive::A;
using quarn::bson::primitive::Any;
using quarn::bson::primitive::D;

namespace {

// Sharding validation failures are built here, so they share one error type and differ only in
// their text.
LabeledError shardingError(std::string message) {
  return labelederror::NewFromError(base::MakeError<errors::ShardingOptionParsingError>(std::move(message)));
}

// A request value as the operator's JSON decodes it: objects are maps, printed with their keys in order.
std::string valueText(const Any& v);

// The sorted map puts the keys in order whatever their order in the item: {b: X, a: Y} prints as
// "map[a:Y b:X]". If a key is repeated, its last value is the one printed. The map holds pointers
// into item, which outlives it.
std::string itemText(const D& item) {
  std::map<std::string, const Any*> sorted;
  for (const auto& e : item) sorted[e.Key] = &e.Value;
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : sorted) {
    out += (first ? "" : " ") + key + ":" + valueText(*value);
    first = false;
  }
  return out + "]";
}

// Calls itself for array elements and itemText for documents, so nested values are printed to any
// depth; other kinds use the driver's own text form.
std::string valueText(const Any& v) {
  if (const auto* d = v.Get<D>()) return itemText(*d);
  if (const auto* a = v.Get<A>()) {
    std::string out = "[";
    for (size_t i = 0; i < a->size(); ++i) out += (i > 0 ? " " : "") + valueText((*a)[i]);
    return out + "]";
  }
  return quarn::bson::primitive::ToString(v);
}

// Two items print as "[map[a:X] map[b:Y]]" and an empty key as "[]".
std::string keyText(const std::vector<D>& key) {
  std::string out = "[";
  for (size_t i = 0; i < key.size(); ++i) out += (i > 0 ? " " : "") + itemText(key[i]);
  return out + "]";
}

// The name of a value's kind as the request's decoder types it.
std::string kindName(const Any& v) {
  if (v.Is<D>() || v.Is<quarn::bson::primitive::M>()) return "map[string]interface {}";
  if (v.Is<A>()) return "[]interface {}";
  return "interface {}";
}

// Prints values without field names, as in "{db1 c1 {[map[a:X]]}}"; the doubled braces in the
// format string are literal ones.
std::string entryText(const ShardingEntryFields& e) {
  return fmt::format("{{{} {} {{{}}}}}", e.Database, e.Collection, keyText(e.Key));
}

// Prints the whole request with field names, because a duplicate can only be understood next to
// the other entries.
std::string requestText(const ShardingRequestFields& r) {
  std::string entries = "[";
  for (size_t i = 0; i < r.ShardingEntries.size(); ++i) {
    const ShardingEntryFields& e = r.ShardingEntries[i];
    entries += fmt::format("{}{{Database:{} Collection:{} ShardCollection:{{Key:{}}}}}", i > 0 ? " " : "", e.Database,
                           e.Collection, keyText(e.Key));
  }
  entries += "]";
  return fmt::format("{{ShardingEntries:{} IgnoreUnusedShardingEntries:{} CreateSupportingIndexes:{}}}", entries,
                     r.IgnoreUnusedShardingEntries, r.CreateSupportingIndexes);
}

// Loose numeric conversion: numbers by value, a boolean as 1 or 0, null as 0.
std::optional<double> looseNumber(const Any& v) {
  // The result is compared with 1 by the shard key parser, so true passes as 1, while false and
  // null become 0 and are rejected for their value rather than their kind. Documents, arrays and
  // other kinds give no number.
  if (const auto* d = v.Get<double>()) return *d;
  if (const auto* i = v.Get<int32_t>()) return static_cast<double>(*i);
  if (const auto* l = v.Get<int64_t>()) return static_cast<double>(*l);
  if (const auto* b = v.Get<bool>()) return *b ? 1.0 : 0.0;
  if (v.Is<quarn::bson::primitive::Null>() || v.Is<std::monostate>()) return 0.0;
  return std::nullopt;
}

// Only the _id of a config.databases document is decoded; it is used as the database name.
struct configDatabaseEntry {
  std::string ID;
};
QUARN_BSON_RECORD(configDatabaseEntry, (ID, R"(bson:"_id")"));

}  // namespace

// The key is a list of one-field items, so the order of its fields comes from the list: [{a: 1},
// {b: "hashed"}] becomes {a: 1, b: "hashed"}. A missing key and an empty one give the same
// message. A second "hashed" field is rejected, and an error always comes with an empty document.
std::pair<D, LabeledError> ValidateAndParseShardKey(const std::optional<std::vector<D>>& key) {
  if (!key || key->empty()) {
    return {D{}, shardingError(fmt::format("shard key {} must contain at least one entry",
                                           key ? keyText(*key) : std::string("[]")))};
  }
  D out;
  bool hashed = false;
  for (const D& item : *key) {
    if (item.size() != 1) {
      return {D{}, shardingError(fmt::format("json array item {} can only have 1 entry in its map", itemText(item)))};
    }
    const std::string& field = item.front().Key;
    const Any& value = item.front().Value;
    if (const auto* text = value.Get<std::string>()) {
      if (*text != "hashed") {
        return {D{}, shardingError(fmt::format("value {} for key {} must be either 1 or 'hashed'", *text, field))};
      }
      if (hashed) {
        return {D{}, shardingError(fmt::format("can only have one instance of 'hashed' within 'key' {}",
                                               keyText(*key)))};
      }
      hashed = true;
      out.push_back({field, std::string("hashed")});
      continue;
    }
    // Strings have been dealt with above, so only numbers, the loosely converted kinds and
    // unusable kinds reach this point.
    std::optional<double> number = looseNumber(value);
    if (!number) {
      return {D{}, shardingError(fmt::format("value of shardKey array entry {} must be a number or string, not {}",
                                             itemText(item), kindName(value)))};
    }
    // A descending key is refused here: -1 gives "value -1.000000 for key a must be either 1 or
    // 'hashed'".
    if (*number != 1) {
      return {D{}, shardingError(fmt::format("value {:.6f} for key {} must be either 1 or 'hashed'", *number, field))};
    }
    // Stored as a 32-bit 1 whatever was sent, so 1.0, a 64-bit 1 and true all give the same key.
    out.push_back({field, int32_t{1}});
  }
  return {std::move(out), nullptr};
}

// Each entry is checked for an internal database, then for a duplicate, then for its key. Any
// error returns empty data, so entries accepted earlier are not passed on. A request without
// entries is valid and carries only the two flags.
std::pair<state::globalstate::ShardingData, LabeledError> ValidateAndParseSharding(const ShardingRequestFields& request) {
  state::globalstate::ShardingData data;
  for (const ShardingEntryFields& e : request.ShardingEntries) {
    if (constants::IsInternalDatabase(e.Database)) {
      return {{}, shardingError(fmt::format("kelvane is unable to replicate from {} database listed in {} sharding "
                                            "entry",
                                            e.Database, entryText(e)))};
    }
    // Creates the database's map on first use. The duplicate test has to use count, since indexing
    // by the collection name would insert it.
    auto& colls = data.ShardingEntries[e.Database];
    if (colls.count(e.Collection) > 0) {
      return {{}, shardingError(fmt::format("duplicate namespace {}.{} provided in sharding ({})", e.Database,
                                            e.Collection, requestText(request)))};
    }
    auto [key, err] = ValidateAndParseShardKey(e.Key);
    if (err) {
      // Only the text of the inner error is carried over, into a new error of the same sharding
      // type that adds the namespace.
      return {{}, shardingError(fmt::format("failed to parse shard key for '{}' database and '{}' collection: {}",
                                            e.Database, e.Collection, err.Error()))};
    }
    colls[e.Collection].Key = std::move(key);
  }
  data.IgnoreUnusedShardingEntries = request.IgnoreUnusedShardingEntries;
  data.CreateSupportingIndexes = request.CreateSupportingIndexes;
  return {std::move(data), nullptr};
}

// Reads the names from documents through a cursor, so a single attempt can fail after part of the
// list has arrived; the whole read is repeated in that case.
std::pair<std::vector<std::string>, LabeledError> GetDatabaseNamesFromConfigDatabaseCollection(
    const opcontext::C& ctx, const access::handles::DestinationClient& dstClient, const retry::Retryer& retryer) {
  std::vector<std::string> names;
  const D filter{{"_id", D{{"$nin", constants::ExcludedSystemDBs()}}}};
  access::handles::DestinationCollection coll = dstClient.Database("config").Collection("databases");
  LabeledError err =
      retryer.WithClientTypeLogField(access::handles::DestinationClientType)
          .WithDatabaseLogField("config")
          .WithCollectionLogField("databases")
          .RunForTransientErrorsOnly(
              ctx, "Getting a list of databases from the config.databases collection.",
              [&](const opcontext::C& actx, retry::State&) -> LabeledError {
                // Without this a retry would add to the names of the failed attempt: two names
                // read before a failure would appear twice.
                names.clear();
                auto [cursor, ferr] = coll.Find(actx, filter);
                if (ferr) return ferr;
                // Placed after the error check because it dereferences the cursor; from here on
                // each return path, including a decoding error, closes it.
                prep::indexes::CursorCloser closeOnReturn{*cursor, actx};
                while (cursor->Next(actx.Context())) {
                  configDatabaseEntry entry;
                  base::Status st = cursor->Decode(entry);
                  if (!st.ok()) return labelederror::NewFromError(st.error());
                  names.push_back(std::move(entry.ID));
                }
                // Next returns false both at the end and on a failure, so without this check a
                // list cut short would pass as complete.
                if (cursor->Err()) return labelederror::NewFromError(cursor->Err());
                return nullptr;
              });
  if (err) {
    return {{}, labelederror::Wrap(err, "could not get destination database names from the config.databases collection")};
  }
  return {std::move(names), nullptr};
}

// Lists the catalog first, then asks for the size of each collection in turn, so the time taken
// grows with their number. One failed size discards the running totals.
std::pair<SrcEstimate, LabeledError> GetSrcEstimatedTotalBytesAndNumCollections(
    const record::KelvaneRecord& k, const opcontext::C& ctx, const std::optional<quarn::bson::primitive::Timestamp>& clusterTime) {
  source_catalog::DBNamesAndSpecs catalog;
  LabeledError err;
  // The listing runs under the read side, so writers of the synced metadata wait for it.
  k.SyncedMetaData().CallWithReadData([&](const state::resumedata::ResumeData*, const state::globalstate::GlobalState* gs) {
    // This raw pointer is borrowed from the global state and must not be used outside the
    // callback; only the listed catalog is carried out.
    const state::namespaces::Filter* filter = gs != nullptr ? gs->NamespaceFilter.get() : nullptr;
    std::tie(catalog, err) = source_catalog::GetDBNamesAndSpecs(k, ctx, k.SrcClient(), clusterTime, filter);
  });
  if (err) return {{}, err};
  SrcEstimate out;
  for (const std::string& db : catalog.names) {
    auto it = catalog.specs.find(db);
    // A database that was listed but has no specifications adds nothing to either total.
    if (it == catalog.specs.end()) continue;
    access::handles::SourceDatabase srcDB = k.SrcClient().Database(db);
    for (const auto& spec : it->second) {
      quarnlib::option::Option<quarnlib::uuid::UUID> uuid;
      // A specification without a UUID leaves this empty, and its size is then requested by name
      // only; it still counts as a collection.
      if (spec->UUID) uuid = quarnlib::option::Some(*spec->UUID);
      auto [size, serr] = access::collections::GetSizeDocumentAndIdxCount(ctx, {}, k.Retryer(), srcDB, spec->CollName, uuid);
      if (serr) return {{}, serr};
      out.TotalBytes += size.size;
      ++out.NumCollections;
    }
  }
  return {out, nullptr};
}

// Adds up the server's insert, update and delete counters: 5, 3 and 2 give 10. All three have to
// be present and numeric, or the call fails instead of returning a smaller sum.
std::pair<int64_t, LabeledError> GetNumWrites(const opcontext::C& ctx, const access::handles::UnsafeClient& client,
                                              const retry::Retryer& retryer) {
  struct counters {
    int64_t insert = 0, update = 0, del = 0;
  } got;
  access::handles::UnsafeDatabase admin = client.UnsafeDatabase("admin");
  LabeledError err =
      retryer.WithClientTypeLogField(client.ClientType())
          .RunForTransientErrorsOnly(
              ctx, "Getting server status from admin database.",
              [&](const opcontext::C& actx, retry::State&) -> LabeledError {
                auto [raw, rerr] = admin.RunCommand(actx, D{{"serverStatus", int32_t{1}}}).Raw();
                if (rerr) return rerr;
                auto ops = raw.LookupErr("opcounters");
                if (!ops.ok()) return labelederror::NewFromError(ops.error());
                auto doc = ops->DocumentOK();
                if (!doc) return labelederror::New("opcounters is not a document");
                // The two arrays are matched by position, so their order has to stay the same. A
                // retry overwrites the fields instead of adding to them, so counts left by a
                // failed attempt do no harm.
                int64_t* fields[] = {&got.insert, &got.update, &got.del};
                const char* keys[] = {"insert", "update", "delete"};
                for (int i = 0; i < 3; ++i) {
                  auto v = doc->LookupErr(keys[i]);
                  if (!v.ok()) return labelederror::NewFromError(v.error());
                  auto n = v->AsInt64OK();
                  if (!n) return labelederror::Newf("opcounters.{} is not a number", keys[i]);
                  *fields[i] = *n;
                }
                return nullptr;
              });
  if (err) return {0, labelederror::Wrap(err, "could not decode the serverStatus response")};
  return {got.insert + got.update + got.del, nullptr};
}

}  // namespace kelvane::prep::estimates
