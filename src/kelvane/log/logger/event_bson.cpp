// Event fields that take BSON values.
#include "kelvane/log/logger/event.h"
#include "kelvane/log/logger/user_data.h"
#include "quarn-driver/bson/primitive/primitive.h"
#include "quarnlib/truncate/truncate.h"

namespace kelvane::logger {

namespace primitive = quarn::bson::primitive;

// With user data barred, a command of two or more elements is cut to its first, so find, filter
// and limit elements are logged as find alone. Shorter commands are passed by pointer without a
// copy.
Event& Event::TruncatedCommand(const primitive::D& command) {
  if (!e_) return *this;
  primitive::D shown;
  const primitive::D* what = &command;
  if (!CanLogUserData() && command.size() > 1) {
    shown.push_back(command.front());
    what = &shown;
  }
  return Str("truncatedCommand", quarnlib::truncate::Truncate(primitive::ToString(primitive::Any(*what))));
}

Event& Event::Timestamp(const primitive::Timestamp* ts) {
  // A disabled event returns before ts is looked at.
  if (!e_) return *this;
  if (ts == nullptr) return RawJSON("timestamp", "null");
  return Dict("timestamp", [&](Event& d) { d.Uint64("T", ts->T).Uint64("I", ts->I); });
}

}  // namespace kelvane::logger
