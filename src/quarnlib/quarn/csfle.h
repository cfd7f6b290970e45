#pragma once
// The fields a collection's JSON-schema validator marks for client-side field-level encryption. Pure;
// thread-safe.
#include <string>
#include <vector>

#include "base/result.h"
#include "quarn-driver/bson/raw.h"

namespace quarnlib::quarn {

// How deep the "properties" of a validator are followed. Options documents come from the server; a limit
// keeps a crafted one from exhausting the stack.
inline constexpr int kMaxSchemaDepth = 100;

// The paths (one key per level) of the properties whose schema holds "encrypt", found by walking only the
// "properties" keyword of "validator.$jsonSchema" in a collection's options; an empty list when there is no
// schema. A property marked for encryption is not looked into further.
base::Result<std::vector<std::vector<std::string>>> GetCSFLEValidatedFields(const ::quarn::bson::Raw& options);

}  // namespace quarnlib::quarn
