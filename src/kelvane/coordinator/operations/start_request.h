#pragma once
// The start request: the operator's only request with options. Its body (relaxed Extended JSON) is decoded
// into StartRequest with keys matched regardless of letter case, checked (required keys, unknown keys, keys
// this build does not offer, the older-version option), and handed by value to the coordinator's start. The
// redacted copy goes to the started usage event. Plain values; thread-safe to copy and read.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "kelvane/config/publicapi/publicapi.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "quarn-driver/bson/bsoncodec/codec.h"
#include "quarn-driver/bson/bsontype/bsontype.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bson/raw.h"

namespace kelvane::coordinator::operations {

// Fields tagged kl:"production" are the ones a production build accepts.

struct ShardCollectionEntry {
  std::vector<quarn::bson::primitive::D> Key;
};
QUARN_BSON_RECORD(ShardCollectionEntry, (Key, ""));

struct ShardingEntry {
  std::string Database;
  std::string Collection;
  ShardCollectionEntry ShardCollection;
};
QUARN_BSON_RECORD(ShardingEntry, (Database, "")(Collection, "")(ShardCollection, ""));

struct ShardingRequest {
  std::optional<std::vector<ShardingEntry>> ShardingEntries;
  bool IgnoreUnusedShardingEntries = false;
  bool CreateSupportingIndexes = false;
};
QUARN_BSON_RECORD(ShardingRequest, (ShardingEntries, "")(IgnoreUnusedShardingEntries, "")(CreateSupportingIndexes, ""));

struct DocumentFilter {
  std::string Field;
  std::vector<quarn::bson::RawValue> MatchValues;
};
QUARN_BSON_RECORD(DocumentFilter, (Field, "")(MatchValues, ""));

struct VerificationOptions {
  bool Enabled = false;
};
QUARN_BSON_RECORD(VerificationOptions, (Enabled, ""));

struct RemapDatabase {
  std::string Database;
};
QUARN_BSON_RECORD(RemapDatabase, (Database, R"(bson:"database")"));

struct NamespaceRemapEntry {
  RemapDatabase From;
  RemapDatabase To;
};
QUARN_BSON_RECORD(NamespaceRemapEntry, (From, "")(To, ""));

using BuildIndexesEnum = std::string;
using DestinationDataHandlingEnum = std::string;

struct StartRequest {
  std::string Source;
  std::string Destination;
  bool Reversible = false;
  bool EnableUserWriteBlocking = false;
  std::optional<ShardingRequest> Sharding;
  std::optional<std::vector<publicapi::NamespaceFilterEntry>> IncludeNamespaces;
  std::optional<std::vector<publicapi::NamespaceFilterEntry>> ExcludeNamespaces;
  std::optional<BuildIndexesEnum> BuildIndexes;
  bool SupportOlderVersions = false;
  std::optional<DestinationDataHandlingEnum> DestinationDataHandling;
  std::optional<::kelvane::coordinator::operations::DocumentFilter> DocumentFilter;
  std::optional<VerificationOptions> Verification;
  std::optional<std::vector<NamespaceRemapEntry>> NamespaceRemap;
  // Every top-level key that matches no field; reported, never taken as an option.
  quarn::bson::primitive::M ExtraArgs;
};
QUARN_BSON_RECORD(StartRequest,
                  (Source, R"(kl:"production")")(Destination, R"(kl:"production")")(Reversible, R"(kl:"production")")
                  (EnableUserWriteBlocking, R"(kl:"production")")(Sharding, R"(kl:"production")")
                  (IncludeNamespaces, R"(kl:"production")")(ExcludeNamespaces, R"(kl:"production")")
                  (BuildIndexes, R"(kl:"production")")(SupportOlderVersions, R"(kl:"production")")
                  (DestinationDataHandling, R"(kl:"production")")(DocumentFilter, "")
                  (Verification, R"(kl:"production")")(NamespaceRemap, "")
                  (ExtraArgs, R"(bson:",inline" kl:"production")"));

// The request decoded from body and its complaint text; an empty complaint means the coordinator may be
// called with it.
std::pair<StartRequest, std::string> CheckStartRequest(const opcontext::C& ctx, std::string_view body);

// The keys of the fields set in req that a production build does not offer, sorted.
std::vector<std::string> getDisabledBetaKeys(const StartRequest& req);

// The document filter as an aggregation expression and its match values' types; a failure is wrapped
// "document filter is invalid" with its labels and metadata kept.
std::tuple<quarn::bson::primitive::D, std::vector<quarn::bson::bsontype::Type>, labelederror::LabeledError>
DocumentFilterExprAndTypes(const DocumentFilter& filter);

// The start request as the started usage event carries it: namespaces and shard keys replaced by
// placeholders, the document filter and the remap reduced to counts. Members in the event's order.
struct DocumentFilterStatsForTelemetry {
  std::map<std::string, int> MatchValueTypeCount;  // "match_value_type_count"
};
struct NamespaceRemapStatsForTelemetry {
  int NumSourceDBs = 0;          // "num_source_dbs"
  int NumUniqueDestinationDBs = 0;  // "num_unique_destination_dbs"
};
struct RedactedStartRequest {
  // The request with its namespaces and shard keys replaced; its document filter, remap and unknown keys are
  // left out (the first two are reported by the counts below).
  StartRequest Request;
  std::optional<DocumentFilterStatsForTelemetry> DocumentFilterStats{};
  std::optional<NamespaceRemapStatsForTelemetry> NamespaceRemapStats{};

  // The JSON object, members in order; absent optional values as null, "sharding" left out when absent.
  std::string JSON() const;
};

RedactedStartRequest RedactedStartRequestForTelemetry(const StartRequest& req);

inline constexpr std::string_view kRedactedDBNames = "<DB names are REDACTED>";
inline constexpr std::string_view kRedactedCollectionNames = "<Collection names are REDACTED>";

}  // namespace kelvane::coordinator::operations
