#pragma once
// Read and write concerns as a server checks them, from the command's top level: the readConcern of reads
// (level, afterClusterTime, atClusterTime) and the writeConcern of writes (w, j, wtimeout), and the
// writeConcernError a write gets when the set cannot satisfy its w. Every member shares one replicated log,
// so a satisfiable concern is met as soon as the write is applied; nothing waits. Thread-safe.
#include <optional>
#include <string>

#include "base/bytes.h"
#include "testing/quarnsim/server/command.h"
#include "testing/quarnsim/server/logical_clock.h"

namespace quarnsim::server {

class ServerState;

struct ReadConcernArgs {
  std::string level;  // empty: none given
  std::optional<Timestamp> afterClusterTime;
  std::optional<Timestamp> atClusterTime;
};

// The command's readConcern (nullopt when it has none), or the reply refusing it: a wrong type (14), an
// unknown field (40415), an unknown level (2), atClusterTime without "snapshot", both times, afterClusterTime
// with "linearizable", a time past the current cluster time (72).
struct ReadConcernCheck {
  std::optional<ReadConcernArgs> args;
  std::optional<CommandReply> refusal;
};
ReadConcernCheck CheckReadConcern(const CommandRequest& req, ServerState& state);

// The refusal of a writeConcern a server does not parse: not a document (14), `w` neither a number from 0 to
// 50 nor a string, `j` neither a boolean nor a number, `wtimeout` not a number (9); nullopt when it is fine
// or absent.
std::optional<CommandReply> CheckWriteConcern(const CommandRequest& req);

// The writeConcernError document a successful write gets when its `w` cannot be met: more members than the
// set has (100, UnsatisfiableWriteConcern) or a tag no member carries (79, UnknownReplWriteConcern); empty
// when `w` is met. `members` is the number of data-bearing members.
base::Buffer WriteConcernErrorFor(const CommandRequest& req, int members);

}  // namespace quarnsim::server
