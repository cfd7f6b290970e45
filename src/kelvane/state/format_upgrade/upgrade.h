#pragma once
// Receipts of the metadata format upgrade: the "upgradeProgress" collection of the metadata database holds one
// document per finished piece of work (a document upgraded, or a whole collection's step), so that an upgrade
// interrupted at any point continues without redoing or half-doing work; and the transaction that stores an
// upgraded document together with its receipt.
//
// Every operation runs on the calling task against the destination.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "kelvane/access/handles/handles.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "quarn-driver/bson/marshal.h"
#include "quarn-driver/bson/primitive/objectid.h"
#include "quarn-driver/bson/primitive/primitive.h"

namespace kelvane::state::format_upgrade {

using MetadataVersion = int64_t;

// The metadata format receipts certify.
inline constexpr MetadataVersion CurrentMetadataVersion = 4;
inline constexpr std::string_view UpgradeProgressCollName = "upgradeProgress";

// A receipt's key: the metadata collection, the upgraded document's _id (null for a collection-level receipt)
// and which kind of receipt it is. The version is not part of it.
struct ReceiptID {
  std::string Collection;
  quarn::bson::primitive::Any CollectionID;
  bool IsCollectionReceipt = false;
};
QUARN_BSON_RECORD(ReceiptID, (Collection, R"(bson:"collection")")(CollectionID, R"(bson:"collectionID")")(
                                 IsCollectionReceipt, R"(bson:"isCollectionReceipt")"));

struct Receipt {
  ReceiptID ID;
  MetadataVersion Version = CurrentMetadataVersion;
};
QUARN_BSON_RECORD(Receipt, (ID, R"(bson:"_id")")(Version, R"(bson:"version")"));

Receipt NewReceipt(std::string collection, quarn::bson::primitive::Any collectionID);
Receipt NewCollectionLevelReceipt(std::string collection);

// What every upgrade step is given: the identifiers of both clusters.
struct UpgradeExtraData {
  quarn::bson::primitive::ObjectID SourceClusterID;
  quarn::bson::primitive::ObjectID DestinationClusterID;
};

// "unknown old metadata version".
const labelederror::LabeledError& ErrUnknownOldVersion();

// An existing collection counts as created.
labelederror::LabeledError CreateUpgradeProgressCollection(const opcontext::C& ctx, const retry::Retryer& retryer,
                                                           const access::handles::DestinationClient& dstClient);
// Removes every receipt of another version, so that none can make a step of this upgrade skip.
labelederror::LabeledError DeleteReceiptsWithOldMetadataVersions(const opcontext::C& ctx, const retry::Retryer& retryer,
                                                                 const access::handles::DestinationClient& client);
labelederror::LabeledError WriteCollectionLevelReceipt(const opcontext::C& ctx, const retry::Retryer& retryer,
                                                       const access::handles::DestinationClient& client,
                                                       const std::string& collection);
// One attempt, meant to run inside a transaction; a receipt with the same key fails with the duplicate-key error.
labelederror::LabeledError WriteReceipt(const opcontext::C& ctx, const access::handles::DestinationClient& client,
                                        const std::string& collection, const quarn::bson::primitive::Any& collectionID);
// Whether a receipt with the key exists, whatever its version.
std::pair<bool, labelederror::LabeledError> HasReceipt(const opcontext::C& ctx, const retry::Retryer& retryer,
                                                       const access::handles::DestinationClient& client,
                                                       const std::string& collection,
                                                       const quarn::bson::primitive::Any& collectionID);
std::pair<bool, labelederror::LabeledError> HasCollectionLevelReceipt(const opcontext::C& ctx,
                                                                      const retry::Retryer& retryer,
                                                                      const access::handles::DestinationClient& client,
                                                                      const std::string& collection);
std::pair<bool, labelederror::LabeledError> hasReceipt(const opcontext::C& ctx, const retry::Retryer& retryer,
                                                       const access::handles::DestinationClient& client,
                                                       const std::string& collection,
                                                       const quarn::bson::primitive::Any& collectionID,
                                                       bool isCollectionReceipt);

// Runs persistUpgradedMetadataFn and writes the document-level receipt in one transaction: both are stored or
// neither is. A transient failure runs the whole transaction again.
using PersistUpgradedMetadataFn =
    std::function<labelederror::LabeledError(const opcontext::C&, const access::handles::DestinationClient&)>;
labelederror::LabeledError PersistUpgradedMetadataAndWriteReceiptInTransaction(
    const opcontext::C& ctx, const retry::Retryer& retryer, const access::handles::DestinationClient& dstClient,
    const std::string& collection, const quarn::bson::primitive::Any& collectionID,
    const PersistUpgradedMetadataFn& persistUpgradedMetadataFn);

}  // namespace kelvane::state::format_upgrade
