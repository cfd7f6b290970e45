#pragma once
// Index initialization: which of a source collection's indexes are created on the (still empty) destination
// collection, and their creation without constraints. unique, prepareUnique, expireAfterSeconds and hidden are
// taken out of each specification (a time-to-live kept as a long placeholder) and stored in the index correction
// collection first, from which the commit turns them back on.
//
// Runs on the coordinator's replication task, one index at a time.
#include <string>
#include <utility>
#include <vector>

#include "kelvane/access/handles/handles.h"
#include "kelvane/prep/indexes/index_correction.h"
#include "kelvane/prep/indexes/index_info.h"
#include "kelvane/prep/record/record.h"
#include "kelvane/prep/source_catalog/list_catalog.h"

namespace kelvane::prep::index_setup {

// "nonTransientError"; each use is a copy with the database, collection and index name set.
const labelederror::LabeledError& IndexStillBeingBuiltErr();
const labelederror::LabeledError& GeoHaystackIndexesAreUnsupportedErr();
// Where the geoHaystack error sends the operator.
inline constexpr std::string_view kGeoHaystackDocs = "docs/geohaystack-indexes.md";

// The source indexes that can be created, in the order read ("_id_" included).
std::pair<std::vector<prep::indexes::IndexInfo>, labelederror::LabeledError> GetFilteredSrcCollectionIndexes(
    const record::KelvaneRecord& k, const opcontext::C& ctx, const access::handles::SourceDatabase& srcDB,
    const source_catalog::ListCatalogSpecification& spec, const source_catalog::OptTimestamp& afterClusterTime);

// Rewrites the specifications of `indexes` that have constraint options (the caller's list sees the rewrite).
labelederror::LabeledError InitializeIndexesOnDestination(const record::KelvaneRecord& k, const opcontext::C& ctx,
                                                          const access::handles::SourceDatabase& srcDB,
                                                          const access::handles::DestinationDatabase& dstDB,
                                                          const source_catalog::ListCatalogSpecification& spec,
                                                          const source_catalog::OptTimestamp& afterClusterTime,
                                                          bool shouldBuildIndexes,
                                                          std::vector<prep::indexes::IndexInfo>& indexes);

labelederror::LabeledError HandleSpecialIndexesInitialSync(const record::KelvaneRecord& k, const opcontext::C& ctx,
                                                           const access::handles::SourceDatabase& srcDB,
                                                           const source_catalog::ListCatalogSpecification& spec,
                                                           const source_catalog::OptTimestamp& afterClusterTime,
                                                           prep::indexes::IndexInfo& index,
                                                           const prep::indexes::IndexCorrection& indexCorrection);

}  // namespace kelvane::prep::index_setup
