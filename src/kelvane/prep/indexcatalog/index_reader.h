#pragma once
// IndexReader: lists the indexes of one collection on one cluster as IndexInfo values merged over all its
// shards, with one aggregation on the collection ($listCatalog from 6.0, $indexStats before). A rename that
// the retry loop follows through the collection's UUID is kept for later reads through the same reader.
//
// A reader belongs to one task at a time (each read stores the collection name it used).
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvane/access/dbtypes/dbtypes.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/prep/indexcatalog/index_info.h"
#include "quarnlib/option/option.h"
#include "quarnlib/uuid/uuid.h"

namespace kelvane::indexcatalog {

class IndexReader {
 public:
  // Every index of the collection; an empty list when the collection is gone or the reader has no name.
  std::pair<std::vector<IndexInfo>, labelederror::LabeledError> ListIndexes(
      const klcontext::C& ctx, const std::optional<primitive::Timestamp>& afterClusterTime);
  // The index of that name, or none.
  std::pair<std::optional<IndexInfo>, labelederror::LabeledError> ListIndex(
      const klcontext::C& ctx, const std::optional<primitive::Timestamp>& afterClusterTime,
      const std::string& indexName);

  const std::string& CollName() const { return collName_; }
  const std::string& DatabaseName() const { return db_.Name(); }
  const dbtypes::ClientType& ClientType() const { return *clientType_; }

 private:
  friend IndexReader NewIndexReader(dbtypes::UnsafeDatabase, std::string, quarnlib::uuid::UUID,
                                    const dbtypes::ClientType&, retry::Retryer);
  friend IndexReader NewIndexReaderWithoutUUID(dbtypes::UnsafeDatabase, std::string, const dbtypes::ClientType&,
                                               retry::Retryer);
  IndexReader(dbtypes::UnsafeDatabase db, std::string collName, std::optional<quarnlib::uuid::UUID> uuid,
              const dbtypes::ClientType& clientType, retry::Retryer retryer)
      : db_(std::move(db)),
        collName_(std::move(collName)),
        collUUIDOpt_(uuid),
        clientType_(&clientType),
        retryer_(std::move(retryer)) {}

  std::pair<std::vector<IndexInfo>, labelederror::LabeledError> listIndexesHelper(
      const klcontext::C& ctx, const std::optional<primitive::Timestamp>& afterClusterTime,
      const std::string& indexName);

  dbtypes::UnsafeDatabase db_;
  std::string collName_;
  std::optional<quarnlib::uuid::UUID> collUUIDOpt_;
  const dbtypes::ClientType* clientType_;
  retry::Retryer retryer_;
};

// A zero UUID is a programming error (use NewIndexReaderWithoutUUID).
IndexReader NewIndexReader(dbtypes::UnsafeDatabase db, std::string collName,
                           quarnlib::uuid::UUID collUUID, const dbtypes::ClientType& clientType,
                           retry::Retryer retryer);
IndexReader NewIndexReaderWithoutUUID(dbtypes::UnsafeDatabase db, std::string collName,
                                      const dbtypes::ClientType& clientType, retry::Retryer retryer);

// The commands a read sends, for the given collection name; an empty index name reads every index.
primitive::D getListCatalogCommand(const klcontext::C& ctx, const std::string& collName,
                                   const std::optional<quarnlib::uuid::UUID>& uuid,
                                   const std::optional<primitive::Timestamp>& afterClusterTime,
                                   const std::string& indexName);
primitive::A getListCatalogPipeline(const klcontext::C& ctx, const std::string& indexName);
primitive::D getIndexStatsCommandOlderVersions(const std::string& collName,
                                               const std::optional<primitive::Timestamp>& afterClusterTime,
                                               const std::string& indexName);
primitive::A getIndexStatsPipeline(const std::string& indexName);

}  // namespace kelvane::indexcatalog
