#pragma once
// Resume tokens: {_data: "<hex>"}. The data starts with the type byte 0x82 and the cluster time (seconds,
// then increment, each a big-endian 32-bit number), which clients read to learn how far a stream has come;
// what follows is this server's own: the kind (0 high-water mark, 1 event), the entry's index within its
// time (big-endian 32-bit), whether the token is an invalidate event's (1 byte) and the collection UUID
// (16 bytes, zero when none). Hex digits are upper case. Pure functions; thread-safe.
#include <string>

#include "base/result.h"
#include "testing/quarnsim/repl/replicated_log.h"
#include "testing/quarnsim/storage/value.h"

namespace quarnsim::repl {

struct ResumeToken {
  Position pos;
  bool fromInvalidate = false;
  storage::Uuid uuid{};
};

// The token document {_data: ...}.
storage::Value EncodeResumeToken(const ResumeToken& t);
// Reads a token a client sent back. BadValue (2) when it is not one this server made.
base::Result<ResumeToken> DecodeResumeToken(const storage::Value& doc);

}  // namespace quarnsim::repl
