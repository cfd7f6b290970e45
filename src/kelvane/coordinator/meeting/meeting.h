#pragma once
// The meeting points of the instances of one migration, through their persisted phases: an instance waits for
// another to reach a phase, the coordinator for its followers, a follower for its coordinator. Reads only the
// record's shared part; each wait is bounded by its timeout and the context.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "kelvane/access/handles/handles.h"
#include "kelvane/coordinator/shared_record/shared_record.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/runtime/opcontext/opcontext.h"
#include "kelvane/state/resumedata/resumedata.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarn-driver/bson/raw.h"

namespace kelvane::coordinator::meeting {

class MeetingPoints {
 public:
  // k: the record of the coordinator that owns this object.
  explicit MeetingPoints(const shared_record::SharedRecord& k) : k_(k) {}
  MeetingPoints(const MeetingPoints&) = delete;
  MeetingPoints& operator=(const MeetingPoints&) = delete;

  labelederror::LabeledError WaitForKelvaneToReachAnyPhase(const opcontext::C& ctx,
                                                           const access::handles::DestinationClient& client,
                                                           const std::string& id, base::Duration timeout,
                                                           const phase::Phase& first,
                                                           const std::vector<phase::Phase>& more = {});
  labelederror::LabeledError WaitForCoordinatorToReachPhase(const opcontext::C& ctx,
                                                            const access::handles::DestinationClient& client,
                                                            const phase::Phase& p, base::Duration timeout);
  labelederror::LabeledError WaitForFollowersToReachPhase(const opcontext::C& ctx,
                                                          const access::handles::DestinationClient& client,
                                                          const phase::Phase& p, base::Duration timeout);
  labelederror::LabeledError UpdateGlobalStateReplicatorListAndMap(const opcontext::C& ctx);

 private:
  const shared_record::SharedRecord& k_;
};

// The phase in this instance's resume data as held in memory; the zero phase without resume data.
phase::Phase PersistedPhase(const shared_record::SharedRecord& k);

}  // namespace kelvane::coordinator::meeting
