/*
 * Checks the readConcern and writeConcern fields of a command and builds the error document for a
 * write concern that the set cannot meet. CheckReadConcern parses field by field, then tests
 * combinations, and last compares the requested times with the clock, so the first rule broken
 * decides the refusal. CheckWriteConcern judges the form of a concern, not the size of the set;
 * that is left to WriteConcernErrorFor, which expects a command that has already passed it.
 * Nothing here keeps state between calls.
 */
#include "testing/quarnsim/server/concerns.h"

#include <cmath>

#include <fmt/format.h>

#include "quarn-driver/bsoncore/bsoncore.h"
#include "testing/quarnsim/server/error_codes.h"
#include "testing/quarnsim/server/server_state.h"

namespace quarnsim::server {

namespace bsoncore = quarn::bsoncore;

namespace {

constexpr int32_t kUnknownField = 40415;
constexpr int kMaxW = 50;

// The type names used in error texts; types outside this list read as "other".
std::string_view typeAlias(bsoncore::Type t) {
  switch (t) {
    case bsoncore::Type::Double:
      return "double";
    case bsoncore::Type::String:
      return "string";
    case bsoncore::Type::EmbeddedDocument:
      return "object";
    case bsoncore::Type::Array:
      return "array";
    case bsoncore::Type::Boolean:
      return "bool";
    case bsoncore::Type::Null:
      return "null";
    case bsoncore::Type::Int32:
      return "int";
    case bsoncore::Type::Timestamp:
      return "timestamp";
    case bsoncore::Type::Int64:
      return "long";
    default:
      return "other";
  }
}

CommandReply wrongType(std::string_view field, bsoncore::Type got, std::string_view want) {
  return CommandReply::Failure(
      code::kTypeMismatch,
      fmt::format("BSON field '{}' is the wrong type '{}', expected type '{}'", field, typeAlias(got), want));
}

std::string timeText(Timestamp t) { return fmt::format("{{ ts: Timestamp({}, {}) }}", t.t, t.i); }

// The mere presence of "autocommit" counts, whatever its value.
bool inTransaction(const bsoncore::Document& cmd) { return cmd.LookupErr("autocommit").ok(); }

}  // namespace

// Leaves both members of the result empty when the command has no readConcern; otherwise exactly
// one is set, and args only after every rule has passed.
ReadConcernCheck CheckReadConcern(const CommandRequest& req, ServerState& state) {
  ReadConcernCheck out;
  auto refuse = [&](CommandReply r) {
    out.refusal = std::move(r);
    return out;
  };
  bsoncore::Document cmd(req.command);
  auto rc = cmd.LookupErr("readConcern");
  if (!rc.ok()) return out;
  auto doc = rc->DocumentOK();
  if (!doc) return refuse(wrongType(req.name + ".readConcern", rc->Type, "object"));
  // Validated before the cursor walks the elements, so malformed bytes give an InvalidBSON reply
  // rather than a partly read concern.
  if (!doc->Validate().ok()) {
    return refuse(CommandReply::Failure(code::kInvalidBSON, "invalid readConcern document"));
  }
  ReadConcernArgs a;
  bsoncore::ElementCursor fields(doc->bytes());
  while (fields.next()) {
    std::string key(fields.key());
    bsoncore::Value v = fields.value();
    if (key == "level") {
      auto s = v.StringValueOK();
      if (!s) return refuse(wrongType("readConcern.level", v.Type, "string"));
      a.level = std::string(*s);
      if (a.level != "local" && a.level != "majority" && a.level != "linearizable" && a.level != "snapshot" &&
          a.level != "available") {
        return refuse(CommandReply::Failure(
            code::kBadValue,
            fmt::format("Enumeration value '{}' for field 'readConcern.level' is not a valid value.", a.level)));
      }
    } else if (key == "afterClusterTime" || key == "atClusterTime") {
      auto ts = v.TimestampOK();
      if (!ts) return refuse(wrongType("readConcern." + key, v.Type, "timestamp"));
      (key == "afterClusterTime" ? a.afterClusterTime : a.atClusterTime) = Timestamp{ts->first, ts->second};
    } else if (key != "provenance") {
      // "provenance" is accepted and ignored; any other unlisted field is refused.
      return refuse(
          CommandReply::Failure(kUnknownField, fmt::format("BSON field 'readConcern.{}' is an unknown field.", key)));
    }
  }
  if (a.afterClusterTime && a.atClusterTime) {
    return refuse(CommandReply::Failure(code::kInvalidOptions,
                                        "Specifying a timestamp for readConcern snapshot in a "
                                        "causally consistent session is not allowed"));
  }
  // An omitted level is the empty string, so atClusterTime without a level is refused here as
  // well.
  if (a.atClusterTime && a.level != "snapshot") {
    return refuse(
        CommandReply::Failure(code::kInvalidOptions, "atClusterTime is only used for the snapshot read concern"));
  }
  if (a.afterClusterTime && a.level == "linearizable") {
    return refuse(
        CommandReply::Failure(code::kInvalidOptions, "afterClusterTime is not allowed for linearizable read concern"));
  }
  // In a transaction only the command that carries startTransaction may bring a readConcern, even
  // an empty one, and "available" and "linearizable" are ruled out. Snapshot is open to any
  // command there, while outside a transaction the next branch limits it to find, aggregate and
  // distinct.
  if (inTransaction(cmd)) {
    if (!cmd.LookupErr("startTransaction").ok()) {
      return refuse(CommandReply::Failure(code::kInvalidOptions,
                                          "Only the first command in a transaction may specify a readConcern"));
    }
    if (!a.level.empty() && a.level != "local" && a.level != "majority" && a.level != "snapshot") {
      return refuse(CommandReply::Failure(code::kInvalidOptions,
                                          "The readConcern level must be either 'local' (default), 'majority' or "
                                          "'snapshot' in order to run in a transaction"));
    }
  } else if (a.level == "snapshot" && req.name != "find" && req.name != "aggregate" && req.name != "distinct") {
    return refuse(CommandReply::Failure(
        code::kInvalidOptions,
        fmt::format("Command {} does not support {{ readConcern: {{ level: \"snapshot\" }} }}", req.name)));
  }
  if (a.level == "linearizable" && !state.IsWritablePrimary()) {
    return refuse(CommandReply::Failure(code::kNotWritablePrimary,
                                        "cannot satisfy linearizable read concern on non-primary node"));
  }
  // Every member applies the one log as it is written: a time the cluster has reached is already readable;
  // one it has not reached cannot be waited for.
  const Timestamp now = state.clock().Now();
  // Only a time strictly past the clock is refused: with now at (100, 5), a request for (100, 5)
  // passes and (100, 6) does not. Unset times are skipped.
  for (const auto& [name, t] :
       {std::pair{"afterClusterTime", a.afterClusterTime}, std::pair{"atClusterTime", a.atClusterTime}}) {
    if (t && *t > now) {
      return refuse(CommandReply::Failure(
          code::kInvalidOptions, fmt::format("readConcern {} value must not be greater than the current clusterTime. "
                                             "Requested clusterTime: {}; current clusterTime: {}",
                                             name, timeText(*t), timeText(now))));
    }
  }
  out.args = std::move(a);
  return out;
}

std::optional<CommandReply> CheckWriteConcern(const CommandRequest& req) {
  bsoncore::Document cmd(req.command);
  auto wc = cmd.LookupErr("writeConcern");
  if (!wc.ok()) return std::nullopt;
  auto doc = wc->DocumentOK();
  if (!doc) return wrongType(req.name + ".writeConcern", wc->Type, "object");
  // Within a transaction the concern belongs to the commit or abort, so other commands may not
  // carry one, even an empty document.
  if (inTransaction(cmd) && req.name != "commitTransaction" && req.name != "abortTransaction") {
    return CommandReply::Failure(code::kInvalidOptions, "Cannot set write concern after starting a transaction.");
  }
  if (auto w = doc->LookupErr("w"); w.ok()) {
    if (w->Type == bsoncore::Type::Int32 || w->Type == bsoncore::Type::Int64 || w->Type == bsoncore::Type::Double) {
      // A number that cannot be read becomes -1, which the range test below refuses.
      double n = w->Type == bsoncore::Type::Double ? w->DoubleOK().value_or(-1)
                                                   : static_cast<double>(w->AsInt64OK().value_or(-1));
      // Written as a negated range so that NaN, for which these comparisons are false, is refused
      // too. 50 passes, 51 and -1 fail the range, and 2.5 fails the floor test.
      if (!(n >= 0 && n <= kMaxW) || std::floor(n) != n) {
        return CommandReply::Failure(
            code::kFailedToParse,
            fmt::format("w has to be a non-negative number and not greater than {}; found: {}", kMaxW, n));
      }
    } else if (w->Type != bsoncore::Type::String) {
      return CommandReply::Failure(code::kFailedToParse,
                                   fmt::format("w has to be a number or string; found: {}", typeAlias(w->Type)));
    }
  }
  if (auto j = doc->LookupErr("j"); j.ok()) {
    if (j->Type != bsoncore::Type::Boolean && j->Type != bsoncore::Type::Int32 && j->Type != bsoncore::Type::Int64 &&
        j->Type != bsoncore::Type::Double) {
      return CommandReply::Failure(code::kFailedToParse, "j must be numeric or a boolean value");
    }
  }
  if (auto t = doc->LookupErr("wtimeout"); t.ok()) {
    if (t->Type != bsoncore::Type::Int32 && t->Type != bsoncore::Type::Int64 && t->Type != bsoncore::Type::Double) {
      return CommandReply::Failure(code::kFailedToParse, "wtimeout must be a number");
    }
  }
  return std::nullopt;
}

// Meant for a write that has already succeeded: the result is reported beside the reply's fields
// and undoes nothing. An empty buffer also covers a missing writeConcern or w.
base::Buffer WriteConcernErrorFor(const CommandRequest& req, int members) {
  base::Buffer out;
  auto wc = bsoncore::Document(req.command).LookupErr("writeConcern");
  auto doc = wc.ok() ? wc->DocumentOK() : std::nullopt;
  if (!doc) return out;
  auto w = doc->LookupErr("w");
  if (!w.ok()) return out;
  int32_t code = 0;
  std::string errmsg;
  if (auto s = w->StringValueOK()) {
    if (*s == "majority") return out;
    // No tags are looked up: any string other than "majority" is an unknown mode.
    code = code::kUnknownReplWriteConcern;
    errmsg = fmt::format("Unrecognized write concern mode: {}", *s);
  } else {
    // The cast relies on CheckWriteConcern having limited w to whole numbers from 0 to 50; a
    // double too large for int64_t would have no defined result.
    int64_t n = w->Type == bsoncore::Type::Double ? static_cast<int64_t>(w->DoubleOK().value_or(0))
                                                  : w->AsInt64OK().value_or(0);
    // With three members, w: 3 returns empty and w: 4 goes on to code 100.
    if (n <= members) return out;
    code = code::kUnsatisfiableWriteConcern;
    errmsg = "Not enough data-bearing nodes";
  }
  int32_t start = bsoncore::AppendDocumentStart(out);
  bsoncore::AppendInt32Element(out, "code", code);
  bsoncore::AppendStringElement(out, "codeName", CodeName(code));
  bsoncore::AppendStringElement(out, "errmsg", errmsg);
  int32_t info = bsoncore::AppendDocumentElementStart(out, "errInfo");
  int32_t inner = bsoncore::AppendDocumentElementStart(out, "writeConcern");
  auto elems = doc->Elements();
  if (elems.ok()) {
    // Copies the client's elements byte for byte, keeping their types and order; if they cannot be
    // listed, only provenance is reported.
    for (const bsoncore::Element& e : *elems) out.insert(out.end(), e.bytes().begin(), e.bytes().end());
  }
  bsoncore::AppendStringElement(out, "provenance", "clientSupplied");
  // Innermost first: each call ends the document opened at that offset, and an enclosing length
  // must cover the finished inner one.
  bsoncore::CloseDocument(out, inner);
  bsoncore::CloseDocument(out, info);
  bsoncore::CloseDocument(out, start);
  return out;
}

}  // namespace quarnsim::server
