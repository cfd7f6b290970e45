#pragma once
// The oplog-rollover cycles beside the copy: the change event application components built as the replay
// builds them, with the CRUD pipeline's reader driven one bounded window at a time by the cycle runner and the
// definition-event pipeline reading freely until the CRUD side has stopped. Built and tested as a unit: no
// option of this build sets the cycles' interval.
#include "base/clock.h"
#include "kelvane/log/labelederror/labelederror.h"
#include "kelvane/replay/run/change_event_application.h"
#include "kelvane/runtime/opcontext/opcontext.h"

namespace kelvane::rollover {

// The cycles every interval until all partitions are done, the first error of a component, or the end of ctx;
// nothing while a collated collection with possible string _ids is migrated. rec must outlive the call.
labelederror::LabeledError RunOplogRolloverResilience(const opcontext::C& ctx, const replay::run::ReplayRecord& rec,
                                                      base::Duration interval);

}  // namespace kelvane::rollover
