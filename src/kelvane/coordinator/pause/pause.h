#pragma once
// Pause and resume of this instance's sync: a pause ends the replication task (and the verifier's), records
// "PAUSED" and the last applied timestamps; a resume records "RUNNING", after which the coordinator runs its
// start-up logic again, waiting out the start delay that counts from the pause.
//
// Thread-safety: called under the operator server's lock; the time of the pause is read by the start-up that
// a resume runs under the same lock.
#include <memory>
#include <optional>

#include "base/clock.h"
#include "kelvane/access/last_optime/last_optime.h"
#include "kelvane/coordinator/phases/phases.h"
#include "kelvane/coordinator/shared_record/object_records.h"
#include "kelvane/coordinator/statistics/statistics.h"
#include "kelvane/coordinator/usage/usageevents.h"
#include "kelvane/coordinator/verification/verification.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/runtime/opcontext/opcontext.h"

namespace kelvane::coordinator::pause {

class PauseResume {
 public:
  // The objects referred to outlive this one (the coordinator owns them).
  PauseResume(const PauseRecord& record, phases::Replication& replication,
              const verification::EmbeddedVerification& verification, const usage::UsageEvents& usage)
      : record_(record), replication_(replication), verification_(verification), usage_(usage) {}
  PauseResume(const PauseResume&) = delete;
  PauseResume& operator=(const PauseResume&) = delete;

  // The pause request.
  labelederror::LabeledError Pause(const opcontext::C& ctx);
  // The first half of the resume request: "PAUSED" to "RUNNING", checked and persisted. The caller runs the
  // start-up logic then.
  labelederror::LabeledError RecordResume(const opcontext::C& ctx);
  // When the last pause of this process ended its replication task; none before the first.
  std::optional<base::TimePoint> PausedAt() const { return pausedAt_; }

 private:
  const PauseRecord& record_;
  phases::Replication& replication_;
  const verification::EmbeddedVerification& verification_;
  const usage::UsageEvents& usage_;
  std::optional<base::TimePoint> pausedAt_{};
};

}  // namespace kelvane::coordinator::pause
