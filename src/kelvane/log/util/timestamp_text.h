#pragma once
// How log lines and messages print a cluster time. Pure; thread-safe.
#include <optional>
#include <string>

#include "quarn-driver/bson/primitive/primitive.h"

namespace kelvane::util {

// "{T:<seconds> I:<increment>}", or "<nil>" for none.
std::string TimestampFields(const std::optional<quarn::bson::primitive::Timestamp>& ts);

}  // namespace kelvane::util
