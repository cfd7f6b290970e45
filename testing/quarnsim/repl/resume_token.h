#pragma once
// Resume tokens: {_data: "<hex>"}, upper-case hex digits. The data starts with the type byte 0x82 and the
// cluster time (seconds, then increment, each a big-endian 32-bit number), which clients read to learn how
// far a stream has come, then the token version (0x2B 0x02 for version 1, 0x2B 0x04 for version 2, which
// servers of 7.0 and later issue). A high-water mark ends as clients write one themselves for a cluster time:
// 29 29 6E 04 (version 1) or 29 29 6E 14 04 (version 2). An event's token goes on with 0x2C (so it sorts
// after the high-water mark of its time) and this server's own part: the entry's index within its time
// (big-endian 32-bit), whether the token is an invalidate event's (1 byte), the collection UUID (16 bytes,
// zero when none) and, for a fragment of a split event only, its number counted from 1 (big-endian 32-bit).
// Pure functions; thread-safe.
#include <cstdint>
#include <string>

#include "base/result.h"
#include "testing/quarnsim/repl/replicated_log.h"
#include "testing/quarnsim/storage/value.h"

namespace quarnsim::repl {

struct ResumeToken {
  Position pos;
  bool fromInvalidate = false;
  storage::Uuid uuid{};
  // The fragment of a split event this token stands for (from 1); 0 for a whole event or a high-water mark.
  uint32_t fragment = 0;
};

// The token document {_data: ...} in token version 1 or 2.
storage::Value EncodeResumeToken(const ResumeToken& t, int version = 1);
// Reads a token a client sent back, in either version. BadValue (2) when it is not one this server makes.
base::Result<ResumeToken> DecodeResumeToken(const storage::Value& doc);

}  // namespace quarnsim::repl
