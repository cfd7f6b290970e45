/*
 * Interprets index specifications: it separates the options that collMod can change from the rest,
 * compares what remains, tidies specifications and shard inconsistencies, and renders them for
 * logs. One table of option names drives both the extraction and the removal, so the two stay
 * complementary, except that a time-to-live is replaced rather than removed. Most of this works on
 * in-memory documents. Shard key support is the exception: field names are compared locally, then
 * the server compares the values inside a transaction on a helper collection.
 */
#include "kelvane/prep/indexes/index_info.h"

#include <fmt/format.h>

#include "kelvane/access/transaction/transaction.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/log/invariant/invariant.h"
#include "quarn-driver/quarn/errors.h"
#include "quarnlib/qbson/qbson.h"
#include "quarnlib/quarn/index/index.h"

namespace kelvane::prep::indexes {

using labelederror::LabeledError;
using primitive::A;
using primitive::Any;
using primitive::D;

// Adding a name here both extracts the option in GetCollModSpec and hides it from specification
// comparison. A new name also needs a field in IndexCollModOptions to receive its value.
const std::set<std::string, std::less<>>& collModOptions() {
  static const std::set<std::string, std::less<>> names{"prepareUnique", "unique", "expireAfterSeconds", "hidden"};
  return names;
}

std::string_view boolYN(bool b) { return b ? "yes" : "no"; }

// Returns the first match when a key is repeated, or null when it is absent. The pointer refers
// into the given document and is valid only while that document lives unchanged.
const Any* findField(const D& d, std::string_view key) {
  for (const auto& e : d) {
    if (e.Key == key) return &e.Value;
  }
  return nullptr;
}

std::string extJSON(const D& d) {
  auto text = quarn::bson::MarshalExtJSON(d, false, false);
  // Falls back to a fixed text, so building a log line does not fail because of a document that
  // cannot be rendered.
  return text.ok() ? *text : std::string("<unable to format document>");
}

namespace {

template <typename T>
std::string optText(const std::optional<T>& v) {
  // Keeps an option that was never set apart from one set to false or 0: an unset Hidden prints
  // "<nil>", an explicit one "false".
  if (!v) return "<nil>";
  if constexpr (std::is_same_v<T, bool>) {
    return *v ? "true" : "false";
  } else {
    return fmt::format("{}", *v);
  }
}

std::string docsText(const std::vector<D>& docs) {
  std::string out = "[";
  for (size_t i = 0; i < docs.size(); ++i) {
    if (i > 0) out += " ";
    out += primitive::ToString(Any(docs[i]));
  }
  return out + "]";
}

}  // namespace

std::string IndexCollModOptions::String() const {
  return fmt::format("{{PrepareUnique:{} Unique:{} ExpireAfterSeconds:{} Hidden:{}}}", optText(PrepareUnique),
                     optText(Unique), optText(ExpireAfterSeconds), optText(Hidden));
}

D IndexInfo::getFilteredSpec(const std::set<std::string, std::less<>>& names) const {
  D out;
  for (const auto& e : Spec) {
    if (names.count(e.Key) > 0) out.push_back(e);
  }
  return out;
}

std::optional<IndexCollModOptions> IndexInfo::GetCollModSpec(const opcontext::C& ctx) const {
  // Copying the fields through their encoded form lets the record mapping of IndexCollModOptions
  // do the type handling. None means that the specification has no such option at all, not that
  // all of them have default values.
  D filtered = getFilteredSpec(collModOptions());
  if (filtered.empty()) return std::nullopt;
  auto bytes = quarn::bson::Marshal(filtered);
  // The message argument is evaluated even when the assertion holds, so the error may be asked for
  // only in the failing case.
  invariant::Assert(&ctx, bytes.ok(), "Unable to marshal collMod spec into bytes due to error: {}",
                    bytes.ok() ? "" : bytes.error().Message());
  IndexCollModOptions opts;
  base::Status st = quarn::bson::Unmarshal(*bytes, opts);
  invariant::Assert(&ctx, st.ok(), "Unable to unmarshal bytes into collMod options due to error: {}",
                    st.ok() ? "" : st.error().Message());
  return opts;
}

namespace {

// Whether a time-to-live value is longer than the placeholder.
bool longerThanPlaceholder(const Any& v) {
  if (const int32_t* i = v.Get<int32_t>()) return *i > kPlaceholderExpireAfterSeconds;
  if (const int64_t* l = v.Get<int64_t>()) return *l > kPlaceholderExpireAfterSeconds;
  if (const double* d = v.Get<double>()) return *d > kPlaceholderExpireAfterSeconds;
  // Other types count as not longer, and a NaN double fails its comparison too, so both end up
  // with the placeholder.
  return false;
}

// The specification without its collMod options. A time-to-live stays as the placeholder; to build, a source
// value longer than the placeholder is kept instead, so that the destination never expires a document before
// the source would.
D withoutCollModOptions(const D& spec, bool keepLongerTTL) {
  D out;
  for (const auto& e : spec) {
    if (collModOptions().count(e.Key) == 0) {
      out.push_back(e);
    } else if (e.Key == "expireAfterSeconds") {
      if (keepLongerTTL && longerThanPlaceholder(e.Value)) {
        out.push_back(e);
      } else {
        // Replaced in place rather than dropped, so the index stays a time-to-live index and the
        // field order is kept. With placeholder P, a value of P+1 becomes P for a comparison but
        // stays P+1 for a build; P-1 becomes P in both.
        out.push_back({e.Key, kPlaceholderExpireAfterSeconds});
      }
    }
  }
  return out;
}

}  // namespace

D IndexInfo::SpecsWithoutCollModOptions() const { return withoutCollModOptions(Spec, true); }

bool IndexInfo::SameSpecsWithoutCollModOptions(const opcontext::C& ctx, const IndexInfo& other) const {
  // Time-to-live values never count: both sides compare with the placeholder.
  auto equal = quarnlib::quarn::index::AreSpecsEqual(withoutCollModOptions(Spec, false),
                                                     withoutCollModOptions(other.Spec, false));
  invariant::Assert(&ctx, equal.ok(), "Indexes should be comparable.");
  return *equal;
}

void IndexInfo::FixInconsistentWildcardProjectionOptions(const opcontext::C& ctx) {
  std::vector<D> wildcard;
  std::vector<D> others;
  for (const D& pair : InconsistentOptions) {
    const Any* k = findField(pair, "k");
    invariant::Assert(&ctx, k != nullptr && k->Is<std::string>(),
                      "Unable to look up the field \"k\" as a string in the index.InconsistentOptions.");
    if (*k->Get<std::string>() == "wildcardProjection") {
      wildcard.push_back(pair);
    } else {
      others.push_back(pair);
    }
  }
  // Fewer entries than shards means that not every shard reported the option, which is a real
  // difference. With 3 shards, 3 equal entries pass and 2 do not. The emptiness test also protects
  // front() below when NumShards is 0.
  if (static_cast<int64_t>(wildcard.size()) < NumShards || wildcard.empty()) return;
  for (const D& pair : wildcard) {
    auto same = quarnlib::qbson::BSONIsEqualIgnoringOrder(wildcard.front(), pair);
    invariant::Assert(&ctx, same.ok(), "Got an error when comparing projection options: {}",
                      same.ok() ? "" : same.error().Message());
    // One differing projection leaves InconsistentOptions entirely as it was; the list is replaced
    // only after all the entries have compared equal.
    if (!*same) return;
  }
  InconsistentOptions = std::move(others);
}

// Makes the implied collation explicit. Calling it again changes nothing, because the appended
// field is then found by the loop, and a specification with "v" equal to 1 is left without one.
void IndexInfo::AddSimpleCollationFieldIfOmitted() {
  for (const auto& e : Spec) {
    if (e.Key == "collation") return;
    if (e.Key == "v") {
      const int32_t* v = e.Value.Get<int32_t>();
      if (v != nullptr && *v == 1) return;
    }
  }
  Spec.push_back({"collation", D{{"locale", "simple"}}});
}

std::string IndexInfo::String() const {
  return fmt::format("{{Name:{} Spec:{} NumShards:{} Ready:{} MissingFromShards:[{}] InconsistentOptions:{}}}", Name,
                     primitive::ToString(Any(Spec)), NumShards, Ready ? "true" : "false",
                     fmt::join(MissingFromShards, " "), docsText(InconsistentOptions));
}

void IndexInfo::MarshalZerologObject(logger::Event& e) const {
  e.Dict("indexInfo", [&](logger::Event& d) {
    d.Str("indexName", Name)
        .Str("spec", extJSON(Spec))
        .Bool("ready", Ready)
        .Int("numShards", NumShards)
        .Strs("missingFromShards", MissingFromShards);
    // Joined into one string with commas, unlike String(), which separates the documents with
    // spaces.
    std::string inconsistent = "[";
    for (size_t i = 0; i < InconsistentOptions.size(); ++i) {
      if (i > 0) inconsistent += ",";
      inconsistent += extJSON(InconsistentOptions[i]);
    }
    d.Str("inconsistentOptions", inconsistent + "]");
  });
}

void IndexInfoObject::MarshalLogObject(logger::Event& e) const { info_.MarshalZerologObject(e); }

LabeledError insertIndexValuesToTempColl(const opcontext::C& ctx, const D& shardKey, const D& indexKey,
                                         const access::handles::DestinationCollection& coll) {
  A values;
  // Stores only as many index values as the shard key has, because the query compares whole
  // arrays. For shard key {a: 1} and index {a: 1, b: -1} it stores [1], not [1, -1].
  for (size_t i = 0; i < shardKey.size() && i < indexKey.size(); ++i) values.push_back(indexKey[i].Value);
  auto [res, err] = coll.InsertOne(ctx, D{{"indexValues", values}});
  if (err) return labelederror::Wrap(err, "failed to insert index values into collection");
  return nullptr;
}

std::pair<bool, LabeledError> queryForMatches(const opcontext::C& ctx, const D& shardKey,
                                              const access::handles::DestinationCollection& coll) {
  A values;
  for (const auto& e : shardKey) values.push_back(e.Value);
  // Equality is left to the server, so numbers of different types can match: a stored 1.0 is found
  // by 1, while "hashed" is not. The filter has no document id, so the answer is right only if no
  // document from another check is visible.
  auto result = coll.FindOne(ctx, D{{"indexValues", values}});
  LabeledError err = result.Err();
  if (!err) return {true, nullptr};
  if (base::Is(err, quarn::ErrNoDocuments())) return {false, nullptr};
  return {false, labelederror::Wrap(err, "failed to query whether shard key matches index")};
}

std::pair<bool, LabeledError> IndexInfo::SupportsShardKey(const opcontext::C& ctx, const retry::Retryer& retryer,
                                                          const D& shardKey,
                                                          const access::handles::DestinationClient& dstClient) const {
  const Any* key = findField(Spec, "key");
  // A specification without a usable key is an error, not a "no", so that a caller does not
  // mistake it for an unsuitable index.
  if (key == nullptr || !key->Is<D>()) {
    return {false, labelederror::Newf("failed to extract key for index: {}", String())};
  }
  const D& indexKey = *key->Get<D>();
  ctx.Logger().Debug().Msgf("Checking whether shardKey ({}) is a prefix of index ({}).",
                            primitive::ToString(Any(shardKey)), primitive::ToString(Any(indexKey)));
  // Besides rejecting short indexes, this keeps indexKey[j] within bounds in the loop below.
  if (indexKey.size() < shardKey.size()) return {false, nullptr};
  for (size_t j = 0; j < shardKey.size(); ++j) {
    // Names must agree position by position: shard key {a, b} against index {b, a} ends here
    // without a server call.
    if (shardKey[j].Key != indexKey[j].Key) {
      ctx.Logger().Debug().Msgf(
          "shardKey's element ({{{} {}}}) has a different key than the corresponding index element's ({{{} {}}})!",
          shardKey[j].Key, primitive::ToString(shardKey[j].Value), indexKey[j].Key,
          primitive::ToString(indexKey[j].Value));
      return {false, nullptr};
    }
  }

  const std::string metaDB = ctx.GetMetadataDBName();
  // Set from inside the callback because the retryer returns only an error; it is read only after
  // that error was ruled out.
  bool supports = false;
  LabeledError err =
      retryer.WithClientTypeLogField(access::handles::DestinationClientType)
          .WithDatabaseLogField(metaDB)
          .WithCollectionLogField(kCheckSupportShardKeyColl)
          .RunForTransientErrorsOnly(
              ctx, "Checking equality of shard key & index", [&](const opcontext::C& actx, retry::State&) {
                // Where the server cannot create a collection within a transaction, it must exist
                // before the insert. Code 48 means that an earlier call or attempt already created
                // it.
                if (dstClient.VersionFlagIsEnabled(
                        versionflags::PerClientVersionFlag::CollectionCreationInTransactionNotSupported)) {
                  LabeledError cerr =
                      dstClient.Database(metaDB).CreateCollection(actx, std::string(kCheckSupportShardKeyColl));
                  if (cerr && errors::GetErrorCode(cerr) != errors::ErrorCode(48)) {
                    return labelederror::Wrapf(cerr, "failed to create collection `{}.{}`", metaDB,
                                                              kCheckSupportShardKeyColl);
                  }
                }
                auto [found, terr] = access::transaction::DoInEphemeralTransaction<bool>(
                    actx, dstClient, std::string(kCheckSupportShardKeyColl),
                    [&](const opcontext::C& sctx, const access::handles::DestinationClient& client) -> std::pair<bool, LabeledError> {
                      auto coll = client.Database(metaDB).Collection(std::string(kCheckSupportShardKeyColl));
                      // The insert and the query share the transaction's context and client, which
                      // lets the query see the uncommitted document.
                      if (LabeledError ierr = insertIndexValuesToTempColl(sctx, shardKey, indexKey, coll)) {
                        return {false, ierr};
                      }
                      return queryForMatches(sctx, shardKey, coll);
                    });
                supports = found;
                return terr;
              });
  if (err) {
    return {false, labelederror::Wrapf(err, "failed to determine if index {} supports shard key {}",
                                                      String(), primitive::ToString(Any(shardKey)))};
  }
  return {supports, nullptr};
}

}  // namespace kelvane::prep::indexes
