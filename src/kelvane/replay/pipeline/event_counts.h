#pragma once
// Counts of change events per operation type, as checkpoints add them to the resume data.
#include <cstdint>

#include "kelvane/state/resumedata/resumedata.h"

namespace kelvane::replay::pipeline {

using EventsCount = state::resumedata::EventsCount;
using EventsPerOpType = state::resumedata::EventsPerOpType;

// The sum of every count, in 32-bit arithmetic: it wraps as the counts themselves do.
EventsCount GetTotalEvents(const EventsPerOpType& events);

}  // namespace kelvane::replay::pipeline
