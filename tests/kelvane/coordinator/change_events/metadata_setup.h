#pragma once
// The destination's metadata collections made and this instance's resume data and global state written, as a
// started migration leaves them: what the change-event application reads when it starts.
#include <gtest/gtest.h>

#include "kelvane/coordinator/record/record.h"

namespace kelvane::coordinator::change_events {

inline void PersistStartedMigration(const klcontext::C& ctx, record::MigrationRecord& rec,
                                    state::metadata_gate::SyncedMetadata& sm,
                                    const access::handles::DestinationClient& destination) {
  EXPECT_FALSE(record::EnsureGlobalStateColl(ctx, rec));
  EXPECT_FALSE(record::EnsureResumeDataColl(ctx, rec));
  EXPECT_FALSE(rec.CreateUUIDMapColl(ctx));
  labelederror::LabeledError err = sm.CallWithWriteDataAndPersist(
      ctx, state::metadata_gate::WriteMask::InsertResumeData | state::metadata_gate::WriteMask::InsertGlobalState,
      destination, rec.Retryer(),
      [](const klcontext::C&, state::resumedata::ResumeData*, state::globalstate::GlobalState*,
         testtracker::TestTracker*) -> labelederror::LabeledError { return nullptr; });
  EXPECT_FALSE(err) << err.Error();
}

}  // namespace kelvane::coordinator::change_events
