/*
 * Discovers the collections of the watched cluster through one of two variants, which New picks by
 * server version. Each variant wraps what the server returned in a CollectionSpec view, logs it,
 * applies the TTL refusal and asks the skip checker for its verdict. The results go into a map
 * keyed by UUID, which the sharding step then marks from the chunk documents before the values are
 * moved out to the caller. The shared base holds the client, the filter, the retryer and the
 * cached answer on sharding. Remote reads run inside a retryer, so their callbacks must tolerate
 * being run more than once.
 */
#include "verifier/auditor/initializer/initializer.h"

#include <fmt/format.h>

#include <map>
#include <unordered_map>
#include <utility>

#include "base/scope_exit.h"
#include "kelvane/config/constants/constants.h"
#include "kelvane/log/logger/event.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/bson/raw.h"
#include "quarn-driver/quarn/collection.h"
#include "quarn-driver/quarn/cursor.h"
#include "quarn-driver/quarn/database.h"
#include "quarn-driver/quarn/index_view.h"
#include "quarn-driver/quarn/results.h"
#include "quarnlib/ctxutil/ctxutil.h"
#include "quarnlib/uuid/uuid.h"

namespace verifier::auditor::initializer {

namespace {

using quarn::bson::primitive::A;
using quarn::bson::primitive::D;
using quarn::bson::primitive::Timestamp;
using quarnlib::uuid::UUID;
namespace versions = quarnlib::versions;

// Names beginning with "system.", as a plain text for the server's $regex operator.
constexpr std::string_view kSystemCollPattern = "^system\\.";

struct indexSpec {
  std::string Name;
  int32_t ExpireAfterSeconds = 0;
};
struct indexEntry {
  indexSpec Spec;
};
// One document as the pipeline's $project stage shapes it, not as the server's catalog stores it.
// An empty UUID_ means the entry had none, and an empty Locale is taken as no collation.
struct catalogEntry {
  std::string DB;
  std::string Name;
  std::string Type;
  UUID UUID_;
  bool Capped = false;
  int32_t ExpireAfter = 0;
  std::string Locale;
  std::vector<indexEntry> Indexes;
};
struct helloResponse {
  std::string Msg;
};

}  // namespace
}  // namespace verifier::auditor::initializer

namespace verifier::auditor::initializer {
namespace {
QUARN_BSON_RECORD(indexSpec, (Name, R"(bson:"name")")(ExpireAfterSeconds, R"(bson:"expireAfterSeconds,truncate")"));
QUARN_BSON_RECORD(indexEntry, (Spec, R"(bson:"spec")"));
// These tags must match the output names of the $project stage in ListCatalogPipeline. If one side
// is renamed alone, the field no longer receives its value.
QUARN_BSON_RECORD(catalogEntry, (DB, R"(bson:"db")")(Name, R"(bson:"name")")(Type, R"(bson:"type")")(
                                    UUID_, R"(bson:"uuid")")(Capped, R"(bson:"capped")")(
                                    ExpireAfter, R"(bson:"expireAfterSeconds,truncate")")(
                                    Locale, R"(bson:"locale")")(Indexes, R"(bson:"indexes")"));
QUARN_BSON_RECORD(helloResponse, (Msg, R"(bson:"msg")"));

// The skip check's view of a $listCatalog entry.
class catalogSpec final : public skipcheck::CollectionSpec {
 public:
  explicit catalogSpec(const catalogEntry& e) : e_(e) {}
  std::optional<std::string> CollationLocale() const override {
    // The record cannot tell a missing locale from an empty one, so both are reported to the skip
    // check as no locale.
    return e_.Locale.empty() ? std::nullopt : std::optional<std::string>(e_.Locale);
  }
  std::string Collection() const override { return e_.Name; }
  std::string CollectionType() const override { return e_.Type; }
  UUID CollectionUUID() const override { return e_.UUID_; }
  std::string Database() const override { return e_.DB; }
  int32_t ExpireAfterSeconds() const override { return e_.ExpireAfter; }
  bool IsCapped() const override { return e_.Capped; }
  std::string Namespace() const override { return e_.DB + "." + e_.Name; }
  std::optional<skipcheck::TTLIndex> TTLIndex() const override {
    // The first index with a positive expiry is reported and the rest are not looked at: with
    // expiries of 3600 and 60, in that order, the answer is the one with 3600.
    for (const indexEntry& i : e_.Indexes) {
      if (i.Spec.ExpireAfterSeconds > 0) return skipcheck::TTLIndex{i.Spec.Name, i.Spec.ExpireAfterSeconds};
    }
    return std::nullopt;
  }

 private:
  // Only a reference is held, so the entry must outlive the view. In Collections both are locals
  // of the same loop pass, with the entry declared first.
  const catalogEntry& e_;
};

// The skip check's view of a listCollections entry, with what initialize found.
class collectionSpecLT60 final : public skipcheck::CollectionSpec {
 public:
  collectionSpecLT60(std::string db, quarn::CollectionSpecification spec) : db_(std::move(db)), spec_(std::move(spec)) {
    if (spec_.UUID) {
      // A UUID that cannot be parsed is left empty, just like a missing one. listCollectionsForDB
      // then refuses the collection unless the skip check leaves it out.
      if (auto u = quarnlib::uuid::ParseBinary(*spec_.UUID); u.ok()) uuid_ = *u;
    }
  }
  std::optional<std::string> CollationLocale() const override { return locale_; }
  std::string Collection() const override { return spec_.Name; }
  std::string CollectionType() const override { return spec_.Type; }
  UUID CollectionUUID() const override { return uuid_; }
  std::string Database() const override { return db_; }
  // Only a 32-bit integer is read, as the server stores the option; another type counts as no expiry.
  int32_t ExpireAfterSeconds() const override {
    std::optional<int32_t> v = spec_.Options.Lookup("expireAfterSeconds").Int32OK();
    return v && *v > 0 ? *v : 0;
  }
  // A missing option, or one that is not a boolean, counts as not capped.
  bool IsCapped() const override { return spec_.Options.Lookup("capped").BooleanOK().value_or(false); }
  std::string Namespace() const override { return db_ + "." + spec_.Name; }
  std::optional<skipcheck::TTLIndex> TTLIndex() const override { return ttlIndex_; }

  // The collation's locale from the options; one that is not a text is refused, not guessed at.
  base::Error readLocale() {
    base::Result<quarn::bson::RawValue> v = spec_.Options.LookupErr("collation", "locale");
    // A failed lookup is the ordinary case of a collection without a collation, so it leaves
    // locale_ unset and is no error.
    if (!v.ok()) return nullptr;
    std::optional<std::string> text = v->StringValueOK();
    if (!text) return base::NewError(fmt::format("collection {} has a collation locale that is not a string", Namespace()));
    locale_ = std::move(*text);
    return nullptr;
  }

  // This field and the next are filled after construction, by initialize. Until then the accessors
  // report no locale and no TTL index, so logging and the skip check must come later.
  std::optional<std::string> locale_;
  std::optional<skipcheck::TTLIndex> ttlIndex_;

 private:
  std::string db_;
  quarn::CollectionSpecification spec_;
  UUID uuid_;
};

void logFoundCollection(const kelvane::logger::Logger& logger, const skipcheck::CollectionSpec& spec,
                        std::string_view message) {
  kelvane::logger::Event e = logger.Debug();
  // Leaving early avoids asking the spec for its strings when debug output is off. Further down,
  // fields that are empty or zero are omitted instead of logged as blanks.
  if (!e.Enabled()) return;
  e.Str("database", spec.Database())
      .Str("collection", spec.Collection())
      .Str("collectionType", spec.CollectionType())
      .Bool("isCapped", spec.IsCapped());
  if (UUID u = spec.CollectionUUID(); !u.IsEmpty()) e.Str("collectionUUID", u.String());
  if (int32_t s = spec.ExpireAfterSeconds(); s != 0) e.Int32("expireAfterSeconds", s);
  if (std::optional<std::string> l = spec.CollationLocale()) e.Str("locale", *l);
  if (std::optional<skipcheck::TTLIndex> ttl = spec.TTLIndex()) {
    e.Dict("ttlIndex", [&](kelvane::logger::Event& d) {
      d.Str("indexName", ttl->Name).Int32("expireAfterSeconds", ttl->ExpireAfterSeconds);
    });
  }
  e.Msg(message);
}

// Both variants build the refusal here, so the message is the same whatever the server version.
base::Error ttlIndexError(const skipcheck::TTLIndex& ttl, const std::string& collName) {
  return base::NewError(fmt::format(
      "found TTL index ({}) on collection {} after verifier was configured to fail on TTL indexes", ttl.Name,
      collName));
}

using collectionMap = std::unordered_map<UUID, InitialCollection>;

// Moves the values out, so the map holds only emptied collections afterwards and this must be the
// last use of it. The order is that of the hash map, which is unspecified.
std::vector<InitialCollection> valuesOf(collectionMap& m) {
  std::vector<InitialCollection> out;
  out.reserve(m.size());
  for (auto& [_, c] : m) out.push_back(std::move(c));
  return out;
}

// Holds what both variants share: the connection, the filter settings and the sharding lookup.
// Subclasses supply only Collections.
class initCommon : public Initializer {
 public:
  initCommon(clusterrole::WatcherClient watcherClient, namespacefilter::Filter nsFilter, bool failOnTTLIndex,
             kelvane::logger::Logger logger)
      : logger_(logger),
        retryer_(retryer::Retryer::New(logger)),
        watcherClient_(std::move(watcherClient)),
        skipChecker_(logger),
        nsFilter_(std::move(nsFilter)),
        shouldFailOnTTLIndex_(failOnTTLIndex) {}

  base::Result<bool> IsSharded(const base::Context& ctx) override {
    // Only a successful answer is cached. After a failed command or a reply that cannot be decoded
    // the field stays unset, and the next call asks the server again.
    if (isSharded_) return *isSharded_;
    quarn::bson::Raw reply;
    base::Error err = retryer_.Run(ctx, "running hello command", [&](const base::Context& actx, retryer::State&) {
      auto [raw, e] = watcherClient_.Database("admin").RunCommand(actx, D{{"hello", int32_t{1}}}).Raw();
      if (e) return e;
      // The reply is kept outside the callback and decoded after the retries, so a decoding
      // failure is returned at once instead of running the command again.
      reply = std::move(raw);
      return base::Error();
    });
    if (err) return base::Wrap(quarnlib::ctxutil::RelevantErr(ctx, err), "error running hello command");
    helloResponse hello;
    if (base::Status st = quarn::bson::Unmarshal(reply.bytes(), hello); !st.ok()) {
      return base::Wrap(st.error(), "error decoding hello response");
    }
    // A router puts this text in the msg field of its hello reply. Other servers send no such
    // field, so Msg stays empty and the answer is false.
    isSharded_ = hello.Msg == "isdbgrid";
    return *isSharded_;
  }

 protected:
  // Marks the collections of the map that have chunks in a sharded cluster.
  base::Error fetchShardingInformation(const base::Context& ctx, collectionMap& colls) {
    base::Result<bool> sharded = IsSharded(ctx);
    if (!sharded.ok()) return sharded.error();
    // Without sharding there are no chunks to read, and IsSharded keeps its default of false on
    // each collection.
    if (!*sharded) return nullptr;
    return retryer_.Run(ctx, "Retrieving UUIDs of sharded collections",
                        [&](const base::Context& actx, retryer::State&) -> base::Error {
                          auto cur = watcherClient_.Database("config").Collection("chunks").Find(actx, D{});
                          if (!cur.ok()) return cur.error();
                          while ((*cur)->Next(actx)) {
                            auto bin = (*cur)->Current.Lookup("uuid").BinaryOK();
                            // A chunk that cannot be tied to a collection fails the attempt, since
                            // ignoring it could leave a sharded collection unmarked.
                            if (!bin) return base::NewError("chunk document without a uuid");
                            auto u = quarnlib::uuid::ParseBinary(
                                quarn::bson::primitive::Binary{bin->first, {bin->second.begin(), bin->second.end()}});
                            if (!u.ok()) return u.error();
                            // There is a document per chunk, so a collection with three chunks is
                            // marked three times. Setting the flag again is harmless, which also
                            // makes a retry harmless. Chunks of collections that are not in the
                            // map are passed over.
                            if (auto it = colls.find(*u); it != colls.end()) it->second.IsSharded = true;
                          }
                          // Next returns false both at the end and on a failure, and Err tells the
                          // two apart. It is read before the cursor is closed, and the close
                          // ignores cancellation so that the server's cursor is still released.
                          base::Error e = (*cur)->Err();
                          (void)(*cur)->Close(base::WithoutCancel(actx));
                          return e;
                        });
  }

  kelvane::logger::Logger logger_;
  retryer::Retryer retryer_;
  clusterrole::WatcherClient watcherClient_;
  skipcheck::Checker skipChecker_;
  // Empty until the first successful hello, then fixed for the life of the object.
  std::optional<bool> isSharded_;
  namespacefilter::Filter nsFilter_;
  bool shouldFailOnTTLIndex_;
};

// Needs a single aggregation, because a catalog entry already carries the options and indexes that
// the older variant has to fetch collection by collection.
class initializerGTE60 final : public initCommon {
 public:
  using initCommon::initCommon;

  base::Result<std::vector<InitialCollection>> Collections(const base::Context& ctx, Timestamp startTime) override {
    // The aggregate value 1 runs the pipeline on the database rather than on one collection. The
    // read concern makes the server answer from majority-committed data no older than startTime,
    // so collections that existed by then are not missed because of a lagging node.
    D cmd{{"aggregate", int32_t{1}},
          {"pipeline", ListCatalogPipeline(nsFilter_)},
          {"cursor", D{}},
          {"readConcern", D{{"level", "majority"}, {"afterClusterTime", startTime}}}};
    collectionMap colls;
    base::Error err = retryer::Retryer::New(logger_).Run(
        ctx, "running $listCatalog", [&](const base::Context& actx, retryer::State&) -> base::Error {
          auto cur = watcherClient_.Database("admin").RunCommandCursor(actx, cmd);
          if (!cur.ok()) return base::Wrap(cur.error(), "error running $listCatalog aggregation pipline");
          // Closes the cursor on each way out of the callback, including decoding errors and the
          // TTL refusal. WithoutCancel lets the close go out even when the attempt was cancelled.
          const base::ScopeExit closeOnReturn([&c = **cur, &actx] { (void)c.Close(base::WithoutCancel(actx)); });
          while ((*cur)->Next(actx)) {
            // A fresh entry for each document keeps a field that is missing in one from inheriting
            // the value of the document before.
            catalogEntry entry;
            if (base::Status st = quarn::bson::Unmarshal((*cur)->Current.bytes(), entry); !st.ok()) {
              return base::Wrap(st.error(), "error decoding catalogEntry doc");
            }
            catalogSpec spec(entry);
            logFoundCollection(logger_, spec,
                               fmt::format("Found a collection named {} during initialization.", spec.Namespace()));
            std::optional<skipcheck::TTLIndex> ttl = spec.TTLIndex();
            // The refusal comes before the skip check, so a TTL index fails discovery even on a
            // collection that would have been skipped.
            if (shouldFailOnTTLIndex_ && ttl) return ttlIndexError(*ttl, entry.Name);
            const bool skip = skipChecker_.ShouldSkipCollection(spec);
            // Entries without a UUID, such as views, are dropped here, because the result promises
            // a UUID and the map is keyed by it. The skip check has already seen them by then.
            if (entry.UUID_.IsEmpty()) continue;
            // One UUID can turn up more than once, for example from several shards. Equal
            // namespaces merge silently; if db.a is followed by db.b under the same UUID, the
            // difference is logged and db.b, the later one, replaces db.a.
            if (auto it = colls.find(entry.UUID_);
                it != colls.end() && (it->second.DBName != entry.DB || it->second.CollName != entry.Name)) {
              logger_.Debug()
                  .Str("collUUID", entry.UUID_.String())
                  .Str("haveDatabase", it->second.DBName)
                  .Str("haveCollection", it->second.CollName)
                  .Str("otherDatabase", entry.DB)
                  .Str("otherCollection", entry.Name)
                  .Msg("$listCatalog returned different namespaces for the same UUID.");
            }
            InitialCollection c;
            c.DBName = entry.DB;
            c.CollName = entry.Name;
            c.CollUUID = entry.UUID_;
            c.ShouldSkip = skip;
            colls.insert_or_assign(entry.UUID_, std::move(c));
          }
          // Running out of documents and failing midway both end the loop, so this result decides
          // whether the attempt succeeded.
          return (*cur)->Err();
        });
    if (err) return err;
    // Sharding is looked up after the map is complete, since it only marks entries already there.
    if (base::Error e = fetchShardingInformation(ctx, colls)) return e;
    return valuesOf(colls);
  }
};

// Works in steps: database names, then the collections of each database, then the indexes of each
// regular collection. Every step is retried by itself, so a failure late in the walk does not
// repeat the earlier listings.
class initializerLT60 final : public initCommon {
 public:
  using initCommon::initCommon;

  base::Result<std::vector<InitialCollection>> Collections(const base::Context& ctx, Timestamp) override {
    std::vector<std::string> dbNames;
    base::Error err = retryer_.Run(ctx, "getting all database names", [&](const base::Context& actx, retryer::State&) {
      D filter{{"name", D{{"$not", D{{"$regex", std::string(kelvane::constants::ExcludedSystemsDBsRegexString)}}}}}};
      auto names = watcherClient_.ListDatabaseNames(actx, filter);
      if (!names.ok()) return names.error();
      // The names are replaced as a whole by the attempt that succeeds, so retries cannot leave
      // duplicates.
      dbNames = std::move(*names);
      return base::Error();
    });
    if (err) return base::Wrap(err, "error listing databases");

    std::vector<InitialCollection> found;
    for (const std::string& db : dbNames) {
      if (base::Error e = listCollectionsForDB(ctx, db, found)) return e;
    }
    collectionMap colls;
    // Keying by UUID removes repeats between the separate listings; where two share a UUID, the
    // later one stays.
    for (InitialCollection& c : found) colls.insert_or_assign(c.CollUUID, std::move(c));
    if (base::Error e = fetchShardingInformation(ctx, colls)) return e;
    return valuesOf(colls);
  }

 private:
  base::Error listCollectionsForDB(const base::Context& ctx, const std::string& db,
                                   std::vector<InitialCollection>& out) {
    std::vector<quarn::CollectionSpecification> specs;
    base::Error err = retryer::Retryer(retryer_).Run(
        ctx, fmt::format("getting all collections for the {} database", db),
        [&](const base::Context& actx, retryer::State&) {
          auto listed = watcherClient_.Database(db).ListCollectionSpecifications(actx, ListCollectionsFilter(nsFilter_, db));
          if (!listed.ok()) return listed.error();
          specs = std::move(*listed);
          return base::Error();
        });
    if (err) return base::Wrap(err, "error listing collection specifications");

    for (quarn::CollectionSpecification& s : specs) {
      collectionSpecLT60 spec(db, std::move(s));
      // Must come before the logging, the TTL refusal and the skip check, because all three read
      // the TTL index, and two of them the locale, that it fills in.
      if (base::Error e = initialize(ctx, spec)) return e;
      logFoundCollection(logger_, spec,
                         fmt::format("Found a collection named {}.{} during initialization.", db, spec.Collection()));
      if (shouldFailOnTTLIndex_ && spec.ttlIndex_) return ttlIndexError(*spec.ttlIndex_, spec.Collection());
      const bool skip = skipChecker_.ShouldSkipCollection(spec);
      // A missing UUID is accepted only when the skip check leaves the collection out, as may
      // happen with a view. Otherwise discovery fails, as a collection due for verification cannot
      // be tracked without its UUID. The $listCatalog variant passes over such entries instead.
      if (!spec.CollectionUUID().IsEmpty()) {
        InitialCollection c;
        c.DBName = db;
        c.CollName = spec.Collection();
        c.CollUUID = spec.CollectionUUID();
        c.ShouldSkip = skip;
        out.push_back(std::move(c));
      } else if (!skip) {
        return base::NewError(fmt::format("got a collection with no UUID, {}", spec.Namespace()));
      }
    }
    return nullptr;
  }

  base::Error initialize(const base::Context& ctx, collectionSpecLT60& spec) {
    // Only regular collections are asked for their indexes; a view has none of its own to list.
    // The other types go straight to the locale.
    if (spec.CollectionType() == "collection") {
      std::vector<quarn::IndexSpecification> indexes;
      base::Error err = retryer::Retryer(retryer_).Run(
          ctx, fmt::format("checking for TTL indexes on the {} collection", spec.Namespace()),
          [&](const base::Context& actx, retryer::State&) {
            auto listed =
                watcherClient_.Database(spec.Database()).Collection(spec.Collection()).Indexes().ListSpecifications(actx);
            if (!listed.ok()) return listed.error();
            indexes = std::move(*listed);
            return base::Error();
          });
      if (err) return base::Wrap(err, fmt::format("error listing index specifications for {}", spec.Namespace()));
      for (const quarn::IndexSpecification& i : indexes) {
        if (i.ExpireAfterSeconds && *i.ExpireAfterSeconds > 0) {
          spec.ttlIndex_ = skipcheck::TTLIndex{i.Name, *i.ExpireAfterSeconds};
          // The first match is enough, as one TTL index decides both the refusal and the skip
          // check. This agrees with catalogSpec::TTLIndex.
          break;
        }
      }
    }
    return spec.readLocale();
  }
};

}  // namespace

A ListCatalogPipeline(const namespacefilter::Filter& nsFilter) {
  // The stage order matters. $listCatalog has to come first; the match then discards system
  // databases and collections before the projection lifts the nested options to the top level. The
  // namespace filter's stage is last, so it can only refer to names that the projection keeps.
  return A{
      D{{"$listCatalog", D{}}},
      D{{"$match",
         D{{"$and",
            A{D{{"db", D{{"$not", D{{"$regex", std::string(kelvane::constants::ExcludedSystemsDBsRegexString)}}}}}},
              D{{"name", D{{"$not", D{{"$regex", std::string(kSystemCollPattern)}}}}}}}}}}},
      D{{"$project", D{{"db", int32_t{1}},
                       {"name", int32_t{1}},
                       {"type", int32_t{1}},
                       {"uuid", "$md.options.uuid"},
                       {"capped", "$md.options.capped"},
                       {"expireAfterSeconds", "$md.options.expireAfterSeconds"},
                       {"locale", "$md.options.collation.locale"},
                       {"indexes", "$md.indexes"}}}},
      nsFilter.CreateBSONForInitializerMatchStage(),
  };
}

D ListCollectionsFilter(const namespacefilter::Filter& nsFilter, std::string_view dbName) {
  // A collection whose options contain temp is left out whatever the value, as the test is for the
  // field's presence. The name test rejects names matching the excluded system pattern.
  A conds{D{{"name", D{{"$nin", A{kelvane::constants::ExcludedSystemCollRegex()}}}}},
          D{{"options.temp", D{{"$exists", false}}}}};
  // The filter's own conditions join the same $and, so they can narrow the listing but not bring
  // back a system or temporary collection.
  for (D& d : nsFilter.CreateBSONForListCollectionsFilter(dbName)) conds.push_back(std::move(d));
  return D{{"$and", conds}};
}

base::Result<std::unique_ptr<Initializer>> New(clusterrole::WatcherClient watcherClient,
                                               namespacefilter::Filter nsFilter, bool failOnTTLIndex,
                                               kelvane::logger::Logger logger) {
  // The version is read before the client is moved into the chosen variant.
  const versions::ServerVersion v = watcherClient.Version();
  // The newer version is tested first because it would also pass the 5.0 test: 7.0 takes this
  // branch, 5.3 takes the next, and 4.4 falls through to the error.
  if (v.AtLeast(versions::V60)) {
    return std::unique_ptr<Initializer>(
        new initializerGTE60(std::move(watcherClient), std::move(nsFilter), failOnTTLIndex, std::move(logger)));
  }
  if (v.AtLeast(versions::V50)) {
    return std::unique_ptr<Initializer>(
        new initializerLT60(std::move(watcherClient), std::move(nsFilter), failOnTTLIndex, std::move(logger)));
  }
  return base::NewError("Server versions before 5.0 are not yet supported by the verifier");
}

}  // namespace verifier::auditor::initializer
