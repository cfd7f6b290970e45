/*
 * Sums counts over all operation types; an empty map gives 0.
 */
#include "kelvane/replay/pipeline/event_counts.h"

namespace kelvane::replay::pipeline {

EventsCount GetTotalEvents(const EventsPerOpType& events) {
  EventsCount total = 0;
  for (const auto& [opType, n] : events) total += n;
  return total;
}

}  // namespace kelvane::replay::pipeline
