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

#include "kelvane/access/handles/handles.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/prep/indexes/index_info.h"
#include "quarnlib/option/option.h"
#include "quarnlib/uuid/uuid.h"

namespace kelvane::prep::indexes {

class IndexReader {
 public:
  // Every index of the collection; an empty list when the collection is gone or the reader has no name.
  std::pair<std::vector<IndexInfo>, labelederror::LabeledError> ListIndexes(
      const opcontext::C& ctx, const std::optional<primitive::Timestamp>& afterClusterTime);
  // The index of that name, or none.
  std::pair<std::optional<IndexInfo>, labelederror::LabeledError> ListIndex(
      const opcontext::C& ctx, const std::optional<primitive::Timestamp>& afterClusterTime,
      const std::string& indexName);

  const std::string& CollName() const { return collName_; }
  const std::string& DatabaseName() const { return db_.Name(); }
  const access::handles::ClientType& ClientType() const { return *clientType_; }

 private:
  friend IndexReader NewIndexReader(access::handles::UnsafeDatabase, std::string, quarnlib::uuid::UUID,
                                    const access::handles::ClientType&, retry::Retryer);
  friend IndexReader NewIndexReaderWithoutUUID(access::handles::UnsafeDatabase, std::string, const access::handles::ClientType&,
                                               retry::Retryer);
  IndexReader(access::handles::UnsafeDatabase db, std::string collName, std::optional<quarnlib::uuid::UUID> uuid,
              const access::handles::ClientType& clientType, retry::Retryer retryer)
      : db_(std::move(db)),
        collName_(std::move(collName)),
        collUUIDOpt_(uuid),
        clientType_(&clientType),
        retryer_(std::move(retryer)) {}

  std::pair<std::vector<IndexInfo>, labelederror::LabeledError> listIndexesHelper(
      const opcontext::C& ctx, const std::optional<primitive::Timestamp>& afterClusterTime,
      const std::string& indexName);

  access::handles::UnsafeDatabase db_;
  std::string collName_;
  std::optional<quarnlib::uuid::UUID> collUUIDOpt_;
  const access::handles::ClientType* clientType_;
  retry::Retryer retryer_;
};

// A zero UUID is a programming error (use NewIndexReaderWithoutUUID).
IndexReader NewIndexReader(access::handles::UnsafeDatabase db, std::string collName,
                           quarnlib::uuid::UUID collUUID, const access::handles::ClientType& clientType,
                           retry::Retryer retryer);
IndexReader NewIndexReaderWithoutUUID(access::handles::UnsafeDatabase db, std::string collName,
                                      const access::handles::ClientType& clientType, retry::Retryer retryer);

// The commands a read sends, for the given collection name; an empty index name reads every index.
primitive::D getListCatalogCommand(const opcontext::C& ctx, const std::string& collName,
                                   const std::optional<quarnlib::uuid::UUID>& uuid,
                                   const std::optional<primitive::Timestamp>& afterClusterTime,
                                   const std::string& indexName);
primitive::A getListCatalogPipeline(const opcontext::C& ctx, const std::string& indexName);
primitive::D getIndexStatsCommandOlderVersions(const std::string& collName,
                                               const std::optional<primitive::Timestamp>& afterClusterTime,
                                               const std::string& indexName);
primitive::A getIndexStatsPipeline(const std::string& indexName);

}  // namespace kelvane::prep::indexes
