// The metadata collections every instance makes on the destination, an existing one counting as made.
#include "kelvane/coordinator/shared_record/shared_record.h"

#include "kelvane/copy/partitions/partitions.h"
#include "kelvane/core/errors/classify.h"
#include "kelvane/state/globalstate/globalstate.h"
#include "kelvane/state/resumedata/resumedata.h"

namespace kelvane::coordinator::shared_record {

using labelederror::LabeledError;

// A null error fails the first test and is returned as it came, so success needs no branch of its
// own. A failure of another kind, such as a lost connection, also passes through unchanged and
// still stops the caller.
LabeledError ExistingCountsAsMade(const opcontext::C& ctx, LabeledError err, std::string_view existsLine) {
  if (err && errors::IsNamespaceExistsError(err)) {
    ctx.Logger().Debug().Msg(existsLine);
    return nullptr;
  }
  return err;
}

// Creation is attempted first and its error sorted afterwards, with no separate existence check.
// If two instances race, the one that comes second gets the namespace-exists error and still
// returns null.
LabeledError EnsureGlobalStateColl(const opcontext::C& ctx, const SharedRecord& record) {
  return ExistingCountsAsMade(ctx, state::globalstate::CreateGlobalStateColl(ctx, record.DstClient(), record.Retryer()),
                              "Global state collection already exists, continuing with attempting to insert global "
                              "state doc");
}

LabeledError EnsureResumeDataColl(const opcontext::C& ctx, const SharedRecord& record) {
  return ExistingCountsAsMade(ctx, state::resumedata::CreateResumeDataColl(ctx, record.DstClient(), record.Retryer()),
                              "Resume data collection already exists, continuing");
}

// An existing collection is accepted as it stands: this step neither empties it nor looks at its
// contents.
LabeledError EnsurePartitionColl(const opcontext::C& ctx, const SharedRecord& record) {
  return ExistingCountsAsMade(ctx, copy::partitions::CreatePartitionColl(ctx, record.DstClient(), record.Retryer()),
                              "Partition collection already exists, continuing");
}

}  // namespace kelvane::coordinator::shared_record
