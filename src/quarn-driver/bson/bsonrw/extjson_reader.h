#pragma once
// The Extended JSON value reader: Extended JSON text (canonical or relaxed) offered through the streaming
// ValueReader, DocumentReader and ArrayReader interfaces. It streams: only the current token, key, value and
// frame stack are held. A reader belongs to one task at a time and is not thread-safe.
#include <memory>

#include "base/io.h"
#include "base/result.h"
#include "quarn-driver/bson/bsonrw/value_reader.h"

namespace quarn::bson::bsonrw {

// A reader over r (which must outlive it). canonical: "$date" must hold the {"$numberLong": ...} form. Any
// error of the first look at the input (a token that cannot start a value, a read error, an object cut short
// before its first key) gives ErrInvalidJSON().
base::Result<std::unique_ptr<ValueReader>> NewExtJSONValueReader(base::Reader* r, bool canonical);

}  // namespace quarn::bson::bsonrw
