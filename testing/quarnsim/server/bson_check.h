#pragma once
// The server's full check of BSON it receives, stricter than the byte readers (which skip a string's
// terminator and take any boolean byte): every length exact, every string, key and document terminated,
// booleans 0 or 1, array keys "0", "1", ... in order, known types only, and containers nested at most
// `maxDepth` levels below the top document. Pure; thread-safe.
#include "base/bytes.h"
#include "base/result.h"

namespace quarnsim::server {

// Checks a whole document that exactly fills `doc`. The error says what is wrong, for "invalid BSON" replies.
base::Status CheckBSON(base::ByteView doc, int maxDepth);

}  // namespace quarnsim::server
