#pragma once
// Reversal of a committed reversible migration: the old destination becomes the source, the reversal is recorded
// on the new destination, and the reverse actions prepare the new destination, clean up the old one, meet the
// other instances and relaunch the replication task in "change event application" (reverse.cpp). The data
// operations on the clusters' metadata are in reversedata.cpp.
//
// Thread-safety: the reverse request runs under the operator server's lock once the replication task has ended;
// a restart in "REVERSING" runs the reverse actions as a task of their own. The metadata is read and written
// through the synced-metadata guard only.
#include <memory>
#include <string_view>

#include "base/task_threads.h"
#include "kelvane/access/handles/handles.h"
#include "kelvane/access/last_optime/last_optime.h"
#include "kelvane/coordinator/meeting/meeting.h"
#include "kelvane/coordinator/phases/phases.h"
#include "kelvane/coordinator/shared_record/object_records.h"
#include "kelvane/coordinator/usage/usageevents.h"
#include "kelvane/coordinator/verification/verification.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/prep/record/record.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "kelvane/state/globalstate/uuidmap.h"

namespace kelvane::coordinator::reverse {

class Reversal {
 public:
  // The objects referred to outlive this one (the coordinator owns them); tasks runs the reversal task.
  Reversal(ReverseRecord& record, phases::Replication& replication, meeting::MeetingPoints& meetings,
           verification::EmbeddedVerification& verification, const usage::UsageEvents& usage,
           base::TaskThreads& tasks)
      : record_(record),
        replication_(replication),
        meetings_(meetings),
        verification_(verification),
        usage_(usage),
        tasks_(tasks) {}
  Reversal(const Reversal&) = delete;
  Reversal& operator=(const Reversal&) = delete;

  // The reverse request.
  labelederror::LabeledError Reverse(const opcontext::C& ctx);
  // The reversal from its recorded phase on: "reversing", then "waiting for reverse to complete", ending with the
  // replication task relaunched in "change event application".
  labelederror::LabeledError performReverseActions(const opcontext::C& ctx);
  // performReverseActions as a task of its own (a restart in "REVERSING"); a failure other than cancellation
  // ends the process.
  void launchReverseTask(const opcontext::C& ctx);
  // The index-correction entries of the old destination stored on the new one under the new source's UUIDs.
  labelederror::LabeledError CopyIndexCorrectionCollection(const opcontext::C& ctx);
  // Drops the metadata database behind client (the old destination); the description is not used.
  labelederror::LabeledError DropKelvaneMetadataOnOldDestination(const opcontext::C& ctx,
                                                                 const access::handles::SourceClient& client,
                                                                 std::string_view description);

 private:
  // The coordinator's reversal record: the follower's, the UUID map reversed in place and the cluster ids swapped.
  labelederror::LabeledError updateCoordinatorForReverse(const opcontext::C& ctx, state::resumedata::ResumeData* rd,
                                                         state::globalstate::GlobalState* gs,
                                                         testtracker::TestTracker* tracker);
  labelederror::LabeledError reverseAsCoordinator(const opcontext::C& ctx);
  labelederror::LabeledError reverseAsFollower(const opcontext::C& ctx);
  labelederror::LabeledError finishReverse(const opcontext::C& ctx);

  ReverseRecord& record_;
  phases::Replication& replication_;
  meeting::MeetingPoints& meetings_;
  verification::EmbeddedVerification& verification_;
  const usage::UsageEvents& usage_;
  base::TaskThreads& tasks_;
};

// The follower's reversal record: state "REVERSING", phase "reversing", reversal count plus 1.
labelederror::LabeledError updateMetadataForReverse(const opcontext::C& ctx, state::resumedata::ResumeData* rd,
                                                    testtracker::TestTracker* tracker);
// The coordinator's record at the end of "reversing": the streams start at the old destination's last operation
// time, the commit time and that time are cleared, phase "waiting for reverse to complete".
labelederror::LabeledError performReverseActionsUnderLockUpdateFunc(const opcontext::C& ctx,
                                                                    state::resumedata::ResumeData* rd,
                                                                    state::globalstate::GlobalState* gs,
                                                                    testtracker::TestTracker* tracker);

}  // namespace kelvane::coordinator::reverse
