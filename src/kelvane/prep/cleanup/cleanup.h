#pragma once
// The destination's user namespaces, and the clean-up that commit finishing runs once the destination has
// caught up: leftover temporary collections, metadata collections no longer needed, the sync's dummy indexes,
// and the real limits of capped collections (created with the largest size and no document limit). The reverse
// runs the capped step again with those largest values.
//
// Runs on the coordinator's replication task; ProcessInParallel runs its items in a bounded routine group.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kelvane/core/routinegroup/routinegroup.h"
#include "kelvane/prep/record/record.h"
#include "kelvane/state/globalstate/uuid_entry.h"
#include "kelvane/state/namespaces/set.h"
#include "quarn-driver/bson/primitive/primitive.h"

namespace kelvane::prep::cleanup {

// One routine per item, named `name`, at most degreeOfParallelism at a time; the first failure (wrapped by the
// group with the routine's name) cancels the rest and is returned.
template <typename T>
labelederror::LabeledError ProcessInParallel(const opcontext::C& ctx, const std::vector<T>& items,
                                             const std::function<labelederror::LabeledError(const opcontext::C&,
                                                                                            const T&)>& fn,
                                             int degreeOfParallelism, std::string_view name) {
  routinegroup::Group group(ctx, name);
  group.SetLimit(degreeOfParallelism);
  for (const T& item : items) {
    group.NewRoutine(name, [&fn, &item](const opcontext::C& rctx) { return fn(rctx, item); });
  }
  return group.Wait();
}

inline constexpr int kCleanUpParallelism = 10;

// The destination's database names other than the system and metadata databases.
std::pair<std::vector<std::string>, labelederror::LabeledError> ListDstNonSystemDBs(const record::KelvaneRecord& k,
                                                                                    const opcontext::C& ctx);
std::pair<std::vector<std::string>, labelederror::LabeledError> listDstCollectionsForDB(
    const record::KelvaneRecord& k, const opcontext::C& ctx, const std::string& dbName,
    const quarn::bson::primitive::D& collFilter);
// Every {database, collection} of the user databases matching the filter; on a failure, what was found so far
// with the error.
std::pair<state::namespaces::NamespaceSet, labelederror::LabeledError> GetDstNamespacesForNonSystemDBs(
    const record::KelvaneRecord& k, const opcontext::C& ctx, const quarn::bson::primitive::D& collFilter);

// The name prefix of the sync's temporary collections, and the same as a literal-matching pattern.
std::string TemporaryCollectionPrefix(const opcontext::C& ctx);
std::string TemporaryCollectionPattern(const opcontext::C& ctx);
labelederror::LabeledError DropTemporaryCollections(const record::KelvaneRecord& k, const opcontext::C& ctx,
                                                    const access::handles::DestinationClient& dstClient);
labelederror::LabeledError MaybeDropDestinationMetadataCollectionsAfterCommit(const record::KelvaneRecord& k,
                                                                              const opcontext::C& ctx);
// Never fails: a failed index drop is a warning.
void DropDummyKelvaneIndexes(const record::KelvaneRecord& k, const opcontext::C& ctx);
bool didBuildUserIndexes(const record::KelvaneRecord& k);
// At commit the source's current limits; at reverse the largest ones.
labelederror::LabeledError CollModCappedCollections(const record::KelvaneRecord& k, const opcontext::C& ctx, bool isCommit);
// None when the source collection is gone or no longer capped.
std::pair<std::shared_ptr<state::globalstate::CappedSpec>, labelederror::LabeledError> fetchCappedSpec(
    const record::KelvaneRecord& k, const opcontext::C& ctx, const state::globalstate::UUIDEntry& entry);

}  // namespace kelvane::prep::cleanup
