#pragma once
// Phase: the name of a phase of a sync; its text form is the name. A plain value type; thread-safe to copy.
// Stored in BSON as its text.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "quarn-driver/bson/bsontype/bsontype.h"

namespace quarn::bson::bsoncodec {
struct MarshaledValue;
}  // namespace quarn::bson::bsoncodec

namespace kelvane::phase {

class Phase {
 public:
  Phase() = default;
  explicit Phase(std::string_view name) : name_(name) {}
  const std::string& String() const { return name_; }

  // "Starting <phase> phase." and "Finished <phase> phase.".
  std::string StartLog() const;
  std::string FinishLog() const;
  // The name under which the phase's test hook is known; "Invalid" for a text that names no phase of a
  // migration up to its commit or reversal.
  opcontext::FailpointName Failpoint() const;

  base::Result<::quarn::bson::bsoncodec::MarshaledValue> MarshalBSONValue() const;
  base::Status UnmarshalBSONValue(::quarn::bson::bsontype::Type t, std::span<const uint8_t> data);

  friend bool operator==(const Phase&, const Phase&) = default;

 private:
  std::string name_;
};

// A fresh record's phase.
inline const Phase Uninitialized{"uninitialized"};
// The phases of a migration up to its commit, in the order in which it passes them.
inline const Phase InitializingCollectionsAndIndexes{"initializing collections and indexes"};
inline const Phase InitializingPartitions{"initializing partitions"};
inline const Phase CollectionCopy{"collection copy"};
inline const Phase WaitingToStartChangeEventApplication{"waiting to start change event application"};
inline const Phase ChangeEventApplication{"change event application"};
inline const Phase WaitingForCommitComplete{"waiting for commit to complete"};
inline const Phase WaitingForIndexConstraintEnablement{"waiting for index constraint enablement at the end of commit"};
inline const Phase CommitComplete{"commit completed"};
// A reversal.
inline const Phase Reversing{"reversing"};
inline const Phase WaitingForReverseComplete{"waiting for reverse to complete"};
// A commit whose verification found a mismatch.
inline const Phase GeneratingVerificationReport{"generating the verification report"};
inline const Phase SynchronizationFailed{"synchronization failed"};

}  // namespace kelvane::phase
