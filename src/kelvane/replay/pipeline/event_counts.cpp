#include "kelvane/replay/cea/types/types.h"

namespace kelvane::cea::types {

EventsCount GetTotalEvents(const EventsPerOpType& events) {
  EventsCount total = 0;
  for (const auto& [opType, n] : events) total += n;
  return total;
}

}  // namespace kelvane::cea::types
