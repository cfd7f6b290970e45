#pragma once
// Commit and its finishing. The commit request fixes the commit timestamp once for the whole migration (user
// writes on the source blocked first when the start asked for it) and moves this instance to "COMMITTING" in the
// phase "waiting for commit to complete"; the replication task then replays up to that timestamp and finishes
// the commit: every instance ends in "COMMITTED" / "commit completed", the destination work is the
// coordinator's, in two steps separated by a persisted phase so that a restart in between repeats only the
// second.
//
// Thread-safety: the commit request runs under the operator server's lock, the finishing on the replication
// task; both read and write the metadata through the synced-metadata guard only.
#include <functional>
#include <memory>

#include "kelvane/access/last_optime/last_optime.h"
#include "kelvane/coordinator/meeting/meeting.h"
#include "kelvane/coordinator/shared_record/object_records.h"
#include "kelvane/coordinator/timestamps/synctimestamps.h"
#include "kelvane/coordinator/usage/usageevents.h"
#include "kelvane/coordinator/verification/verification.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/prep/record/record.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "kelvane/state/globalstate/uuidmap.h"

namespace kelvane::coordinator::commit {

class Committer {
 public:
  // beforeCommitTsRead: called by a commit just before it reads the commit timestamp from the source (a test
  // hook; empty: nothing). The objects referred to outlive this one (the coordinator owns them).
  Committer(const CommitRecord& record, meeting::MeetingPoints& meetings,
            const timestamps::SyncTimestamps& timestamps, const usage::UsageEvents& usage,
            const verification::EmbeddedVerification& verification, std::function<void()> beforeCommitTsRead)
      : record_(record),
        meetings_(meetings),
        timestamps_(timestamps),
        usage_(usage),
        verification_(verification),
        beforeCommitTsRead_(std::move(beforeCommitTsRead)) {}
  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;

  // The commit request.
  labelederror::LabeledError Commit(const opcontext::C& ctx);
  // A follower's wait for the coordinator's commit timestamp; nothing on the coordinator.
  labelederror::LabeledError restoreCommitTS(const opcontext::C& ctx);
  // The commit's finishing, from "waiting for commit to complete" or "waiting for index constraint enablement".
  labelederror::LabeledError FinishCommit(const opcontext::C& ctx);
  // The verifier's verdict at the commit time; nothing without a verifier.
  labelederror::LabeledError generateVerifierResultIfNeeded(const opcontext::C& ctx);

 private:
  // Lifts the source's user write blocking that a failing commit turned on before its timestamp was stored.
  void undoSourceWriteBlock(const opcontext::C& ctx, bool blockedHere);
  labelederror::LabeledError finishCommit(const opcontext::C& ctx);
  labelederror::LabeledError finalizeIndexesAndMetadata(const opcontext::C& ctx, const phase::Phase& p);
  labelederror::LabeledError runIndexCheckerWhenCommitting(const opcontext::C& ctx);
  labelederror::LabeledError checkDocConflictResolverHasFinished(const opcontext::C& ctx);

  const CommitRecord& record_;
  meeting::MeetingPoints& meetings_;
  const timestamps::SyncTimestamps& timestamps_;
  const usage::UsageEvents& usage_;
  const verification::EmbeddedVerification& verification_;
  const std::function<void()> beforeCommitTsRead_;
};

}  // namespace kelvane::coordinator::commit
