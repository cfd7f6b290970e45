#pragma once
// Small BSON helpers the server's commands share. Pure functions; thread-safe.
#include <optional>
#include <string>
#include <vector>

#include "quarn-driver/bsoncore/bsoncore.h"
#include "testing/quarnsim/server/command.h"

namespace quarnsim::server {

// The strings of an array value; nullopt when the value is not an array of strings.
std::optional<std::vector<std::string>> StringArray(const quarn::bsoncore::Value& v);

// Appends an array element of strings.
void AppendStringArrayElement(quarn::bsoncore::Buffer& dst, std::string_view key, const std::vector<std::string>& v);

// The copied bytes of a view.
inline base::Buffer Copy(base::ByteView v) { return base::Buffer(v.begin(), v.end()); }

}  // namespace quarnsim::server
