#pragma once
// What the initialization phase does about what already exists on the destination before it creates
// anything: the namespace sets of the source catalog (source names, destination names after the remap,
// temporary names), the drop of every pre-existing destination database when the start asked for it, the undo
// of an earlier, interrupted run of the phase, and the refusal of source namespaces that already exist on the
// destination.
//
// Runs on the coordinator's replication task; the global state is read under the synced metadata's read side.
#include <map>
#include <string>
#include <utility>

#include "kelvane/prep/record/record.h"
#include "kelvane/prep/source_catalog/list_catalog.h"
#include "kelvane/state/namespaces/remap.h"
#include "kelvane/state/namespaces/set.h"

namespace kelvane::prep::preflight {

// Destination database → name → temporary name (a view keeps its own name).
using TmpNamespaceMap = std::map<std::string, std::map<std::string, std::string>>;

// (source names, destination names after the remap).
std::pair<state::namespaces::NamespaceSet, state::namespaces::NamespaceSet> convertSrcDBSpecsToNamespaceSet(
    const opcontext::C& ctx, const source_catalog::SpecsByDB& dbSpecs, const state::namespaces::Remap& nsr);
std::pair<state::namespaces::NamespaceSet, TmpNamespaceMap> convertSrcDBSpecsToTempNamespaceSet(
    const opcontext::C& ctx, const source_catalog::SpecsByDB& dbSpecs, const state::namespaces::Remap& nsr);

// The destination namespaces still to resolve: the given set when dropping was not asked for, else none.
std::pair<state::namespaces::NamespaceSet, labelederror::LabeledError> MaybeDropAllDestinationDatabases(
    const record::KelvaneRecord& k, const opcontext::C& ctx, const state::namespaces::NamespaceSet& dstNamespaceSet);
labelederror::LabeledError dropPreExistingDatabase(const record::KelvaneRecord& k, const opcontext::C& ctx,
                                                   const std::string& db, bool isDstSharded);
// srcNamespaceSet: the catalog's destination names; dstNamespaceSet: what the drop step left. The set result
// is the conflicting set when there is a conflict.
std::pair<state::namespaces::NamespaceSet, labelederror::LabeledError> MaybeResolveCollectionsBetweenSourceAndDestination(
    const record::KelvaneRecord& k, const opcontext::C& ctx, const state::namespaces::NamespaceSet& srcNamespaceSet,
    const state::namespaces::NamespaceSet& dstNamespaceSet);
labelederror::LabeledError maybeUndoPreviousInitializationAttempt(const record::KelvaneRecord& k, const opcontext::C& ctx);

}  // namespace kelvane::prep::preflight
