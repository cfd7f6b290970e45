#pragma once
// The source catalog at one cluster time: the user databases and, per database, one entry for every collection
// and view the migration covers. From 6.0 one cluster-wide $listCatalog followed by a collection-level read of
// each collection (so that a collection listed by several shards, or caught half renamed, gives one entry under
// its current name); before 6.0 listDatabases and listCollections. Time-series collections, collections with
// queryable encryption (on the $listCatalog way) and unknown types are refused.
//
// Runs on the caller's task; holds no lock.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvane/access/handles/handles.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/prep/record/record.h"
#include "kelvane/state/namespaces/filter.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/bson/raw.h"
#include "quarn-driver/quarn/results.h"
#include "quarnlib/uuid/uuid.h"

namespace kelvane::prep::source_catalog {

using CollectionType = std::string;
inline const CollectionType CollectionTypeCollection = "collection";
inline const CollectionType CollectionTypeView = "view";
inline const CollectionType CollectionTypeTimeseries = "timeseries";

struct ListCatalogSpecification {
  std::string DbName;
  std::string CollName;
  CollectionType Type;
  std::string Ns;
  std::optional<quarnlib::uuid::UUID> UUID;
  // The creation options without "uuid"; for a view its viewOn, pipeline and collation.
  quarn::bson::Raw Options;

  // "{<db> <name> <type> <ns> <uuid> <options>}".
  std::string String() const;
};
QUARN_BSON_RECORD(ListCatalogSpecification,
                  (DbName, R"(bson:"db")")(CollName, R"(bson:"name")")(Type, R"(bson:"type")")(Ns, R"(bson:"ns")")(
                      UUID, R"(bson:"collectionUUID")")(Options, R"(bson:"options")"));

using SpecsByDB = std::map<std::string, std::vector<std::shared_ptr<ListCatalogSpecification>>>;

struct DBNamesAndSpecs {
  std::vector<std::string> names;
  SpecsByDB specs;
};

using OptTimestamp = std::optional<quarn::bson::primitive::Timestamp>;

// The entry point: the older way when the source lacks $listCatalog.
std::pair<DBNamesAndSpecs, labelederror::LabeledError> GetDBNamesAndSpecs(
    const record::KelvaneRecord& k, const opcontext::C& ctx, const access::handles::SourceClient& client,
    const OptTimestamp& afterClusterTime, const state::namespaces::Filter* namespaceFilter);

std::pair<DBNamesAndSpecs, labelederror::LabeledError> GetDatabaseNamesAndCollectionSpecs(
    const opcontext::C& ctx, const retry::Retryer& retryer, const access::handles::SourceClient& client,
    const OptTimestamp& afterClusterTime, const state::namespaces::Filter* namespaceFilter);

std::pair<std::vector<ListCatalogSpecification>, labelederror::LabeledError> GetAdminListCatalogResults(
    const opcontext::C& ctx, const retry::Retryer& retryer, const access::handles::SourceClient& client,
    const OptTimestamp& afterClusterTime, const state::namespaces::Filter* namespaceFilter);

// None without error when the collection no longer exists.
std::pair<std::optional<ListCatalogSpecification>, labelederror::LabeledError> getCollectionLevelListCatalogSpec(
    const opcontext::C& ctx, const retry::Retryer& retryer, const access::handles::UnsafeClient& client,
    const OptTimestamp& afterClusterTime, const quarnlib::uuid::UUID& collUUID, const std::string& dbName,
    const std::string& expectedCollName);

labelederror::LabeledError validateCatalogSpec(const ListCatalogSpecification& spec);

std::pair<DBNamesAndSpecs, labelederror::LabeledError> GetDatabaseNamesAndCollectionSpecsOlderVersions(
    const record::KelvaneRecord& k, const opcontext::C& ctx, const access::handles::UnsafeClient& client,
    const OptTimestamp& afterClusterTime, const state::namespaces::Filter* namespaceFilter);

std::pair<std::vector<quarn::DatabaseSpecification>, labelederror::LabeledError> GetDatabaseSpecs(
    const record::KelvaneRecord& k, const opcontext::C& ctx, const access::handles::UnsafeClient& client,
    const std::optional<quarn::bson::primitive::D>& readConcern, const state::namespaces::Filter* namespaceFilter);

std::pair<std::vector<std::shared_ptr<ListCatalogSpecification>>, labelederror::LabeledError>
GetCollectionSpecsOlderVersions(const record::KelvaneRecord& k, const opcontext::C& ctx, const access::handles::UnsafeClient& client,
                                const std::string& dbName, const OptTimestamp& afterClusterTime,
                                const state::namespaces::Filter* namespaceFilter);

}  // namespace kelvane::prep::source_catalog
