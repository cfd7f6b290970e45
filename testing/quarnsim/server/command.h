#pragma once
// The command table: how quarnsim finds the code that answers a command, what that code receives and how it
// replies. The wire layer (connection loop, handshake, authentication, failpoints) decodes a request into a
// CommandRequest, looks its name up here, runs the handler and turns the CommandReply into the reply document:
//
//   success: { <handler's fields in order>, ok: 1.0, $clusterTime: {...}, operationTime: Timestamp }
//   failure: { ok: 0.0, errmsg, code, codeName, <error's extra fields>, errorLabels?, $clusterTime, operationTime }
//
// Handlers never write "ok", "$clusterTime" or "operationTime" themselves.
//
// Registration: each folder that provides commands exposes one function taking the table (and whatever
// state it needs, captured by the handlers), e.g. `void RegisterCommands(server::CommandTable&, ...)`;
// the top-level quarnsim library calls them all when it builds a server. Handlers run on connection
// threads, several at once: state they share must be guarded by the state's owner.
//
// Thread-safety: CommandTable is filled before the server starts and only read afterwards (Find is safe
// from any thread once no Register call can run). CommandRequest, CommandReply and CommandContext belong to
// one request on one thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "testing/quarnsim/server/error_codes.h"
#include "testing/quarnsim/server/logical_clock.h"

namespace quarnsim::server {

class ServerState;      // testing/quarnsim/server/server_state.h
class ConnectionState;  // testing/quarnsim/server/connection_state.h

// One document sequence (an OP_MSG kind-1 section) as the client sent it.
struct DocumentSequence {
  std::string identifier;
  std::vector<base::ByteView> documents;
};

// A decoded command, whichever message carried it (OP_MSG, legacy OP_QUERY on "<db>.$cmd", OP_COMPRESSED
// around either).
struct CommandRequest {
  // The database the command runs against: "$db" of an OP_MSG body, or the part before ".$cmd" of a legacy
  // query's collection name.
  std::string db;
  // The command's name: the first key of the body, exactly as sent.
  std::string name{};
  // The body exactly as received (every field, "$db" and "lsid" included, in the client's order). For a
  // legacy query wrapped as {$query: cmd, $readPreference: ...} this is the inner command.
  base::ByteView body;
  // The kind-1 sections, in message order.
  std::vector<DocumentSequence> sequences;
  // The body with each sequence appended as an array field named by its identifier (elements keyed "0",
  // "1", ...), after the body's own fields: the form a command sees whether the client used a sequence or
  // an array. A sequence whose identifier is also a body field, or two sequences with one identifier, are
  // refused before any handler runs. Exception: an insert whose only sequence is "documents" keeps them
  // there (`command` is then the body alone), so that a batch is not copied; insert reads the sequence.
  base::ByteView command;
  // True when the request came as a legacy OP_QUERY (the reply goes back as OP_REPLY).
  bool legacy = false;
  // The OP_MSG flag word (0 for a legacy query).
  uint32_t flagBits = 0;
};

// A command error reply. `codeName` is filled from the code table when left empty.
struct CommandError {
  int32_t code = 0;
  std::string errmsg{};
  std::string codeName{};
  // Labels for "errorLabels"; the element is left out when empty.
  std::vector<std::string> errorLabels{};
  // Further fields placed after "codeName" (e.g. "actualCollection" of a collection-UUID mismatch), as a
  // BSON document whose elements are copied in order; empty for none.
  base::Buffer extra{};
};

// What a handler returns: a document of reply fields (ok and the clock fields are added by the server) or
// an error.
class CommandReply {
 public:
  // `fields` is a whole BSON document; its elements become the reply's first fields, in order. An empty
  // vector stands for the empty document.
  static CommandReply Success(base::Buffer fields);
  static CommandReply Failure(CommandError error);
  static CommandReply Failure(int32_t code, std::string errmsg);

  bool ok() const { return !error_.has_value(); }
  const base::Buffer& fields() const { return fields_; }
  const std::optional<CommandError>& error() const { return error_; }
  CommandError& mutableError() { return *error_; }

  // The operation time the reply reports; when unset the server reports the clock's current time. Write
  // commands set it to the time their write took (see LogicalClock::Tick).
  std::optional<Timestamp> operationTime;
  // The reply carries no "operationTime" at all, as a server outside a replica set answers.
  bool omitOperationTime = false;
  // A success whose write concern could not be met carries this document as "writeConcernError".
  base::Buffer writeConcernError;

 private:
  base::Buffer fields_;
  std::optional<CommandError> error_;
};

// What a handler can reach besides the request.
struct CommandContext {
  ServerState& server;
  ConnectionState& connection;
};

using CommandHandler = std::function<CommandReply(CommandContext&, const CommandRequest&)>;

// What a command does to data, which decides where in a replica set it may run.
enum class Access {
  kAny,    // runs on every member (handshake, cursors, administration)
  kRead,   // a secondary runs it only when the client allows secondary reads
  kWrite,  // only the primary runs it
};

struct CommandSpec {
  // The name as clients send it; lookups are exact (case-sensitive). Add other spellings to `aliases`.
  std::string name{};
  CommandHandler handler{};
  std::vector<std::string> aliases{};
  // Refused with Unauthorized (13) on a connection that has not authenticated, when the server requires
  // authentication.
  bool requiresAuth = true;
  // Refused with Unauthorized (13) "<name> may only be run against the admin database." elsewhere.
  bool adminOnly = false;
  Access access = Access::kAny;
};

class CommandTable {
 public:
  // Registers a command and its aliases. A name already taken is a programming error (throws
  // base::ProgrammingError): two folders must not answer the same command.
  void Register(CommandSpec spec);
  // Registers a command in place of whatever answered its name or aliases before (a test's own version).
  void Override(CommandSpec spec);
  // The spec for a name or alias, or nullptr.
  const CommandSpec* Find(std::string_view name) const;
  // Every registered name (not aliases), sorted.
  std::vector<std::string> Names() const;

 private:
  std::vector<std::shared_ptr<const CommandSpec>> specs_;
  std::map<std::string, std::shared_ptr<const CommandSpec>, std::less<>> byName_;
};

}  // namespace quarnsim::server
