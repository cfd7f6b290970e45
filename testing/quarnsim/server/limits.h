#pragma once
// How deep documents may nest and how large a value may grow: what the server stores and what it takes in a
// request.

#include <cstddef>

namespace quarnsim::server {

// Levels of containers a stored document may have below itself. Every path that stores a document (insert,
// update, replacement, upsert, findAndModify) and every pipeline stage that builds new nesting holds to it.
inline constexpr int kMaxStoredDepth = 180;

// A request carries stored documents inside a few levels of its own (an insert's array in the body, an
// update statement's replacement, a pipeline stage), so that whatever is stored can be sent back: a
// migration reading one server must be able to write every document it finds into another.
inline constexpr int kMaxDocumentDepth = kMaxStoredDepth + 20;

// The largest document a client may store, in bytes (the default of the server's option of the same name).
inline constexpr size_t kMaxBsonObjectBytes = 16 * 1024 * 1024;

}  // namespace quarnsim::server
