#pragma once
// The coordinator's work in the phase "initializing collections and indexes": the source catalog at the start
// time, the statistics reset, what already exists on the destination (drops, the undo of an interrupted run,
// conflicts), the remap and document-filter checks, the record of the temporary namespaces about to be made,
// sharding set-up, and then every destination collection and view with its indexes, sharding, statistics and
// UUID map entry, one collection after the other. The phase runner persists the UUID map afterwards.
//
// Runs on the coordinator's replication task; the global state is read under the synced metadata's read side
// and written only through CallWithWriteDataAndPersist.
#include <map>
#include <string>
#include <vector>

#include "kelvane/prep/indexes/index_info.h"
#include "kelvane/prep/preflight/preflight.h"
#include "kelvane/prep/record/record.h"
#include "kelvane/prep/source_catalog/list_catalog.h"
#include "kelvane/state/globalstate/globalstate.h"
#include "kelvane/state/namespaces/remap.h"

namespace kelvane::prep::init_phase {

// Source namespace → the indexes handed to index creation; read only by the summary log.
using NsToIndexes = std::map<std::string, std::vector<prep::indexes::IndexInfo>>;

// The first error ends the phase; a repeated call starts again from the catalog listing.
labelederror::LabeledError InitializeCollectionsAndIndexes(const record::KelvaneRecord& k, const opcontext::C& ctx);

// What the collection loop reads: the catalog, the destination's shards and the settings read at the start.
struct CollectionsInit {
  const std::vector<std::string>& srcDBNames;
  const source_catalog::SpecsByDB& srcDBSpecs;
  const std::vector<std::string>& shardIDs;  // none for a replica set
  bool isShardable = false;
  const source_catalog::OptTimestamp& afterClusterTime;
  const std::string& kelvaneID;
  const preflight::TmpNamespaceMap& tmpNamespaceMap;
  const state::namespaces::Remap& remap;
};

// The per-database and per-collection loop.
labelederror::LabeledError initializeCollectionsAndIndexesHelper(const record::KelvaneRecord& k,
                                                                 const opcontext::C& ctx, const CollectionsInit& in);

// Adds the collection's entry to the in-memory UUID map; an entry already there for the source UUID is an error.
labelederror::LabeledError initializeUUIDEntry(const record::KelvaneRecord& k, const opcontext::C& ctx,
                                               const source_catalog::ListCatalogSpecification& spec,
                                               bool didCreateHashedDummyShardKeyIndex,
                                               const state::namespaces::Remap& remap,
                                               const quarnlib::uuid::UUID& srcUUID,
                                               const quarnlib::uuid::UUID& dstUUID);

// Replaces the global state's record of created temporary collections and persists the global state.
labelederror::LabeledError persistInitializationUUIDs(const record::KelvaneRecord& k, const opcontext::C& ctx,
                                                      const state::globalstate::DstUUIDs& initializationDstUUIDs);

// "Created <n> destination collection(s) with <m> total index(es)..." and one line per namespace.
void logNamespacesWithIndexes(const opcontext::C& ctx, const NsToIndexes& nsToIndexes);

}  // namespace kelvane::prep::init_phase
