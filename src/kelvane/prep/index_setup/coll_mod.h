#pragma once
// Index constraints given back by collMod. Destination indexes are built without unique, prepareUnique and
// hidden and with a placeholder time-to-live, the source's options kept in the index correction collection. At
// commit uniqueness is prepared and the time-to-live and hidden options set as on the source; at the end of the
// commit uniqueness is enabled; at reverse, on the new destination, uniqueness is given up, the placeholder
// time-to-live set back and hidden indexes made visible.
//
// Runs on the coordinator's replication task; at commit up to ten indexes at a time in a routine group.
#include <string>
#include <vector>

#include "kelvane/prep/indexes/index_correction.h"
#include "kelvane/prep/indexes/index_info.h"
#include "kelvane/prep/record/record.h"
#include "kelvane/runtime/phase/phase.h"

namespace kelvane::prep::index_setup {

// How many indexes are changed at once in the phase "waiting for commit to complete"; one in the others.
inline constexpr int kCommitCollModParallelism = 10;

// Every index with stored collMod options gets the phase's changes. Only the phases "waiting for commit to
// complete", "waiting for index constraint enablement at the end of commit" and "reversing" change constraints;
// any other is an invariant failure.
labelederror::LabeledError DoCollModForAllIndexesWithConstraints(const record::KelvaneRecord& k, const opcontext::C& ctx,
                                                                 const access::handles::DestinationClient& client,
                                                                 const phase::Phase& currPhase);

// One index: its collection found on the destination by the UUID map's destination UUID (a collection dropped
// there is skipped), then the phase's commands.
labelederror::LabeledError doCollModForIndexWithPhase(const record::KelvaneRecord& k, const opcontext::C& ctx,
                                                      const access::handles::DestinationClient& client,
                                                      const phase::Phase& currPhase,
                                                      const prep::indexes::IndexCorrectionEntry& entry);

labelederror::LabeledError doCollModForIndexWithPhaseHelper(const record::KelvaneRecord& k, const opcontext::C& ctx,
                                                            const access::handles::DestinationClient& client,
                                                            const phase::Phase& currPhase,
                                                            const prep::indexes::IndexCorrectionEntry& entry,
                                                            const std::string& dbName, const std::string& collName);

// {collMod: <collection>, index: {name: <index>, <property>: <value>...}}, transient errors retried.
labelederror::LabeledError DoCollModForIndex(const record::KelvaneRecord& k, const opcontext::C& ctx,
                                             const access::handles::DestinationClient& client, const std::string& dbName,
                                             const std::string& collName, const std::string& indexName,
                                             const std::vector<prep::indexes::IndexProperty>& properties);

}  // namespace kelvane::prep::index_setup
