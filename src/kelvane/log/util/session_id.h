#pragma once
// The text form of a driver session id for log lines. Pure; thread-safe.
#include <string>

#include "quarn-driver/bsoncore/bsoncore.h"

namespace kelvane::util {

// {"id": {"$uuid": "<36-character UUID>"}} when the document's "id" is binary subtype 4 holding 16 bytes (one
// blank after each colon, no other blanks); otherwise the whole document's text form. Valid JSON either way, so
// that it can go into a log line as raw JSON.
std::string JSONifyQuarnSessionID(quarn::bsoncore::Document id);

}  // namespace kelvane::util
