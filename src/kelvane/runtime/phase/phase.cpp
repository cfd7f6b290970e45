/*
 * Derives a phase's log lines, test hook name and BSON form from its stored text alone, so a phase
 * read back from BSON equals the constant with the same text.
 */
#include "kelvane/runtime/phase/phase.h"

#include <utility>
#include <vector>

#include "quarn-driver/bson/marshal.h"

namespace kelvane::phase {

std::string Phase::StartLog() const { return "Starting " + name_ + " phase."; }

std::string Phase::FinishLog() const { return "Finished " + name_ + " phase."; }

opcontext::FailpointName Phase::Failpoint() const {
  // Built on the first call and never deleted, so it stays usable during static destruction.
  // Uninitialized, GeneratingVerificationReport and SynchronizationFailed have no entry and give
  // "Invalid"; a new phase does too until it is added.
  static const auto* names = new std::vector<std::pair<const Phase*, std::string_view>>{
      {&InitializingCollectionsAndIndexes, "InitializingCollectionsAndIndexes"},
      {&InitializingPartitions, "InitializingPartitions"},
      {&CollectionCopy, "CollectionCopy"},
      {&WaitingToStartChangeEventApplication, "WaitingToStartChangeEventApplication"},
      {&ChangeEventApplication, "ChangeEventApplication"},
      {&WaitingForCommitComplete, "WaitingForCommitComplete"},
      {&WaitingForIndexConstraintEnablement, "WaitingForIndexConstraintEnablement"},
      {&CommitComplete, "CommitComplete"},
      {&Reversing, "Reversing"},
      {&WaitingForReverseComplete, "WaitingForReverseComplete"},
  };
  for (const auto& [p, name] : *names) {
    if (*p == *this) return opcontext::FailpointName(name);
  }
  return opcontext::FailpointName("Invalid");
}

base::Result<quarn::bson::MarshaledValue> Phase::MarshalBSONValue() const { return quarn::bson::MarshalValue(name_); }

base::Status Phase::UnmarshalBSONValue(quarn::bson::bsontype::Type t, std::span<const uint8_t> data) {
  // The text is not checked against the known phases; an unknown one is kept as it is.
  return quarn::bson::UnmarshalValue(t, data, name_);
}

}  // namespace kelvane::phase
