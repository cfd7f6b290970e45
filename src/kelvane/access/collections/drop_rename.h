#pragma once
// Collection operations on the destination that the sync repeats in several places, each in a retry loop that
// follows a collection the server reports under a new name: drop by UUID or by name, rename by UUID (a view at
// the target is dropped, one of the sync's own collections there is moved aside to its temporary name, anything
// else is a namespace conflict), the rename of initialization that also accepts an earlier, finished rename on
// servers without the collectionUUID parameter; and the refusal of source collections the sync cannot carry.
//
// Stateless functions; each call works on its own copy of the retry policy. Thread-safe.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "kelvane/access/handles/client.h"
#include "kelvane/access/handles/database.h"
#include "kelvane/core/retry/retry.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "quarn-driver/bson/raw.h"
#include "quarn-driver/quarn/database.h"
#include "quarnlib/option/option.h"
#include "quarnlib/uuid/uuid.h"

namespace kelvane::access::collections {

// "namespace conflict detected", labels "conflictingNamespaceError" and "nonTransientError".
const labelederror::LabeledError& NamespaceConflictError();
// "unsupported collection type", no labels.
const labelederror::LabeledError& UnsupportedCollErr();

// Whether a destination collection UUID is one of the sync's own destination collections: the collection UUID
// map's reversed map holds it. The sync passes its map here (the map lives in the persisted state, above this
// layer). A lookup that cannot tell answers with its error, which the rename returns.
using OwnDestinationUUIDLookup =
    std::function<std::pair<bool, labelederror::LabeledError>(const opcontext::C& ctx, const quarnlib::uuid::UUID& dstUUID)>;

// One rename, in the same database.
struct RenameFields {
  access::handles::DestinationClient DstClient;
  std::string SrcDBName;  // carried for the caller; the rename does not read it
  std::string DstDBName;
  std::string DstCollName;  // the current (expected) name
  std::string NewCollName;
  quarnlib::uuid::UUID DstCollUUID;
  OwnDestinationUUIDLookup UuidMap;
  quarnlib::option::Option<quarnlib::uuid::UUID> DropTargetUUIDOpt;  // sent as dropTarget when present
};

// Drops the destination collection with the UUID under whatever name it now has. dropped is false only when
// no collection was dropped: the server answered NamespaceNotFound, the UUID no longer names a collection, or
// expectedName is empty. Read dropped only when there is no error.
std::pair<bool, labelederror::LabeledError> DropCollectionWithDstUUID(const opcontext::C& ctx,
                                                                       const retry::Retryer& retryer,
                                                                       const access::handles::DestinationClient& client,
                                                                       const std::string& dbName,
                                                                       const std::string& expectedName,
                                                                       const quarnlib::uuid::UUID& dstUUID);

// Drops a collection or view by name; dropped false when nothing of that name existed.
std::pair<bool, labelederror::LabeledError> DropNamespaceByName(const opcontext::C& ctx, const retry::Retryer& retryer,
                                                                const access::handles::DestinationClient& client,
                                                                const std::string& dbName, const std::string& collName);

labelederror::LabeledError RenameCollection(const opcontext::C& ctx, const retry::Retryer& retryer,
                                            const RenameFields& fields);
labelederror::LabeledError RenameCollectionInInitialization(const opcontext::C& ctx, const retry::Retryer& retryer,
                                                            const RenameFields& fields);

// The specification of the collection with the UUID in the handle's database, none when there is none.
std::pair<quarnlib::option::Option<quarn::CollectionSpecification>, labelederror::LabeledError>
GetSpecFromCollectionUUIDWithRetryer(const opcontext::C& ctx, const retry::Retryer& retryer,
                                     const access::handles::UnsafeDatabase& db, const quarnlib::uuid::UUID& collUUID);

// Refusals carry the label "unsupportedCollectionTypeError" and the namespace.
labelederror::LabeledError ValidateCollectionType(const std::string& dbName, const std::string& collName,
                                                  const std::string& collType);
labelederror::LabeledError ValidateCollectionOptions(const std::string& dbName, const std::string& collName,
                                                     const quarn::bson::Raw& collOpts);
labelederror::LabeledError ValidateViewOnOptions(const std::string& dbName, const std::string& viewName,
                                                 const quarn::bson::RawValue& viewOn);

}  // namespace kelvane::access::collections
