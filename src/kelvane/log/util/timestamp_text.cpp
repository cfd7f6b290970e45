/*
 * Formats an optional cluster time; the doubled braces are fmt's escape for literal ones, so T=5
 * and I=2 give "{T:5 I:2}".
 */
#include "kelvane/log/util/timestamp_text.h"

#include <fmt/format.h>

namespace kelvane::util {

std::string TimestampFields(const std::optional<quarn::bson::primitive::Timestamp>& ts) {
  if (!ts) return "<nil>";
  return fmt::format("{{T:{} I:{}}}", ts->T, ts->I);
}

}  // namespace kelvane::util
