#pragma once
// Collation translation: the collation key of a document id in a collection with a non-simple default
// collation, asked of the destination itself. The id is inserted into a translation collection whose secondary
// index carries the collection's collation, and an aggregation reads the index key back; the caller runs both
// inside an ephemeral transaction, so the translation collection never keeps a document. The accessor holds
// only its retry policy and the destination client; shared by every CRUD applier and thread-safe.
#include <string_view>
#include <utility>

#include "kelvane/access/handles/handles.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bson/raw.h"
#include "quarnlib/uuid/uuid.h"

namespace kelvane::state::replay_stores {

inline constexpr std::string_view CollationIndexName = "collationIndex";

class CollationTranslation {
 public:
  CollationTranslation(retry::Retryer retryer, access::handles::DestinationClient dstClient)
      : retryer_(std::move(retryer)), dstClient_(std::move(dstClient)) {}

  // NamespaceExists counts as success.
  labelederror::LabeledError CreateCollationTranslationCollection(const opcontext::C& ctx, std::string_view dbName,
                                                                  const quarnlib::uuid::UUID& collectionUUID) const;
  labelederror::LabeledError CreateSecondaryIndexForCollationTranslationCollection(
      const opcontext::C& ctx, std::string_view dbName, const quarnlib::uuid::UUID& collectionUUID,
      const quarn::bson::primitive::D& collation) const;
  labelederror::LabeledError CreateAndIndexCollationTranslationCollection(
      const opcontext::C& ctx, std::string_view dbName, const quarnlib::uuid::UUID& collectionUUID,
      const quarn::bson::primitive::D& collation) const;
  // Under the caller's (transaction) context; no retry.
  labelederror::LabeledError InsertDocForCollatedIDGeneration(const opcontext::C& ctx, std::string_view dbName,
                                                              const quarnlib::uuid::UUID& collectionUUID,
                                                              const quarn::bson::RawValue& docID) const;
  // The collation key of the id inserted before in the same transaction.
  std::pair<quarn::bson::RawValue, labelederror::LabeledError> GenerateCollatedIDFromInsertedDoc(
      const opcontext::C& ctx, std::string_view dbName, const quarnlib::uuid::UUID& collectionUUID,
      const quarn::bson::RawValue& docID, const quarn::bson::primitive::D& collation) const;

 private:
  retry::Retryer retryer_;
  access::handles::DestinationClient dstClient_;
};

inline CollationTranslation NewCollationTranslation(retry::Retryer retryer, access::handles::DestinationClient dstClient) {
  return CollationTranslation(std::move(retryer), std::move(dstClient));
}

}  // namespace kelvane::state::replay_stores
