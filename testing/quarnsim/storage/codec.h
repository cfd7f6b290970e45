#pragma once
// BSON bytes to and from the server's value tree. Decoding checks every length and terminator against the
// buffer (outside bytes are never trusted) and refuses nesting deeper than kMaxDepth. Pure; thread-safe.
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "testing/quarnsim/server/limits.h"
#include "testing/quarnsim/storage/value.h"

namespace quarnsim::storage {

inline constexpr int kMaxDepth = server::kMaxStoredDepth;

// Whether a document tree keeps its containers within kMaxDepth levels below itself, the most that decoding
// accepts. Looks no deeper than one level past the limit.
bool WithinMaxDepth(const Value& doc);
// The error for a document nested past kMaxDepth (one to store, an update's or a pipeline's result).
base::Error NestingTooDeep();
// Whether v holds more than `limit` values, itself and everything in it counted; looks no further than that.
// For a tree already known to be within kMaxDepth.
bool HoldsMoreValuesThan(const Value& v, size_t limit);

// A whole document (its own length first, exactly filling `bytes`) as a kDocument value. `maxDepth`: the
// levels it may nest below itself (the server's own replies hold stored documents a few levels down).
base::Result<Value> DecodeDocument(std::span<const uint8_t> bytes, int maxDepth = kMaxDepth);
// Appends a kDocument value's encoding (or an array's, keyed "0", "1", ...).
void EncodeDocument(const Value& doc, std::vector<uint8_t>& out);
std::vector<uint8_t> EncodeDocument(const Value& doc);
// The encoded size of a document, without encoding it.
size_t EncodedSize(const Value& doc);
// The encoded size of any value as an element's value (a string's length prefix and terminator included).
size_t EncodedValueSize(const Value& v);

}  // namespace quarnsim::storage
