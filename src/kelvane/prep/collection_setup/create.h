#pragma once
// Destination namespaces of the initialization phase: the create command built from the source's options
// (a capped collection created with a 2^50-byte limit and no document limit, its real limits applied at
// commit), the UUID the destination gave a new collection, the statistics of a created collection and the size
// of one collection.
//
// Runs on the initialization task, one collection after the other; holds no lock.
#include <cstdint>
#include <string>
#include <utility>

#include "kelvane/access/handles/handles.h"
#include "kelvane/prep/record/record.h"
#include "quarn-driver/bson/raw.h"
#include "quarnlib/option/option.h"
#include "quarnlib/uuid/uuid.h"

namespace kelvane::prep::collection_setup {

struct CreateFields {
  std::string SrcDBName;
  std::string DstDBName;  // differs from SrcDBName only under a database remap
  std::string SrcCollName;
  std::string DstCollName;  // a collection's temporary name, or a view's own name
  quarn::bson::Raw CollOptions;
};

// The values of a created collection's statistics record; the coordinator keeps the record itself.
struct NewCollectionStats {
  std::string KelvaneID;
  quarnlib::uuid::UUID SrcUUID;
  int64_t EstimatedTotalBytes = 0;
  int32_t NumSrcIndexes = 0;
};

// NamespaceExists after a retried attempt counts as created (the earlier attempt created it); on the first
// attempt it is a conflict labelled "nonTransientError".
labelederror::LabeledError createCollectionOnDestination(const record::KelvaneRecord& k, const opcontext::C& ctx,
                                                         const CreateFields& createFields);

// The UUID of the one collection of that name. Anything but one match is an error; a view is an invariant
// failure.
std::pair<quarnlib::uuid::UUID, labelederror::LabeledError> GetCollectionUUID(const record::KelvaneRecord& k,
                                                                              const opcontext::C& ctx,
                                                                              const access::handles::DestinationDatabase& db,
                                                                              const access::handles::ClientType& clientType,
                                                                              const std::string& collName);

// Logs the created collection and reads the source collection's size (summed over shards).
std::pair<NewCollectionStats, labelederror::LabeledError> createCollectionStats(
    const record::KelvaneRecord& k, const opcontext::C& ctx, const access::handles::SourceDatabase& srcDB,
    const access::handles::DestinationDatabase& dstDB, const std::string& kelvaneID, const quarnlib::uuid::UUID& srcUUID,
    const quarnlib::uuid::UUID& dstUUID, const std::string& collName, int numFilteredSrcIndexes);

std::pair<int64_t, labelederror::LabeledError> GetCollectionSize(
    const record::KelvaneRecord& k, const opcontext::C& ctx, const access::handles::UnsafeDatabase& db, const std::string& collName,
    const quarnlib::option::Option<quarnlib::uuid::UUID>& collUUID);

}  // namespace kelvane::prep::collection_setup
