/*
 * Turns raw command documents into typed arguments, and turns results and errors back into
 * replies. DecodeCommand yields the value tree that Args then holds by reference, and the typed
 * readers all go through Args::Get, which gives null for an absent optional field and an error for
 * a missing required or mistyped one. Failures travel as coded errors made by Fail; ErrorReply and
 * WriteError later take the code, text and extra fields out of them again. Apart from a per-thread
 * random generator, nothing here keeps state between calls.
 */
#include "testing/quarnsim/commands/args.h"

#include <cmath>
#include <random>

#include "base/format.h"
#include "testing/quarnsim/server/builtin_commands.h"
#include "testing/quarnsim/server/error_codes.h"
#include "testing/quarnsim/server/limits.h"
#include "testing/quarnsim/server/names.h"
#include "testing/quarnsim/server/server_state.h"
#include "testing/quarnsim/storage/codec.h"
#include "testing/quarnsim/storage/errors.h"

namespace quarnsim::commands {

using storage::Fail;
using storage::Type;
using storage::Value;
namespace code = server::code;

namespace {

// Error texts call a document "object" whatever storage::TypeAlias gives for it; the other types
// keep their alias.
std::string aliasOf(Type t) {
  if (t == Type::kDocument) return "object";
  return std::string(storage::TypeAlias(t));
}

}  // namespace

// The pointer leads into the command document, so it is valid only as long as the value this Args
// was built on. An ok result may still hold null, so callers test it before use.
base::Result<const Value*> Args::Get(std::string_view field, std::initializer_list<Type> types, bool required) const {
  const Value* v = cmd_.get(field);
  if (v == nullptr) {
    if (required) {
      return Fail(kMissingField,
                  "BSON field '" + name_ + "." + std::string(field) + "' is missing but a required field");
    }
    // The cast makes this an ok result that holds a null pointer, not an error.
    return static_cast<const Value*>(nullptr);
  }
  for (Type t : types) {
    if (v->type == t) return v;
  }
  std::string expected;
  // One accepted type reads "type 'x'" and several read "types '[x, y]'", in the order the caller
  // listed them, so reordering a caller's list changes its error text.
  if (types.size() == 1) {
    expected = "type '" + aliasOf(*types.begin()) + "'";
  } else {
    expected = "types '[";
    bool first = true;
    for (Type t : types) {
      if (!first) expected += ", ";
      first = false;
      expected += aliasOf(t);
    }
    expected += "]'";
  }
  return Fail(kTypeMismatch, "BSON field '" + name_ + "." + std::string(field) + "' is the wrong type '" +
                                 aliasOf(v->type) + "', expected " + expected);
}

// An empty optional means absent and stays distinct from a present empty string. With `required`
// set, an ok result holds a value, so callers may dereference it at once.
base::Result<std::optional<std::string>> Args::String(std::string_view field, bool required) const {
  KL_ASSIGN_OR_RETURN(const Value* v, Get(field, {Type::kString}, required));
  if (v == nullptr) return std::optional<std::string>();
  return std::optional<std::string>(v->s);
}

base::Result<Value> Args::Document(std::string_view field) const {
  KL_ASSIGN_OR_RETURN(const Value* v, Get(field, {Type::kDocument}));
  if (v == nullptr) return Value::OfType(Type::kDocument);
  return *v;
}

base::Result<std::optional<bool>> Args::Bool(std::string_view field) const {
  KL_ASSIGN_OR_RETURN(const Value* v,
                      Get(field, {Type::kBool, Type::kInt64, Type::kInt32, Type::kDecimal128, Type::kDouble}));
  if (v == nullptr) return std::optional<bool>();
  if (v->type == Type::kBool) return std::optional<bool>(v->b);
  double d = 0;
  storage::AsDouble(*v, &d);
  return std::optional<bool>(d != 0);
}

// Range and sign errors name the bare field, while the type error from Get puts the command's name
// before it.
base::Result<std::optional<int64_t>> Args::Int(std::string_view field, bool nonNegative) const {
  KL_ASSIGN_OR_RETURN(const Value* v, Get(field, {Type::kInt64, Type::kInt32, Type::kDecimal128, Type::kDouble}));
  if (v == nullptr) return std::optional<int64_t>();
  int64_t n = 0;
  // Integers skip the conversion to double, which would lose digits above 2^53.
  if (v->type == Type::kInt32 || v->type == Type::kInt64) {
    n = v->i;
  } else {
    double d = 0;
    storage::AsDouble(*v, &d);
    // The bounds are 2^63 and -2^63. The upper one is excluded because int64_t ends one below it,
    // the lower one is allowed; casting a double outside them would be undefined.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
      return Fail(code::kBadValue, "BSON field '" + std::string(field) +
                                       "' value must be a finite whole number, "
                                       "actual value '" +
                                       storage::Render(*v) + "'");
    }
    // Truncation goes towards zero and comes before the sign check: 2.9 gives 2, and -0.5 gives 0,
    // which `nonNegative` accepts.
    n = static_cast<int64_t>(std::trunc(d));
  }
  if (nonNegative && n < 0) {
    return Fail(kNegativeValue,
                "BSON field '" + std::string(field) + "' value must be >= 0, actual value '" + std::to_string(n) + "'");
  }
  return std::optional<int64_t>(n);
}

base::Result<std::optional<Value>> CollationArg(const Args& args, std::string_view field) {
  KL_ASSIGN_OR_RETURN(const Value* v, args.Get(field, {Type::kDocument}));
  if (v == nullptr) return std::optional<Value>();
  // The dotted name makes errors inside the collation read like 'create.collation.locale'.
  Args inner(*v, args.name() + "." + std::string(field));
  KL_ASSIGN_OR_RETURN(auto locale, inner.String("locale", true));
  if (*locale == "simple" && v->fields.size() > 1) {
    return Fail(code::kBadValue, "Collation with locale 'simple' may not carry other fields: " + storage::Render(*v));
  }
  return std::optional<Value>(*v);
}

bool VersionBefore(const server::CommandContext& ctx, int32_t major, int32_t minor) {
  auto v = server::ParseServerVersion(ctx.server.options().version);
  if (!v.ok()) return false;
  // Only the first two parts count. Against 6.0, a 5.3 server is older and a 6.0 server is not.
  return v->parts[0] < major || (v->parts[0] == major && v->parts[1] < minor);
}

base::Status FieldSince(const Args& args, std::string_view field, const server::CommandContext& ctx, int32_t major,
                        int32_t minor) {
  if (args.doc().get(field) == nullptr || !VersionBefore(ctx, major, minor)) return nullptr;
  return Fail(kUnknownField, "BSON field '" + args.name() + "." + std::string(field) + "' is an unknown field.");
}

base::Status CheckDbName(std::string_view db) {
  if (!server::ValidDbName(db)) {
    return Fail(code::kInvalidNamespace, "Invalid database name: '" + std::string(db) + "'");
  }
  return nullptr;
}

base::Status CheckCollectionName(std::string_view db, std::string_view coll) {
  // The database name goes first, so when both names are bad the error is about the database.
  KL_RETURN_IF_ERROR(CheckDbName(db));
  // The empty test has to lead, since front() is undefined on an empty view.
  bool bad = coll.empty() || coll.front() == '.' || coll.find('$') != std::string_view::npos ||
             coll.find('\0') != std::string_view::npos || !base::ValidUTF8(coll);
  if (bad) {
    return Fail(code::kInvalidNamespace,
                "Invalid namespace specified '" + std::string(db) + "." + std::string(coll) + "'");
  }
  return nullptr;
}

base::Result<std::string> CollectionArg(const Args& args) {
  // Needs at least one field in the document, which DecodeCommand ensures by refusing empty ones.
  const Value& first = args.doc().fields.front().value;
  if (first.type != Type::kString) {
    return Fail(code::kInvalidNamespace, "collection name has invalid type " + aliasOf(first.type));
  }
  return first.s;
}

base::Result<std::string> CheckedCollectionArg(const Args& args, std::string_view db) {
  KL_ASSIGN_OR_RETURN(std::string coll, CollectionArg(args));
  KL_RETURN_IF_ERROR(CheckCollectionName(db, coll));
  return coll;
}

base::Result<Value> DecodeCommand(const server::CommandRequest& req) {
  // Document sequences are merged in as arrays: their documents sit two levels below the top.
  KL_ASSIGN_OR_RETURN(Value v, storage::DecodeDocument(req.command, server::kMaxDocumentDepth + 2));
  if (v.fields.empty()) return Fail(code::kFailedToParse, "empty command document");
  return v;
}

server::CommandReply Reply(const Value& fields) {
  return server::CommandReply::Success(storage::EncodeDocument(fields));
}

server::CommandReply ErrorReply(const base::Error& err) {
  server::CommandError e;
  const storage::CodedError* c = base::As<storage::CodedError>(err);
  // An error that is not a CodedError is reported as an internal error with its plain message.
  e.code = c ? c->code() : code::kInternalError;
  e.errmsg = c ? c->errmsg() : err.Message();
  if (c && !c->info().fields.empty()) e.extra = storage::EncodeDocument(c->info());
  return server::CommandReply::Failure(std::move(e));
}

Value WriteError(int64_t index, const base::Error& err) {
  const storage::CodedError* c = base::As<storage::CodedError>(err);
  Value w = Value::OfType(Type::kDocument);
  w.append("index", Value::Int32(static_cast<int32_t>(index)));
  w.append("code", Value::Int32(c ? c->code() : code::kInternalError));
  if (c) {
    // The extra fields go between code and errmsg.
    for (const storage::Field& f : c->info().fields) w.append(f.name, f.value);
  }
  w.append("errmsg", Value::String(c ? c->errmsg() : err.Message()));
  return w;
}

int64_t RandomPositiveId() {
  // One generator per thread, seeded on first use, so no lock is needed.
  thread_local std::mt19937_64 gen(std::random_device{}());
  // Starting at 0 makes the loop run at least once. The shift clears the top bit, so the cast
  // cannot give a negative number and only a drawn 0 is tried again.
  int64_t id = 0;
  while (id <= 0) id = static_cast<int64_t>(gen() >> 1);
  return id;
}

}  // namespace quarnsim::commands
